// sim mount and sim unmount: a living phone on a real filesystem, written by
// any program as sysfs is written, and taken down cleanly, even when its
// daemon is killed.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <set>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <glintbeacon_constants.h>

#include "model/battery_model.h"
#include "phone/write_log.h"
#include "runner.h"

namespace fs = std::filesystem;
using namespace tooltest;

namespace {

// How long a mount may take to go once its daemon has been killed.
constexpr int MOUNT_GONE_WAIT_MS = 20000;

std::string mount_point_line(const std::string& dir)
{
    std::string table = read_file("/proc/self/mountinfo");
    std::size_t start = 0;
    for (std::size_t nl; (nl = table.find('\n', start)) != std::string::npos; start = nl + 1) {
        std::string line = table.substr(start, nl - start);
        if (line.find(" " + dir + " ") != std::string::npos && line.find("fuse.glintbeacon") != std::string::npos)
            return line;
    }
    return "";
}

bool is_mounted(const std::string& dir)
{
    return !mount_point_line(dir).empty();
}

// Waits, without sleeping, until dir is no longer a mount point: the mount
// table wakes poll() at each change.
bool wait_unmounted(const std::string& dir)
{
    int fd = open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    bool gone = !is_mounted(dir);
    for (int waited = 0; !gone && waited < MOUNT_GONE_WAIT_MS;) {
        pollfd p{fd, POLLPRI, 0};
        int r = poll(&p, 1, 1000);
        waited += r == 0 ? 1000 : 0;
        // A change has happened: the table is read again from its start.
        char buf[4096];
        lseek(fd, 0, SEEK_SET);
        while (read(fd, buf, sizeof buf) > 0) {
        }
        gone = !is_mounted(dir);
    }
    close(fd);
    return gone;
}

int sh(const std::string& script)
{
    return std::system(("/bin/sh -c '" + script + "' >/dev/null 2>&1").c_str());
}

// A living phone mounted on a folder of its own for the length of a test.
struct mounted_phone {
    folder f;
    std::string dir = f / "m";
    json info;
    explicit mounted_phone(std::vector<std::string> extra = {})
    {
        fs::create_directory(dir);
        std::vector<std::string> args = {"sim", "mount", dir};
        args.insert(args.end(), extra.begin(), extra.end());
        int status = -1;
        info = run_json(args, &status);
        EXPECT_EQ(status, 0) << info.dump();
        EXPECT_TRUE(is_mounted(dir)) << "sim mount returned before the phone was mounted";
    }
    ~mounted_phone()
    {
        if (is_mounted(dir)) {
            run_result r = run({"sim", "unmount", dir});
            EXPECT_EQ(r.status, 0) << r.err;
        }
        EXPECT_FALSE(is_mounted(dir));
    }
    std::string path(const std::string& device_path) const { return dir + device_path; }
    std::string backing(const std::string& device_path) const
    {
        return info["values"]["backing"].get<std::string>() + device_path;
    }
    std::string log() const { return read_file(info["values"]["write_log"].get<std::string>()); }
};

std::string plain_path(const char* device_path)
{
    std::string out;
    for (const char* c = device_path; *c != '\0'; ++c)
        if (!(*c == '/' && !out.empty() && out.back() == '/'))
            out += *c;
    return out;
}

// The write log's records of one file, as "bytes" or "bytes ERRNO-NAME".
std::vector<std::string> logged(const mounted_phone& m, const char* device_path)
{
    std::vector<std::string> out;
    uint64_t end = 0;
    for (const logged_write& w : write_log_read(m.info["values"]["write_log"].get<std::string>(), 0, &end))
        if (w.path == plain_path(device_path))
            out.push_back(w.error == 0 ? w.bytes : w.bytes + " " + strerrorname_np(w.error));
    return out;
}

void write_through(const std::string& file, const std::string& bytes)
{
    int fd = open(file.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0) << file << ": " << std::strerror(errno);
    EXPECT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size())) << std::strerror(errno);
    close(fd);
}

} // namespace

