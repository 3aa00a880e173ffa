#pragma once
// Runs one of the project's command-line tools (vyr-query, vyr-bot) as a
// child process with its output captured, bounded in time.
#include <string>
#include <vector>

#include "harness.h"

namespace vyr::e2e {

struct ToolRun {
    int status = -1;  // exit status, or -1 when it had to be killed
    std::string out;
    std::string err;
    Millis took{0};
};

// Runs `binary` with `args`, its output in files of a private folder and
// standard input empty; waits at most `limit`, then kills it (by its own
// pid), records a test failure and reports -1.
ToolRun runTool(const std::string& binary, const std::vector<std::string>& args,
                Millis limit = Millis(10000));

}  // namespace vyr::e2e
