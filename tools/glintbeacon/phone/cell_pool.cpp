/*
 * Splits a grid of cells into contiguous spans and runs each span in a forked child. pool_run
 * prepares the scratch phones, maps shared progress counters, starts the workers, waits for their
 * pipes and joins the parts. The counters must be mapped before the fork, or parent and workers
 * would not see the same memory. Whether the run succeeds or fails, children still unfinished are
 * killed and reaped before the counters are unmapped.
 */
#include "phone/cell_pool.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <new>
#include <vector>

#include <poll.h>
#include <sched.h>
#include <sys/mman.h>
#include <unistd.h>

#include "base/output.h"
#include "phone/child.h"
#include "phone/phone.h"

namespace {

// Below this many cells a worker costs more to start than it saves (as
// POOL_JOBS_HELP says).
constexpr std::size_t CELLS_PER_WORKER_MIN = 256;
// One progress counter per cache line, so that workers do not contend.
constexpr std::size_t COUNTER_STRIDE = 64;

struct counters {
    void* memory = nullptr;
    std::size_t size = 0;
    std::atomic<uint64_t>* at(int k) const
    {
        // Counter k starts 64 * k bytes into the mapping, so worker 2 counts at byte 128. k must
        // be below the number of workers the mapping was made for.
        return reinterpret_cast<std::atomic<uint64_t>*>(static_cast<char*>(memory) + COUNTER_STRIDE * k);
    }
};

// Memory that the workers share with the parent after the fork.
bool counters_make(int workers, counters* c, std::string* error)
{
    c->size = COUNTER_STRIDE * static_cast<std::size_t>(workers);
    c->memory = mmap(nullptr, c->size, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (c->memory == MAP_FAILED) {
        // MAP_FAILED is not null, so it is reset here to keep counters_free from unmapping it.
        c->memory = nullptr;
        *error = std::string("cannot share memory with the workers: ") + std::strerror(errno);
        return false;
    }
    for (int k = 0; k < workers; ++k)
        new (c->at(k)) std::atomic<uint64_t>(0);
    return true;
}

void counters_free(counters& c)
{
    if (c.memory != nullptr)
        munmap(c.memory, c.size);
    c.memory = nullptr;
}

void stop(std::vector<child>& kids, std::vector<bool>& finished)
{
    for (std::size_t k = 0; k < kids.size(); ++k) {
        // A finished worker has been reaped already or was not started, so its pid must not be
        // signalled.
        if (finished[k] || kids[k].pid <= 0)
            continue;
        kill(kids[k].pid, SIGKILL);
        json ignored;
        std::string why;
        // Finishing after the kill closes the pipe and reaps the process; the error it reports is
        // expected and dropped, which keeps the caller's first error intact.
        child_finish(kids[k], &ignored, &why);
        finished[k] = true;
    }
}

} // namespace

int pool_cores()
{
    cpu_set_t set;
    CPU_ZERO(&set);
    // The affinity mask comes first because it can allow fewer processors than are online; the
    // online count serves only when the mask cannot be read.
    if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0)
        return CPU_COUNT(&set);
    long n = sysconf(_SC_NPROCESSORS_ONLN);
    return n > 0 ? static_cast<int>(n) : 1;
}

int pool_workers(std::size_t cells, int jobs)
{
    if (cells == 0)
        return 1;
    // The division rounds up: 600 cells on 8 processors give (600 + 255) / 256 = 3 workers. An
    // explicit jobs value skips this sizing.
    std::size_t n = jobs > 0 ? static_cast<std::size_t>(jobs)
                             : std::min<std::size_t>(static_cast<std::size_t>(pool_cores()),
                                                     (cells + CELLS_PER_WORKER_MIN - 1) / CELLS_PER_WORKER_MIN);
    // No worker is left without a cell: 16 jobs for 5 cells give 5 workers.
    return static_cast<int>(std::max<std::size_t>(1, std::min(n, cells)));
}