// Every way of writing a file leaves what sysfs leaves: the bytes of the
// last write() call, whatever came before, the offset or the descriptor.
TEST(ToolMount, EveryWriterLeavesTheLastWritesBytes)
{
    mounted_phone m;
    const std::string timer = m.path(CHIP_PATH_FLASH_TIMER);
    const std::string py = GB_PYTHON;
    write_file(m.f / "seven", "7");
    auto in_process = [&](const std::function<void(int)>& body) {
        int fd = open(timer.c_str(), O_WRONLY);
        ASSERT_GE(fd, 0) << std::strerror(errno);
        body(fd);
        close(fd);
    };
    struct writer {
        const char* name;
        std::function<void()> write;
        std::string left;
    };
    const std::vector<writer> writers = {
        {"bash >", [&] { EXPECT_EQ(sh("printf 7 > " + timer), 0); }, "7"},
        {"bash > with a newline", [&] { EXPECT_EQ(sh("echo 7 > " + timer), 0); }, "7\n"},
        {"bash >>", [&] { EXPECT_EQ(sh("printf 7 >> " + timer), 0); }, "7"},
        {"dd bs=1", [&] { EXPECT_EQ(sh("printf 45 | dd of=" + timer + " bs=1"), 0); }, "5"},
        {"dd bs=1 seek=9 conv=notrunc", [&] { EXPECT_EQ(sh("printf 9 | dd of=" + timer + " bs=1 seek=9 conv=notrunc"), 0); },
         "9"},
        {"tee", [&] { EXPECT_EQ(sh("printf 7 | tee " + timer), 0); }, "7"},
        {"cp", [&] { EXPECT_EQ(sh("cp " + (m.f / "seven") + " " + timer), 0); }, "7"},
        {"python buffered", [&] { EXPECT_EQ(sh(py + " -c \"open(\\\"" + timer + "\\\", \\\"w\\\").write(\\\"7\\\")\""), 0); },
         "7"},
        {"python unbuffered",
         [&] {
             EXPECT_EQ(sh(py + " -c \"open(\\\"" + timer + "\\\", \\\"wb\\\", buffering=0).write(b\\\"12\\\")\""), 0);
         },
         "12"},
        {"pwrite at 0", [&] { in_process([](int fd) { EXPECT_EQ(pwrite(fd, "7", 1, 0), 1); }); }, "7"},
        {"pwrite at 100", [&] { in_process([](int fd) { EXPECT_EQ(pwrite(fd, "7", 1, 100), 1); }); }, "7"},
        {"writev", [&] {
             in_process([](int fd) {
                 char a[] = "1";
                 char b[] = "2";
                 iovec v[2] = {{a, 1}, {b, 1}};
                 EXPECT_EQ(writev(fd, v, 2), 2);
             });
         },
         "12"},
        {"two writes on one descriptor", [&] {
             in_process([](int fd) {
                 EXPECT_EQ(write(fd, "64", 2), 2);
                 EXPECT_EQ(write(fd, "7", 1), 1);
             });
         },
         "7"},
        {"a dup'd descriptor", [&] {
             in_process([](int fd) {
                 int again = dup(fd);
                 EXPECT_EQ(write(again, "7", 1), 1);
                 close(again);
             });
         },
         "7"},
        {"/proc/self/fd/N", [&] {
             in_process([](int fd) {
                 std::string proc = "/proc/self/fd/" + std::to_string(fd);
                 int again = open(proc.c_str(), O_WRONLY | O_TRUNC);
                 ASSERT_GE(again, 0) << std::strerror(errno);
                 EXPECT_EQ(write(again, "7", 1), 1);
                 close(again);
             });
         },
         "7"},
    };
    for (const writer& w : writers) {
        SCOPED_TRACE(w.name);
        write_through(timer, "120");
        ASSERT_EQ(read_file(timer), "120");
        w.write();
        EXPECT_EQ(read_file(timer), w.left) << "through the mount";
        EXPECT_EQ(read_file(m.backing(CHIP_PATH_FLASH_TIMER)), w.left) << "in the backing folder";
        std::vector<std::string> records = logged(m, CHIP_PATH_FLASH_TIMER);
        ASSERT_FALSE(records.empty());
        EXPECT_EQ(records.back(), w.left) << "the last record is the last write";
    }
    // Nothing but the attributes stands in the driver's folder, in the mount
    // and in the backing folder: no temporary is left or shown.
    std::set<std::string> names;
    std::set<std::string> stored;
    for (const auto& e : fs::directory_iterator(m.path("/sys/class/misc/pmi8994-flash/device")))
        names.insert(e.path().filename().string());
    for (const auto& e : fs::directory_iterator(m.backing("/sys/class/misc/pmi8994-flash/device")))
        stored.insert(e.path().filename().string());
    const std::set<std::string> attributes = {"current1", "current2", "fault_status", "flash_timer", "mode", "strobe"};
    EXPECT_EQ(names, attributes);
    EXPECT_EQ(stored, attributes);
}

