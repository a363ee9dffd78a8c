// Benchmarks of every hot path beside the floor of the file work it cannot
// avoid, measured side by side in one run and reported as ratios.
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <benchmark/benchmark.h>
#include <glintbeacon.h>

#include "flashled_calc.h"
#include "phone.h"

namespace {

// The device path must begin with a slash, because the root is joined to it without one.
std::string rooted(const char* device_path)
{
    return bench::phone_root() + device_path;
}

struct flashledcalc_params store_copy()
{
    // Zeroed first, because a store that is not valid leaves the record untouched.
    struct flashledcalc_params p = {};
    flashledcalc_get_params(&p);
    return p;
}

// ---- the limit model alone

void model(benchmark::State& state, uint8_t mode, int16_t t_batt, uint64_t i_batt, uint8_t hot_share)
{
    // A private copy, so the share changed below never reaches the store that the request
    // benchmarks use.
    struct flashledcalc_params p = store_copy();
    // Zero keeps the calibrated share. The model applies this field to a flash at 60 C or more,
    // which is why the 62 C case is the one that sets it.
    if (hot_share != 0)
        p.ratio_vdrop_high = hot_share;
    for (auto _ : state) {
        uint64_t r = flashledcalc_if_led_max(t_batt, 3800, i_batt, 250, 100, mode, &p);
        benchmark::DoNotOptimize(r);
    }
}
void BM_model_flash(benchmark::State& s) { model(s, FLASHLEDCALC_MODE_FLASH, 25, 150000, 0); }
void BM_model_redeye(benchmark::State& s) { model(s, FLASHLEDCALC_MODE_FLASH_REDEYE, 25, 150000, 0); }
void BM_model_torch(benchmark::State& s) { model(s, FLASHLEDCALC_MODE_TORCH, 25, 150000, 0); }
// A hot battery near its current limit with a small share: both searches run.
void BM_model_both_searches(benchmark::State& s) { model(s, FLASHLEDCALC_MODE_FLASH, 62, 2400000, 5); }

// ---- availability requests and their floor

void BM_request_flash(benchmark::State& state)
{
    for (auto _ : state) {
        uint64_t current = 0;
        uint16_t used = 0;
        benchmark::DoNotOptimize(glintbeacon_flash_get_availablecurrent_time(95, 0, &current, &used));
    }
}

// The duration is 3000 ms. The out-values are declared inside the loop, so each pass starts from
// zero as a fresh caller would.
void BM_request_torch(benchmark::State& state)
{
    for (auto _ : state) {
        uint64_t current = 0;
        uint16_t used = 0;
        benchmark::DoNotOptimize(glintbeacon_torch_get_availablecurrent_time(3000, &current, &used));
    }
}

// The fault register and the five battery files, opened, read and closed in
// the request's order.
void BM_request_floor(benchmark::State& state)
{
    // Joined before the timed loop, so that the floor holds only system calls and no string
    // building.
    const std::string files[] = {
        rooted("/sys/class/misc/pmi8994-flash/device//fault_status"),
        rooted("/sys/class/power_supply/battery/voltage_now"),
        rooted("/sys/class/power_supply/battery/current_now"),
        rooted("/sys/class/power_supply/battery/temp"),
        rooted("/sys/class/power_supply/battery/status"),
        rooted("/sys/class/power_supply/battery/technology"),
    };
    char buf[64];
    for (auto _ : state) {
        for (const std::string& f : files) {
            int fd = open(f.c_str(), O_RDONLY);
            benchmark::DoNotOptimize(read(fd, buf, 15));
            close(fd);
        }
    }
}

// ---- light sequences and their floor

void write_floor(benchmark::State& state, std::vector<std::pair<std::string, const char*>> writes, bool property)
{
    // Reading this file stands for the force-off check, which the torch turn-on makes and the
    // trigger's floor leaves out.
    const std::string prop = rooted("/properties/libglintbeacon.force_off");
    char buf[92];
    for (auto _ : state) {
        if (property) {
            int fd = open(prop.c_str(), O_RDONLY);
            benchmark::DoNotOptimize(read(fd, buf, 91));
            close(fd);
        }
        for (const auto& [file, value] : writes) {
            // Opened without O_CREAT or O_TRUNC: the file must exist already, and the value
            // overwrites it from the first byte. The pairs are written in the order given, each
            // with its own open and close.
            int fd = open(file.c_str(), O_WRONLY);
            benchmark::DoNotOptimize(write(fd, value, std::strlen(value)));
            close(fd);
        }
    }
}

void BM_trigger(benchmark::State& state)
{
    // Done once outside the loop, as it only remembers register codes; the trigger is what writes
    // them. 1012500 uA is 81 steps of 12500 uA, which fits the floor's codes 40 and 39: 41 and 40
    // steps, each code one below its count.
    glintbeacon_flash_set_current(1012500);
    for (auto _ : state)
        benchmark::DoNotOptimize(glintbeacon_flash_trigger());
}

void BM_trigger_floor(benchmark::State& state)
{
    // The doubled slash resolves to the same directory as a single one, where the phone's set-up
    // puts these files.
    const char* dev = "/sys/class/misc/pmi8994-flash/device//";
    write_floor(state,
                {{rooted(dev) + "current1", "40"}, {rooted(dev) + "current2", "39"}, {rooted(dev) + "strobe", "0"},
                 {rooted(dev) + "mode", "1"}},
                false);
}

void BM_torch_on(benchmark::State& state)
{
    // 100000 uA is 8 steps of 12500 uA, four for each of the two currents, which fits the code 3
    // written twice by the floor. Change this current and the floor's values together.
    glintbeacon_torch_set_current(100000);
    for (auto _ : state)
        benchmark::DoNotOptimize(glintbeacon_torch_turnon());
}

// The turn-on reads the force-off property before its three writes.
void BM_torch_on_floor(benchmark::State& state)
{
    const char* dev = "/sys/class/misc/pmi8994-flash/device//";
    write_floor(state, {{rooted(dev) + "current1", "3"}, {rooted(dev) + "current2", "3"}, {rooted(dev) + "mode", "2"}},
                true);
}

// ---- the calibration load

void BM_load(benchmark::State& state)
{
    // Every call reads the files afresh and publishes a new calibration, so no pass profits from
    // the one before.
    for (auto _ : state)
        calcparam_init();
}

void BM_load_floor(benchmark::State& state)
{
    const std::string cfg = rooted("/system/etc/flashled_calc_parameters.cfg");
    const std::string factory = rooted("/data/etc/flashled_vf_factory");
    // fgets takes at most 254 characters at a time, so a longer line costs a further pass of the
    // loop below.
    char line[255];
    for (auto _ : state) {
        for (const std::string* f : {&cfg, &factory}) {
            FILE* s = std::fopen(f->c_str(), "r");
            while (std::fgets(line, sizeof line, s) != nullptr)
                benchmark::DoNotOptimize(line[0]);
            std::fclose(s);
        }
    }
}

void BM_dlopen_dlclose(benchmark::State& state)
{
    for (auto _ : state) {
        // RTLD_NOW binds every symbol inside the timed call instead of at first use.
        void* h = dlopen(GB_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
        if (h == nullptr) {
            // SkipWithError only marks the run as failed; the break is still needed to leave the
            // loop.
            state.SkipWithError(dlerror());
            break;
        }
        // Balances the dlopen of the same pass, so that references do not pile up over the run.
        dlclose(h);
    }
}

// The summary in main relies on these settings: it names 12 repetitions and wall time, and the
// reporter picks the median out of the aggregates.
#define GB_BENCH(fn) BENCHMARK(fn)->Repetitions(12)->ReportAggregatesOnly(true)->UseRealTime()
GB_BENCH(BM_model_flash);
GB_BENCH(BM_model_redeye);
GB_BENCH(BM_model_torch);
GB_BENCH(BM_model_both_searches);
GB_BENCH(BM_request_flash);
GB_BENCH(BM_request_torch);
GB_BENCH(BM_request_floor);
GB_BENCH(BM_trigger);
GB_BENCH(BM_trigger_floor);
GB_BENCH(BM_torch_on);
GB_BENCH(BM_torch_on_floor);
GB_BENCH(BM_load);
GB_BENCH(BM_load_floor);
GB_BENCH(BM_dlopen_dlclose);

// Keeps the median of every benchmark for the summary.
struct collecting_reporter : benchmark::ConsoleReporter {
    // Keyed by the bare function name, without the suffixes the library adds for options such as
    // real time, so main can look up "BM_trigger" as it is written.
    std::map<std::string, double> median_ns;
    // The adjusted time comes in the benchmark's own unit. It is nanoseconds here because GB_BENCH
    // leaves the library's default; another unit would falsify the summary.
    void ReportRuns(const std::vector<Run>& runs) override
    {
        for (const Run& r : runs)
            if (r.aggregate_name == "median")
                median_ns[r.run_name.function_name] = r.GetAdjustedRealTime();
        // Passing the runs on keeps the usual console table.
        ConsoleReporter::ReportRuns(runs);
    }
};

} // namespace

int main(int argc, char** argv)
{
    // Repetitions of different benchmarks run in random order, so that a
    // figure and its floor see the same drift of a busy machine.
    std::vector<char*> args(argv, argv + argc);
    // A writable array, since the argument list holds char pointers. It goes in right behind the
    // program name, so the same flag given on the command line is parsed later and wins.
    char interleave[] = "--benchmark_enable_random_interleaving=true";
    args.insert(args.begin() + 1, interleave);
    int count = static_cast<int>(args.size());
    benchmark::Initialize(&count, args.data());
    std::printf("simulated phone: %s (%s)\n", bench::phone_root().c_str(),
                bench::phone_on_tmpfs() ? "tmpfs" : "not tmpfs: file costs include the disk's file system");
    collecting_reporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    auto& m = reporter.median_ns;
    // Prints nothing when either median is absent, as after a filter that left one out. A limit of
    // 0 means no verdict; otherwise 1030 ns over a floor of 1000 ns gives 1.030x and meets 1.04,
    // while 1050 ns misses it.
    auto ratio = [&](const char* what, const char* floor, const char* target, double limit) {
        if (m.count(what) == 0 || m.count(floor) == 0)
            return;
        double r = m[what] / m[floor];
        std::printf("  %-22s %9.0f ns  floor %9.0f ns  ratio %.3fx  target %s%s\n", what, m[what], m[floor], r, target,
                    limit == 0 ? "" : r <= limit ? "  (met)" : "  (missed)");
    };
    std::printf("\nmedians of 12 randomly interleaved repetitions, wall time:\n");
    ratio("BM_request_flash", "BM_request_floor", "<= 1.08x", 1.08);
    ratio("BM_request_torch", "BM_request_floor", "<= 1.08x", 1.08);
    ratio("BM_trigger", "BM_trigger_floor", "<= 1.04x", 1.04);
    ratio("BM_torch_on", "BM_torch_on_floor", "<= 1.04x", 1.04);
    ratio("BM_load", "BM_load_floor", "none yet", 0);
    // These have no floor, so their medians are printed alone.
    for (const char* model : {"BM_model_flash", "BM_model_redeye", "BM_model_torch", "BM_model_both_searches",
                              "BM_dlopen_dlclose"})
        if (m.count(model) != 0)
            std::printf("  %-22s %9.0f ns\n", model, m[model]);
    benchmark::Shutdown();
    return 0;
}
