// The tool's binding of the library's driver writes on a plain-folder
// phone: each write replaces the whole value atomically, the file is found
// without following a link before anything is opened, the descriptor writes
// through write() alone, and every write is recorded.
//
// Each case runs in a forked child, whose binding starts afresh. The cases
// that make their own system calls bind this executable's code as if it were
// the library's (plain_sysfs_attach with one of its functions).
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "phone.h"
#include "model/battery_model.h"
#include "phone/library.h"
#include "living/battery.h"
#include "phone/plain_sysfs.h"

namespace fs = std::filesystem;
using namespace gbtest;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

namespace {

// The folder whose entries the leftover checks list; MODE is the file "mode" inside it. Several
// cases make it unwritable, move it aside or put a link in its place.
const std::string DEVICE_DIR = "/sys/class/misc/pmi8994-flash/device";

// Runs one case in a forked process, so that what it does to the process (a binding, a file-size
// limit, a user id, a working directory) ends with it. Files it changes stay changed for the
// parent, but variables do not come back: only the exit status does, 0 for a pass and 1 for a
// failure. An ASSERT in the body leaves the body alone, so the failure state is asked for
// afterwards.
void in_child(const std::function<void()>& body)
{
    // Output still buffered at the fork would be copied into the child and printed twice.
    std::fflush(stdout);
    std::fflush(stderr);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        body();
        std::fflush(stdout);
        std::fflush(stderr);
        // _exit runs no destructors and no exit handlers, so the child's copies of the parent's
        // objects, the Phone among them, are not torn down a second time. It does not flush stdio
        // either, hence the two flushes before it.
        _exit(::testing::Test::HasFailure() ? 1 : 0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    // WEXITSTATUS means something only for a normal exit, so a death by signal is ruled out first.
    // The abort in load() ends up here.
    ASSERT_TRUE(WIFEXITED(status)) << "the child died with signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the case failed in the child (see above)";
}

// Loads the library or ends the process: callers get a reference and need no null check. Call it
// inside in_child, where the abort costs one case; in the parent it would end the whole test run.
const library& load(const std::string& root)
{
    std::string error;
    const library* lib = library_load(root, &error);
    if (lib == nullptr) {
        ADD_FAILURE() << error;
        std::abort();
    }
    return *lib;
}

// This executable's own calls, bound as the library's are.
void bind_here(const Phone& phone)
{
    // The address of a function tells the binding whose calls to take over. With this function's
    // own address, the open, write and close calls of the test bodies below go through it, so this
    // has to run before the open under test.
    plain_sysfs_attach(plain_sysfs_mode::plain, phone.root, reinterpret_cast<const void*>(&bind_here));
}

// A record reduced to the three fields the cases compare, with the equality that ElementsAre
// needs. The error is 0 for a write that succeeded and an errno value otherwise.
struct written {
    std::string path;
    std::string bytes;
    int error;
    bool operator==(const written& o) const { return path == o.path && bytes == o.bytes && error == o.error; }
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the same namespace as
// written. PrintToString quotes and escapes the bytes, which keeps an empty value visible; the
// errno name follows only for a failed write.
void PrintTo(const written& w, std::ostream* os)
{
    *os << w.path << " " << ::testing::PrintToString(w.bytes) << (w.error != 0 ? strerrorname_np(w.error) : "");
}

// The record expected of a write that succeeded, so that an expected sequence reads as a plain
// list of paths and values.
written ok(const std::string& path, const std::string& bytes)
{
    return {path, bytes, 0};
}

// Empties the record and returns its entries in the order they were handed over. It also expects
// that none were dropped, because a list with gaps could otherwise pass for the true sequence.
std::vector<written> take()
{
    std::size_t dropped = 0;
    std::vector<written> out;
    for (const plain_sysfs_write& w : plain_sysfs_record_take(&dropped))
        out.push_back({w.device_path, w.bytes, w.error});
    EXPECT_EQ(dropped, 0u);
    return out;
}

// Lists the names in one folder that begin with a dot, which is how the cases recognise a
// temporary left by a replacement. The iterator skips "." and ".." itself, so an untouched folder
// gives an empty list. It follows a link given as dir and throws if the folder is missing.
std::vector<std::string> leftovers(const std::string& dir)
{
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) {
        std::string name = e.path().filename().string();
        if (name[0] == '.')
            out.push_back(name);
    }
    return out;
}

} // namespace

// The long value goes first on purpose: "0" written in place over "127" would leave "027". The
// numbers fit value / 10 - 1: 1280 is stored as 127 and 10 as 0, and reading 0 back gives (0 + 1)
// * 10 = 10.
TEST(PlainSysfs, AShorterValueLeavesNoStaleDigits)
{
    Phone phone;
    phone.write_calibration();
    // The replacement keeps the file's own mode, whatever the umask.
    ASSERT_EQ(chmod(phone.path(FLASH_TIMER).c_str(), 0666), 0);
    in_child([&] {
        const library& lib = load(phone.root);
        plain_sysfs_record_start();
        ASSERT_EQ(lib.glintbeacon_flash_set_duration(1280), 0);
        EXPECT_EQ(phone.read(FLASH_TIMER), "127");
        ASSERT_EQ(lib.glintbeacon_flash_set_duration(10), 0);
        EXPECT_EQ(phone.read(FLASH_TIMER), "0");
        uint16_t duration = 0;
        EXPECT_EQ(lib.glintbeacon_flash_get_duration(&duration), 0);
        EXPECT_EQ(duration, 10);
        EXPECT_THAT(take(), ElementsAre(ok(FLASH_TIMER, "127"), ok(FLASH_TIMER, "0")));
        struct stat st {};
        ASSERT_EQ(stat(phone.path(FLASH_TIMER).c_str(), &st), 0);
        // The mask drops the file-type bits and keeps the permission bits. A file newly created
        // with 0666 under a umask of 022 would come out as 0644, so 0666 here shows that the mode
        // was carried over.
        EXPECT_EQ(st.st_mode & 07777, 0666u);
        EXPECT_THAT(leftovers(phone.path(DEVICE_DIR)), IsEmpty());
    });
}

TEST(PlainSysfs, EveryWriteOfALightSequenceInOrder)
{
    Phone phone;
    phone.write_calibration();
    in_child([&] {
        const library& lib = load(phone.root);
        plain_sysfs_record_start();
        ASSERT_EQ(lib.glintbeacon_flash_set_current(500000), 0);
        ASSERT_EQ(lib.glintbeacon_flash_trigger(), 0);
        ASSERT_EQ(lib.glintbeacon_flash_stop(), 0);
        // The force-off property lies outside sys/: stored, not recorded.
        ASSERT_EQ(lib.glintbeacon_force_turning_off_torch(1), 0);
        EXPECT_EQ(phone.read(FORCE_OFF), "1");
        // The list is compared whole, repeats included: the three equal "0" writes to MODE must
        // each have their own record, so a binding that skipped writes of an unchanged value would
        // fail here.
        EXPECT_THAT(take(), ElementsAre(ok(CURRENT1, "19"), ok(CURRENT2, "19"), ok(STROBE, "0"), ok(MODE, "1"),
                                        ok(MODE, "0"), ok(MODE, "0"), ok(MODE, "0")));
        EXPECT_THAT(take(), IsEmpty()) << "a take moves the records out";
    });
}

// The two values differ in length so that a torn write would show: truncating first would let a
// reader see "", and overwriting in place would let it see "027".
TEST(PlainSysfs, ConcurrentReadersSeeOnlyWholeValues)
{
    Phone phone;
    phone.write_calibration();
    in_child([&] {
        const library& lib = load(phone.root);
        constexpr int WRITERS = 3;
        constexpr int WRITES = 1000;
        // Counts the writers still running; the readers poll it to know when to stop.
        std::atomic<int> writing{WRITERS};
        std::atomic<int> failed{0};
        std::mutex lock;
        std::set<std::string> seen;
        std::vector<std::thread> threads;
        for (int w = 0; w < WRITERS; ++w)
            threads.emplace_back([&, w] {
                // Adding w puts neighbouring writers out of step: at i = 0 writer 0 sets 1280
                // while writer 1 sets 10, so both values are in play throughout.
                for (int i = 0; i < WRITES; ++i)
                    if (lib.glintbeacon_flash_set_duration((i + w) % 2 == 0 ? 1280 : 10) != 0)
                        ++failed;
                --writing;
            });
        // Each reader reads at least once, and until the writers are done.
        for (int r = 0; r < 2; ++r)
            threads.emplace_back([&] {
                // Each reader collects into its own set and takes the lock once at the end, so
                // that readers do not wait for one another between reads.
                std::set<std::string> mine;
                do
                    mine.insert(phone.read(FLASH_TIMER));
                while (writing.load() != 0);
                std::lock_guard<std::mutex> hold(lock);
                seen.insert(mine.begin(), mine.end());
            });
        // All threads have to be joined before seen is read without the lock, and before the
        // folder is listed: a writer still at work could have a temporary there.
        for (auto& t : threads)
            t.join();
        EXPECT_EQ(failed.load(), 0);
        for (const std::string& v : seen)
            EXPECT_TRUE(v == "0" || v == "127") << "a reader saw " << ::testing::PrintToString(v);
        EXPECT_THAT(leftovers(phone.path(DEVICE_DIR)), IsEmpty());
    });
}

// A replacement that fails leaves the old value and no temporary, and the
// write says why; the kernel alone reads the caller's buffer.
TEST(PlainSysfs, AFailedReplacementKeepsTheOldValue)
{
    // One way for a replacement to fail. The fault is applied after the open has succeeded, so the
    // error has to come from the write.
    struct failure {
        const char* name;
        std::string bytes;
        std::function<void(const Phone&)> fault; // once the file is open
        int error;
    };
    const failure cases[] = {
        {"the file-size limit", "12345",
         [](const Phone&) {
             // The default action of SIGXFSZ ends the process; ignored, it leaves the write to
             // fail with EFBIG. The limit is 2 bytes and the value has 5, so a plain write would
             // store "12" and return 2. Here the whole write has to fail and the old value has to
             // stay.
             std::signal(SIGXFSZ, SIG_IGN);
             struct rlimit limit = {2, 2};
             ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
         },
         EFBIG},
        {"a folder in the file's place", "1",
         [](const Phone& p) {
             // The open descriptor still refers to the unlinked file, so a plain write to it would
             // succeed unseen. A replacement has to put a file at the name, and renaming a file
             // onto a folder gives EISDIR.
             ASSERT_EQ(unlink(p.path(MODE).c_str()), 0);
             ASSERT_EQ(mkdir(p.path(MODE).c_str(), 0755), 0);
         },
         EISDIR},
        {"a folder that cannot be written", "1",
         [](const Phone& p) {
             // Root passes every permission check: the child goes on as an
             // ordinary user that owns the phone.
             if (geteuid() == 0) {
                 const uid_t nobody = 65534;
                 ASSERT_EQ(chown(p.root.c_str(), nobody, nobody), 0);
                 for (const auto& e : fs::recursive_directory_iterator(p.root))
                     ASSERT_EQ(lchown(e.path().c_str(), nobody, nobody), 0) << e.path();
                 // The group goes first: once the user id is no longer root's, the process may not
                 // change its group.
                 ASSERT_EQ(setgid(nobody), 0);
                 ASSERT_EQ(setuid(nobody), 0);
             }
             // Only the folder loses its write permission; the file keeps its own. Writing in
             // place would still work, but a replacement has to create and rename entries in the
             // folder. Reading and searching stay allowed, which the leftover check below needs.
             ASSERT_EQ(chmod(p.path(DEVICE_DIR).c_str(), 0555), 0);
         },
         EACCES},
        {"more than a page", std::string(4097, '7'), [](const Phone&) {}, E2BIG},
        {"a buffer the process cannot read", "", [](const Phone&) {}, EFAULT},
    };
    for (const failure& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case has its own phone and its own child, since a lowered limit or a dropped user
        // id cannot be undone within the process.
        Phone phone;
        phone.write(MODE, "1280");
        in_child([&] {
            bind_here(phone);
            plain_sysfs_record_start();
            int fd = open(phone.path(MODE).c_str(), O_WRONLY);
            ASSERT_GE(fd, 0) << std::strerror(errno);
            c.fault(phone);
            // An ASSERT that fails inside the fault returns only from the fault, so the case has
            // to be stopped here, before it tests a write under the wrong conditions.
            if (::testing::Test::HasFatalFailure())
                return;
            // The volatile pointer keeps the null from being a compile-time constant in the call
            // to write.
            const char* volatile bad = nullptr;
            errno = 0;
            // The length comes to 1000, less than a page, so that the bad address is what fails
            // and not the size limit tried with 4097 bytes.
            ssize_t n = c.error == EFAULT ? write(fd, bad, 5000 - 4000) : write(fd, c.bytes.data(), c.bytes.size());
            EXPECT_EQ(n, -1);
            EXPECT_EQ(errno, c.error) << std::strerror(errno);
            close(fd);
            // In this case a folder stands at the name, so there is no old value to read; the
            // folder itself has to have survived.
            if (c.error == EISDIR)
                EXPECT_TRUE(fs::is_directory(phone.path(MODE)));
            else
                EXPECT_EQ(phone.read(MODE), "1280");
            EXPECT_THAT(leftovers(phone.path(DEVICE_DIR)), IsEmpty());
            std::vector<written> records = take();
            ASSERT_EQ(records.size(), 1u);
            EXPECT_EQ(records[0].path, MODE);
            EXPECT_EQ(records[0].error, c.error);
            // A write refused for its size or its buffer is recorded without bytes. The others
            // carry the full value that was attempted, such as "12345", although none of it was
            // stored.
            EXPECT_EQ(records[0].bytes, c.error == E2BIG || c.error == EFAULT ? "" : c.bytes);
        });
    }
}

// The file is found from the phone's root without following a link and
// before it is opened: nothing outside the phone is opened, truncated or
// created, and nothing is created inside it.
TEST(PlainSysfs, OpensFindTheFileWithoutLinksCreatingNothing)
{
    // One state of the phone and one set of open flags. The setup runs in the parent before the
    // fork, so the file is already in that state when the child binds and opens.
    struct opening {
        const char* name;
        std::function<void(const Phone&, const std::string& outside)> setup;
        int flags;
        int error; // 0: opened
    };
    // The errors are those of the system call where it has one: ENXIO is what a non-blocking open
    // for writing gives on a FIFO that nobody reads, and without O_NONBLOCK the open would wait
    // for a reader. Each link is refused with EACCES, whether or not its target exists.
    const opening cases[] = {
        {"a driver file", [](const Phone&, const std::string&) {}, O_WRONLY, 0},
        {"truncated and created: the value stays", [](const Phone&, const std::string&) {},
         O_WRONLY | O_TRUNC | O_CREAT, 0},
        {"a missing file", [](const Phone& p, const std::string&) { p.remove(MODE); }, O_WRONLY, ENOENT},
        {"a missing file to create", [](const Phone& p, const std::string&) { p.remove(MODE); }, O_WRONLY | O_CREAT,
         EACCES},
        {"an exclusive create", [](const Phone&, const std::string&) {}, O_WRONLY | O_CREAT | O_EXCL, EEXIST},
        {"a folder", [](const Phone& p, const std::string&) { p.make_dir(MODE); }, O_WRONLY, EISDIR},
        {"a file nobody may write", [](const Phone& p, const std::string&) { chmod(p.path(MODE).c_str(), 0444); },
         O_WRONLY, EACCES},
        {"a link out of the phone",
         [](const Phone& p, const std::string& outside) {
             // The old file has to go first, since a link cannot be made over an existing name.
             // The target exists and holds "mine": an open that followed the link with O_TRUNC
             // would empty it, which the parent checks afterwards.
             p.remove(MODE);
             fs::create_symlink(outside + "/target", p.path(MODE));
         },
         O_WRONLY | O_TRUNC, EACCES},
        {"a link out, to be created",
         [](const Phone& p, const std::string& outside) {
             // This target does not exist, so following the link with O_CREAT would make it. The
             // parent checks that "new" never appears.
             p.remove(MODE);
             fs::create_symlink(outside + "/new", p.path(MODE));
         },
         O_WRONLY | O_CREAT, EACCES},
        {"a link inside the phone",
         [](const Phone& p, const std::string&) {
             // A relative target resolves in the link's own folder, so this one points to a file
             // beside it. It is refused as well: the rule is about links, not about where they
             // lead.
             p.remove(MODE);
             fs::create_symlink("strobe", p.path(MODE));
         },
         O_WRONLY, EACCES},
        {"a folder on the way that is a link",
         [](const Phone& p, const std::string& outside) {
             // Here the last name is an ordinary file and the link is one level above it.
             // O_NOFOLLOW looks at the last name only, so each folder on the way has to be checked
             // too.
             fs::create_directories(outside + "/device");
             std::ofstream(outside + "/device/mode") << "outside";
             fs::remove_all(p.path(DEVICE_DIR));
             fs::create_directory_symlink(outside + "/device", p.path(DEVICE_DIR));
         },
         O_WRONLY | O_TRUNC, EACCES},
        {"a FIFO without a reader", [](const Phone& p, const std::string&) { p.make_fifo(MODE); },
         O_WRONLY | O_NONBLOCK, ENXIO},
    };
    for (const opening& c : cases) {
        SCOPED_TRACE(c.name);
        Phone phone;
        // A sibling of the phone's root, which is why the checks below reach it through "/../" and
        // its own name.
        std::string outside = phone.root + "-outside";
        fs::create_directories(outside);
        std::ofstream(outside + "/target") << "mine";
        phone.write(MODE, "2");
        c.setup(phone, outside);
        in_child([&] {
            bind_here(phone);
            errno = 0;
            // The mode matters only when a file is created; open ignores it without O_CREAT.
            int fd = open(phone.path(MODE).c_str(), c.flags, 0644);
            if (c.error == 0) {
                EXPECT_GE(fd, 0) << std::strerror(errno);
                EXPECT_EQ(phone.read(MODE), "2") << "opening changes nothing";
                close(fd);
            } else {
                EXPECT_EQ(fd, -1);
                EXPECT_EQ(errno, c.error) << std::strerror(errno);
            }
        });
        // The outside files are checked in the parent after every case, also those that have no
        // link, once the child is done.
        EXPECT_EQ(phone.read("/../" + fs::path(outside).filename().string() + "/target"), "mine");
        EXPECT_FALSE(fs::exists(outside + "/new"));
        // Only the case with a linked folder makes this file.
        if (fs::exists(outside + "/device/mode")) {
            EXPECT_EQ(phone.read("/../" + fs::path(outside).filename().string() + "/device/mode"), "outside");
        }
        // symlink_status looks at the name itself, so even a dangling link would count as
        // something created.
        if (std::string(c.name) == "a missing file to create") {
            EXPECT_FALSE(fs::exists(fs::symlink_status(phone.path(MODE)))) << "nothing was created";
        }
        // In the linked-folder case this path leads to the outside folder, so temporaries are
        // looked for there as well. It has to run before the outside folder is removed: the link
        // would then dangle and the listing would throw.
        EXPECT_THAT(leftovers(phone.path(DEVICE_DIR)), IsEmpty());
        fs::remove_all(outside);
    }
}

// Only write() writes through the descriptor; it always names the file the
// path names, even after the folder was swapped or a link planted.
TEST(PlainSysfs, TheDescriptorWritesThroughWriteAloneIntoThePhone)
{
    Phone phone;
    phone.write(MODE, "120");
    // Two traps outside the phone: device/mode is what the path would reach if the folder became a
    // link, and target is what a link planted at the file's name leads to.
    std::string outside = phone.root + "-outside";
    fs::create_directories(outside + "/device");
    std::ofstream(outside + "/device/mode") << "mine";
    std::ofstream(outside + "/target") << "mine";
    in_child([&] {
        bind_here(phone);
        int fd = open(phone.path(MODE).c_str(), O_WRONLY);
        ASSERT_GE(fd, 0);
        char a[] = "7";
        iovec v{a, 1};
        // Positioned and vectored writes have to fail with EBADF, the error of a descriptor not
        // open for writing, so that no value gets past the replacement and the record.
        EXPECT_EQ(pwrite(fd, "7", 1, 0), -1);
        EXPECT_EQ(errno, EBADF);
        EXPECT_EQ(writev(fd, &v, 1), -1);
        EXPECT_EQ(errno, EBADF);
        // A dup shares the open file but has its own number, and a write through that number has
        // to be refused too.
        int again = dup(fd);
        EXPECT_EQ(write(again, "7", 1), -1) << "a dup'd descriptor is not a way round";
        EXPECT_EQ(errno, EBADF);
        close(again);
        EXPECT_EQ(phone.read(MODE), "120");

        // Written in place, "2" over "120" would give "220"; the value read back shows a whole
        // replacement.
        EXPECT_EQ(write(fd, "2", 1), 1);
        EXPECT_EQ(phone.read(MODE), "2");
        // A replacement puts a new inode at the name. A descriptor still on the old file would
        // report another inode number than the path does.
        struct stat by_fd {}, by_path {};
        ASSERT_EQ(fstat(fd, &by_fd), 0);
        ASSERT_EQ(stat(phone.path(MODE).c_str(), &by_path), 0);
        EXPECT_EQ(by_fd.st_ino, by_path.st_ino) << "the descriptor moved to the new file";
        // This opens the file through its descriptor and not through its path in the phone. It
        // reaches the current file only because fd has moved there; through the old, replaced file
        // the "0" would never show at the name.
        std::string proc = "/proc/self/fd/" + std::to_string(fd);
        int reopened = open(proc.c_str(), O_WRONLY);
        ASSERT_GE(reopened, 0) << std::strerror(errno);
        EXPECT_EQ(write(reopened, "0", 1), 1);
        close(reopened);
        EXPECT_EQ(phone.read(MODE), "0");

        // The folder swapped for a link out of the phone: the value goes to
        // the folder the open found, never out.
        ASSERT_EQ(rename(phone.path(DEVICE_DIR).c_str(), (phone.path(DEVICE_DIR) + ".moved").c_str()), 0);
        fs::create_directory_symlink(outside + "/device", phone.path(DEVICE_DIR));
        EXPECT_EQ(write(fd, "1", 1), 1);
        EXPECT_EQ(phone.read(DEVICE_DIR + ".moved/mode"), "1");
        // This removes the link and not the folder behind it. The real folder has to be back in
        // place before the next step puts a link at the file's name.
        fs::remove(phone.path(DEVICE_DIR));
        ASSERT_EQ(rename((phone.path(DEVICE_DIR) + ".moved").c_str(), phone.path(DEVICE_DIR).c_str()), 0);
        // A link planted at the name since is refused, never followed.
        fs::remove(phone.path(MODE));
        fs::create_symlink(outside + "/target", phone.path(MODE));
        EXPECT_EQ(write(fd, "2", 1), -1);
        EXPECT_EQ(errno, EACCES);
        // The link is still there, so the refused write neither followed it nor replaced it with a
        // file.
        EXPECT_TRUE(fs::is_symlink(phone.path(MODE)));
        close(fd);
    });
    // Read by the parent once the child has ended: neither of the two swaps let a value out.
    EXPECT_EQ(phone.read("/../" + fs::path(outside).filename().string() + "/device/mode"), "mine");
    EXPECT_EQ(phone.read("/../" + fs::path(outside).filename().string() + "/target"), "mine");
    fs::remove_all(outside);
}

// The library's root in any spelling it is given; and only the library's
// own calls are bound: another caller's write is a plain file's.
TEST(PlainSysfs, TheLibrarysCallsInAnyRootSpellingAndNoOneElses)
{
    Phone phone;
    phone.write_calibration();
    phone.write(FLASH_TIMER, "127");
    std::string parent = fs::path(phone.root).parent_path().string();
    std::string name = fs::path(phone.root).filename().string();
    // For a root /tmp/x the two spellings are "/tmp//x/./" and the bare "x". The second means the
    // phone only while the working directory is its parent, hence the chdir before the load.
    for (const std::string& root : {parent + "//" + name + "/./", name}) {
        SCOPED_TRACE(root);
        in_child([&] {
            if (root == name) {
                ASSERT_EQ(chdir(parent.c_str()), 0);
            }
            const library& lib = load(root);
            ASSERT_EQ(chdir("/"), 0); // the library fixed its root already
            // Both children work on the same phone on disk and the first leaves "027" behind, so
            // each starts by setting the value again.
            phone.write(FLASH_TIMER, "127");
            plain_sysfs_record_start();
            ASSERT_EQ(lib.glintbeacon_flash_set_duration(10), 0);
            EXPECT_EQ(phone.read(FLASH_TIMER), "0");
            EXPECT_THAT(take(), ElementsAre(ok(FLASH_TIMER, "0")));
            // This executable's own write is not the library's.
            phone.write(FLASH_TIMER, "127");
            // Nothing here binds this executable's code, so this is an ordinary open without
            // O_TRUNC: the one byte lands at offset 0 and turns "127" into "027".
            int fd = open(phone.path(FLASH_TIMER).c_str(), O_WRONLY);
            ASSERT_GE(fd, 0);
            EXPECT_EQ(write(fd, "0", 1), 1);
            close(fd);
            EXPECT_EQ(phone.read(FLASH_TIMER), "027");
        });
    }
}

// The library on a living phone in virtual time, without a mount: its
// writes reach the chip at the clock's time and its reads see what the
// phone shows then. A flash that dips below the flash block's threshold
// makes the next answer the fault fallback; the same sequence gives the
// same numbers every time.
TEST(PlainSysfs, TheLibraryOnALivingPhoneInVirtualTime)
{
    Phone phone;
    phone.write_calibration();
    in_child([&] {
        const library& lib = load(phone.root);
        // The clock counts in microseconds, so this is one millisecond and 1000 * MS is one
        // second.
        const int64_t MS = 1000;
        // Builds the battery, chip and clock anew on each call, so that two runs start from the
        // same state. The binding is given pointers to these locals, so the library may be called
        // only while they live, inside the sequence.
        auto sequence = [&] {
            living_phone living;
            living_battery battery;
            living_battery_start start;
            // A battery at 30 % and -10 degrees sags more under load than a full, warm one, which
            // helps the flash below to dip under the threshold.
            start.soc_percent = 30;
            start.temp_c = start.ambient_c = -10;
            start.phone_ma = 150;
            std::string error;
            EXPECT_TRUE(living_battery_make(battery_default_model(), start, &battery, &error)) << error;
            living.battery = std::move(battery);
            phone_clock clock = phone_clock_virtual(0);
            std::mutex lock;
            plain_sysfs_attach_living(phone.root, reinterpret_cast<const void*>(lib.glintbeacon_torch_turnon),
                                      {&living, &clock, &lock});
            // Virtual time moves only here, under the mutex that the binding was given too.
            // Between two calls it stands still, so everything up to the trigger happens at 1000
            // ms.
            auto at = [&](int64_t t_us) {
                std::lock_guard<std::mutex> hold(lock);
                phone_clock_set(clock, t_us);
            };
            std::vector<int64_t> seen;
            // Each answer adds two numbers, the current and then the voltage: the even places of
            // seen hold currents and the odd ones voltages.
            auto answer = [&] {
                uint64_t current = 0;
                uint16_t used = 0;
                EXPECT_EQ(lib.glintbeacon_flash_get_availablecurrent_time(100, 0, &current, &used), 0);
                seen.push_back(static_cast<int64_t>(current));
                uint16_t mv = 0;
                EXPECT_EQ(lib.flashledcalc_get_v_batt(&mv), 0);
                seen.push_back(mv);
            };
            at(1000 * MS);
            answer();
            EXPECT_EQ(lib.glintbeacon_flash_set_current(1500000), 0);
            EXPECT_EQ(lib.glintbeacon_flash_set_duration(100), 0);
            EXPECT_EQ(lib.glintbeacon_flash_trigger(), 0);
            EXPECT_EQ(living.chip.lights, 1u) << "the trigger reached the chip";
            // Half way through the 100 ms flash that began at 1000 ms. The answer at 2000 ms comes
            // 900 ms after its end.
            at(1050 * MS);
            answer();
            at(2000 * MS);
            answer();
            EXPECT_EQ(living.chip.cuts, 1u);
            return seen;
        };
        std::vector<int64_t> first = sequence();
        // Three answers of two numbers each. The size is asserted because the lines below index
        // into the list.
        ASSERT_EQ(first.size(), 6u);
        EXPECT_GT(first[0], 250000) << "computed from the battery's state";
        EXPECT_EQ(first[2], 250000) << "the fault fallback: the under-voltage flag was set";
        EXPECT_GT(first[4], 250000) << "the read that reported the flag cleared it";
        EXPECT_EQ(sequence(), first) << "virtual time replays exactly";
    });
}