// A store takes at most a page, and a register only its own values.
TEST(ToolMount, WritesTooLongOrNotARegistersValueAreRefused)
{
    folder f;
    run({"sim", "create", f / "p"});
    // An attribute the chip gives no meaning to takes any bytes up to a page.
    write_file(f / "p/sys/class/misc/pmi8994-flash/device/label", "x");
    mounted_phone m({"--from", f / "p"});
    const std::string label = m.path("/sys/class/misc/pmi8994-flash/device/label");
    struct sized {
        std::size_t bytes;
        int error; // 0: taken
    };
    for (const sized& c : {sized{4096, 0}, sized{4097, E2BIG}, sized{1 << 20, E2BIG}, sized{1, 0}}) {
        SCOPED_TRACE(c.bytes);
        std::string before = read_file(label);
        std::string value(c.bytes, c.bytes == 1 ? 'y' : 'z');
        int fd = open(label.c_str(), O_WRONLY);
        ASSERT_GE(fd, 0);
        errno = 0;
        ssize_t n = write(fd, value.data(), value.size());
        int e = errno;
        close(fd);
        if (c.error == 0) {
            EXPECT_EQ(n, static_cast<ssize_t>(c.bytes));
            EXPECT_EQ(read_file(label), value);
        } else {
            EXPECT_EQ(n, -1);
            EXPECT_EQ(e, c.error);
            EXPECT_EQ(read_file(label), before) << "a refused write leaves the value";
        }
    }
    // A write of nothing changes nothing; a bad buffer fails in the kernel.
    int fd = open(label.c_str(), O_WRONLY);
    const char* volatile bad = nullptr;
    EXPECT_EQ(write(fd, "", 0), 0);
    EXPECT_EQ(write(fd, bad, 5000), -1);
    EXPECT_EQ(write(fd, bad, 10), -1);
    EXPECT_EQ(errno, EFAULT);
    close(fd);
    EXPECT_EQ(read_file(label), "y");

    struct value {
        const char* file;
        const char* bytes;
        bool taken;
    };
    const value values[] = {
        {CHIP_PATH_MODE, "2", true},           {CHIP_PATH_MODE, "0\n", true},       {CHIP_PATH_MODE, "3", false},
        {CHIP_PATH_MODE, "-1", false},         {CHIP_PATH_MODE, "1 ", false},       {CHIP_PATH_MODE, "", true},
        {CHIP_PATH_MODE, "x", false},          {CHIP_PATH_MODE, "1\n\n", false},    {CHIP_PATH_CURRENT1, "79", true},
        {CHIP_PATH_CURRENT1, "80", false},     {CHIP_PATH_CURRENT2, "+3", true},    {CHIP_PATH_STROBE, "2", false},
        {CHIP_PATH_FLASH_TIMER, "127\n", true}, {CHIP_PATH_FLASH_TIMER, "128", false},
    };
    for (const value& v : values) {
        SCOPED_TRACE(std::string(v.file) + " <- " + v.bytes);
        std::string before = read_file(m.path(v.file));
        int fd = open(m.path(v.file).c_str(), O_WRONLY);
        ASSERT_GE(fd, 0);
        std::size_t len = std::strlen(v.bytes);
        errno = 0;
        ssize_t n = write(fd, v.bytes, len);
        int e = errno;
        close(fd);
        if (v.taken) {
            EXPECT_EQ(n, static_cast<ssize_t>(len));
            EXPECT_EQ(read_file(m.path(v.file)), len == 0 ? before : std::string(v.bytes));
        } else {
            EXPECT_EQ(n, -1);
            EXPECT_EQ(e, EINVAL);
            EXPECT_EQ(read_file(m.path(v.file)), before);
            EXPECT_EQ(logged(m, v.file).back(), std::string(v.bytes) + " EINVAL") << "refusals are logged too";
        }
    }
}

