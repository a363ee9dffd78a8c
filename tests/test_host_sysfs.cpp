// The host sysfs library: on a simulated phone a write to a driver file
// replaces its whole value atomically, as a sysfs attribute does, and every
// such write is recorded in order; everything else passes through.
//
// This executable links libglintbeacon_host_sysfs, so its own open(), write()
// and close() calls, and those of the libglintbeacon.so each case loads in a
// forked child, all go through it.
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <android/log.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <glintbeacon.h>
#include <glintbeacon_host_sysfs.h>

#include "phone.h"

namespace fs = std::filesystem;
using namespace gbtest;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

namespace {

// Each case chooses its root and its write log itself.
const bool environment_cleared = [] {
    // Runs during static initialization, before main() and before the first fork. A value
    // inherited from the shell would otherwise reach each child, and the cases that call in_child
    // with an empty root expect the variable to be unset until they set it themselves.
    unsetenv("GLINTBEACON_ROOT");
    unsetenv("GLINTBEACON_WRITE_LOG");
    return true;
}();

// Runs body in a forked child with GLINTBEACON_ROOT set to root (left unset
// when root is empty); the case fails when the child fails or dies.
void in_child(const std::string& root, const std::function<void()>& body)
{
    ASSERT_TRUE(environment_cleared);
    // Text still buffered in stdio is copied by fork(). As the child flushes its own copy before
    // it exits, anything pending here would be printed twice.
    std::fflush(stdout);
    std::fflush(stderr);
    pid_t pid = fork();
    ASSERT_GE(pid, 0) << "fork failed";
    if (pid == 0) {
        // Set in the child alone, so the next case in the parent starts from a cleared
        // environment. It must come before body(), since the library reads its root while it is
        // being loaded.
        if (!root.empty())
            setenv("GLINTBEACON_ROOT", root.c_str(), 1);
        body();
        std::fflush(stdout);
        std::fflush(stderr);
        // Failures recorded in the child stay in the child's memory, so the exit status is what
        // carries them to the parent. A fatal ASSERT inside body only returns from the lambda and
        // still ends here as status 1. _exit() skips static destructors and the unwinding of the
        // test's frame, so the child does not destroy the parent's Phone or run the remaining
        // tests.
        _exit(::testing::Test::HasFailure() ? 1 : 0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    // WEXITSTATUS means something only after a normal exit, so a death by signal is asserted first
    // and reported with the signal's number.
    ASSERT_TRUE(WIFEXITED(status)) << "the child died with signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the case failed in the child (see above)";
}

// The library functions these cases drive.
struct Lib {
    // Each pointer takes its type from the declaration in glintbeacon.h, so a changed signature
    // shows up as a compile error at the calls. The pointers stay null when loading or lookup
    // fails; the cases therefore assert one of them non-null before they call through the struct.
    decltype(&glintbeacon_flash_set_duration) flash_set_duration = nullptr;
    decltype(&glintbeacon_flash_get_duration) flash_get_duration = nullptr;
    decltype(&glintbeacon_flash_set_current) flash_set_current = nullptr;
    decltype(&glintbeacon_flash_trigger) flash_trigger = nullptr;
    decltype(&glintbeacon_flash_stop) flash_stop = nullptr;
    decltype(&glintbeacon_force_turning_off_torch) force_turning_off_torch = nullptr;
};

// Fills one slot of Lib by symbol name. T is deduced from the slot, while the name is plain text
// that the compiler cannot compare with it, so slot and string have to be kept in step by hand.
// The ASSERT leaves just this function: load_library goes on to its next symbol after a failure.
template <typename T>
void resolve(void* handle, T& slot, const char* name)
{
    slot = reinterpret_cast<T>(dlsym(handle, name));
    ASSERT_NE(slot, nullptr) << "the library does not export " << name;
}

// Loads libglintbeacon.so, whose constructor reads the calibration of the
// phone GLINTBEACON_ROOT names. Its log lines are not wanted here.
Lib load_library()
{
    // Installed before dlopen(), because the constructor already logs while the library loads.
    __android_log_set_logger([](const struct __android_logger_data*, const char*) {});
    Lib lib;
    // RTLD_NOW makes an unresolved symbol fail here instead of at some later call, and RTLD_LOCAL
    // keeps the library's symbols out of the global scope, so the cases reach them through
    // dlsym(). The handle is not closed: the pointers in Lib must stay valid until the child
    // exits.
    void* handle = dlopen(GB_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
    // EXPECT and not ASSERT, since gtest's fatal assertions need a function that returns void. On
    // failure the caller gets a Lib full of null pointers.
    EXPECT_NE(handle, nullptr) << dlerror();
    if (handle == nullptr)
        return lib;
    resolve(handle, lib.flash_set_duration, "glintbeacon_flash_set_duration");
    resolve(handle, lib.flash_get_duration, "glintbeacon_flash_get_duration");
    resolve(handle, lib.flash_set_current, "glintbeacon_flash_set_current");
    resolve(handle, lib.flash_trigger, "glintbeacon_flash_trigger");
    resolve(handle, lib.flash_stop, "glintbeacon_flash_stop");
    resolve(handle, lib.force_turning_off_torch, "glintbeacon_force_turning_off_torch");
    return lib;
}

// One recorded write, for comparison.
struct Written {
    // The device path as the opener gave it, with the phone's root taken off, for example
    // "/sys/./class/..." with its dots kept.
    std::string path;
    // The bytes the record holds, which may be fewer than were passed to write().
    std::string bytes;
    long result;
    // The errno of a failed write, 0 for one that succeeded.
    int error;
    bool operator==(const Written& o) const
    {
        return path == o.path && bytes == o.bytes && result == o.result && error == o.error;
    }
};

// Found by gtest through argument-dependent lookup, so it has to stay in the same namespace as
// Written. PrintToString quotes and escapes the bytes, which keeps an empty value or a control
// character visible in a failure message. strerrorname_np is a glibc extension that gives the
// symbolic name, such as EFBIG.
void PrintTo(const Written& w, std::ostream* os)
{
    *os << w.path << " " << ::testing::PrintToString(w.bytes) << " -> " << w.result;
    if (w.error != 0)
        *os << " " << strerrorname_np(w.error);
}

// The record expected of a write that took everything: ok(MODE, "22") has result 2 and error 0. It
// suits values short enough to be held uncut; for a longer one the recorded bytes would be shorter
// than the bytes given here and the comparison would fail.
Written ok(const std::string& path, const std::string& bytes)
{
    return {path, bytes, static_cast<long>(bytes.size()), 0};
}

// Drains the record in one call: the buffer has room for the most records that can be held and is
// then shrunk to the number really returned. A null dropped means the caller does not want the
// count of lost writes.
std::vector<glintbeacon_host_write> take_raw(std::size_t* dropped = nullptr)
{
    std::vector<glintbeacon_host_write> raw(GLINTBEACON_HOST_RECORD_MAX);
    raw.resize(glintbeacon_host_record_take(raw.data(), raw.size(), dropped));
    return raw;
}

// Turns the raw records into comparable ones. The bytes are copied by length and not as a C
// string, as a written value may contain a zero byte. length counts what is held and count what
// was passed to write(), hence the check that the first does not exceed the second.
std::vector<Written> take_records(std::size_t* dropped = nullptr)
{
    std::vector<Written> out;
    for (const auto& w : take_raw(dropped)) {
        EXPECT_LE(w.length, w.count);
        out.push_back({w.path, std::string(reinterpret_cast<const char*>(w.bytes), w.length),
                       static_cast<long>(w.result), w.error});
    }
    return out;
}

// Opens path for writing as the library does (neither created nor
// truncated), makes one write() of value and closes it. The write's result;
// its errno in *error.
long write_once(const std::string& path, const std::string& value, int* error = nullptr)
{
    // Without O_TRUNC an ordinary file would keep its old digits beyond a shorter value, which is
    // exactly the difference the cases look for. Without O_CREAT the file has to exist beforehand.
    int fd = open(path.c_str(), O_WRONLY);
    EXPECT_GE(fd, 0) << path << ": " << std::strerror(errno);
    // -2 tells a failed open from a failed write, which gives -1.
    if (fd < 0)
        return -2;
    errno = 0;
    long n = write(fd, value.data(), value.size());
    // errno is saved before close(), which may overwrite it. A successful write stores 0, so
    // callers can compare the error in both cases.
    if (error != nullptr)
        *error = n < 0 ? errno : 0;
    EXPECT_EQ(close(fd), 0);
    return n;
}

// Reads the file through its absolute host path. A failed open comes back as text that equals no
// expected value, so a file that vanishes for a moment during a replacement fails the reader's
// check instead of going unnoticed.
std::string read_file(const std::string& path)
{
    int fd = open(path.c_str(), O_RDONLY);
    if (fd < 0)
        return "<cannot open: " + std::string(std::strerror(errno)) + ">";
    std::string out;
    char buf[256];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0)
        out.append(buf, static_cast<std::size_t>(n));
    close(fd);
    return out;
}

// Hidden replacement files left in dir.
std::vector<std::string> leftovers(const std::string& dir)
{
    // An empty result means that no temporary file survived. The cases call this after successful
    // replacements and after failed ones, since both have to tidy up.
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) {
        std::string name = e.path().filename().string();
        if (name[0] == '.' && name.find(".gb-") != std::string::npos)
            out.push_back(name);
    }
    return out;
}

const std::string DEVICE_DIR = "/sys/class/misc/pmi8994-flash/device";

// The form in which glintbeacon_host_sysfs_root() is expected to report the root.
// lexically_normal() works on the text alone, without resolving links, and keeps a trailing slash:
// "/a/./b/" becomes "/a/b/", then "/a/b" here. The size test stops "/" itself from being stripped
// to nothing.
std::string normal(const std::string& path)
{
    std::string s = fs::path(path).lexically_normal().string();
    while (s.size() > 1 && s.back() == '/')
        s.pop_back();
    return s;
}

} // namespace

// Writes a long value and then a shorter one through the library. A duration of 1280 is stored as
// "127" and 10 as "0"; written over in place, the second would leave "027" in the file. Reading
// the duration back as 10 shows that the library sees the clean value too.
TEST(HostSysfsReplace, AShorterValueLeavesNoStaleDigits)
{
    Phone phone;
    phone.write_calibration();
    // The creation mode of the replacement goes through the umask; the
    // value must keep the file's own.
    ASSERT_EQ(chmod(phone.path(FLASH_TIMER).c_str(), 0666), 0);
    in_child(phone.root, [&] {
        Lib lib = load_library();
        ASSERT_NE(lib.flash_get_duration, nullptr);
        // Started after the load, so that the list compared below holds just the writes of this
        // case.
        glintbeacon_host_record_start();
        ASSERT_EQ(lib.flash_set_duration(1280), 0);
        EXPECT_EQ(phone.read(FLASH_TIMER), "127");
        ASSERT_EQ(lib.flash_set_duration(10), 0);
        EXPECT_EQ(phone.read(FLASH_TIMER), "0");
        uint16_t duration = 0;
        EXPECT_EQ(lib.flash_get_duration(&duration), 0);
        EXPECT_EQ(duration, 10);

        EXPECT_THAT(take_records(), ElementsAre(ok(FLASH_TIMER, "127"), ok(FLASH_TIMER, "0")));
        struct stat st {};
        ASSERT_EQ(stat(phone.path(FLASH_TIMER).c_str(), &st), 0);
        // The mask keeps the permission bits and drops the file type. Under a common umask of 022
        // a replacement created with 0666 would end up as 0644, so the equality holds only if the
        // mode is carried over explicitly.
        EXPECT_EQ(st.st_mode & 07777, 0666u);
        EXPECT_THAT(leftovers(phone.path(DEVICE_DIR)), IsEmpty());
        // Comparing a null char pointer with a std::string is undefined, so the root is asserted
        // non-null first.
        ASSERT_NE(glintbeacon_host_sysfs_root(), nullptr);
        EXPECT_EQ(glintbeacon_host_sysfs_root(), normal(phone.root));
    });
}

// Drives the library through a whole flash and a force-off and compares the complete list of
// writes. The list ends in three equal "0" writes to one file, so a recorder that merged repeats,
// or skipped writes that change nothing, would fail here.
TEST(HostSysfsRecord, EveryWriteOfALightSequenceInOrder)
{
    Phone phone;
    phone.write_calibration();
    in_child(phone.root, [&] {
        Lib lib = load_library();
        ASSERT_NE(lib.force_turning_off_torch, nullptr);
        glintbeacon_host_record_start();
        ASSERT_EQ(lib.flash_set_current(500000), 0);
        ASSERT_EQ(lib.flash_trigger(), 0);
        ASSERT_EQ(lib.flash_stop(), 0);
        // The torch and then the video torch are turned off: two writes of
        // the same value to the same file, both recorded. The property it
        // stores lies outside sys/ and is not.
        ASSERT_EQ(lib.force_turning_off_torch(1), 0);
        EXPECT_EQ(phone.read(FORCE_OFF), "1");
        EXPECT_THAT(take_records(), ElementsAre(ok(CURRENT1, "19"), ok(CURRENT2, "19"), ok(STROBE, "0"),
                                                ok(MODE, "1"), ok(MODE, "0"), ok(MODE, "0"), ok(MODE, "0")));
        EXPECT_THAT(take_records(), IsEmpty()) << "a take moves the records out";
    });
}

// Three writers switch the timer between "127" and "0" while two readers poll it. Writing in place
// could show a reader "027", and truncating first could show an empty file; neither is among the
// accepted values.
TEST(HostSysfsReplace, ConcurrentReadersSeeOnlyWholeValues)
{
    Phone phone;
    phone.write_calibration();
    in_child(phone.root, [&] {
        Lib lib = load_library();
        ASSERT_NE(lib.flash_set_duration, nullptr);
        constexpr int WRITERS = 3;
        constexpr int WRITES = 1500;
        std::atomic<int> writing{WRITERS};
        std::atomic<int> failed_writes{0};
        std::mutex seen_lock;
        std::set<std::string> seen;
        std::set<uint16_t> durations;
        std::atomic<long> reads{0};

        std::vector<std::thread> threads;
        for (int w = 0; w < WRITERS; ++w) {
            threads.emplace_back([&, w] {
                // Adding w puts neighbouring writers out of step: at i = 0 writer 0 sends 1280
                // while writer 1 sends 10. Both lengths are therefore in flight together, and the
                // value changes between long and short throughout the run.
                for (int i = 0; i < WRITES; ++i)
                    if (lib.flash_set_duration((i + w) % 2 == 0 ? 1280 : 10) != 0)
                        ++failed_writes;
                // Counted down after the writer's last write, so the readers overlap with the
                // whole of the writing.
                --writing;
            });
        }
        // The readers run until the last writer is done; each round makes
        // at least one read, so both end.
        const std::string timer = phone.path(FLASH_TIMER);
        for (int r = 0; r < 2; ++r) {
            threads.emplace_back([&] {
                std::set<std::string> mine;
                std::set<uint16_t> mine_durations;
                do {
                    // Each round looks at the file twice: once as raw text, which would show stray
                    // digits, and once through the library's own parser.
                    mine.insert(read_file(timer));
                    uint16_t d = 0;
                    if (lib.flash_get_duration(&d) == 0)
                        mine_durations.insert(d);
                    else
                        mine_durations.insert(0);
                    // A failed read was entered above as 0, a duration that is neither 10 nor
                    // 1280, so it fails the final check just as a wrong value does.
                    ++reads;
                } while (writing.load() != 0);
                // Each reader collects into its own sets and merges them once at the end. Taking
                // the lock on every read would make the readers wait for each other and narrow the
                // overlap being tested.
                std::lock_guard<std::mutex> hold(seen_lock);
                seen.insert(mine.begin(), mine.end());
                durations.insert(mine_durations.begin(), mine_durations.end());
            });
        }
        for (auto& t : threads)
            t.join();

        EXPECT_EQ(failed_writes.load(), 0);
        EXPECT_GT(reads.load(), 0);
        for (const auto& value : seen)
            EXPECT_TRUE(value == "0" || value == "127") << "a reader saw " << ::testing::PrintToString(value);
        for (uint16_t d : durations)
            EXPECT_TRUE(d == 10 || d == 1280) << "the library read " << d << " ms";
        EXPECT_THAT(leftovers(phone.path(DEVICE_DIR)), IsEmpty());
    });
}

// Checks that the record's order agrees with the files when several threads write at once. The 4
// threads make 50 writes each, 200 in all, and each value reads "thread:index", so "2:17" names
// its writer and its place in that writer's sequence.
TEST(HostSysfsRecord, ThreadsWritingTheirOwnAndASharedFile)
{
    Phone phone;
    constexpr int THREADS = 4;
    constexpr int OWN = 30;
    constexpr int SHARED = 20;
    static_assert(THREADS * (OWN + SHARED) <= GLINTBEACON_HOST_RECORD_MAX, "every write is held");
    for (int t = 0; t < THREADS; ++t)
        phone.write("/sys/test/own" + std::to_string(t), "");
    phone.write("/sys/test/shared", "");
    in_child(phone.root, [&] {
        glintbeacon_host_record_start();
        std::vector<std::thread> threads;
        for (int t = 0; t < THREADS; ++t) {
            threads.emplace_back([&, t] {
                for (int i = 0; i < OWN + SHARED; ++i) {
                    // Picks the file by position: of every five writes the first two go to the
                    // shared file and the other three to the thread's own. Over 50 writes that
                    // gives 20 and 30, matching SHARED and OWN.
                    bool shared = i % 5 < 2;
                    std::string file = shared ? "/sys/test/shared" : "/sys/test/own" + std::to_string(t);
                    std::string value = std::to_string(t) + ":" + std::to_string(i);
                    EXPECT_EQ(write_once(phone.path(file), value), static_cast<long>(value.size()));
                }
            });
        }
        for (auto& t : threads)
            t.join();

        // Starts at a value the take should not produce, so a take that forgets to store the count
        // is noticed.
        std::size_t dropped = 99;
        std::vector<Written> records = take_records(&dropped);
        EXPECT_EQ(dropped, 0u);
        ASSERT_EQ(records.size(), static_cast<std::size_t>(THREADS * (OWN + SHARED)));
        // Each thread's writes come in its order; each file's last record is
        // the value it holds.
        std::vector<int> next(THREADS, 0);
        std::map<std::string, std::string> last;
        for (const auto& w : records) {
            EXPECT_EQ(w.result, static_cast<long>(w.bytes.size()));
            int t = std::stoi(w.bytes.substr(0, w.bytes.find(':')));
            int i = std::stoi(w.bytes.substr(w.bytes.find(':') + 1));
            ASSERT_TRUE(t >= 0 && t < THREADS) << w.bytes;
            // Threads may interleave freely, but within one thread the indexes must rise by one.
            // Setting next from the index just seen makes one lost record fail once, without
            // upsetting all the comparisons after it.
            EXPECT_EQ(i, next[t]) << "thread " << t;
            next[t] = i + 1;
            last[w.path] = w.bytes;
        }
        // One entry for each thread's own file and one for the shared file.
        ASSERT_EQ(last.size(), static_cast<std::size_t>(THREADS + 1));
        // For the shared file this is the strongest check: two threads replacing it at nearly the
        // same moment must be recorded in the order in which their values landed, or the last
        // record and the content would differ.
        for (const auto& [file, value] : last)
            EXPECT_EQ(phone.read(file), value) << file;
        EXPECT_THAT(leftovers(phone.path("/sys/test")), IsEmpty());
    });
}

// Each case opens the file, then breaks something, then writes. The write must return -1 with the
// cause in errno, leave no temporary file, and still be recorded with its result and full size.
TEST(HostSysfsReplace, AFailedReplacementKeepsTheOldValue)
{
    struct Case {
        const char* name;
        std::string bytes;
        // Makes the replacement fail once the file is open.
        std::function<void(const Phone&)> fault;
        int error;
    };
    const Case cases[] = {
        {"the file-size limit", "12345",
         [](const Phone&) {
             // Passing the file-size limit raises SIGXFSZ, whose default action kills the process;
             // ignored, the write fails with EFBIG instead. The limit of 2 bytes is below the 5 of
             // "12345". It also caps the hard limit, which is acceptable because it ends with the
             // child.
             std::signal(SIGXFSZ, SIG_IGN);
             struct rlimit limit = {2, 2};
             ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
         },
         EFBIG},
        {"a directory in the file's place", "12345",
         [](const Phone& phone) {
             // The open descriptor still refers to the unlinked file, so a write in place would
             // succeed. A replacement goes by the path instead and meets the directory there,
             // which gives EISDIR.
             ASSERT_EQ(unlink(phone.path(MODE).c_str()), 0);
             ASSERT_EQ(mkdir(phone.path(MODE).c_str(), 0755), 0);
         },
         EISDIR},
        {"a read-only directory", "12345",
         [](const Phone& phone) {
             // Root passes every permission check: the child goes on as an
             // ordinary user that owns the phone.
             if (geteuid() == 0) {
                 const uid_t nobody = 65534;
                 // The order matters: ownership is handed over while the process is still root,
                 // and the group is changed before the user, because after setuid() the process
                 // may no longer change its group. lchown() changes a link itself and not what it
                 // points to.
                 ASSERT_EQ(chown(phone.root.c_str(), nobody, nobody), 0);
                 for (const auto& e : fs::recursive_directory_iterator(phone.root))
                     ASSERT_EQ(lchown(e.path().c_str(), nobody, nobody), 0) << e.path();
                 ASSERT_EQ(setgid(nobody), 0);
                 ASSERT_EQ(setuid(nobody), 0);
             }
             // Without write permission on the directory no new file can be created in it. The
             // mode file is already open for writing, so falling back to a write in place would
             // succeed, and this case would catch it.
             ASSERT_EQ(chmod(phone.path(DEVICE_DIR).c_str(), 0555), 0);
         },
         EACCES},
        // An attribute takes at most one page per write.
        {"more than a page", std::string(4097, '7'), [](const Phone&) {}, E2BIG},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Phone phone;
        phone.write(MODE, "1280");
        in_child(phone.root, [&] {
            glintbeacon_host_record_start();
            // Opened before the fault is applied, so that the failure comes from write() and not
            // from open().
            int fd = open(phone.path(MODE).c_str(), O_WRONLY);
            ASSERT_GE(fd, 0);
            c.fault(phone);
            // An ASSERT inside fault returns from that lambda alone. Without this test the case
            // would go on with its fault only half set up.
            if (::testing::Test::HasFatalFailure())
                return;
            errno = 0;
            EXPECT_EQ(write(fd, c.bytes.data(), c.bytes.size()), -1);
            EXPECT_EQ(errno, c.error) << std::strerror(errno);
            close(fd);
            // In the directory case the old file was unlinked by the fault itself, so there is no
            // earlier value left to compare.
            if (c.error == EISDIR)
                EXPECT_TRUE(fs::is_directory(phone.path(MODE)));
            else
                EXPECT_EQ(phone.read(MODE), "1280");
            EXPECT_THAT(leftovers(phone.path(DEVICE_DIR)), IsEmpty());
            // The raw records are needed for count, which Written does not carry: it gives the
            // size passed to write(), 4097 in the last case, however few of those bytes are held.
            std::vector<glintbeacon_host_write> records = take_raw();
            ASSERT_EQ(records.size(), 1u);
            EXPECT_STREQ(records[0].path, MODE);
            EXPECT_EQ(records[0].result, -1);
            EXPECT_EQ(records[0].error, c.error);
            EXPECT_EQ(records[0].count, c.bytes.size());
        });
    }
}

// Follows the same failure up through the library. "0" is one byte and fits under the 2-byte
// limit, "127" is three and does not, so the setter returns -1 and a later read still gives the
// earlier 10.
TEST(HostSysfsReplace, TheLibrarySeesAFailedReplacement)
{
    Phone phone;
    phone.write_calibration();
    in_child(phone.root, [&] {
        Lib lib = load_library();
        ASSERT_NE(lib.flash_set_duration, nullptr);
        ASSERT_EQ(lib.flash_set_duration(10), 0);
        std::signal(SIGXFSZ, SIG_IGN);
        struct rlimit limit = {2, 2};
        ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
        EXPECT_EQ(lib.flash_set_duration(1280), -1); // "127" does not fit under the limit
        EXPECT_EQ(phone.read(FLASH_TIMER), "0");
        uint16_t duration = 0;
        EXPECT_EQ(lib.flash_get_duration(&duration), 0);
        EXPECT_EQ(duration, 10);
    });
}

// A write of no bytes returns 0 and must not be taken as a replacement by an empty value. It is
// still recorded, with empty bytes and no error.
TEST(HostSysfsReplace, AnEmptyWriteChangesNothing)
{
    Phone phone;
    phone.write(MODE, "2");
    in_child(phone.root, [&] {
        glintbeacon_host_record_start();
        EXPECT_EQ(write_once(phone.path(MODE), ""), 0);
        EXPECT_EQ(phone.read(MODE), "2");
        EXPECT_THAT(take_records(), ElementsAre(Written{MODE, "", 0, 0}));
    });
}

// An attribute takes up to one page per write: a page exactly is a value,
// one byte more is refused and leaves the old one.
TEST(HostSysfsReplace, AWriteOfOnePageIsTakenAndOneByteMoreRefused)
{
    struct row {
        std::size_t bytes;
        long result;
        int error;
    };
    const row rows[] = {{4095, 4095, 0}, {4096, 4096, 0}, {4097, -1, E2BIG}};
    for (const row& r : rows) {
        SCOPED_TRACE(r.bytes);
        Phone phone;
        phone.write(MODE, "2");
        in_child(phone.root, [&] {
            // Starts at a value other than 0, so the success rows also prove that write_once
            // stored an error of 0.
            int error = -1;
            const std::string value(r.bytes, '7');
            EXPECT_EQ(write_once(phone.path(MODE), value, &error), r.result);
            EXPECT_EQ(error, r.error) << std::strerror(error);
            EXPECT_EQ(phone.read(MODE), r.result > 0 ? value : std::string("2"));
        });
    }
}

TEST(HostSysfsFollow, OpensThatReachADriverFile)
{
    // Every way of opening the file for writing replaces its value; the
    // record names the device path.
    struct Case {
        // Each case opens the file in one way and returns the descriptor. device is the path the
        // record must show: what was asked for, with the root removed and nothing resolved or
        // tidied.
        const char* name;
        std::function<int(const Phone&)> open_file;
        std::string device;
        // The default lets cases without an extra condition leave out their last member.
        std::function<void(const Phone&)> check = [](const Phone&) {};
    };
    // Without its leading slash the path is relative, for opening after a chdir() to the phone's
    // root.
    const std::string mode_rel = std::string(MODE).substr(1); // "sys/class/..."
    const Case cases[] = {
        {"open, write-only", [](const Phone& p) { return open(p.path(MODE).c_str(), O_WRONLY); }, MODE},
        {"open, read-write", [](const Phone& p) { return open(p.path(MODE).c_str(), O_RDWR); }, MODE},
        {"open64", [](const Phone& p) { return open64(p.path(MODE).c_str(), O_WRONLY); }, MODE},
        {"openat in the device directory",
         [](const Phone& p) {
             // The directory descriptor is closed before the first write, so the name "mode" has
             // to be resolved to a full path at openat(); at write time it could no longer be
             // looked up.
             int dir = open(p.path(DEVICE_DIR).c_str(), O_RDONLY | O_DIRECTORY);
             int fd = openat(dir, "mode", O_WRONLY);
             close(dir);
             return fd;
         },
         DEVICE_DIR + "/mode"},
        {"relative to the working directory",
         [mode_rel](const Phone& p) {
             EXPECT_EQ(chdir(p.root.c_str()), 0);
             return open(("./" + mode_rel).c_str(), O_WRONLY);
         },
         DEVICE_DIR + "/mode"},
        {"through dot and dot-dot", [](const Phone& p) { return open(p.path("/sys/./class/../class/misc/pmi8994-flash/device//mode").c_str(), O_WRONLY); },
         "/sys/./class/../class/misc/pmi8994-flash/device//mode"},
        {"through symbolic links, which stay",
         [](const Phone& p) {
             // One link stands for a directory on the way and one for the file itself. A
             // replacement put at the opened name would turn "alias" into a regular file and leave
             // the real mode file unchanged, so the check afterwards looks at both links.
             EXPECT_EQ(symlink("pmi8994-flash", p.path("/sys/class/misc/flash").c_str()), 0);
             EXPECT_EQ(symlink("mode", p.path(DEVICE_DIR + "/alias").c_str()), 0);
             return open(p.path("/sys/class/misc/flash/device/alias").c_str(), O_WRONLY);
         },
         "/sys/class/misc/flash/device/alias",
         [](const Phone& p) {
             EXPECT_TRUE(fs::is_symlink(p.path("/sys/class/misc/flash")));
             EXPECT_TRUE(fs::is_symlink(p.path(DEVICE_DIR + "/alias")));
         }},
        {"creat", [](const Phone& p) { return creat(p.path(MODE).c_str(), 0644); }, MODE},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Phone phone;
        phone.write(MODE, "1280");
        in_child(phone.root, [&] {
            glintbeacon_host_record_start();
            int fd = c.open_file(phone);
            ASSERT_GE(fd, 0) << std::strerror(errno);
            EXPECT_EQ(write(fd, "0", 1), 1);
            EXPECT_EQ(phone.read(MODE), "0");
            // The second write shows that the file offset plays no part. On a plain file opened
            // without truncation, "0" over "1280" gives "0280", and "22" at offset 1 then gives
            // "0220"; here the value must be exactly "22".
            EXPECT_EQ(write(fd, "22", 2), 2) << "every write on the descriptor replaces the value";
            EXPECT_EQ(phone.read(MODE), "22");
            EXPECT_EQ(close(fd), 0);
            EXPECT_THAT(take_records(), ElementsAre(ok(c.device, "0"), ok(c.device, "22")));
            c.check(phone);
            EXPECT_THAT(leftovers(phone.path(DEVICE_DIR)), IsEmpty());
        });
    }
}

// The counterpart of the case above: paths that resemble a driver file without being one under
// this phone's sys/ keep ordinary file behaviour. The third path does begin with "/sys/", so a
// test of the prefix alone would follow it wrongly; the fourth has the right shape under another
// root.
TEST(HostSysfsFollow, WritesThatPassThroughUntouched)
{
    // A plain file system keeps the digits a shorter value does not cover:
    // "1280" written over with "0" is "0280", and nothing is recorded.
    Phone phone;
    Phone elsewhere;
    std::vector<std::string> paths = {
        phone.path("/data/etc/value"),            // outside sys/
        phone.path("/sysfs/value"),               // a name that only begins like it
        phone.path("/sys/../data/etc/other"),     // leaves sys/ again
        elsewhere.path("/sys/class/value"),       // another tree's sys/
    };
    for (const auto& p : paths) {
        fs::create_directories(fs::path(p).parent_path());
        std::FILE* f = std::fopen(p.c_str(), "w");
        ASSERT_NE(f, nullptr) << p;
        std::fputs("1280", f);
        std::fclose(f);
    }
    phone.write(MODE, "1280");
    in_child(phone.root, [&] {
        glintbeacon_host_record_start();
        for (const auto& p : paths) {
            SCOPED_TRACE(p);
            EXPECT_EQ(write_once(p, "0"), 1);
            EXPECT_EQ(read_file(p), "0280");
        }
        // Opened for reading only: the write fails as it would anyway.
        int fd = open(phone.path(MODE).c_str(), O_RDONLY);
        ASSERT_GE(fd, 0);
        errno = 0;
        EXPECT_EQ(write(fd, "0", 1), -1);
        EXPECT_EQ(errno, EBADF);
        close(fd);
        EXPECT_EQ(phone.read(MODE), "1280");
        EXPECT_THAT(take_records(), IsEmpty());
    });
}

// Following a file must not change how a failed open looks to the caller. Each case is tried
// through open() and through openat(), and both must give -1 with the same errno.
TEST(HostSysfsFollow, FailedOpensKeepTheirError)
{
    struct Case {
        const char* name;
        std::function<void(const Phone&)> make;
        std::string device;
        int flags;
        int error;
    };
    const Case cases[] = {
        {"a missing file", [](const Phone&) {}, "/sys/class/missing", O_WRONLY, ENOENT},
        {"a directory", [](const Phone& p) { p.make_dir("/sys/class/dir"); }, "/sys/class/dir", O_WRONLY, EISDIR},
        {"a FIFO without a reader",
         [](const Phone& p) { ASSERT_EQ(mkfifo(p.path("/sys/class/fifo").c_str(), 0644), 0); }, "/sys/class/fifo",
         O_WRONLY | O_NONBLOCK, ENXIO},
        // A link planted in the phone that leads out of it: the value would
        // replace a file that is not the phone's.
        {"a link out of the phone",
         [](const Phone& p) {
             // The target lies beside the phone's directory, not in it. The temporary stream is
             // destroyed at the end of the statement, so its text is on disk before the child is
             // forked.
             std::ofstream(p.root + ".outside") << "precious";
             ASSERT_EQ(symlink((p.root + ".outside").c_str(), p.path("/sys/class/out").c_str()), 0);
         },
         "/sys/class/out", O_WRONLY, EACCES},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Phone phone;
        c.make(phone);
        in_child(phone.root, [&] {
            errno = 0;
            // The FIFO case relies on O_NONBLOCK in its flags: opening a FIFO for writing without
            // a reader then fails with ENXIO, where a blocking open would wait for one.
            EXPECT_EQ(open(phone.path(c.device).c_str(), c.flags), -1);
            EXPECT_EQ(errno, c.error) << std::strerror(errno);
            errno = 0;
            EXPECT_EQ(openat(AT_FDCWD, phone.path(c.device).c_str(), c.flags), -1);
            EXPECT_EQ(errno, c.error) << std::strerror(errno);
        });
        // A failed open must not create the missing file, and in the other cases what was there
        // must remain.
        EXPECT_EQ(phone.exists(c.device), c.error != ENOENT);
        // Only the link case creates this file. It must still hold its text, and it is removed
        // here because it lies outside the phone's directory.
        if (fs::exists(phone.root + ".outside")) {
            std::ifstream in(phone.root + ".outside");
            std::string kept((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            EXPECT_EQ(kept, "precious");
            fs::remove(phone.root + ".outside");
        }
    }
}

TEST(HostSysfsFollow, ADescriptorNumberReusedBehindItsBackIsLetGo)
{
    // dup2() closes the followed descriptor where this library does not
    // see it; the number then names a plain file, written as such.
    Phone phone;
    phone.write(MODE, "1280");
    phone.write("/data/etc/plain", "1280");
    in_child(phone.root, [&] {
        glintbeacon_host_record_start();
        int fd = open(phone.path(MODE).c_str(), O_WRONLY);
        int plain = open(phone.path("/data/etc/plain").c_str(), O_WRONLY);
        ASSERT_GE(fd, 0);
        ASSERT_GE(plain, 0);
        // After this the number fd refers to the plain file, while its earlier file was closed
        // without a call to close(). Trusting the number alone would send the "0" to mode; the
        // results below show "0280" in the plain file and mode unchanged.
        ASSERT_EQ(dup2(plain, fd), fd);
        close(plain);
        EXPECT_EQ(write(fd, "0", 1), 1);
        close(fd);
        EXPECT_EQ(phone.read("/data/etc/plain"), "0280");
        EXPECT_EQ(phone.read(MODE), "1280");
        EXPECT_THAT(take_records(), IsEmpty());
    });
}

TEST(HostSysfsFollow, OpenDescriptorsAreBoundedAndFreedByClose)
{
    // 128 descriptors are followed at once; one more cannot be, and fails
    // rather than writing as a plain file would.
    Phone phone;
    phone.write(MODE, "1");
    in_child(phone.root, [&] {
        std::vector<int> fds;
        for (int i = 0; i < 128; ++i) {
            // The same file is opened each time, so the bound counts descriptors and not distinct
            // files.
            int fd = open(phone.path(MODE).c_str(), O_WRONLY);
            ASSERT_GE(fd, 0) << "open " << i << ": " << std::strerror(errno);
            fds.push_back(fd);
        }
        errno = 0;
        EXPECT_EQ(open(phone.path(MODE).c_str(), O_WRONLY), -1);
        EXPECT_EQ(errno, EMFILE);
        // Files outside sys/ are not followed and still open.
        int other = open(phone.path(CONFIG).c_str(), O_WRONLY);
        // This success also shows that the EMFILE above came from the bound on followed files: had
        // the process run out of descriptors, this open would have failed as well.
        EXPECT_GE(other, 0);
        close(other);
        // Closing one descriptor frees one place, which write_once takes and gives back. Had
        // close() not released it, the open inside write_once would fail.
        EXPECT_EQ(close(fds.back()), 0);
        fds.pop_back();
        EXPECT_EQ(write_once(phone.path(MODE), "25"), 2);
        EXPECT_EQ(phone.read(MODE), "25");
        for (int fd : fds)
            close(fd);
    });
}

TEST(HostSysfsRoot, ARelativeRootIsMadeAbsoluteOnce)
{
    Phone phone;
    phone.write_calibration();
    fs::path root(phone.root);
    in_child("", [&] {
        // The working directory and the relative root have to be in place before the library is
        // loaded, as the name is resolved against the directory of that moment. phone.root itself
        // is absolute, so the reads through phone are unaffected by the chdir().
        ASSERT_EQ(chdir(root.parent_path().c_str()), 0);
        setenv("GLINTBEACON_ROOT", root.filename().c_str(), 1);
        Lib lib = load_library();
        ASSERT_NE(lib.flash_set_duration, nullptr);
        glintbeacon_host_record_start();
        ASSERT_EQ(lib.flash_set_duration(1280), 0);
        ASSERT_EQ(lib.flash_set_duration(10), 0);
        EXPECT_EQ(phone.read(FLASH_TIMER), "0");
        ASSERT_NE(glintbeacon_host_sysfs_root(), nullptr);
        EXPECT_EQ(glintbeacon_host_sysfs_root(), normal(phone.root));
        // The same file by the root made absolute, as a library that joins
        // the working directory to the root opens it.
        std::string joined = root.parent_path().string() + "/" + root.filename().string() + MODE;
        // A different spelling of the path must reach the same tree, so this write appears in the
        // record under the bare device path like the two before it.
        EXPECT_EQ(write_once(joined, "2"), 1);
        EXPECT_THAT(take_records(), ElementsAre(ok(FLASH_TIMER, "127"), ok(FLASH_TIMER, "0"), ok(MODE, "2")));
    });
}

// Follows the search for a root through three states: none, found, and changed afterwards. "0"
// over "1280" gives "0280" wherever writes pass through, which happens before a root is set and
// again in the second phone once the first has been adopted.
TEST(HostSysfsRoot, WithoutARootWritesPassThrough)
{
    Phone phone;
    phone.write(MODE, "1280");
    Phone other;
    other.write(MODE, "1280");
    in_child("", [&] {
        glintbeacon_host_record_start();
        EXPECT_EQ(glintbeacon_host_sysfs_root(), nullptr);
        EXPECT_EQ(write_once(phone.path(MODE), "0"), 1);
        EXPECT_EQ(phone.read(MODE), "0280");
        EXPECT_THAT(take_records(), IsEmpty());

        // The root is looked for until it is found, then kept.
        setenv("GLINTBEACON_ROOT", phone.root.c_str(), 1);
        EXPECT_EQ(write_once(phone.path(MODE), "1"), 1);
        EXPECT_EQ(phone.read(MODE), "1");
        setenv("GLINTBEACON_ROOT", other.root.c_str(), 1);
        EXPECT_EQ(write_once(other.path(MODE), "0"), 1);
        EXPECT_EQ(other.read(MODE), "0280");
        EXPECT_EQ(glintbeacon_host_sysfs_root(), normal(phone.root));
        // Of the three writes, the one made under the adopted root is the only one recorded,
        // although recording was on from the start.
        EXPECT_THAT(take_records(), ElementsAre(ok(MODE, "1")));
    });
}

// Walks through the life of the record. Writes before the start and after the stop are left out,
// and stopping keeps what is already held so that it can be taken later.
TEST(HostSysfsRecord, StartStopTakeAndTheBound)
{
    Phone phone;
    phone.write(MODE, "");
    in_child(phone.root, [&] {
        const std::string mode = phone.path(MODE);
        EXPECT_EQ(write_once(mode, "before"), 6);
        glintbeacon_host_record_start();
        for (int i = 0; i < 3; ++i)
            write_once(mode, std::to_string(i));
        glintbeacon_host_record_stop();
        EXPECT_EQ(write_once(mode, "after"), 5);

        glintbeacon_host_write two[2];
        std::size_t dropped = 99;
        // A buffer smaller than the record takes the oldest entries and leaves the rest for the
        // next call. What stays behind does not count as dropped.
        ASSERT_EQ(glintbeacon_host_record_take(two, 2, &dropped), 2u);
        EXPECT_EQ(dropped, 0u);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(two[0].bytes), two[0].length), "0");
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(two[1].bytes), two[1].length), "1");
        EXPECT_THAT(take_records(), ElementsAre(ok(MODE, "2")));
        EXPECT_EQ(glintbeacon_host_record_take(nullptr, 0, nullptr), 0u);

        // Past the bound the newest writes are dropped and counted.
        glintbeacon_host_record_start();
        for (int i = 0; i < GLINTBEACON_HOST_RECORD_MAX + 5; ++i)
            write_once(mode, std::to_string(i));
        std::vector<Written> held = take_records(&dropped);
        // With 5 writes more than fit, the values from 0 up to the maximum less one are held and
        // the last 5 are lost, which is the count reported.
        ASSERT_EQ(held.size(), static_cast<std::size_t>(GLINTBEACON_HOST_RECORD_MAX));
        EXPECT_EQ(held.front().bytes, "0");
        EXPECT_EQ(held.back().bytes, std::to_string(GLINTBEACON_HOST_RECORD_MAX - 1));
        EXPECT_EQ(dropped, 5u);
        EXPECT_THAT(take_records(&dropped), IsEmpty());
        EXPECT_EQ(dropped, 0u) << "the count starts again after a take";
        // Recording goes on after a take.
        write_once(mode, "x");
        EXPECT_THAT(take_records(), ElementsAre(ok(MODE, "x")));
    });
}

