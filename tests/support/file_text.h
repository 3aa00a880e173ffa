#pragma once
// Whole files as bytes, for tests that lay out a server folder or read what
// the server wrote. Header-only: it includes nothing of the code under test.
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace vyr::test {

// The file's bytes; empty when it cannot be read.
inline std::string readAll(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Replaces the file with `text`, making its folder first.
inline void writeAll(const std::filesystem::path& path, const std::string& text) {
    if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

}  // namespace vyr::test
