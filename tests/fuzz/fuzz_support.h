#pragma once
// Shared pieces of the fuzz targets: a private working folder that lives as
// long as the process, files written into it, and a silent log. Fuzz targets
// abort (through `fuzzCheck`) when a property of the code under test breaks,
// so libFuzzer keeps the input that broke it.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "support/temp_folder.h"
#include "util/log.h"

namespace vyr::fuzz {

// Aborts with a message: the fuzzer records the input as a crash.
inline void fuzzCheck(bool ok, const char* what) {
    if (ok) return;
    std::fprintf(stderr, "fuzz property broken: %s\n", what);
    std::abort();
}

// A fresh temp folder made the working directory, once per process, and
// removed at a normal exit (a crash leaves it behind for a look).
inline const std::filesystem::path& workFolder() {
    static const test::TempFolder scratch("vyr-fuzz");
    static const std::filesystem::path folder = [] {
        if (scratch.path().empty()) {
            std::fprintf(stderr, "cannot make a temp folder\n");
            std::abort();
        }
        const std::filesystem::path path = test::utf8Path(scratch.path());
        std::filesystem::current_path(path);
        // Millions of inputs would fill a log file; the code under test logs
        // freely, so the log goes nowhere.
        logOpen("", false);
        return path;
    }();
    return folder;
}

inline void writeFile(const std::filesystem::path& path, const std::string& content) {
    std::error_code ec;
    if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path(), ec);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

}  // namespace vyr::fuzz
