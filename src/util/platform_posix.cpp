#include "util/platform.h"

#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>

#include "util/text.h"

namespace vyr {

void consoleInit() {}

void installStopHandler(void (*handler)(int)) {
    struct sigaction sa {};
    sa.sa_handler = handler;
    sigemptyset(&sa.sa_mask);
    // SA_RESTART keeps the console thread's blocking read alive when the
    // signal lands on it; the main loop sees the cleared flag on its next pass.
    sa.sa_flags = SA_RESTART;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
}

// Straight from the descriptor, never through stdio: a stdio read that
// waits for input holds the stream's lock all the while, and fflush(NULL)
// (which io.popen runs first) takes every stream's lock, so a script's
// io.popen would wait on the console for as long as nobody types.
bool readConsoleLine(std::string& line) {
    static std::string pending;
    for (;;) {
        const size_t end = pending.find('\n');
        if (end != std::string::npos) {
            line.assign(pending, 0, end);
            pending.erase(0, end + 1);
            return true;
        }
        char buf[4096];
        const ssize_t got = ::read(STDIN_FILENO, buf, sizeof buf);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) {
            // The last line may lack its line end.
            if (pending.empty()) return false;
            line.swap(pending);
            pending.clear();
            return true;
        }
        pending.append(buf, static_cast<size_t>(got));
    }
}

void notifyStopped() {}

bool environmentValue(const std::string& name, std::string& value) {
    const char* text = std::getenv(name.c_str());
    if (text == nullptr) return false;
    value = text;
    return true;
}

bool localTime(std::time_t t, std::tm& out) { return ::localtime_r(&t, &out) != nullptr; }

OpenFileLimit raiseOpenFileLimit() {
    OpenFileLimit result;
    rlimit now{};
    if (::getrlimit(RLIMIT_NOFILE, &now) != 0) return result;
    result.before = result.after = now.rlim_cur;
    result.hard = now.rlim_max;
    if (now.rlim_cur == now.rlim_max) return result;
    // An unlimited hard limit is not accepted as a soft one everywhere; a
    // million descriptors is more than any server here opens.
    rlimit raised = now;
    raised.rlim_cur = now.rlim_max == RLIM_INFINITY ? static_cast<rlim_t>(1) << 20 : now.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) result.after = raised.rlim_cur;
    return result;
}

unsigned long long openFileLimit() {
    rlimit now{};
    if (::getrlimit(RLIMIT_NOFILE, &now) != 0 || now.rlim_cur == RLIM_INFINITY) return 0;
    return now.rlim_cur;
}

// Each wchar_t is read as one UTF-16 unit, so text that came from UTF-16
// sources converts the same here as on Windows.
std::string narrow(const std::wstring& s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        unsigned int u = static_cast<unsigned int>(s[i]);
        if (u > 0xFFFF) {
            utf8Append(out, 0xFFFD);  // not a UTF-16 unit at all
        } else if (u >= 0xD800 && u <= 0xDBFF && i + 1 < s.size() &&
                   static_cast<unsigned int>(s[i + 1]) >= 0xDC00 &&
                   static_cast<unsigned int>(s[i + 1]) <= 0xDFFF) {
            unsigned int low = static_cast<unsigned int>(s[i + 1]);
            utf8Append(out, 0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00));
            ++i;
        } else if (u >= 0xD800 && u <= 0xDFFF) {
            utf8Append(out, 0xFFFD);  // a lone surrogate, as Windows replaces it
        } else {
            utf8Append(out, u);
        }
    }
    return out;
}

char platformLetter() { return 'l'; }

}  // namespace vyr
