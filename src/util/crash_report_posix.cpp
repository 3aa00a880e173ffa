#include "util/crash_report.h"

#include <backtrace.h>
// The C library declares basename itself (string.h); without this libiberty
// would declare it again, differently.
#define HAVE_DECL_BASENAME 1
#include <libiberty/demangle.h>
#include <setjmp.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>

#include "util/crash_text.h"
#include "util/log.h"

namespace vyr {

namespace {

constexpr int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};
// Frames printed at most: a runaway recursion would fill the log otherwise.
constexpr int kMaxFrames = 64;

backtrace_state* g_backtrace = nullptr;
// Set by the first thread that reports; a second fault elsewhere waits for
// it, a fault inside the report itself ends the process at once.
std::atomic<bool> g_reporting{false};
thread_local bool t_reporting = false;
// Armed while the script locator runs: a fault there jumps back instead of
// ending the report.
thread_local sigjmp_buf* t_guard = nullptr;
// The main thread's handler runs here, so that a stack overflow (the stack
// is then used up) is reported too.
alignas(16) char g_altStack[256 * 1024];

const char* signalName(int sig) {
    switch (sig) {
        case SIGSEGV:
            return "SIGSEGV (обращение к недоступной памяти)";
        case SIGBUS:
            return "SIGBUS (ошибка шины)";
        case SIGFPE:
            return "SIGFPE (арифметическая ошибка)";
        case SIGILL:
            return "SIGILL (недопустимая инструкция)";
        case SIGABRT:
            return "SIGABRT (аварийное завершение)";
    }
    return "?";
}

void writeAll(int fd, const char* data, size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n <= 0) return;
        data += n;
        size -= static_cast<size_t>(n);
    }
}

// Each line as the log writes it: the full stamp in the file, the time of
// day on standard error. Straight to the descriptors: the file's stream is
// flushed after every logged line, so nothing waits in its buffer.
void emit(const CrashLine& line) {
    char stamp[24];
    crashStamp(stamp);
    CrashLine file;
    file.text("[").text(stamp).text("] ").text(line.data(), line.size()).text("\n");
    if (std::FILE* log = logFileForCrash()) writeAll(::fileno(log), file.data(), file.size());
    CrashLine console;
    console.text("[").text(stamp + 11).text("] ").text(line.data(), line.size()).text("\n");
    writeAll(STDERR_FILENO, console.data(), console.size());
}

bool guardedLocate(const CrashScriptCall& call, char* out, size_t size) {
    sigjmp_buf guard;
    if (sigsetjmp(guard, 1) != 0) {
        t_guard = nullptr;
        return false;
    }
    t_guard = &guard;
    const bool found = call.locate(call.state, out, size);
    t_guard = nullptr;
    return found;
}

void appendDemangled(const char* text, size_t size, void* line) {
    static_cast<CrashLine*>(line)->text(text, size);
}

// A C++ name as people read it; the demangler works on the stack, without
// the heap (unlike the runtime's own __cxa_demangle).
void appendName(CrashLine& line, const char* name) {
    if (name == nullptr) {
        line.text("??");
        return;
    }
    CrashLine demangled;
    if (cplus_demangle_v3_callback(name, DMGL_PARAMS | DMGL_ANSI, appendDemangled, &demangled) != 0)
        line.text(demangled.data(), demangled.size());
    else
        line.text(name);
}

struct Walk {
    int frame = 0;
    CrashLine* pending = nullptr;
};

void onSymbol(void* data, uintptr_t, const char* symbol, uintptr_t, uintptr_t) {
    appendName(*static_cast<CrashLine*>(data), symbol);
}

void onSymbolError(void* data, const char*, int) { static_cast<CrashLine*>(data)->text("??"); }

void onError(void*, const char* message, int) {
    emit(CrashLine().text("  (стек не прочитан: ").text(message).text(")"));
}

int onFrame(void* data, uintptr_t pc, const char* file, int lineNumber, const char* function) {
    auto* walk = static_cast<Walk*>(data);
    if (walk->frame >= kMaxFrames) return 1;
    CrashLine line;
    line.text("  #").number(static_cast<unsigned long long>(walk->frame++)).text(" ").hex(pc).text(" ");
    if (function != nullptr) {
        appendName(line, function);
    } else {
        // No debug information for this frame (a system library): its
        // symbol table still names the function.
        backtrace_syminfo(g_backtrace, pc, onSymbol, onSymbolError, &line);
    }
    if (file != nullptr) line.text(" (").text(file).text(":").number(static_cast<unsigned>(lineNumber)).text(")");
    emit(line);
    return 0;
}

// Ends the process as `sig` would have: the default action, core dump
// included. The signal is not blocked (SA_NODEFER), so it lands at once.
[[noreturn]] void endWith(int sig) {
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    sigaction(sig, &dfl, nullptr);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, sig);
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    ::raise(sig);
    // A fault signal sent by raise that was somehow ignored: end anyway.
    ::_exit(128 + sig);
}

void onFatalSignal(int sig, siginfo_t* info, void*) {
    if (t_guard != nullptr) siglongjmp(*t_guard, 1);
    if (t_reporting) endWith(sig);  // the report itself faulted
    if (g_reporting.exchange(true)) {
        // Another thread is reporting and will end the process; if it
        // never does, this one ends it after a while.
        for (int i = 0; i < 100; ++i) ::usleep(100000);
        endWith(sig);
    }
    t_reporting = true;
    CrashLine first;
    first.text("Сбой: сигнал ").text(signalName(sig));
    if (sig != SIGABRT && info != nullptr && info->si_code > 0)
        first.text(", адрес ").hex(reinterpret_cast<uintptr_t>(info->si_addr));
    emit(first);
    crashContextLines(emit, guardedLocate);
    emit(CrashLine().text("Стек вызовов потока, где случился сбой:"));
    if (g_backtrace != nullptr) {
        Walk walk;
        // Skips this handler; the signal trampoline and the faulting
        // function follow.
        backtrace_full(g_backtrace, 1, onFrame, onError, &walk);
    }
    emit(CrashLine().text("Сервер завершается по сигналу ").text(signalName(sig)));
    endWith(sig);
}

void onBacktraceSetupError(void*, const char* message, int) {
    logf("Отчёт о сбое будет без стека вызовов: %s", message);
}

}  // namespace

void installCrashReport() {
    crashClockPrepare();
    // Made now, not in the handler: the state is what lets the handler read
    // the debug information later without the heap.
    g_backtrace = backtrace_create_state(nullptr, 1, onBacktraceSetupError, nullptr);
    stack_t alt{};
    alt.ss_sp = g_altStack;
    alt.ss_size = sizeof g_altStack;
    sigaltstack(&alt, nullptr);
    struct sigaction sa {};
    sa.sa_sigaction = onFatalSignal;
    sigemptyset(&sa.sa_mask);
    // SA_NODEFER: a fault inside the script locator reaches the handler
    // again, which jumps back to the guard.
    sa.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_NODEFER;
    for (int sig : kFatalSignals) sigaction(sig, &sa, nullptr);
}

}  // namespace vyr