// The read-only attributes refuse a write open, even root's; the tree can
// be neither added to nor changed, and truncation is no change.
TEST(ToolMount, ReadOnlyAttributesAndAFixedTree)
{
    folder outside;
    write_file(outside / "target", "mine");
    folder f;
    run({"sim", "create", f / "p"});
    // A link planted in the backing folder's sys/ is not served.
    fs::create_symlink(outside / "target", f / "p/sys/class/misc/pmi8994-flash/device/planted");
    mounted_phone m({"--from", f / "p"});
    for (const char* file : {CHIP_PATH_FAULT_STATUS, FLASHLEDCALC_BATTERY_VOLTAGE_PATH, FLASHLEDCALC_BATTERY_CURRENT_PATH,
                             FLASHLEDCALC_BATTERY_TEMP_PATH, FLASHLEDCALC_BATTERY_STATUS_PATH,
                             FLASHLEDCALC_BATTERY_TECHNOLOGY_PATH}) {
        SCOPED_TRACE(file);
        struct stat st;
        ASSERT_EQ(stat(m.path(file).c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0444u);
        for (int flags : {O_WRONLY, O_RDWR, O_WRONLY | O_TRUNC}) {
            errno = 0;
            EXPECT_EQ(open(m.path(file).c_str(), flags), -1);
            EXPECT_EQ(errno, EACCES);
        }
        int fd = open(m.path(file).c_str(), O_RDONLY);
        EXPECT_GE(fd, 0);
        close(fd);
    }
    const std::string dir = m.path("/sys/class/misc/pmi8994-flash/device");
    const std::string mode = dir + "/mode";
    write_through(mode, "2");
    struct refusal {
        const char* name;
        std::function<int()> call;
        int error;
    };
    const refusal refusals[] = {
        {"create", [&] { return open((dir + "/new").c_str(), O_WRONLY | O_CREAT, 0644); }, EACCES},
        {"create in the battery's folder",
         [&] { return open(m.path("/sys/class/power_supply/battery/new").c_str(), O_WRONLY | O_CREAT, 0644); }, EACCES},
        {"exclusive create of an attribute", [&] { return open(mode.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644); },
         EEXIST},
        {"mkdir", [&] { return mkdir((dir + "/d").c_str(), 0755); }, EPERM},
        {"symlink", [&] { return symlink("/tmp", (dir + "/l").c_str()); }, EPERM},
        {"hard link", [&] { return link(mode.c_str(), (dir + "/l").c_str()); }, EPERM},
        {"unlink", [&] { return unlink(mode.c_str()); }, EPERM},
        {"rename", [&] { return rename(mode.c_str(), (dir + "/m2").c_str()); }, EPERM},
        {"rename over", [&] { return rename((dir + "/strobe").c_str(), mode.c_str()); }, EPERM},
        {"mknod", [&] { return mkfifo((dir + "/p").c_str(), 0644); }, EPERM},
        {"chmod", [&] { return chmod(mode.c_str(), 0666); }, EPERM},
        {"a planted link", [&] { struct stat st; return lstat((dir + "/planted").c_str(), &st); }, ENOENT},
    };
    for (const refusal& r : refusals) {
        SCOPED_TRACE(r.name);
        errno = 0;
        EXPECT_EQ(r.call(), -1);
        EXPECT_EQ(errno, r.error);
    }
    EXPECT_EQ(read_file(outside / "target"), "mine");
    EXPECT_EQ(truncate(mode.c_str(), 0), 0);
    int fd = open(mode.c_str(), O_WRONLY | O_TRUNC);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(ftruncate(fd, 0), 0);
    EXPECT_EQ(read_file(mode), "2") << "truncation changes nothing";
    close(fd);
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(dir))
        names.insert(e.path().filename().string());
    EXPECT_EQ(names.count("planted"), 0u);
    EXPECT_EQ(names.size(), 6u);
}

