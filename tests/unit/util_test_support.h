#pragma once
// Shared by the util and lifecycle unit tests: a scratch folder that is
// removed again, and whole-file helpers that do not go through the code
// under test.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>

namespace vyr::testing {

// A new, empty folder under the system's temp folder whose name starts with
// `prefix`; empty when none could be made. create_directory reports whether it
// made the folder itself, so a name that another process took is never shared.
inline std::string makeTempDir(const std::string& prefix) {
    static std::atomic<unsigned> counter{0};
    std::error_code ec;
    const std::filesystem::path base = std::filesystem::temp_directory_path(ec);
    if (ec) return {};
    std::mt19937_64 random(std::random_device{}() ^
                           static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()));
    for (int attempt = 0; attempt < 100; ++attempt) {
        const std::string name = prefix + "-" + std::to_string(random() % 1000000000u) + "-" +
                                 std::to_string(counter.fetch_add(1));
        const std::filesystem::path dir = base / name;
        if (std::filesystem::create_directory(dir, ec)) return dir.generic_string();
    }
    return {};
}

class TempDir {
public:
    TempDir() : path_(makeTempDir("vyr-unit")) {}
    ~TempDir() {
        std::error_code ec;
        if (!path_.empty()) std::filesystem::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// The code under test takes UTF-8 paths; a plain std::string path would be
// read in the system's code page on Windows.
inline std::filesystem::path utf8Path(const std::string& path) {
    return std::filesystem::path(std::u8string(path.begin(), path.end()));
}

inline void writeBytes(const std::string& path, const std::string& bytes) {
    std::ofstream out(utf8Path(path), std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

inline std::string readBytes(const std::string& path) {
    std::ifstream in(utf8Path(path), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The log is written in text mode, so on Windows every line feed reaches the
// file as CR LF. These undo exactly that (and nothing on other systems), so
// a test compares the text that the program logged.
inline std::string fromLogText(std::string text) {
#ifdef _WIN32
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
        out += text[i];
    }
    return out;
#else
    return text;
#endif
}

// The same for one line that std::getline cut at its line feed.
inline void dropLogCr([[maybe_unused]] std::string& line) {
#ifdef _WIN32
    if (!line.empty() && line.back() == '\r') line.pop_back();
#endif
}

// Restores the working directory that a test changes.
class CwdGuard {
public:
    CwdGuard() : saved_(std::filesystem::current_path()) {}
    ~CwdGuard() {
        std::error_code ec;
        std::filesystem::current_path(saved_, ec);
    }
    CwdGuard(const CwdGuard&) = delete;
    CwdGuard& operator=(const CwdGuard&) = delete;

private:
    std::filesystem::path saved_;
};

}  // namespace vyr::testing
