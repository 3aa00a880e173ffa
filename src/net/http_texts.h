#pragma once
// What the HTTP client tells scripts and the log when a request fails. The
// host of the url is named, never its path or query: those may carry a
// token that has no business in a log.
#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <string>

namespace vyr::httpText {

inline std::string printed(const char* format, ...) {
    char text[1024];
    va_list ap;
    va_start(ap, format);
    std::vsnprintf(text, sizeof text, format, ap);
    va_end(ap);
    return text;
}

// Keeps a text a script gave us short in a message.
inline std::string clipped(const std::string& s) { return s.size() > 80 ? s.substr(0, 80) + "…" : s; }

// the address must start with http:// or https://
inline std::string badScheme(const std::string& url) {
    return "адрес должен начинаться с http:// или https://: " + clipped(url);
}
// malformed address
inline std::string badUrl(const std::string& url) { return "неверный адрес: " + clipped(url); }
// invalid method
inline std::string badMethod(const std::string& method) { return "недопустимый метод: " + clipped(method); }
// invalid header (a name that is not a token, a line break in the value)
inline std::string badHeader(const std::string& name) { return "недопустимый заголовок: " + clipped(name); }

// the resource already has N HTTP requests in flight (http_max_per_resource): wait for their answers
inline std::string ownerBusy(size_t n) {
    return printed("у ресурса уже выполняются %llu HTTP-запросов (http_max_per_resource): дождитесь ответов на них",
                   static_cast<unsigned long long>(n));
}
// the server already has N HTTP requests in flight (http_max_requests)
inline std::string allBusy(size_t n) {
    return printed("на сервере уже выполняются %llu HTTP-запросов (http_max_requests): дождитесь ответов на них",
                   static_cast<unsigned long long>(n));
}
// HTTP requests and answers already hold N MiB (http_max_queued_mb)
inline std::string bytesBusy(size_t bytes) {
    return printed("HTTP-запросы и ответы уже занимают %llu МиБ (http_max_queued_mb): дождитесь ответов на них",
                   static_cast<unsigned long long>(bytes >> 20));
}

// HOST did not answer within N s
inline std::string timeout(const std::string& host, double seconds) {
    return printed("%s не ответил за %g с", host.c_str(), seconds);
}
// could not find the address of host HOST
inline std::string dns(const std::string& host) { return "не удалось найти адрес узла " + host; }
// could not connect to HOST
inline std::string connect(const std::string& host) { return "не удалось подключиться к " + host; }
// TLS error with HOST (certificate not trusted, or no secure connection)
inline std::string tls(const std::string& host, const std::string& detail) {
    return "ошибка TLS с " + host + ": сертификат не прошёл проверку или защищённое соединение не установлено (" +
           detail + ")";
}
// the answer of HOST is larger than N bytes (maxBytes)
inline std::string tooLarge(const std::string& host, size_t bytes) {
    return printed("ответ %s больше %llu байт (maxBytes)", host.c_str(), static_cast<unsigned long long>(bytes));
}
// the answer of HOST does not fit: HTTP answers already hold N MiB (http_max_queued_mb)
inline std::string allTooLarge(const std::string& host, size_t bytes) {
    return printed("ответ %s не помещается: HTTP-запросы и ответы уже занимают %llu МиБ (http_max_queued_mb)",
                   host.c_str(), static_cast<unsigned long long>(bytes >> 20));
}
// HOST answered in something other than HTTP/1.x or HTTP/2
inline std::string httpVersion(const std::string& host, const std::string& detail) {
    return host + " ответил не по HTTP/1.x или HTTP/2 (" + detail + ")";
}
// too many redirects (more than N) from HOST
inline std::string tooManyRedirects(const std::string& host, long n) {
    return printed("слишком много перенаправлений (больше %ld) с %s", n, host.c_str());
}
// HOST redirects to a scheme other than http and https
inline std::string badRedirect(const std::string& host) {
    return host + " перенаправляет на адрес со схемой, отличной от http и https";
}
// the connection with HOST broke off
inline std::string network(const std::string& host, const std::string& detail) {
    return "соединение с " + host + " прервано (" + detail + ")";
}
// the request was cancelled
inline constexpr const char* kCancelled = "HTTP-запрос отменён";
// this build of the server has no HTTP client
inline constexpr const char* kUnsupported = "эта сборка сервера не умеет выполнять HTTP-запросы";
// the HTTP request to HOST failed
inline std::string other(const std::string& host, const std::string& detail) {
    return "HTTP-запрос к " + host + " не удался (" + detail + ")";
}
// the certificate authority file (http_ca_file) was not found; HTTPS requests will fail
inline std::string caFileMissing(const std::string& path) {
    return "Файл центров сертификации http_ca_file не найден: " + path + "; HTTPS-запросы не пройдут проверку";
}

}  // namespace vyr::httpText
