/*
 * Splits a test case between two processes. The parent writes the phone's calibration and forks;
 * the child installs the log hook, sets the environment, opens the library, resolves its symbols
 * and calls the body. The hook and the environment have to be in place before dlopen(), because
 * the library's constructor runs inside that call. Captured lines sit in function-local statics of
 * the child, so the parent learns the outcome from the exit status alone.
 */
#include "loaded.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>

#include <dlfcn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <android/log.h>
#include <gtest/gtest.h>

namespace gbtest {

namespace {

std::vector<LogLine>& captured()
{
    static std::vector<LogLine> lines;
    return lines;
}

std::vector<LogLine>& captured_at_load()
{
    static std::vector<LogLine> lines;
    return lines;
}

std::mutex& capture_lock()
{
    static std::mutex lock;
    return lock;
}

// The library may log from several threads at once.
void capture(const struct __android_logger_data* data, const char* message)
{
    std::lock_guard<std::mutex> hold(capture_lock());
    captured().push_back({data->priority, message});
}

// T is deduced from the slot, so the cast takes the type declared in Lib. A missing symbol is a
// non-fatal failure: the remaining names are still tried and reported before the body is skipped.
template <typename T>
void resolve(void* handle, T& slot, const char* name, bool required)
{
    slot = reinterpret_cast<T>(dlsym(handle, name));
    if (required && slot == nullptr)
        ADD_FAILURE() << "the library does not export " << name;
}

const char* library_file(Build build)
{
    return build == Build::production ? GB_LIBRARY_PATH : GB_TESTABLE_LIBRARY_PATH;
}

// Loads the library afresh against the phone and runs the case; returns the
// handle (nullptr when the load failed).
void* load_and_run(const Phone& phone, const std::function<void(const Lib&)>& body, Build build)
{
    captured().clear();
    __android_log_set_logger(capture);
    __android_log_set_minimum_priority(ANDROID_LOG_VERBOSE);
    setenv("GLINTBEACON_ROOT", phone.root_env.empty() ? phone.root.c_str() : phone.root_env.c_str(), 1);
    if (!phone.load_dir.empty() && chdir(phone.load_dir.c_str()) != 0)
        ADD_FAILURE() << "chdir " << phone.load_dir;

    const char* file = library_file(build);
    void* handle = dlopen(file, RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        ADD_FAILURE() << "dlopen " << file << ": " << dlerror();
    } else {
        Lib lib;
#define GB_RESOLVE(name) resolve(handle, lib.name, #name, true);
        GLINTBEACON_EXPORTED_FUNCTIONS(GB_RESOLVE)
#undef GB_RESOLVE
        if (build == Build::testable) {
#define GB_RESOLVE(name) resolve(handle, lib.name, #name, true);
            GB_INTERNAL_FUNCTIONS(GB_RESOLVE)
#undef GB_RESOLVE
        }
        // Sets the constructor's lines aside, so that log_lines() starts empty for the body.
        captured_at_load() = captured();
        captured().clear();
        // Skips the body after a missing symbol or a failed chdir(); with a symbol missing it
        // could call a null pointer.
        if (!::testing::Test::HasFailure())
            body(lib);
    }
    return handle;
}

[[noreturn]] void child(const Phone& phone, const std::function<void(const Lib&)>& body, Build build)
{
    load_and_run(phone, body, build);
    std::fflush(stdout);
    std::fflush(stderr);
    // _exit() runs no atexit handlers or static destructors inherited from the parent and flushes
    // no stdio, hence the two flushes before it.
    _exit(::testing::Test::HasFailure() ? 1 : 0);
}

} // namespace

void PrintTo(const LogLine& line, std::ostream* os)
{
    *os << (line.priority == 3 ? "D " : line.priority == 6 ? "E " : "? ") << ::testing::PrintToString(line.text);
}

const std::vector<LogLine>& load_lines()
{
    return captured_at_load();
}

const std::vector<LogLine>& log_lines()
{
    return captured();
}

void log_clear()
{
    captured().clear();
}

void run_loaded(const Phone& phone, const std::function<void(const Lib&)>& body, Build build)
{
    phone.write_calibration();
    // Output still buffered at the fork would be printed by both processes.
    std::fflush(stdout);
    std::fflush(stderr);
    pid_t pid = fork();
    ASSERT_GE(pid, 0) << "fork failed";
    if (pid == 0)
        child(phone, body, build);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status)) << "the child died with signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the case failed in the child (see above)";
}

std::vector<std::string> exported_function_names()
{
    return {
#define GB_NAME(name) #name,
        GLINTBEACON_EXPORTED_FUNCTIONS(GB_NAME)
#undef GB_NAME
    };
}

} // namespace gbtest
