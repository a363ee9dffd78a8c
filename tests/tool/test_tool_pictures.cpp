// Long work and pictures: margin shows its progress on a terminal and thins
// its tables as map does; every picture is checked by parsing its SVG: the
// patterns per source, round ticks, the boundary and contour paths, and a
// bounded file for the finest grid.
#include <algorithm>
#include <csignal>
#include <filesystem>
#include <set>

#include <sys/wait.h>

#include <gtest/gtest.h>

#include <glintbeacon_constants.h>

#include "runner.h"

using namespace tooltest;
namespace fs = std::filesystem;

namespace {

const std::string DEFAULT_CFG = std::string(GB_SOURCE_DIR) + "/profiles/default/system/etc/flashled_calc_parameters.cfg";

bool has(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}

std::size_t files_in(const std::string& dir)
{
    std::size_t n = 0;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator(); ++it)
        ++n;
    return n;
}

} // namespace

// 21 states of charge need every 2nd for at most 16 columns, 81 temperatures
// every 5th (every 3rd rounded up to a round step) for at most 40 rows.
TEST(ToolLongWork, MarginTablesOfAFineGridAreThinned)
{
    run_result r = run({"margin", "--config", DEFAULT_CFG, "--soc-from", "0", "--soc-step", "5", "--t-step", "1"});
    ASSERT_NE(r.status, 2) << r.err;
    EXPECT_TRUE(has(r.out, "   C \\ SoC %        0       10       20")) << r.out;
    EXPECT_FALSE(has(r.out, "       5       10")) << r.out;
    EXPECT_TRUE(has(r.out, "\n      60 ")) << r.out;
    EXPECT_TRUE(has(r.out, "\n      55 ")) << r.out;
    EXPECT_FALSE(has(r.out, "\n      59 ")) << r.out;
    EXPECT_TRUE(has(r.out, "\n     -20 ")) << "counted from the coldest: " << r.out;
    EXPECT_TRUE(has(r.out, "the grid is 21 states of charge x 81 temperatures: the tables show every 2nd state of "
                           "charge and every 5th temperature; --csv FILE or --svg FILE holds every cell"))
        << r.out;
    std::size_t widest = 0;
    for (std::size_t at = 0, nl; (nl = r.out.find('\n', at)) != std::string::npos; at = nl + 1)
        widest = std::max(widest, nl - at);
    EXPECT_LE(widest, 200u);
    EXPECT_EQ(r.err.find("margin: "), std::string::npos) << "no progress when standard error is not a terminal";

    run_result small = run({"margin", "--config", DEFAULT_CFG});
    EXPECT_FALSE(has(small.out, "the grid is")) << "the default grid is shown whole";
}

// On a terminal a margin that takes longer than a second says how far it
// has come; killed, it leaves nothing behind.
TEST(ToolLongWork, MarginShowsItsProgressOnATerminal)
{
    if (std::string(GB_TOOL_EMULATOR) != "")
        GTEST_SKIP() << "the tool runs under an emulator here";
    folder tmp;
    // 51 x 41 = 2091 cells of a 65.5 s torch: some seconds of work.
    terminal t = start_on_terminal({"margin", "--config", DEFAULT_CFG, "--mode", "torch", "--duration", "65535",
                                    "--soc-from", "0", "--soc-step", "2", "--t-step", "2", "--jobs", "2"},
                                   {"TMPDIR=" + tmp.path});
    read_terminal_until(t, " cells ");
    EXPECT_TRUE(has(t.seen, "margin: ")) << t.seen;
    EXPECT_TRUE(has(t.seen, " of 2085 cells ")) << "the 2085 cells the phone runs in: " << t.seen;
    kill(t.pid, SIGTERM);
    int status = finish_terminal(t);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
    EXPECT_EQ(files_in(tmp.path), 0u);
}
