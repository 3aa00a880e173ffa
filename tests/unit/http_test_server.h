#pragma once
// Shared by the HTTP client tests (POSIX): a real HTTP server on loopback
// (tests/support/http_test_server.py) in a child process, plain or with TLS
// under a certificate authority the test makes with openssl.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "support/temp_folder.h"

namespace vyr::unit {

// A certificate authority, and a server certificate it signed for the
// address 127.0.0.1 (and no name), in a folder of their own.
class TestCertificates {
public:
    TestCertificates() {
        const std::string d = dir_.path();
        const std::string key = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
        const std::string quiet = " >/dev/null 2>&1";
        ok_ = !d.empty() &&
              std::system(("cd '" + d + "' && openssl req -x509" + key +
                           " -keyout ca.key -out ca.pem -days 2 -subj '/CN=VYR Test CA'" + quiet)
                              .c_str()) == 0 &&
              std::system(("cd '" + d + "' && openssl req" + key +
                           " -keyout server.key -out server.csr -subj '/CN=127.0.0.1'" + quiet)
                              .c_str()) == 0 &&
              std::system(("cd '" + d + "' && printf 'subjectAltName=IP:127.0.0.1\\nbasicConstraints=CA:FALSE\\n' "
                           "> ext.cnf && openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key "
                           "-CAcreateserial -out server.pem -days 2 -extfile ext.cnf" + quiet)
                              .c_str()) == 0;
    }
    bool ok() const { return ok_; }
    std::string ca() const { return dir_.file("ca.pem"); }
    std::string cert() const { return dir_.file("server.pem"); }
    std::string key() const { return dir_.file("server.key"); }

private:
    test::TempFolder dir_{"vyr-http-ca"};
    bool ok_ = false;
};

class TestHttpServer {
public:
    // Plain HTTP, or HTTPS with `certs`' server certificate.
    explicit TestHttpServer(const TestCertificates* certs = nullptr) {
        int in[2];
        int out[2];
        if (pipe(in) != 0) return;
        if (pipe(out) != 0) {
            close(in[0]);
            close(in[1]);
            return;
        }
        std::vector<std::string> args = {"python3", std::string(VYR_SOURCE_DIR) + "/tests/support/http_test_server.py"};
        if (certs) {
            args.push_back("--tls");
            args.push_back(certs->cert());
            args.push_back(certs->key());
        }
        pid_ = fork();
        if (pid_ == 0) {
            dup2(in[0], 0);
            dup2(out[1], 1);
            close(in[0]);
            close(in[1]);
            close(out[0]);
            close(out[1]);
            std::vector<char*> argv;
            for (std::string& a : args) argv.push_back(a.data());
            argv.push_back(nullptr);
            execvp("python3", argv.data());
            _exit(127);
        }
        close(in[0]);
        close(out[1]);
        stdin_ = in[1];
        // Its first line names the port; a server that does not say so within
        // ten seconds failed.
        std::string line;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
            pollfd p{out[0], POLLIN, 0};
            if (poll(&p, 1, 100) <= 0) continue;
            char buf[64];
            const ssize_t n = read(out[0], buf, sizeof buf);
            if (n <= 0) break;
            line.append(buf, static_cast<size_t>(n));
        }
        close(out[0]);
        if (line.rfind("port ", 0) == 0) port_ = std::atoi(line.c_str() + 5);
    }

    ~TestHttpServer() {
        if (stdin_ >= 0) close(stdin_);
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            int status = 0;
            waitpid(pid_, &status, 0);
        }
    }
    TestHttpServer(const TestHttpServer&) = delete;
    TestHttpServer& operator=(const TestHttpServer&) = delete;

    int port() const { return port_; }
    std::string url(const std::string& path, const char* scheme = "http") const {
        return std::string(scheme) + "://127.0.0.1:" + std::to_string(port_) + path;
    }

private:
    pid_t pid_ = -1;
    int stdin_ = -1;
    int port_ = 0;
};

// A loopback port nobody listens on: bound and closed again, so the kernel
// refuses a connection to it.
inline int deadLoopbackPort() {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return 1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    int port = 1;
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
        port = ntohs(a.sin_port);
    close(fd);
    return port;
}

}  // namespace vyr::unit
