// File helpers where Windows behaves in its own way: the running program's
// path comes from the loader, in UTF-16.
#include <gtest/gtest.h>

#include <windows.h>

#include <filesystem>
#include <string>

#include "util/files.h"
#include "util/text.h"
#include "util_test_support.h"

namespace vyr::unit {
namespace {

TEST(EnterExeDir, MovesIntoTheFolderOfTheRunningProgram) {
    CwdGuard restore;
    TempFolder elsewhere;
    std::filesystem::current_path(utf8Path(elsewhere.path()));
    wchar_t buf[MAX_PATH * 4];
    const DWORD n = GetModuleFileNameW(nullptr, buf, MAX_PATH * 4);
    ASSERT_GT(n, 0u);
    std::wstring exe(buf, n);
    const std::wstring expected = exe.substr(0, exe.find_last_of(L"\\/"));
    EXPECT_EQ(enterExeDir(), narrow(expected));
    EXPECT_EQ(std::filesystem::current_path().wstring(), expected);
}

}  // namespace
}  // namespace vyr::unit