// The calibration, the factory file and properties/ are ordinary files: the
// force-off switch is stored through the mount into the backing folder.
TEST(ToolMount, OrdinaryFilesPassThroughToTheBackingFolder)
{
    mounted_phone m;
    std::string force_off = std::string("/properties/") + GLINTBEACON_FORCE_OFF_PROPERTY;
    EXPECT_EQ(run({"--root", m.dir, "force-off", "on"}).status, 0);
    EXPECT_EQ(read_file(m.backing(force_off)), "1");
    EXPECT_EQ(run({"--root", m.dir, "torch", "on"}).status, 1) << "refused while forced off";
    EXPECT_EQ(run({"--root", m.dir, "force-off", "off"}).status, 0);
    EXPECT_EQ(read_file(m.path(force_off)), "0");
    write_file(m.path("/data/etc/notes"), "kept");
    EXPECT_EQ(read_file(m.backing("/data/etc/notes")), "kept");
    EXPECT_EQ(read_file(m.path(CALCPARAM_CONFIG_PATH)), read_file(m.backing(CALCPARAM_CONFIG_PATH)));
    EXPECT_EQ(rename(m.path("/data/etc/notes").c_str(), m.path("/data/etc/notes2").c_str()), 0);
    EXPECT_EQ(unlink(m.path("/data/etc/notes2").c_str()), 0);
    EXPECT_FALSE(fs::exists(m.backing("/data/etc/notes2")));
}

// Forty runs at once on one mounted phone: each report lists exactly its
// own writes, taken from the daemon's log. (A static battery: on a living
// one the torches would change what the shots are given.)
TEST(ToolMount, RunsAtOnceEachReportOnlyTheirOwnWrites)
{
    mounted_phone m({"--static-battery"});
    using writes = std::vector<std::pair<std::string, std::string>>;
    struct kind {
        std::vector<std::string> args;
        writes expected;
    };
    const std::vector<kind> kinds = {
        {{"torch", "on", "--current", "100000"}, {{CHIP_PATH_CURRENT1, "3"}, {CHIP_PATH_CURRENT2, "3"}, {CHIP_PATH_MODE, "2"}}},
        {{"shot", "--duration", "95"},
         {{CHIP_PATH_FLASH_TIMER, "9"}, {CHIP_PATH_CURRENT1, "42"}, {CHIP_PATH_CURRENT2, "41"}, {CHIP_PATH_STROBE, "0"},
          {CHIP_PATH_MODE, "1"}, {CHIP_PATH_MODE, "0"}}},
        {{"status"}, {}},
    };
    constexpr int RUNS = 40;
    std::vector<running> all;
    for (int i = 0; i < RUNS; ++i) {
        std::vector<std::string> args = {"--json", "--root", m.dir};
        const kind& k = kinds[i % kinds.size()];
        args.insert(args.end(), k.args.begin(), k.args.end());
        all.push_back(start(args));
    }
    std::size_t total = 0;
    for (int i = 0; i < RUNS; ++i) {
        std::string out = read_lines(all[i], 1);
        EXPECT_EQ(finish(all[i]), 0) << out;
        json report = json::parse(out, nullptr, false);
        ASSERT_FALSE(report.is_discarded()) << out;
        writes got;
        for (const json& c : report["calls"])
            for (const json& w : c["writes"])
                got.emplace_back(w["file"].get<std::string>(), w["value"].get<std::string>());
        EXPECT_EQ(got, kinds[i % kinds.size()].expected) << "run " << i;
        total += got.size();
    }
    std::size_t lines = 0;
    for (const char* f : {CHIP_PATH_CURRENT1, CHIP_PATH_CURRENT2, CHIP_PATH_MODE, CHIP_PATH_FLASH_TIMER, CHIP_PATH_STROBE})
        lines += logged(m, f).size();
    EXPECT_EQ(lines, total) << "the log holds every write, once";
}

