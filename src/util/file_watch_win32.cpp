// FileWatch on Windows: one change notification per folder, watching its
// whole tree (FindFirstChangeNotificationW), and an event that ends the wait
// early. One wait takes at most MAXIMUM_WAIT_OBJECTS handles, so the folders
// past that, and those the system refuses, are polled instead.
#include <windows.h>

#include <cmath>
#include <string>

#include "util/file_watch.h"

namespace vyr {

namespace {

std::wstring wide(const std::string& text) {
    if (text.empty()) return {};
    const int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring out(static_cast<size_t>(n > 0 ? n : 0), L'\0');
    if (n > 0) MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n);
    return out;
}

constexpr DWORD kFilter = FILE_NOTIFY_CHANGE_FILE_NAME | FILE_NOTIFY_CHANGE_DIR_NAME |
                          FILE_NOTIFY_CHANGE_SIZE | FILE_NOTIFY_CHANGE_LAST_WRITE;

class NotificationPlatform final : public FileWatch::Platform {
public:
    NotificationPlatform() { wake_ = CreateEventW(nullptr, FALSE, FALSE, nullptr); }
    ~NotificationPlatform() override {
        closeAll();
        if (wake_ != nullptr) CloseHandle(wake_);
    }

    void wake() override {
        if (wake_ != nullptr) SetEvent(wake_);
    }

    void watch(std::vector<FileWatch::Folder>& folders) override {
        closeAll();
        // One slot stays for the wake event.
        const size_t room = MAXIMUM_WAIT_OBJECTS - 1;
        for (size_t i = 0; i < folders.size(); ++i) {
            HANDLE h = INVALID_HANDLE_VALUE;
            if (handles_.size() < room)
                h = FindFirstChangeNotificationW(wide(folders[i].path).c_str(), TRUE, kFilter);
            if (h == INVALID_HANDLE_VALUE) {
                folders[i].polled = true;
                continue;
            }
            handles_.push_back(h);
            index_.push_back(i);
        }
    }

    void wait(double seconds, std::vector<size_t>& changed) override {
        std::vector<HANDLE> all = handles_;
        if (wake_ != nullptr) all.push_back(wake_);
        DWORD ms = INFINITE;
        if (seconds >= 0) ms = seconds > 3600.0 ? 3600000 : static_cast<DWORD>(std::ceil(seconds * 1000.0));
        // Without the wake event nothing ends the wait early: the stop and a
        // new folder set are noticed within a second instead.
        if (wake_ == nullptr && ms > 1000) ms = 1000;
        // Nothing to wait on at all: waiting for ever would hang the stop.
        if (all.empty()) {
            Sleep(ms == INFINITE ? 1000 : ms);
            return;
        }
        DWORD r = WaitForMultipleObjects(static_cast<DWORD>(all.size()), all.data(), FALSE, ms);
        // Every handle that is signalled now, not only the first: a busy
        // folder early in the list must not hide the others.
        while (r >= WAIT_OBJECT_0 && r < WAIT_OBJECT_0 + all.size()) {
            const size_t at = r - WAIT_OBJECT_0;
            if (at < handles_.size()) {
                changed.push_back(index_[at]);
                FindNextChangeNotification(handles_[at]);
            }
            // Looked at again without waiting, from the next one on.
            std::vector<HANDLE> rest(all.begin() + static_cast<std::ptrdiff_t>(at) + 1, all.end());
            if (rest.empty()) break;
            const DWORD next = WaitForMultipleObjects(static_cast<DWORD>(rest.size()), rest.data(), FALSE, 0);
            if (next < WAIT_OBJECT_0 || next >= WAIT_OBJECT_0 + rest.size()) break;
            r = static_cast<DWORD>(at + 1 + (next - WAIT_OBJECT_0)) + WAIT_OBJECT_0;
        }
    }

private:
    void closeAll() {
        for (HANDLE h : handles_) FindCloseChangeNotification(h);
        handles_.clear();
        index_.clear();
    }

    HANDLE wake_ = nullptr;
    std::vector<HANDLE> handles_;
    std::vector<size_t> index_;  // the folder each handle watches
};

}  // namespace

std::unique_ptr<FileWatch::Platform> FileWatch::makePlatform() {
    return std::make_unique<NotificationPlatform>();
}

namespace {

unsigned long long stampOf(const FILETIME& written, DWORD sizeHigh, DWORD sizeLow) {
    const unsigned long long time =
        (static_cast<unsigned long long>(written.dwHighDateTime) << 32) | written.dwLowDateTime;
    const unsigned long long size = (static_cast<unsigned long long>(sizeHigh) << 32) | sizeLow;
    return time ^ (size * 0x9E3779B97F4A7C15ull);
}

std::string narrow(const wchar_t* text) {
    const int n = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
    if (n <= 1) return {};
    std::string out(static_cast<size_t>(n - 1), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), n, nullptr, nullptr);
    return out;
}

// The listing itself carries each entry's time and size: no file is opened.
void addTree(const std::wstring& folder, unsigned long long relative, int depthLeft, unsigned long long& sum) {
    WIN32_FIND_DATAW found;
    HANDLE h = FindFirstFileExW((folder + L"\\*").c_str(), FindExInfoBasic, &found, FindExSearchNameMatch, nullptr,
                                FIND_FIRST_EX_LARGE_FETCH);
    if (h == INVALID_HANDLE_VALUE) return;
    do {
        const wchar_t* name = found.cFileName;
        if (name[0] == L'.' && (name[1] == L'\0' || (name[1] == L'.' && name[2] == L'\0'))) continue;
        const unsigned long long rel = FileWatch::pathHash(relative, narrow(name).c_str());
        sum += FileWatch::entryHash(rel, stampOf(found.ftLastWriteTime, found.nFileSizeHigh, found.nFileSizeLow));
        if ((found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) && depthLeft > 0)
            addTree(folder + L"\\" + name, rel, depthLeft - 1, sum);
    } while (FindNextFileW(h, &found));
    FindClose(h);
}

}  // namespace

unsigned long long folderFingerprint(const std::string& folder, int maxDepth) {
    WIN32_FILE_ATTRIBUTE_DATA data;
    const std::wstring path = wide(folder);
    // The folder itself: gone, or replaced by another.
    if (!GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data)) return 0;
    unsigned long long sum = FileWatch::entryHash(
        FileWatch::kRootPath, stampOf(data.ftCreationTime, data.nFileSizeHigh, data.nFileSizeLow));
    addTree(path, FileWatch::kRootPath, maxDepth, sum);
    return sum;
}

}  // namespace vyr
