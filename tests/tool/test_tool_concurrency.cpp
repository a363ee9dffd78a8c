// Many runs on one phone at once, a shell killed in the middle of a call,
// and a battery changed while requests read it: every driver file holds a
// value somebody wrote, every report only its own writes, every answer one
// that a real battery state gives.
//
// The runs write values of different lengths that do not begin alike (the
// torch's codes 7, the flash's 35 and 42): a value written over another in
// place, without replacing it whole, leaves digits no run writes ("75"),
// and one truncated before it is written leaves the file empty.
#include <atomic>
#include <map>
#include <set>
#include <thread>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <glintbeacon_constants.h>

#include "runner.h"

using namespace tooltest;

namespace {

const char* const DRIVER_FILES[] = {CHIP_PATH_CURRENT1, CHIP_PATH_CURRENT2, CHIP_PATH_MODE, CHIP_PATH_STROBE,
                                    CHIP_PATH_FLASH_TIMER};

using writes = std::vector<std::pair<std::string, std::string>>;

writes writes_of(const json& report)
{
    writes out;
    for (const json& c : report["calls"])
        for (const json& w : c["writes"])
            out.emplace_back(w["file"].get<std::string>(), w["value"].get<std::string>());
    return out;
}

std::string d(const char* path)
{
    return path;
}

// Reads the driver files over and over while runs write them, and keeps
// every value it sees that is not one of a file's allowed values.
class watcher {
public:
    watcher(const phone& p, std::map<std::string, std::set<std::string>> allowed)
        : p_(p), allowed_(std::move(allowed)), thread_([this] { watch(); })
    {
    }
    // Stops watching; what was seen.
    std::vector<std::string> stop()
    {
        stop_ = true;
        thread_.join();
        return seen_;
    }
    // How many times every file was read (once stopped).
    unsigned long rounds() const { return rounds_; }

private:
    void watch()
    {
        while (!stop_) {
            for (const auto& [file, values] : allowed_) {
                std::string now = p_.file(file);
                if (values.count(now) == 0 && seen_.size() < 20)
                    seen_.push_back(file + " held \"" + now + "\"");
            }
            ++rounds_;
        }
    }
    const phone& p_;
    const std::map<std::string, std::set<std::string>> allowed_;
    std::atomic<bool> stop_{false};
    std::vector<std::string> seen_;
    unsigned long rounds_ = 0;
    std::thread thread_;
};

} // namespace

TEST(ToolConcurrency, FortyRunsAtOnceEachReportOnlyTheirOwnWrites)
{
    phone p;
    struct kind {
        std::vector<std::string> args;
        writes expected;
    };
    const std::vector<kind> kinds = {
        {{"torch", "on", "--current", "200000"},
         {{d(CHIP_PATH_CURRENT1), "7"}, {d(CHIP_PATH_CURRENT2), "7"}, {d(CHIP_PATH_MODE), "2"}}},
        {{"shot", "--duration", "95"},
         {{d(CHIP_PATH_FLASH_TIMER), "9"}, {d(CHIP_PATH_CURRENT1), "42"}, {d(CHIP_PATH_CURRENT2), "41"},
          {d(CHIP_PATH_STROBE), "0"}, {d(CHIP_PATH_MODE), "1"}, {d(CHIP_PATH_MODE), "0"}}},
        {{"status"}, {}},
        {{"flash", "fire", "--current", "900000", "--duration", "200", "--sync"},
         {{d(CHIP_PATH_FLASH_TIMER), "19"}, {d(CHIP_PATH_CURRENT1), "35"}, {d(CHIP_PATH_CURRENT2), "35"},
          {d(CHIP_PATH_STROBE), "1"}, {d(CHIP_PATH_MODE), "1"}}},
    };
    // Every value a file may hold at any moment: as laid out, or as a run wrote it.
    std::map<std::string, std::set<std::string>> allowed;
    for (const char* f : DRIVER_FILES)
        allowed[f].insert(p.file(f));
    for (const kind& k : kinds)
        for (const auto& [file, value] : k.expected)
            allowed[file].insert(value);
    watcher watching(p, allowed);
    constexpr int RUNS = 40;
    std::vector<running> all;
    for (int i = 0; i < RUNS; ++i) {
        std::vector<std::string> args = {"--json", "--root", p.root()};
        const kind& k = kinds[i % kinds.size()];
        args.insert(args.end(), k.args.begin(), k.args.end());
        all.push_back(start(args));
    }
    for (int i = 0; i < RUNS; ++i) {
        std::string out = read_lines(all[i], 1);
        EXPECT_EQ(finish(all[i]), 0) << out;
        json report = json::parse(out, nullptr, false);
        ASSERT_FALSE(report.is_discarded()) << out;
        writes got = writes_of(report);
        EXPECT_EQ(got, kinds[i % kinds.size()].expected) << "run " << i << ": " << report["command"];
    }
    std::vector<std::string> strange = watching.stop();
    EXPECT_GT(watching.rounds(), 0u);
    EXPECT_TRUE(strange.empty()) << strange.front();
    for (const char* f : DRIVER_FILES) {
        std::string now = p.file(f);
        EXPECT_EQ(allowed[f].count(now), 1u) << f << " holds " << now;
    }
}

