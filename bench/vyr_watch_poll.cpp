// What polling a resource tree costs where the system does not notify of
// changes (FileWatch's fallback): builds a tree of FILES files in FOLDERS
// folders in a temp folder, times folderFingerprint over it, and prints the
// CPU time of one scan and the share of a core that scanning every 2 s (the
// server's poll interval) comes to.
//
//   vyr-bench-watch-poll [FILES] [FOLDERS] [SCANS]
#include <chrono>
#include <cstdio>
#include <ctime>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>
#include <algorithm>

#include "util/file_watch.h"

int main(int argc, char** argv) {
    const int files = argc > 1 ? std::atoi(argv[1]) : 5000;
    const int folders = argc > 2 ? std::max(1, std::atoi(argv[2])) : 100;
    const int scans = argc > 3 ? std::max(1, std::atoi(argv[3])) : 20;
    namespace fs = std::filesystem;
    const fs::path root = fs::temp_directory_path() / ("vyr-watch-poll-" + std::to_string(::getpid()));
    for (int i = 0; i < files; ++i) {
        const fs::path sub = root / "data" / ("d" + std::to_string(i % folders));
        fs::create_directories(sub);
        std::ofstream(sub / ("f" + std::to_string(i) + ".json")) << "{\"n\": " << i << "}\n";
    }
    const std::string path = root.string();
    unsigned long long sum = vyr::folderFingerprint(path);  // warm the system's caches
    // CPU time, not wall time: on a busy machine the wall time mostly
    // measures the others.
    const auto start = std::chrono::steady_clock::now();
    const std::clock_t cpuStart = std::clock();
    for (int i = 0; i < scans; ++i) sum ^= vyr::folderFingerprint(path);
    const double cpuSeconds = static_cast<double>(std::clock() - cpuStart) / CLOCKS_PER_SEC;
    const double wallSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const double perScanMs = 1000.0 * cpuSeconds / scans;
    std::printf("{\"files\": %d, \"folders\": %d, \"scan_cpu_ms\": %.3f, \"scan_wall_ms\": %.3f, "
                "\"cpu_share_percent_at_2s\": %.3f, \"x\": %llu}\n",
                files, folders, perScanMs, 1000.0 * wallSeconds / scans, perScanMs / 2000.0 * 100.0, sum & 1);
    std::error_code ec;
    fs::remove_all(root, ec);
    return 0;
}
