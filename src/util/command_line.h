#pragma once
// The server's command line: [config-file] [--set key=value]... [--version].
#include <string>
#include <vector>

namespace vyr {

struct CommandLine {
    // Relative to the executable's folder, like every path the server opens.
    std::string configPath = "server.cfg";
    // key=value texts of --set, in the order given (the last one wins).
    std::vector<std::string> sets;
    bool version = false;
    // --dir: the folder the server works in (resources/, server.log, every
    // relative path); empty means the executable's folder. A package keeps
    // the program in a folder its service may not write and the data apart.
    std::string folder;
};

// `args` without the program name. False, with `error` (Russian), for an
// option the server does not know, --set without its text, or a second
// configuration path.
bool parseCommandLine(const std::vector<std::string>& args, CommandLine& out, std::string& error);

}  // namespace vyr
