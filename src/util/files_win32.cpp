#include "util/files.h"

#include <windows.h>

#include <io.h>

#include <cstdio>
#include <cwchar>

#include "util/text.h"

namespace vyr {

namespace {

// UTF-8 to UTF-16 with the platform's conversion: length first, then the
// text into a buffer of that length.
std::wstring widen(const std::string& s) {
    if (s.empty()) return {};
    int len = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
    if (len <= 0) return {};
    std::wstring out(static_cast<size_t>(len), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), len);
    return out;
}

// Attributes of what `path` names, following links (the attributes of a link
// itself say nothing of its target).
bool attributesFollow(const std::wstring& path, DWORD& attrs) {
    if (path.empty()) return false;
    HANDLE h = CreateFileW(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        // Some objects (a file locked without sharing) refuse a handle; their
        // plain attributes are still right unless they are links.
        DWORD a = GetFileAttributesW(path.c_str());
        if (a == INVALID_FILE_ATTRIBUTES || (a & FILE_ATTRIBUTE_REPARSE_POINT)) return false;
        attrs = a;
        return true;
    }
    BY_HANDLE_FILE_INFORMATION info;
    bool ok = GetFileInformationByHandle(h, &info) != 0;
    CloseHandle(h);
    if (ok) attrs = info.dwFileAttributes;
    return ok;
}

bool isSeparator(wchar_t c) { return c == L'\\' || c == L'/'; }

}  // namespace

std::FILE* fileOpen(const std::string& path, const char* mode) {
    if (path.empty()) return nullptr;
    return _wfopen(widen(path).c_str(), widen(mode).c_str());
}

bool readFile(const std::string& path, std::string& out) {
    std::wstring wpath = widen(path);
    DWORD attrs = 0;
    if (attributesFollow(wpath, attrs) && (attrs & FILE_ATTRIBUTE_DIRECTORY)) return false;
    std::FILE* f = _wfopen(wpath.c_str(), L"rb");
    if (!f) return false;
    std::string data;
    char chunk[65536];
    for (;;) {
        size_t n = std::fread(chunk, 1, sizeof chunk, f);
        data.append(chunk, n);
        if (n < sizeof chunk) break;
    }
    std::fclose(f);
    out.swap(data);
    return true;
}

bool fileExists(const std::string& path) {
    if (path.empty()) return false;
    return GetFileAttributesW(widen(path).c_str()) != INVALID_FILE_ATTRIBUTES;
}

bool isDirectory(const std::string& path) {
    DWORD attrs = 0;
    return attributesFollow(widen(path), attrs) && (attrs & FILE_ATTRIBUTE_DIRECTORY);
}

bool isRegularFile(const std::string& path) {
    DWORD attrs = 0;
    return attributesFollow(widen(path), attrs) && !(attrs & FILE_ATTRIBUTE_DIRECTORY) &&
           !(attrs & FILE_ATTRIBUTE_DEVICE);
}

std::vector<DirEntry> listDirectory(const std::string& path) {
    std::vector<DirEntry> entries;
    std::wstring folder = path.empty() ? std::wstring(L".") : widen(path);
    if (folder.empty()) return entries;
    std::wstring pattern = folder;
    if (!isSeparator(pattern.back())) pattern += L'\\';
    pattern += L'*';
    WIN32_FIND_DATAW fd;
    HANDLE h = FindFirstFileW(pattern.c_str(), &fd);
    if (h == INVALID_HANDLE_VALUE) return entries;
    do {
        std::wstring wname = fd.cFileName;
        if (wname == L"." || wname == L"..") continue;
        DirEntry entry;
        entry.name = narrow(wname);
        DWORD attrs = fd.dwFileAttributes;
        if (attrs & FILE_ATTRIBUTE_REPARSE_POINT) {
            std::wstring full = folder;
            if (!isSeparator(full.back())) full += L'\\';
            full += wname;
            if (!attributesFollow(full, attrs)) attrs = 0xFFFFFFFF;
        }
        if (attrs != 0xFFFFFFFF) {
            entry.isDirectory = (attrs & FILE_ATTRIBUTE_DIRECTORY) != 0;
            entry.isRegularFile =
                !(attrs & FILE_ATTRIBUTE_DIRECTORY) && !(attrs & FILE_ATTRIBUTE_DEVICE);
        }
        entries.push_back(std::move(entry));
    } while (FindNextFileW(h, &fd));
    FindClose(h);
    return entries;
}

