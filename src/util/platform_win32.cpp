#include "util/platform.h"

#include <windows.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "util/text.h"

namespace vyr {

namespace {

std::atomic<void (*)(int)> g_stopHandler{nullptr};
// Set (manual reset) once main has finished its stop; created up front so
// the console handler never has to create anything.
HANDLE g_stoppedEvent = nullptr;

// How long a console-close handler keeps the process alive for the main loop
// to finish; Windows ends the process after about five seconds regardless.
constexpr DWORD kCloseWaitMs = 4000;

BOOL WINAPI consoleEventHandler(DWORD event) {
    void (*handler)(int) = g_stopHandler.load();
    switch (event) {
        case CTRL_C_EVENT:
        case CTRL_BREAK_EVENT:
            if (handler) handler(SIGINT);
            return TRUE;
        case CTRL_CLOSE_EVENT:
        case CTRL_LOGOFF_EVENT:
        case CTRL_SHUTDOWN_EVENT:
            if (handler) handler(SIGTERM);
            // Windows ends the process as soon as this returns: give the main
            // loop the time to send its notices and write its last line.
            if (g_stoppedEvent) WaitForSingleObject(g_stoppedEvent, kCloseWaitMs);
            return TRUE;
        default:
            return FALSE;
    }
}

}  // namespace

void consoleInit() {
    // Log lines are UTF-8 bytes; the console must read them as such.
    SetConsoleOutputCP(CP_UTF8);
}

void installStopHandler(void (*handler)(int)) {
    g_stopHandler.store(handler);
    if (!g_stoppedEvent) g_stoppedEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    std::signal(SIGINT, handler);
    std::signal(SIGTERM, handler);
    SetConsoleCtrlHandler(consoleEventHandler, TRUE);
}

bool readConsoleLine(std::string& line) {
    HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
    DWORD mode = 0;
    if (in == INVALID_HANDLE_VALUE || in == nullptr || !GetConsoleMode(in, &mode)) {
        // Redirected input: the bytes are taken as they come (UTF-8 expected).
        return static_cast<bool>(std::getline(std::cin, line));
    }
    // A real console: read UTF-16 so that typed Cyrillic arrives intact
    // whatever the console's input code page is.
    std::wstring wide;
    for (;;) {
        wchar_t buf[256];
        DWORD got = 0;
        if (!ReadConsoleW(in, buf, 256, &got, nullptr) || got == 0) {
            if (wide.empty()) return false;
            break;
        }
        wide.append(buf, got);
        if (wide.back() == L'\n') {
            wide.pop_back();
            break;
        }
    }
    line = narrow(wide);
    return true;
}

bool consoleEvent(unsigned long event) { return consoleEventHandler(event) != FALSE; }

void notifyStopped() {
    if (g_stoppedEvent) SetEvent(g_stoppedEvent);
}

bool environmentValue(const std::string& name, std::string& value) {
    // The wide form: the narrow one hands out the ANSI code page, which
    // loses a Cyrillic server name.
    const std::wstring wideName(name.begin(), name.end());
    const wchar_t* text = _wgetenv(wideName.c_str());
    if (text == nullptr) return false;
    value = narrow(text);
    return true;
}

bool localTime(std::time_t t, std::tm& out) { return localtime_s(&out, &t) == 0; }

OpenFileLimit raiseOpenFileLimit() {
    // Sockets are not counted by Windows; the C runtime's table of open
    // files is (512 at start), and the scripts' file natives go through it.
    OpenFileLimit result;
    result.before = result.after = static_cast<unsigned long long>(_getmaxstdio());
    for (int wanted : {8192, 2048}) {
        if (_setmaxstdio(wanted) == wanted) {
            result.after = static_cast<unsigned long long>(wanted);
            break;
        }
    }
    result.hard = result.after;
    return result;
}

// Sockets, which strangers open, have no limit to share on Windows.
unsigned long long openFileLimit() { return 0; }

std::string narrow(const std::wstring& s) {
    if (s.empty()) return {};
    int len = WideCharToMultiByte(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0,
                                  nullptr, nullptr);
    if (len <= 0) return {};
    std::string out(static_cast<size_t>(len), '\0');
    WideCharToMultiByte(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), len,
                        nullptr, nullptr);
    return out;
}

char platformLetter() { return 'w'; }

}  // namespace vyr
