#include "util/log.h"

#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <thread>

namespace vyr {

void logOpen(const std::string&, bool) {}

void logf(const char* format, ...) {
    char buf[2048];
    va_list ap;
    va_start(ap, format);
    std::vsnprintf(buf, sizeof buf, format, ap);
    va_end(ap);
    std::printf("%s\n", buf);
    std::fflush(stdout);
}

double nowSeconds() {
    static const auto origin = std::chrono::steady_clock::now();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - origin).count();
}

void sleepMs(int ms) {
    if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

}  // namespace vyr
