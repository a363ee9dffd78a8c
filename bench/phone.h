// A simulated phone for the benchmarks, on a tmpfs-backed directory, laid
// out before the library's constructor runs.
#ifndef GLINTBEACON_BENCH_PHONE_H
#define GLINTBEACON_BENCH_PHONE_H

#include <string>

namespace bench {
const std::string& phone_root();
bool phone_on_tmpfs();
} // namespace bench

#endif
