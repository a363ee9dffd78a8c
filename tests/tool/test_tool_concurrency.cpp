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
#include <functional>
#include <iostream>
#include <map>
#include <set>
#include <thread>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <glintbeacon_constants.h>

#include "phone/write_log.h"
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

namespace {

// The torch and the flash, each set by a run of its own, started together.
const std::vector<std::string> TORCH_ON = {"torch", "on", "--current", "100000"};
const std::vector<std::string> FLASH_FIRE = {"flash", "fire", "--current", "1000000", "--duration", "100"};
const char* const LIGHT_FILES[] = {CHIP_PATH_MODE, CHIP_PATH_CURRENT1, CHIP_PATH_CURRENT2};

// A driver file of the phone under test, as it stands.
using file_reader = std::function<std::string(const char* device_path)>;

// What a run's writes leave in each file it wrote: its last value there.
std::map<std::string, std::string> left_by(const json& report)
{
    std::map<std::string, std::string> out;
    for (const auto& [file, value] : writes_of(report))
        out[file] = value;
    return out;
}

std::string lights_of(const file_reader& file)
{
    std::string out;
    for (const char* f : LIGHT_FILES)
        out += std::string(out.empty() ? "" : " ") + file(f);
    return out;
}

// The pair on root, `pairs` times, each pair waited for before the next:
// after each, the lights are the whole state one of the two left (the
// torch's mode with the torch's currents, or the flash's with the
// flash's), and the report of the one that wrote the mode last lists the
// very values the driver files hold. A flash refused (the torch's load on a
// living battery leaves it too little) writes nothing and says why.
void race_torch_and_flash(const std::string& root, const file_reader& file, int pairs, bool refusal_allowed)
{
    // Each alone, from the phone as it stands: the state it leaves.
    auto alone = [&](const std::vector<std::string>& words) {
        std::vector<std::string> args = {"--root", root};
        args.insert(args.end(), words.begin(), words.end());
        run_result r = run(args);
        EXPECT_EQ(r.status, 0) << r.err;
        return lights_of(file);
    };
    const std::string torch_state = alone(TORCH_ON);
    const std::string flash_state = alone(FLASH_FIRE);
    ASSERT_NE(torch_state, flash_state);
    ASSERT_EQ(torch_state.substr(0, 2), "2 ") << torch_state;
    ASSERT_EQ(flash_state.substr(0, 2), "1 ") << flash_state;

    int torch_last = 0;
    int flash_last = 0;
    for (int i = 0; i < pairs; ++i) {
        std::vector<std::string> torch_args = {"--json", "--root", root};
        torch_args.insert(torch_args.end(), TORCH_ON.begin(), TORCH_ON.end());
        std::vector<std::string> flash_args = {"--json", "--root", root};
        flash_args.insert(flash_args.end(), FLASH_FIRE.begin(), FLASH_FIRE.end());
        running torch = start(torch_args);
        running flash = start(flash_args);
        json torch_report = json::parse(read_lines(torch, 1), nullptr, false);
        json flash_report = json::parse(read_lines(flash, 1), nullptr, false);
        EXPECT_EQ(finish(torch), 0) << "pair " << i;
        int flash_status = finish(flash);
        ASSERT_FALSE(torch_report.is_discarded() || flash_report.is_discarded()) << "pair " << i;
        if (flash_status != 0) {
            EXPECT_TRUE(refusal_allowed) << "pair " << i << ": " << flash_report["error"];
            EXPECT_EQ(flash_status, 1) << "pair " << i;
            EXPECT_NE(flash_report["error"].get<std::string>().find("refused"), std::string::npos)
                << flash_report["error"];
            EXPECT_TRUE(writes_of(flash_report).empty()) << "pair " << i;
        }

        const std::string now = lights_of(file);
        const bool torch_won = now.substr(0, 2) == "2 ";
        EXPECT_TRUE(now == torch_state || now == flash_state)
            << "pair " << i << ": the phone holds mode/current1/current2 " << now << ", neither the torch's ("
            << torch_state << ") nor the flash's (" << flash_state << ")";
        (torch_won ? torch_last : flash_last) += 1;
        const json& last = torch_won ? torch_report : flash_report;
        std::map<std::string, std::string> left = left_by(last);
        EXPECT_EQ(left.count(CHIP_PATH_MODE), 1u) << "pair " << i << ": " << last["command"] << " wrote no mode";
        for (const auto& [f, value] : left)
            EXPECT_EQ(file(f.c_str()), value) << "pair " << i << ": " << last["command"] << " wrote " << f
                                              << " last, and reports it left " << value;
        if (::testing::Test::HasFailure())
            return;
    }
    std::cout << "torch last " << torch_last << " times, flash last " << flash_last << " times\n";
}

} // namespace

TEST(ToolConcurrency, TorchAndFlashTogetherLeaveOneCommandsWholeState)
{
    phone p;
    race_torch_and_flash(p.root(), [&](const char* f) { return p.file(f); }, 40, false);
}