TEST(HostSysfsRecord, LongBytesAndPathsAreCut)
{
    Phone phone;
    std::string long_device = "/sys";
    // Grows the path by components of 26 letters, since a single very long name would exceed what
    // file systems allow. The result is longer than the record's path field by at least 20 bytes.
    while (long_device.size() < GLINTBEACON_HOST_RECORD_PATH_MAX + 20)
        long_device += "/abcdefghijklmnopqrstuvwxyz";
    long_device += "/value";
    phone.write(long_device, "");
    phone.write(MODE, "");
    in_child(phone.root, [&] {
        glintbeacon_host_record_start();
        std::string bytes(100, 'b');
        // Repeating digits make the position visible: a record that kept the wrong stretch of the
        // value would mostly differ from the expected prefix, which a run of one letter would
        // hide.
        for (int i = 0; i < 100; ++i)
            bytes[static_cast<std::size_t>(i)] = static_cast<char>('0' + i % 10);
        EXPECT_EQ(write_once(phone.path(MODE), bytes), 100);
        EXPECT_EQ(phone.read(MODE), bytes) << "the file takes every byte";
        EXPECT_EQ(write_once(phone.path(long_device), "1"), 1);

        std::vector<glintbeacon_host_write> records = take_raw();
        ASSERT_EQ(records.size(), 2u);
        EXPECT_EQ(records[0].length, static_cast<std::size_t>(GLINTBEACON_HOST_RECORD_BYTES_MAX));
        EXPECT_EQ(records[0].count, 100u);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(records[0].bytes), records[0].length),
                  bytes.substr(0, GLINTBEACON_HOST_RECORD_BYTES_MAX));
        EXPECT_EQ(records[0].path_cut, 0);
        EXPECT_EQ(records[1].path_cut, 1);
        // One byte of the path field goes to the terminating zero, so the text that remains is one
        // shorter than the maximum.
        EXPECT_EQ(std::string(records[1].path), long_device.substr(0, GLINTBEACON_HOST_RECORD_PATH_MAX - 1));
    });
}