TEST(ToolConcurrency, AShellKilledInTheMiddleOfACallLeavesNoDriverFileEmpty)
{
    phone p;
    // The values the lines write, and the files as laid out.
    std::map<std::string, std::set<std::string>> allowed = {
        {d(CHIP_PATH_CURRENT1), {"7", "35"}}, {d(CHIP_PATH_CURRENT2), {"7", "35"}},
        {d(CHIP_PATH_MODE), {"0", "1", "2"}}, {d(CHIP_PATH_STROBE), {"0"}}, {d(CHIP_PATH_FLASH_TIMER), {"9"}}};
    for (const char* f : DRIVER_FILES)
        allowed[f].insert(p.file(f));
    std::string lines;
    for (int i = 0; i < 40; ++i)
        lines += "torch on --current 200000\nflash fire --current 900000 --duration 100\nforce-off on\nforce-off off\n";
    for (int attempt = 0; attempt < 16; ++attempt) {
        running sh = start({"--root", p.root(), "shell"}, true);
        ssize_t put = write(sh.in, lines.data(), lines.size());
        ASSERT_EQ(put, static_cast<ssize_t>(lines.size()));
        // Killed after a varying amount of progress, the phone session with it.
        read_lines(sh, 3 + 7 * attempt);
        kill(-sh.pid, SIGKILL);
        finish(sh);
        for (const char* f : DRIVER_FILES) {
            std::string now = p.file(f);
            EXPECT_FALSE(now.empty()) << f << " after kill " << attempt;
            EXPECT_EQ(allowed[f].count(now), 1u) << f << " holds " << now << " after kill " << attempt;
        }
    }
}

TEST(ToolConcurrency, ABatteryChangedBesideRequestsGivesOnlyItsStatesAnswers)
{
    phone p;
    auto answer = [&](const char* uv) {
        EXPECT_EQ(run({"--root", p.root(), "sim", "set", "--voltage-uv", uv}).status, 0);
        return run_json({"--root", p.root(), "avail", "flash", "--duration", "100"})["values"]["current_ua"];
    };
    const json full = answer("3800000");
    const json low = answer("3500000");
    ASSERT_NE(full, low);

    constexpr int ROUNDS = 150;
    std::string toggles;
    for (int i = 0; i < ROUNDS; ++i)
        toggles += std::string("sim set --voltage-uv ") + (i % 2 == 0 ? "3500000" : "3800000") + "\n";
    std::string asks;
    for (int i = 0; i < ROUNDS; ++i)
        asks += "avail flash --duration 100\n";
    running changer = start({"--root", p.root(), "shell"});
    running asker = start({"--json", "--root", p.root(), "shell"});
    ASSERT_EQ(write(changer.in, toggles.data(), toggles.size()), static_cast<ssize_t>(toggles.size()));
    ASSERT_EQ(write(asker.in, asks.data(), asks.size()), static_cast<ssize_t>(asks.size()));
    close(asker.in);
    asker.in = -1;
    std::string out = read_lines(asker, ROUNDS);
    finish(changer);
    EXPECT_EQ(finish(asker), 0);
    int seen = 0;
    std::size_t start_at = 0;
    for (std::size_t nl; (nl = out.find('\n', start_at)) != std::string::npos; start_at = nl + 1, ++seen) {
        json j = json::parse(out.substr(start_at, nl - start_at));
        json got = j["values"]["current_ua"];
        EXPECT_TRUE(got == full || got == low) << "line " << seen << ": " << got;
    }
    EXPECT_EQ(seen, ROUNDS);
}
