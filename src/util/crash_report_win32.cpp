#include "util/crash_report.h"

#include <windows.h>
// dbghelp.h needs the types of windows.h first.
#include <dbghelp.h>
#include <io.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstring>

#include "util/crash_text.h"
#include "util/log.h"

namespace vyr {

namespace {

using MiniDumpWriteDumpFn = BOOL(WINAPI*)(HANDLE, DWORD, HANDLE, MINIDUMP_TYPE, PMINIDUMP_EXCEPTION_INFORMATION,
                                           PMINIDUMP_USER_STREAM_INFORMATION, PMINIDUMP_CALLBACK_INFORMATION);
// Looked up at start: loading a library from inside a crashed process is
// exactly what should not be needed then.
MiniDumpWriteDumpFn g_writeDump = nullptr;
constexpr int kMaxFrames = 62;  // what CaptureStackBackTrace takes at most
std::atomic<bool> g_reporting{false};

void emit(const CrashLine& line) {
    char stamp[24];
    crashStamp(stamp);
    CrashLine file;
    file.text("[").text(stamp).text("] ").text(line.data(), line.size()).text("\n");
    // The log is a text-mode stream: _write turns the line feed into CR LF
    // as the logged lines have it.
    if (std::FILE* log = logFileForCrash()) _write(_fileno(log), file.data(), static_cast<unsigned>(file.size()));
    CrashLine console;
    console.text("[").text(stamp + 11).text("] ").text(line.data(), line.size()).text("\n");
    _write(2, console.data(), static_cast<unsigned>(console.size()));
}

// No guard on Windows: the filter runs in an ordinary context; a fault in
// the locator ends the process, the lines above it are written already.
bool locateDirectly(const CrashScriptCall& call, char* out, size_t size) { return call.locate(call.state, out, size); }

const char* exceptionName(DWORD code) {
    switch (code) {
        case EXCEPTION_ACCESS_VIOLATION:
            return "EXCEPTION_ACCESS_VIOLATION (обращение к недоступной памяти)";
        case EXCEPTION_STACK_OVERFLOW:
            return "EXCEPTION_STACK_OVERFLOW (переполнение стека)";
        case EXCEPTION_INT_DIVIDE_BY_ZERO:
            return "EXCEPTION_INT_DIVIDE_BY_ZERO (деление на ноль)";
        case EXCEPTION_ILLEGAL_INSTRUCTION:
            return "EXCEPTION_ILLEGAL_INSTRUCTION (недопустимая инструкция)";
        case EXCEPTION_IN_PAGE_ERROR:
            return "EXCEPTION_IN_PAGE_ERROR (ошибка чтения страницы)";
    }
    return "исключение";
}

// Each frame as module+offset: the build carries DWARF, not PDB, so names
// come from the minidump or from addr2line on the same build.
void writeStack() {
    emit(CrashLine().text("Стек вызовов потока, где случился сбой:"));
    void* frames[kMaxFrames];
    const USHORT count = CaptureStackBackTrace(0, kMaxFrames, frames, nullptr);
    for (USHORT i = 0; i < count; ++i) {
        CrashLine line;
        line.text("  #").number(i).text(" ").hex(reinterpret_cast<uintptr_t>(frames[i]));
        HMODULE module = nullptr;
        wchar_t wide[MAX_PATH];
        if (GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                               static_cast<LPCWSTR>(frames[i]), &module) &&
            GetModuleFileNameW(module, wide, MAX_PATH) > 0) {
            const wchar_t* base = wide;
            for (const wchar_t* p = wide; *p; ++p)
                if (*p == L'\\' || *p == L'/') base = p + 1;
            char name[MAX_PATH * 3];
            const int n = WideCharToMultiByte(CP_UTF8, 0, base, -1, name, sizeof name, nullptr, nullptr);
            if (n > 0) {
                line.text(" ").text(name).text("+").hex(reinterpret_cast<uintptr_t>(frames[i]) -
                                                      reinterpret_cast<uintptr_t>(module));
            }
        }
        emit(line);
    }
}

// vyr-server-crash-YYYYMMDD-HHMMSS.dmp in the server's folder.
void writeMinidump(EXCEPTION_POINTERS* info) {
    if (g_writeDump == nullptr) {
        emit(CrashLine().text("Дамп памяти не записан: нет dbghelp.dll"));
        return;
    }
    char stamp[24];
    crashStamp(stamp);
    CrashLine name;
    name.text("vyr-server-crash-");
    for (const char* p = stamp; *p; ++p)
        if (*p >= '0' && *p <= '9') name.text(p, 1);
        else if (*p == ' ') name.text("-");
    name.text(".dmp");
    HANDLE file = CreateFileA(name.data(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        emit(CrashLine().text("Дамп памяти не записан: не создать файл ").text(name.data()));
        return;
    }
    MINIDUMP_EXCEPTION_INFORMATION exception{};
    exception.ThreadId = GetCurrentThreadId();
    exception.ExceptionPointers = info;
    exception.ClientPointers = FALSE;
    const BOOL ok = g_writeDump(GetCurrentProcess(), GetCurrentProcessId(), file,
                                static_cast<MINIDUMP_TYPE>(MiniDumpWithIndirectlyReferencedMemory |
                                                           MiniDumpWithThreadInfo),
                                info ? &exception : nullptr, nullptr, nullptr);
    CloseHandle(file);
    emit(CrashLine().text(ok ? "Дамп памяти: " : "Дамп памяти не записан: ").text(name.data()));
}

void report(const CrashLine& first, EXCEPTION_POINTERS* info) {
    emit(first);
    crashContextLines(emit, locateDirectly);
    writeStack();
    writeMinidump(info);
}

LONG WINAPI onUnhandledException(EXCEPTION_POINTERS* info) {
    if (g_reporting.exchange(true)) return EXCEPTION_CONTINUE_SEARCH;
    CrashLine first;
    const DWORD code = info && info->ExceptionRecord ? info->ExceptionRecord->ExceptionCode : 0;
    first.text("Сбой: ").text(exceptionName(code)).text(", код ").hex(code);
    if (info && info->ExceptionRecord)
        first.text(", адрес ").hex(reinterpret_cast<uintptr_t>(info->ExceptionRecord->ExceptionAddress));
    report(first, info);
    emit(CrashLine().text("Сервер завершается"));
    // Windows goes on as it would have without us: error reporting, the
    // exit code of the exception.
    return EXCEPTION_CONTINUE_SEARCH;
}

// abort() raises SIGABRT and never reaches the exception filter.
void onAbort(int sig) {
    if (!g_reporting.exchange(true)) {
        report(CrashLine().text("Сбой: сигнал SIGABRT (аварийное завершение)"), nullptr);
        emit(CrashLine().text("Сервер завершается по сигналу SIGABRT"));
    }
    std::signal(sig, SIG_DFL);
    std::raise(sig);
}

}  // namespace

void installCrashReport() {
    crashClockPrepare();
    if (HMODULE dbghelp = LoadLibraryW(L"dbghelp.dll"))
        g_writeDump = reinterpret_cast<MiniDumpWriteDumpFn>(
            reinterpret_cast<void*>(GetProcAddress(dbghelp, "MiniDumpWriteDump")));
    SetUnhandledExceptionFilter(onUnhandledException);
    std::signal(SIGABRT, onAbort);
}

}  // namespace vyr