namespace {

// Splits a log into lines without their ends. A last line that was not terminated is marked, so
// "a\nb" gives "a" and "b<no line end>" and cannot pass for a complete entry. An empty text gives
// no lines.
std::vector<std::string> lines_of(const std::string& text)
{
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) {
            lines.push_back(text.substr(start) + "<no line end>");
            break;
        }
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

} // namespace

TEST(HostSysfsWriteLog, OneLinePerWrite)
{
    Phone phone;
    phone.write_calibration();
    phone.write(MODE, "");
    phone.write("/data/etc/not-sys", "");
    const std::string log = phone.root + "/write.log";
    in_child(phone.root, [&] {
        setenv("GLINTBEACON_WRITE_LOG", log.c_str(), 1);
        Lib lib = load_library();
        ASSERT_NE(lib.flash_set_duration, nullptr);
        // Not started: the log does not depend on recording.
        ASSERT_EQ(lib.flash_set_duration(1280), 0);
        ASSERT_EQ(lib.flash_set_duration(10), 0);
        // The length is given explicitly and covers all 9 bytes. Space and "~" are printable and
        // stay as they are; the tab, the newline, the backslash, 0x01 and 0x7f must be escaped, or
        // a value could be mistaken for a field separator, a line end or an escape.
        EXPECT_EQ(write_once(phone.path(MODE), std::string("a b\t\n\\\x01\x7f~", 9)), 9);
        EXPECT_EQ(write_once(phone.path(MODE), std::string(4097, '5')), -1);
        EXPECT_EQ(write_once(phone.path("/data/etc/not-sys"), "1"), 1); // outside sys/: not logged
    });
    // A refused write is logged too: the first 64 bytes, the full size after "cut", and the name
    // of the error, divided by tabs.
    std::string expected_cut = std::string(MODE) + "\t" + std::string(64, '5') + "\tcut 4097\tfailed E2BIG";
    EXPECT_THAT(lines_of(phone.read("/write.log")),
                ElementsAre(std::string(FLASH_TIMER) + "\t127", std::string(FLASH_TIMER) + "\t0",
                            std::string(MODE) + "\ta b\\x09\\x0a\\x5c\\x01\\x7f~", expected_cut));
}

