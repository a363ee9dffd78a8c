// The battery model's speed: a ten-minute torch over time (the scenario
// runner's case), one long torch pulse and its safe current (margin's case
// per cell).
#include <benchmark/benchmark.h>

#include "model/battery_model.h"

namespace {

// A torch at 750 mA held for ten minutes with the camera running, sampled
// every 100 ms as a scenario's trace is.
void BM_TenMinuteTorchOverTime(benchmark::State& state)
{
    const battery_model m = battery_default_model();
    battery_load torch;
    torch.phone_ma = m.system_load_ma;
    torch.led_ua = 750000;
    battery_advance_options o;
    o.sample_step_ms = 100;
    for (auto _ : state) {
        battery_state s;
        std::string why;
        battery_start(m, 60, 10, 10, torch, &s, &why);
        battery_advance_result r = battery_advance(m, &s, 600000, o);
        benchmark::DoNotOptimize(r.v_min_mv);
    }
}
BENCHMARK(BM_TenMinuteTorchOverTime)->Unit(benchmark::kMillisecond);

// The longest torch the tool asks about, cold and nearly empty.
void BM_LongTorchPulse(benchmark::State& state)
{
    const battery_model m = battery_default_model();
    battery_pulse p;
    p.soc_percent = 10;
    p.temp_c = -10;
    p.duration_ms = 65535;
    p.led_current_ua = 500000;
    for (auto _ : state)
        benchmark::DoNotOptimize(battery_simulate(m, p).v_min_mv);
}
BENCHMARK(BM_LongTorchPulse)->Unit(benchmark::kMicrosecond);

void BM_LongTorchSafeCurrent(benchmark::State& state)
{
    const battery_model m = battery_default_model();
    for (auto _ : state)
        benchmark::DoNotOptimize(battery_safe_current(m, 10, -10, 65535).led_current_ua);
}
BENCHMARK(BM_LongTorchSafeCurrent)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