bool makeDirectories(const std::string& path) {
    std::wstring w = widen(path);
    if (w.empty()) return false;
    // Skip a drive ("C:\") or a share ("\\host\share\") at the front: those
    // are not folders to create.
    size_t start = 0;
    if (w.size() >= 2 && w[1] == L':') {
        start = 2;
    } else if (w.size() >= 2 && isSeparator(w[0]) && isSeparator(w[1])) {
        size_t host = w.find_first_of(L"\\/", 2);
        size_t share = host == std::wstring::npos ? host : w.find_first_of(L"\\/", host + 1);
        start = share == std::wstring::npos ? w.size() : share;
    }
    for (size_t i = start + 1; i <= w.size(); ++i) {
        if (i != w.size() && !isSeparator(w[i])) continue;
        if (isSeparator(w[i - 1])) continue;
        std::wstring part = w.substr(0, i);
        if (!CreateDirectoryW(part.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS) {
            return false;
        }
    }
    return isDirectory(path);
}

bool writeFileAtomic(const std::string& path, const std::string& data) {
    if (path.empty()) return false;
    std::wstring target = widen(path);
    std::wstring tmp = widen(path + ".tmp");
    if (target.empty() || tmp.empty()) return false;
    // A leftover of a crashed save, or a link planted under the temporary
    // name: deleting removes the link itself, never its target. A folder in
    // the way stays and fails below.
    const DWORD old = GetFileAttributesW(tmp.c_str());
    if (old != INVALID_FILE_ATTRIBUTES && !(old & FILE_ATTRIBUTE_DIRECTORY)) DeleteFileW(tmp.c_str());
    // Created anew and without following a link: whatever appears at that
    // name in between makes the save fail instead of redirecting it.
    HANDLE created = CreateFileW(tmp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                 FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (created == INVALID_HANDLE_VALUE) return false;
    const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(created), 0);
    if (fd < 0) {
        CloseHandle(created);
        DeleteFileW(tmp.c_str());
        return false;
    }
    std::FILE* f = _wfdopen(fd, L"wb");
    if (!f) {
        _close(fd);
        DeleteFileW(tmp.c_str());
        return false;
    }
    bool ok = std::fwrite(data.data(), 1, data.size(), f) == data.size();
    ok = std::fflush(f) == 0 && ok;
    // The data must be on disk before the rename, or a crash could leave an
    // empty file under the real name.
    HANDLE h = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(f)));
    ok = h != INVALID_HANDLE_VALUE && FlushFileBuffers(h) != 0 && ok;
    ok = std::fclose(f) == 0 && ok;
    if (ok) {
        ok = MoveFileExW(tmp.c_str(), target.c_str(),
                         MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0;
    }
    if (!ok) {
        _wremove(tmp.c_str());
        return false;
    }
    return true;
}

std::string realPath(const std::string& path) {
    const std::wstring w = widen(path);
    if (w.empty()) return {};
    HANDLE h = CreateFileW(w.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) return {};
    std::wstring out(32768, L'\0');
    const DWORD n = GetFinalPathNameByHandleW(h, out.data(), static_cast<DWORD>(out.size()), FILE_NAME_NORMALIZED);
    CloseHandle(h);
    if (n == 0 || n >= out.size()) return {};
    out.resize(n);
    // "\\?\C:\..." for a drive, "\\?\UNC\host\..." for a share.
    if (out.rfind(L"\\\\?\\UNC\\", 0) == 0) out = L"\\\\" + out.substr(8);
    else if (out.rfind(L"\\\\?\\", 0) == 0) out = out.substr(4);
    return narrow(out);
}

bool renameReplacing(const std::string& from, const std::string& to) {
    const std::wstring a = widen(from), b = widen(to);
    return !a.empty() && !b.empty() && MoveFileExW(a.c_str(), b.c_str(), MOVEFILE_REPLACE_EXISTING) != 0;
}

bool enterDir(const std::string& path) {
    const std::wstring wide = widen(path);
    return !wide.empty() && SetCurrentDirectoryW(wide.c_str()) != 0;
}

std::string enterExeDir() {
    wchar_t buf[4096];
    DWORD n = GetModuleFileNameW(nullptr, buf, 4096);
    std::wstring dir(buf, n);
    size_t slash = dir.find_last_of(L"\\/");
    if (slash != std::wstring::npos) dir.erase(slash);
    // A failure leaves the program where it was started; nothing to report.
    SetCurrentDirectoryW(dir.c_str());
    return narrow(dir);
}

}  // namespace vyr
