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
        return reinterpret_cast<std::atomic<uint64_t>*>(static_cast<char*>(memory) + COUNTER_STRIDE * k);
    }
};

// Memory that the workers share with the parent after the fork.
bool counters_make(int workers, counters* c, std::string* error)
{
    c->size = COUNTER_STRIDE * static_cast<std::size_t>(workers);
    c->memory = mmap(nullptr, c->size, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (c->memory == MAP_FAILED) {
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
        if (finished[k] || kids[k].pid <= 0)
            continue;
        kill(kids[k].pid, SIGKILL);
        json ignored;
        std::string why;
        child_finish(kids[k], &ignored, &why);
        finished[k] = true;
    }
}

} // namespace

int pool_cores()
{
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0)
        return CPU_COUNT(&set);
    long n = sysconf(_SC_NPROCESSORS_ONLN);
    return n > 0 ? static_cast<int>(n) : 1;
}

int pool_workers(std::size_t cells, int jobs)
{
    if (cells == 0)
        return 1;
    std::size_t n = jobs > 0 ? static_cast<std::size_t>(jobs)
                             : std::min<std::size_t>(static_cast<std::size_t>(pool_cores()),
                                                     (cells + CELLS_PER_WORKER_MIN - 1) / CELLS_PER_WORKER_MIN);
    return static_cast<int>(std::max<std::size_t>(1, std::min(n, cells)));
}

bool pool_run(const std::string& base_phone, const std::string& folder, std::size_t cells, int workers,
              const pool_body& body, const pool_progress& progress, json* results, std::string* error)
{
    std::vector<std::string> phones;
    for (int k = 0; k < workers; ++k) {
        std::string phone = folder + "/worker-" + std::to_string(k);
        std::error_code ec;
        std::filesystem::create_directories(phone, ec);
        std::string e = ec ? phone + ": " + ec.message() : phone_copy(base_phone, phone);
        if (!e.empty()) {
            *error = "cannot make a worker's scratch phone: " + e;
            return false;
        }
        phones.push_back(phone);
    }
    counters shared;
    if (!counters_make(workers, &shared, error))
        return false;

    std::vector<child> kids(static_cast<std::size_t>(workers));
    std::vector<bool> finished(kids.size(), false);
    std::vector<json> parts(kids.size());
    std::vector<pool_span> spans(kids.size());
    bool ok = true;
    for (int k = 0; k < workers && ok; ++k) {
        pool_span& s = spans[static_cast<std::size_t>(k)];
        s.worker = k;
        s.first = cells * static_cast<std::size_t>(k) / static_cast<std::size_t>(workers);
        s.last = cells * static_cast<std::size_t>(k + 1) / static_cast<std::size_t>(workers);
        s.phone = phones[static_cast<std::size_t>(k)];
        s.done = shared.at(k);
        const pool_span span = s;
        ok = child_start(
            span.phone, [&body, span](const library& lib) { return body(lib, span); },
            &kids[static_cast<std::size_t>(k)], error);
        if (!ok)
            finished[static_cast<std::size_t>(k)] = true;
    }

    auto start = std::chrono::steady_clock::now();
    auto report_progress = [&] {
        if (!progress)
            return;
        uint64_t done = 0;
        for (int k = 0; k < workers; ++k)
            done += shared.at(k)->load(std::memory_order_relaxed);
        double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        progress(static_cast<std::size_t>(done), cells, seconds);
    };
    // A worker writes its result only once it is done: its pipe becoming
    // readable means it has finished its span.
    while (ok && std::find(finished.begin(), finished.end(), false) != finished.end()) {
        std::vector<pollfd> fds;
        std::vector<std::size_t> which;
        for (std::size_t k = 0; k < kids.size(); ++k) {
            if (!finished[k]) {
                fds.push_back({kids[k].fd, POLLIN, 0});
                which.push_back(k);
            }
        }
        int n = poll(fds.data(), fds.size(), 100);
        if (n < 0 && errno != EINTR) {
            *error = std::string("cannot wait for the workers: ") + std::strerror(errno);
            ok = false;
            break;
        }
        for (std::size_t i = 0; n > 0 && i < fds.size() && ok; ++i) {
            if (fds[i].revents == 0)
                continue;
            std::size_t k = which[i];
            finished[k] = true;
            if (!child_finish(kids[k], &parts[k], error))
                ok = false;
        }
        report_progress();
    }
    stop(kids, finished);
    counters_free(shared);
    if (!ok)
        return false;

    *results = json::array();
    for (std::size_t k = 0; k < parts.size(); ++k) {
        const pool_span& s = spans[k];
        if (!parts[k].is_array() || parts[k].size() != s.last - s.first) {
            *error = "a worker passed back a result of the wrong size";
            return false;
        }
        for (json& cell : parts[k])
            results->push_back(std::move(cell));
    }
    return true;
}