// SIGTERM ends the daemon cleanly; even SIGKILL leaves no mount behind, and
// the folder is an ordinary empty folder again.
TEST(ToolMount, AKilledDaemonLeavesNoMountBehind)
{
    for (int sig : {SIGTERM, SIGKILL}) {
        SCOPED_TRACE(strsignal(sig));
        folder f;
        std::string dir = f / "m";
        fs::create_directory(dir);
        json info = run_json({"sim", "mount", dir});
        ASSERT_TRUE(is_mounted(dir));
        long pid = info["values"]["daemon_pid"].get<long>();
        ASSERT_GT(pid, 0);
        std::string state = fs::path(info["values"]["write_log"].get<std::string>()).parent_path().string();
        ASSERT_EQ(kill(static_cast<pid_t>(pid), sig), 0);
        EXPECT_TRUE(wait_unmounted(dir)) << mount_point_line(dir);
        EXPECT_TRUE(fs::is_empty(dir));
        write_file(dir + "/x", "y");
        EXPECT_EQ(read_file(dir + "/x"), "y");
        fs::remove(dir + "/x");
        EXPECT_TRUE(fs::remove(dir));
        if (sig == SIGKILL) {
            // What a killed daemon cannot remove is its state folder.
            fs::remove_all(state);
        } else {
            // The daemon removes it once it has unmounted; it may still be at it.
            int pidfd = static_cast<int>(syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0));
            if (pidfd >= 0) {
                pollfd p{pidfd, POLLIN, 0};
                EXPECT_EQ(poll(&p, 1, MOUNT_GONE_WAIT_MS), 1);
                close(pidfd);
            }
            EXPECT_FALSE(fs::exists(state));
        }
    }
}

TEST(ToolMount, StartsAndStopsCleanly)
{
    folder f;
    std::string dir = f / "m";
    fs::create_directory(dir);
    write_file(dir + "/held", "x");
    run_result busy = run({"sim", "mount", dir});
    EXPECT_EQ(busy.status, 1);
    EXPECT_NE(busy.err.find("not empty"), std::string::npos) << busy.err;
    EXPECT_FALSE(is_mounted(dir));
    fs::remove(dir + "/held");

    run_result none = run({"sim", "unmount", dir});
    EXPECT_EQ(none.status, 1);
    EXPECT_NE(none.err.find("no living phone is mounted"), std::string::npos) << none.err;

    // In the foreground until SIGTERM.
    running fg = start({"sim", "mount", "-f", dir});
    std::string first = read_lines(fg, 1);
    EXPECT_NE(first.find("mounted living phone " + dir), std::string::npos) << first;
    EXPECT_TRUE(is_mounted(dir));
    run_result twice = run({"sim", "mount", dir});
    EXPECT_EQ(twice.status, 1);
    EXPECT_NE(twice.err.find("mounted on"), std::string::npos) << twice.err;
    EXPECT_EQ(kill(fg.pid, SIGTERM), 0);
    std::string rest = read_lines(fg, 10);
    EXPECT_EQ(finish(fg), 0);
    EXPECT_NE(rest.find("unmounted living phone"), std::string::npos) << rest;
    EXPECT_FALSE(is_mounted(dir));

    // In the background until sim unmount, named in another spelling.
    EXPECT_EQ(run({"sim", "mount", dir}).status, 0);
    EXPECT_TRUE(is_mounted(dir));
    run_result down = run({"sim", "unmount", dir + "/./"});
    EXPECT_EQ(down.status, 0) << down.err;
    EXPECT_FALSE(is_mounted(dir));
    EXPECT_TRUE(fs::is_empty(dir));
}