// Four processes append 200 lines each to one log. Nothing in their memory is shared, so the lines
// can stay whole only if each one reaches the file in a single piece.
TEST(HostSysfsWriteLog, ConcurrentProcessesNeverInterleave)
{
    Phone phone;
    phone.write(MODE, "");
    const std::string log = phone.root + "/write.log";
    constexpr int PROCESSES = 4;
    constexpr int WRITES = 200;
    in_child(phone.root, [&] {
        setenv("GLINTBEACON_WRITE_LOG", log.c_str(), 1);
        std::vector<pid_t> pids;
        for (int p = 0; p < PROCESSES; ++p) {
            pid_t pid = fork();
            ASSERT_GE(pid, 0);
            if (pid == 0) {
                // Long values make a torn line likely if lines were written in parts.
                bool ok = true;
                for (int i = 0; i < WRITES; ++i) {
                    std::string value = std::to_string(p) + ":" + std::to_string(i) + ":" + std::string(40, 'x');
                    // The result is gathered and not asserted, so a failed write does not stop the
                    // loop. It reaches the parent as exit status 1.
                    ok &= write_once(phone.path(MODE), value) == static_cast<long>(value.size());
                }
                _exit(ok ? 0 : 1);
            }
            pids.push_back(pid);
        }
        for (pid_t pid : pids) {
            int status = 0;
            ASSERT_EQ(waitpid(pid, &status, 0), pid);
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        }
    });
    std::vector<std::string> lines = lines_of(phone.read("/write.log"));
    ASSERT_EQ(lines.size(), static_cast<std::size_t>(PROCESSES * WRITES));
    std::vector<int> next(PROCESSES, 0);
    const std::string prefix = std::string(MODE) + "\t";
    for (const auto& line : lines) {
        ASSERT_EQ(line.compare(0, prefix.size(), prefix), 0) << line;
        std::string value = line.substr(prefix.size());
        // stoi() stops at the first character that is not a digit, so "2:17:xxx" gives 2 here and,
        // read from behind the colon, 17 below.
        int p = std::stoi(value);
        std::size_t colon = value.find(':');
        ASSERT_TRUE(p >= 0 && p < PROCESSES) << line;
        int i = std::stoi(value.substr(colon + 1));
        // Lines of different processes may come in any mixture, but each process must find its own
        // in the order written.
        EXPECT_EQ(i, next[p]) << line;
        next[p] = i + 1;
        // Rebuilds the full value from the two numbers, so a line missing part of its filler, or
        // carrying a piece of another, fails even when its beginning is intact.
        EXPECT_EQ(value, std::to_string(p) + ":" + std::to_string(i) + ":" + std::string(40, 'x'));
    }
}