// A shell takes the phone line by line: its own process (sim set) and its
// phone session (the lights) take turns at the lock, and another shell's
// lines come between its lines, never inside one.
TEST(ToolConcurrency, TwoShellsOnOnePhoneEachRunEveryLine)
{
    phone p;
    constexpr int ROUNDS = 25;
    std::string lines;
    for (int i = 0; i < ROUNDS; ++i)
        lines += "sim set --voltage-uv 3800000\ntorch on --current 100000\n"
                 "flash fire --current 1000000 --duration 100\ntorch off\n";
    running a = start({"--json", "--root", p.root(), "shell"});
    running b = start({"--json", "--root", p.root(), "shell"});
    for (running* sh : {&a, &b}) {
        ASSERT_EQ(write(sh->in, lines.data(), lines.size()), static_cast<ssize_t>(lines.size()));
        close(sh->in);
        sh->in = -1;
    }
    for (running* sh : {&a, &b}) {
        std::string out = read_lines(*sh, 4 * ROUNDS);
        EXPECT_EQ(finish(*sh), 0);
        int seen = 0;
        std::size_t start_at = 0;
        for (std::size_t nl; (nl = out.find('\n', start_at)) != std::string::npos; start_at = nl + 1, ++seen) {
            json j = json::parse(out.substr(start_at, nl - start_at), nullptr, false);
            ASSERT_FALSE(j.is_discarded()) << out.substr(start_at, nl - start_at);
            EXPECT_EQ(j["status"], 0) << "line " << seen << ": " << j.dump();
        }
        EXPECT_EQ(seen, 4 * ROUNDS);
    }
    EXPECT_EQ(p.file(CHIP_PATH_MODE), "0");
}

// A phone whose folder cannot be opened to be locked (no read permission
// on it): every command that would write it says so and does nothing; a
// command that only reads it takes no lock.
TEST(ToolConcurrency, APhoneThatCannotBeLockedIsRefusedByEveryWritingCommand)
{
    phone p;
    ASSERT_EQ(chmod(p.path.c_str(), 0711), 0);
    ASSERT_EQ(chmod(p.root().c_str(), 0311), 0);
    run_options o;
    // Permissions bind only a user without privileges.
    if (geteuid() == 0)
        o.shell_prefix = "exec setpriv --reuid=65534 --regid=65534 --clear-groups -- \"$@\"";
    const std::string why = "cannot lock the phone at " + p.root() + ": cannot open its folder: Permission denied";
    const std::vector<std::vector<std::string>> writing = {
        {"torch", "on", "--current", "100000"},
        {"video-torch", "on"},
        {"flash", "fire", "--current", "900000", "--duration", "100"},
        {"flash", "stop"},
        {"shot"},
        {"force-off", "on"},
        {"fault"},
        {"sim", "set", "--voltage-uv", "3800000"},
    };
    for (const std::vector<std::string>& words : writing) {
        std::vector<std::string> args = {"--root", p.root()};
        args.insert(args.end(), words.begin(), words.end());
        run_result r = run(args, o);
        EXPECT_EQ(r.status, 1) << words[0] << ": " << r.err;
        EXPECT_NE(r.err.find(why), std::string::npos) << words[0] << ": " << r.err;
    }
    run_result status = run({"--root", p.root(), "status"}, o);
    EXPECT_EQ(status.err.find("cannot lock"), std::string::npos) << status.err;
    chmod(p.root().c_str(), 0755);
}

#ifdef GB_HAVE_FUSE
namespace {

// The write log's records grouped into runs of one writer: a writer whose
// writes come in more than one run had another's between them.
std::vector<std::string> interleaved_writers(const std::vector<logged_write>& log)
{
    std::vector<std::string> out;
    std::set<long> done;
    for (std::size_t i = 0; i < log.size(); ++i) {
        if (i > 0 && log[i].tid == log[i - 1].tid)
            continue;
        if (!done.insert(log[i].tid).second && out.size() < 10)
            out.push_back("writer " + std::to_string(log[i].tid) + " wrote again at record " +
                          std::to_string(log[i].seq) + " after others had written (" + log[i].path + " = " +
                          log[i].bytes + ")");
    }
    return out;
}

// Every "torch on at N uA" line of a living phone's daemon log.
std::set<std::string> torch_lines(const std::string& daemon_log)
{
    std::set<std::string> out;
    std::size_t start_at = 0;
    for (std::size_t nl; (nl = daemon_log.find('\n', start_at)) != std::string::npos; start_at = nl + 1) {
        std::string line = daemon_log.substr(start_at, nl - start_at);
        std::size_t at = line.find("torch on at ");
        if (at != std::string::npos)
            out.insert(line.substr(at));
    }
    return out;
}

} // namespace

TEST(ToolConcurrency, MountedTorchAndFlashTogetherLeaveOneCommandsWholeState)
{
    folder f;
    const std::string dir = f / "m";
    ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
    int status = -1;
    json info = run_json({"sim", "mount", dir}, &status);
    ASSERT_EQ(status, 0) << info.dump();
    struct unmount_at_end {
        std::string dir;
        ~unmount_at_end()
        {
            run_result down = run({"sim", "unmount", dir});
            EXPECT_EQ(down.status, 0) << down.err;
        }
    } unmount{dir};
    const std::string write_log = info["values"]["write_log"].get<std::string>();
    const std::string daemon_log = write_log.substr(0, write_log.rfind('/')) + "/daemon.log";
    auto file = [&](const char* device_path) { return read_file(dir + device_path); };

    // The torch alone: the one current it lights at.
    run_result alone = run({"--root", dir, "torch", "on", "--current", "100000"});
    EXPECT_EQ(alone.status, 0) << alone.err;
    const std::set<std::string> torch_alone = torch_lines(read_file(daemon_log));
    EXPECT_EQ(torch_alone.size(), 1u);
    EXPECT_EQ(run({"--root", dir, "torch", "off"}).status, 0);

    uint64_t from = 0;
    write_log_read(write_log, 0, &from);
    race_torch_and_flash(dir, file, 40, true);
    uint64_t end = 0;
    std::vector<std::string> interleaved = interleaved_writers(write_log_read(write_log, from, &end));
    EXPECT_TRUE(interleaved.empty()) << interleaved.size() << " interleavings, first: " << interleaved.front();
    // Whatever the order, the torch never lit at a flash's current.
    EXPECT_EQ(torch_lines(read_file(daemon_log)), torch_alone);
}
#endif