// Where FUSE cannot be used, the tool says so, and the plain folder phone
// works as ever.
TEST(ToolMount, WithoutFuseThePlainFolderPhoneStillWorks)
{
    folder f;
    fs::create_directory(f / "m");
    run_options no_fusermount;
    no_fusermount.env = {"PATH=" + (f / "empty")};
    run_result r = run({"sim", "mount", f / "m"}, no_fusermount);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("FUSE cannot be used here"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("sim create"), std::string::npos) << r.err;
    EXPECT_FALSE(is_mounted(f / "m"));
    EXPECT_EQ(run({"sim", "create", f / "p"}, no_fusermount).status, 0);
    EXPECT_EQ(run({"--root", f / "p", "torch", "on"}, no_fusermount).status, 0);
    EXPECT_EQ(read_file(f / "p" + CHIP_PATH_MODE), "2");
}

// sim set changes a mounted phone's files in its backing folder; its fault
// flags show through the mount.
TEST(ToolMount, SimSetAndShowOnAMountedPhone)
{
    mounted_phone living;
    run_result computed = run({"--root", living.dir, "sim", "set", "--voltage-uv", "3500000"});
    EXPECT_EQ(computed.status, 1);
    EXPECT_NE(computed.err.find("battery model"), std::string::npos) << computed.err;

    mounted_phone m({"--static-battery"});
    EXPECT_EQ(run({"--root", m.dir, "sim", "set", "--fault", "16", "--voltage-uv", "3500000"}).status, 0);
    EXPECT_EQ(read_file(m.path(CHIP_PATH_FAULT_STATUS)), "16");
    EXPECT_EQ(read_file(m.path(FLASHLEDCALC_BATTERY_VOLTAGE_PATH)), "3500000\n");
    json shown = run_json({"--root", m.dir, "sim", "show"});
    EXPECT_EQ(shown["values"]["files"]["fault_status"], "16");
    run_result refused = run({"sim", "create", m.dir, "--force"});
    EXPECT_EQ(refused.status, 1);
    EXPECT_NE(refused.err.find("living phone's mount"), std::string::npos) << refused.err;
}

// A flash whose load takes the battery below the flash block's threshold
// raises the under-voltage flag: the library's next answer is the fault
// fallback, and the one after it, the flag read and cleared, is computed.
TEST(ToolMount, AFlashBelowTheChipsThresholdMakesTheNextAnswerTheFallback)
{
    // The premise, from the battery model: a cold cell at 30 % under the
    // default profile's phone load of 150 mA, a 1.5 A flash's step lands
    // between the phone's cutoff and the flash block's 3.2 V.
    battery_model model = battery_default_model();
    battery_state s;
    std::string why;
    battery_load camera;
    camera.phone_ma = 150;
    ASSERT_TRUE(battery_start(model, 30, -10, -10, camera, &s, &why)) << why;
    battery_load lit = camera;
    lit.led_ua = 1500000;
    ASSERT_TRUE(battery_set_load(model, &s, lit));
    double v = battery_read(model, s).v_term_mv;
    ASSERT_LT(v, 3200);
    ASSERT_GT(v, model.cutoff_mv);

    mounted_phone m({"--soc", "30", "--temp=-10"});
    auto answer = [&] {
        return run_json({"--root", m.dir, "avail", "flash", "--duration", "100"})["values"];
    };
    json before = answer();
    EXPECT_EQ(before["source"], "computed") << before.dump();
    int status = -1;
    run_json({"--root", m.dir, "flash", "fire", "--current", "1500000", "--duration", "100", "--force"}, &status);
    EXPECT_EQ(status, 0);
    json after = answer();
    EXPECT_EQ(after["source"], "fallback") << after.dump();
    EXPECT_EQ(after["source_text"], "the calibrated fallback: a fault flag is set");
    EXPECT_EQ(after["current_ua"], after["fallback_ua"]);
    json again = answer();
    EXPECT_EQ(again["source"], "computed") << "the read that reported the flag cleared it";
    std::string log = read_file(fs::path(m.info["values"]["write_log"].get<std::string>()).parent_path() / "daemon.log");
    EXPECT_NE(log.find("under-voltage"), std::string::npos) << log;
}
