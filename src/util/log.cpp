#include "util/log.h"

#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <thread>

#include "util/files.h"
#include "util/platform.h"

namespace vyr {

std::mutex g_logMutex;
std::FILE* g_logFile = nullptr;
bool g_logStdout = true;

namespace {
thread_local LogCapture* t_capture = nullptr;
}  // namespace

LogCapture::LogCapture(std::string& into) : into_(into), outer_(t_capture) { t_capture = this; }

LogCapture::~LogCapture() { t_capture = outer_; }

void appendToCaptures(const char* message) {
    for (LogCapture* c = t_capture; c != nullptr; c = c->outer_) {
        c->into_ += message;
        c->into_ += '\n';
    }
}

void logOpen(const std::string& path, bool toStdout) {
    std::lock_guard<std::mutex> lock(g_logMutex);
    if (g_logFile) {
        std::fclose(g_logFile);
        g_logFile = nullptr;
    }
    // Text mode on purpose: the operator reads this file with the platform's
    // own tools, so lines end the platform's way.
    if (!path.empty()) g_logFile = fileOpen(path, "w");
    g_logStdout = toStdout;
}

void logf(const char* format, ...) {
    char message[2048];
    va_list ap;
    va_start(ap, format);
    int written = std::vsnprintf(message, sizeof message, format, ap);
    va_end(ap);
    // An encoding error leaves the buffer unspecified; log an empty line
    // rather than stray bytes.
    if (written < 0) message[0] = '\0';

    std::string stamp = "0000-00-00 00:00:00";
    std::tm local{};
    if (localTime(std::time(nullptr), local)) {
        char text[64];
        if (std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local) > 0) stamp = text;
    }
    const char* timeOfDay = stamp.size() > 11 ? stamp.c_str() + 11 : stamp.c_str();

    appendToCaptures(message);

    // One lock for both outputs keeps whole lines and the same order in each.
    std::lock_guard<std::mutex> lock(g_logMutex);
    if (g_logStdout) {
        std::fprintf(stdout, "[%s] %s\n", timeOfDay, message);
        std::fflush(stdout);
    }
    if (g_logFile) {
        std::fprintf(g_logFile, "[%s] %s\n", stamp.c_str(), message);
        std::fflush(g_logFile);
    }
}

double nowSeconds() {
    // A function-local static is initialised exactly once even when several
    // threads make the first call together.
    static const auto origin = std::chrono::steady_clock::now();
    auto elapsed = std::chrono::steady_clock::now() - origin;
    return static_cast<double>(
               std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count()) /
           1e9;
}

void sleepMs(int ms) {
    if (ms <= 0) return;
    // Sleeping towards a deadline resumes a sleep that a signal cut short for
    // exactly the time that remains.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
        auto now = std::chrono::steady_clock::now();
        if (now >= deadline) return;
        std::this_thread::sleep_for(deadline - now);
    }
}

}  // namespace vyr