namespace {

// Every worker's scratch phone, prepared.
bool make_phones(const pool_job& job, std::vector<std::string>* phones, std::string* error)
{
    for (int k = 0; k < job.workers; ++k) {
        std::string phone = job.folder + "/worker-" + std::to_string(k);
        std::error_code ec;
        std::filesystem::create_directories(phone, ec);
        std::string e = ec ? phone + ": " + ec.message() : phone_copy(job.base_phone, phone);
        // The preparation runs on the finished copy, and before any worker is started, so a
        // failure here leaves no child to stop.
        if (e.empty() && job.prepare)
            e = job.prepare(k, phone);
        if (!e.empty()) {
            *error = "cannot make a worker's scratch phone: " + e;
            return false;
        }
        phones->push_back(phone);
    }
    return true;
}

// The workers, as they run: each one's child, span and result.
struct crew {
    std::vector<child> kids;
    std::vector<bool> finished;
    std::vector<json> parts;
    std::vector<pool_span> spans;
};

// Starts a worker on each span; false (the crew's unstarted workers counted
// as finished) when one cannot be started.
bool start_workers(const pool_job& job, const std::vector<std::string>& phones, const counters& shared, crew& c,
                   std::string* error)
{
    const std::size_t n = static_cast<std::size_t>(job.workers);
    c.kids.assign(n, child{});
    c.finished.assign(n, false);
    c.parts.assign(n, json());
    c.spans.assign(n, pool_span{});
    for (std::size_t k = 0; k < n; ++k) {
        pool_span& s = c.spans[k];
        s.worker = static_cast<int>(k);
        // Multiplying before dividing spreads the remainder and leaves no gap or overlap: 10 cells
        // over 3 workers give [0, 3), [3, 6) and [6, 10). The number of workers must be at least
        // 1.
        s.first = job.cells * k / n;
        s.last = job.cells * (k + 1) / n;
        s.phone = phones[k];
        s.done = shared.at(static_cast<int>(k));
        // The body runs on its own copy of the span; job.body is only referenced, which holds
        // because job outlives the start and the child gets its own image of memory at the fork.
        const pool_span span = s;
        const pool_body& body = job.body;
        if (!child_start(span.phone, [&body, span](const library& lib) { return body(lib, span); }, &c.kids[k],
                         error)) {
            // Workers from k on have no process or pipe. Marking them finished makes stop pass
            // over them and kill just those already running.
            for (std::size_t rest = k; rest < n; ++rest)
                c.finished[rest] = true;
            return false;
        }
    }
    return true;
}

// Waits for every worker, calling progress about ten times a second. A
// worker writes its result only once it is done: its pipe becoming
// readable means it has finished its span.
bool wait_workers(const pool_job& job, const counters& shared, crew& c, std::string* error)
{
    auto start = std::chrono::steady_clock::now();
    auto report_progress = [&] {
        if (!job.progress)
            return;
        uint64_t done = 0;
        // Relaxed loads are enough, since the counts only feed the progress display; the results
        // themselves come through the pipes.
        for (int k = 0; k < job.workers; ++k)
            done += shared.at(k)->load(std::memory_order_relaxed);
        double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        job.progress(static_cast<std::size_t>(done), job.cells, seconds);
    };
    while (std::find(c.finished.begin(), c.finished.end(), false) != c.finished.end()) {
        std::vector<pollfd> fds;
        std::vector<std::size_t> which;
        for (std::size_t k = 0; k < c.kids.size(); ++k) {
            // Finished workers are left out because their pipes are closed; which maps a place in
            // fds back to its worker.
            if (!c.finished[k]) {
                fds.push_back({c.kids[k].fd, POLLIN, 0});
                which.push_back(k);
            }
        }
        // The 100 ms timeout keeps progress and the closed-output check going while no worker
        // finishes. An interrupted poll is no failure: n is then negative, the results loop is
        // skipped and the next round polls again.
        int n = poll(fds.data(), fds.size(), 100);
        if (n < 0 && errno != EINTR) {
            *error = std::string("cannot wait for the workers: ") + std::strerror(errno);
            return false;
        }
        // Nobody would read what the work comes to: it stops at once.
        if (output_reader_gone()) {
            *error = "standard output was closed: the work was stopped";
            return false;
        }
        for (std::size_t i = 0; n > 0 && i < fds.size(); ++i) {
            // Any event counts, not just POLLIN: a worker that dies without writing raises a
            // hang-up, and child_finish then reports why.
            if (fds[i].revents == 0)
                continue;
            std::size_t k = which[i];
            // Set before child_finish, which reaps the child even when it returns false, so stop
            // will not finish it a second time.
            c.finished[k] = true;
            if (!child_finish(c.kids[k], &c.parts[k], error))
                return false;
        }
        report_progress();
    }
    return true;
}

// The spans' results, joined in grid order.
bool join_results(crew& c, json* results, std::string* error)
{
    *results = json::array();
    for (std::size_t k = 0; k < c.parts.size(); ++k) {
        const pool_span& s = c.spans[k];
        // An element count that differs from the span would shift later cells to wrong places in
        // the joined grid, so it fails the whole run.
        if (!c.parts[k].is_array() || c.parts[k].size() != s.last - s.first) {
            *error = "a worker passed back a result of the wrong size";
            return false;
        }
        for (json& cell : c.parts[k])
            results->push_back(std::move(cell));
    }
    return true;
}

} // namespace

bool pool_run(const pool_job& job, json* results, std::string* error)
{
    std::vector<std::string> phones;
    if (!make_phones(job, &phones, error))
        return false;
    counters shared;
    if (!counters_make(job.workers, &shared, error))
        return false;
    crew c;
    bool ok = start_workers(job, phones, shared, c, error) && wait_workers(job, shared, c, error);
    // After a full success this finds nothing to do; after a failure it ends the remaining
    // workers, which still use the shared counters freed next.
    stop(c.kids, c.finished);
    counters_free(shared);
    return ok && join_results(c, results, error);
}
