#pragma once
// Scratch space for every test suite: a fresh folder under the system's temp
// folder that is removed, with all it holds, when its owner goes. Portable
// (the unit tests run on Windows too) and header-only: it includes nothing
// of the code under test.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <random>
#include <string>
#include <system_error>

namespace vyr::test {

// The code under test takes UTF-8 paths; a plain std::string path would be
// read in the system's code page on Windows.
inline std::filesystem::path utf8Path(const std::string& path) {
    return std::filesystem::path(std::u8string(path.begin(), path.end()));
}

// A new, empty folder under the system's temp folder whose name starts with
// `prefix` (UTF-8); its path in UTF-8 with forward slashes, empty when none
// could be made. create_directory reports whether it made the folder itself,
// so a name that another process took at the same moment is never shared.
inline std::string makeTempFolder(const std::string& prefix) {
    static std::atomic<unsigned> counter{0};
    std::error_code ec;
    const std::filesystem::path base = std::filesystem::temp_directory_path(ec);
    if (ec) return {};
    std::mt19937_64 random(std::random_device{}() ^
                           static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()));
    for (int attempt = 0; attempt < 100; ++attempt) {
        const std::string name = prefix + "-" + std::to_string(random() % 1000000000u) + "-" +
                                 std::to_string(counter.fetch_add(1));
        const std::filesystem::path dir = base / utf8Path(name);
        if (std::filesystem::create_directory(dir, ec)) {
            const std::u8string text = dir.generic_u8string();
            return std::string(text.begin(), text.end());
        }
    }
    return {};
}

// Owns one such folder. path() is empty when none could be made; callers
// check that once (ASSERT_FALSE(folder.path().empty())).
class TempFolder {
public:
    explicit TempFolder(const std::string& prefix = "vyr-test") : path_(makeTempFolder(prefix)) {}
    ~TempFolder() {
        std::error_code ec;
        if (!path_.empty()) std::filesystem::remove_all(utf8Path(path_), ec);
    }
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;

    const std::string& path() const { return path_; }
    // `name` inside the folder (UTF-8, may name a subfolder: "a/b.txt").
    std::string file(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

}  // namespace vyr::test
