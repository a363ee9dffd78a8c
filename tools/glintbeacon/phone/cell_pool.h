// A grid of cells worked out by child processes. Each worker has a scratch
// phone of its own (a copy of one base phone) and a fresh library rooted
// there, works out one contiguous span of the cells in grid order, and
// passes its results back; the spans are joined in grid order, so the
// outcome is the same whatever the number of workers.
#ifndef GLINTBEACON_TOOL_CELL_POOL_H
#define GLINTBEACON_TOOL_CELL_POOL_H

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "base/json.h"
#include "phone/library.h"

// What one worker works out: the cells [first, last) of the grid.
struct pool_span {
    int worker = 0;
    std::size_t first = 0;
    std::size_t last = 0;
    std::string phone;                     // the worker's own scratch phone
    std::atomic<uint64_t>* done = nullptr; // cells done so far, which the parent reads for progress
};

// Runs in a worker: a JSON array of one element per cell of the span, in
// grid order, or {"child_error": reason}.
using pool_body = std::function<json(const library&, const pool_span&)>;

// Called in the parent about ten times a second while the workers run.
using pool_progress = std::function<void(std::size_t done, std::size_t total, double seconds)>;

// The most workers a command's --jobs asks for, and what --jobs says.
constexpr int POOL_JOBS_MAX = 64;
constexpr const char* POOL_JOBS_HELP = "Worker processes (0: one per processor, one per 256 cells for a small grid)";

// The processors this process may run on.
int pool_cores();
// The workers for a grid: jobs of them when jobs > 0 (never more than the
// cells); otherwise one per processor, but no more than the cells make
// worth a process of its own.
int pool_workers(std::size_t cells, int jobs);

// Makes a worker's phone ready before its library is loaded there (a
// calibration of its own, say): "" or why not.
using pool_prepare = std::function<std::string(int worker, const std::string& phone)>;

// A grid's work: the phone every worker copies, the folder the copies go
// in, the cells and the workers, what each worker runs, and optionally the
// progress callback and a preparation of each worker's phone.
struct pool_job {
    std::string base_phone;
    std::string folder;
    std::size_t cells = 0;
    int workers = 1;
    pool_body body;
    pool_progress progress;
    pool_prepare prepare;
};

// Copies the base phone to folder/worker-N for every worker, runs the
// workers and joins their results into one array in grid order. false and
// the reason when a phone cannot be made or a worker fails (the others are
// then stopped).
bool pool_run(const pool_job& job, json* results, std::string* error);

#endif