TEST(HostSysfsPreload, AProgramThatDoesNotLinkIt)
{
    if (std::string(GB_EMULATOR) != "")
        GTEST_SKIP() << "the probe runs under an emulator here, which LD_PRELOAD would reach instead";
    // The probe opens the file, makes one write and closes it for each
    // value, as the library does; it links nothing of this project.
    Phone phone;
    const std::string log = phone.root + "/write.log";
    // Resets the file to "1280" and runs the probe once, with or without the preload. The
    // variables are set after the fork, so neither the test process nor the second run inherits
    // them from the first.
    auto run_probe = [&](bool preload) {
        phone.write(MODE, "1280");
        std::fflush(stdout);
        std::fflush(stderr);
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            setenv("GLINTBEACON_ROOT", phone.root.c_str(), 1);
            setenv("GLINTBEACON_WRITE_LOG", log.c_str(), 1);
            if (preload) {
                setenv("LD_PRELOAD", GB_HOST_SYSFS_LIBRARY_PATH, 1);
                // A sanitized build's runtime is then not the first library
                // loaded, which is harmless here.
                const char* asan = std::getenv("ASAN_OPTIONS");
                // The setting is appended so that options already present are kept; a colon
                // separates the entries.
                std::string options = std::string(asan != nullptr ? asan : "") + ":verify_asan_link_order=0";
                setenv("ASAN_OPTIONS", options.c_str(), 1);
            }
            std::string file = phone.path(MODE);
            // The terminator needs its cast because execl() is variadic and must receive a pointer
            // there. The lines after it run only when exec fails.
            execl(GB_PROBE_PATH, GB_PROBE_PATH, file.c_str(), "127", "0", static_cast<char*>(nullptr));
            std::perror("exec " GB_PROBE_PATH);
            _exit(127);
        }
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    };

    // The baseline that shows the preload makes the difference: "127" over "1280" gives "1270",
    // then "0" gives "0270". The log variable is set in this run too, yet no log appears.
    run_probe(false);
    EXPECT_EQ(phone.read(MODE), "0270") << "a plain file system keeps stale digits";
    EXPECT_FALSE(phone.exists("/write.log"));

    run_probe(true);
    EXPECT_EQ(phone.read(MODE), "0");
    EXPECT_THAT(lines_of(phone.read("/write.log")),
                ElementsAre(std::string(MODE) + "\t127", std::string(MODE) + "\t0"));
}
