#include "util/crash_text.h"

#include <cstring>
#include <ctime>

#include "util/build_info.h"
#include "util/platform.h"

namespace vyr {

CrashLine& CrashLine::text(const char* s) { return s ? text(s, std::strlen(s)) : *this; }

CrashLine& CrashLine::text(const char* s, size_t n) {
    const size_t room = sizeof buf_ - 1 - size_;
    if (n > room) n = room;
    std::memcpy(buf_ + size_, s, n);
    size_ += n;
    buf_[size_] = '\0';
    return *this;
}

CrashLine& CrashLine::number(unsigned long long v) {
    char digits[24];
    size_t n = 0;
    do {
        digits[n++] = static_cast<char>('0' + v % 10);
        v /= 10;
    } while (v != 0);
    char out[24];
    for (size_t i = 0; i < n; ++i) out[i] = digits[n - 1 - i];
    return text(out, n);
}

CrashLine& CrashLine::hex(unsigned long long v) {
    char out[20] = {'0', 'x'};
    size_t n = 2;
    bool started = false;
    for (int shift = 60; shift >= 0; shift -= 4) {
        const unsigned d = static_cast<unsigned>((v >> shift) & 0xF);
        if (d == 0 && !started && shift > 0) continue;
        started = true;
        out[n++] = "0123456789abcdef"[d];
    }
    return text(out, n);
}

namespace {

long long g_utcOffsetSeconds = 0;

// Days since 1970-01-01 of a proleptic Gregorian date, and back (the
// well-known civil calendar arithmetic; no tables, no locks).
long long daysFromCivil(long long y, unsigned m, unsigned d) {
    y -= m <= 2;
    const long long era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<long long>(doe) - 719468;
}

void civilFromDays(long long z, long long& y, unsigned& m, unsigned& d) {
    z += 719468;
    const long long era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    y = static_cast<long long>(yoe) + era * 400;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    d = doy - (153 * mp + 2) / 5 + 1;
    m = mp < 10 ? mp + 3 : mp - 9;
    y += m <= 2;
}

void twoDigits(char* out, unsigned v) {
    out[0] = static_cast<char>('0' + v / 10 % 10);
    out[1] = static_cast<char>('0' + v % 10);
}

}  // namespace

void crashClockPrepare() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    if (!localTime(now, local)) return;
    const long long localSeconds =
        daysFromCivil(local.tm_year + 1900LL, static_cast<unsigned>(local.tm_mon + 1),
                      static_cast<unsigned>(local.tm_mday)) * 86400LL +
        local.tm_hour * 3600LL + local.tm_min * 60LL + local.tm_sec;
    g_utcOffsetSeconds = localSeconds - static_cast<long long>(now);
}

void crashStamp(char* out) {
    const long long t = static_cast<long long>(std::time(nullptr)) + g_utcOffsetSeconds;
    long long days = t / 86400;
    long long rest = t % 86400;
    if (rest < 0) {
        rest += 86400;
        --days;
    }
    long long y = 0;
    unsigned m = 0;
    unsigned d = 0;
    civilFromDays(days, y, m, d);
    std::memcpy(out, "0000-00-00 00:00:00", 20);
    const unsigned year = static_cast<unsigned>(y < 0 ? 0 : y > 9999 ? 9999 : y);
    twoDigits(out, year / 100);
    twoDigits(out + 2, year % 100);
    twoDigits(out + 5, m);
    twoDigits(out + 8, d);
    twoDigits(out + 11, static_cast<unsigned>(rest / 3600));
    twoDigits(out + 14, static_cast<unsigned>(rest / 60 % 60));
    twoDigits(out + 17, static_cast<unsigned>(rest % 60));
}

void crashContextLines(CrashEmit emit, CrashGuardedLocate locate) {
    const BuildInfo& build = buildInfo();
    emit(CrashLine().text("Сборка: vyr-server ").text(build.version).text(", коммит ").text(build.commit).text(
        ", ").text(build.compiler).text(", ").text(build.buildType));
    const CrashScriptCall call = crashScriptCall();
    if (call.state == nullptr) return;
    CrashLine line;
    line.text("Шёл вызов скрипта: ресурс ").text(call.resource && call.resource[0] ? call.resource : "(сервер)");
    char where[512];
    if (call.locate != nullptr && locate(call, where, sizeof where)) line.text(", ").text(where);
    emit(line);
}

}  // namespace vyr
