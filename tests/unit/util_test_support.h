#pragma once
// Shared by the unit tests: the suites' scratch folder and bounded wait,
// whole-file helpers that do not go through the code under test, the log
// text as the program wrote it, and a working directory put back.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "support/temp_folder.h"
#include "support/wait.h"

namespace vyr::unit {

using Millis = std::chrono::milliseconds;
using test::TempFolder;
using test::utf8Path;
using test::waitUntil;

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

}  // namespace vyr::unit
