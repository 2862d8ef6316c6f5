// Debian's nginx-light on 127.0.0.1, serving one folder, for checks against
// a real server's Range, 206 and 416 answers. Runs in the foreground as a
// child of the test, with its configuration, logs and pid in a scratch
// folder; stopped when the object goes.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/test_support.h"

namespace quillo_test {

// Writes an nginx configuration into a scratch folder, starts nginx on it from the constructor and
// stops it in the destructor. The constructor picks the port first, because both the configuration
// and base() carry it, then polls with accepts() until the server answers. It reports no failure
// itself, so a test asks up() before relying on the server. The two log readers open the files
// nginx writes in that same folder.
class NginxServer {
public:
    static constexpr const char* kBinary = "/usr/sbin/nginx";

    // Why nginx cannot run here, for QUILLO_NEED_FIXTURES.
    static std::optional<std::string> missing() {
        return missing_fixture({kBinary}, "install Debian nginx-light (scripts/bootstrap)");
    }

    // Serves `root`; `rate` limits each answer's body ("30m": 30 MB/s, "0":
    // no limit).
    explicit NginxServer(const std::filesystem::path& root, const std::string& rate = "0") {
        port_ = free_port();
        const auto& d = dir_.path();
        std::ofstream conf(d / "nginx.conf");
        // With both the daemon and the master process off, the spawned process is itself the
        // server, so the signal and the wait on pid_ reach it directly.
        conf << "daemon off;\nmaster_process off;\nworker_processes 1;\npid " << (d / "nginx.pid").string() << ";\n"
             << "error_log " << (d / "error.log").string() << " warn;\n"
             << "events { worker_connections 64; }\n"
             << "http {\n"
             << "  log_format quillo '$request_method $uri $status \"$http_range\" $body_bytes_sent';\n"
             << "  access_log " << (d / "access.log").string() << " quillo;\n";
        // Nginx creates these folders at startup, and its built-in locations may not be writable
        // for an ordinary user.
        for (const char* t : {"client_body", "proxy", "fastcgi", "uwsgi", "scgi"})
            conf << "  " << t << "_temp_path " << (d / t).string() << ";\n";
        conf << "  default_type application/octet-stream;\n"
             << "  server {\n    listen 127.0.0.1:" << port_ << ";\n    root " << root.string() << ";\n"
             << "    location / { limit_rate " << rate << "; }\n  }\n}\n";
        // Closing flushes the text to disk, which must happen before nginx reads it.
        conf.close();
        // The -e option covers errors raised before the configuration, with its own error_log
        // line, has been read.
        std::vector<std::string> args{kBinary, "-p", d.string(), "-c", (d / "nginx.conf").string(), "-e",
                                      (d / "error.log").string()};
        std::vector<char*> argv;
        // These pointers go into the strings of `args`, which must stay unchanged until the spawn
        // has returned.
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        char* envp[] = {nullptr};
        // A pid of -1 marks a failed start: the wait below ends at once, and the destructor sends
        // no signal, since kill with -1 would address every process it may signal.
        if (posix_spawn(&pid_, kBinary, nullptr, nullptr, argv.data(), envp) != 0) pid_ = -1;
        // Ready once it accepts a connection.
        for (int i = 0; i < 500 && pid_ > 0 && !accepts(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ~NginxServer() {
        if (pid_ > 0) {
            // SIGQUIT asks nginx to finish open answers before it exits. Waiting for it also keeps
            // the scratch folder in place until then, as dir_ is destroyed after this body.
            kill(pid_, SIGQUIT);
            int status = 0;
            waitpid(pid_, &status, 0);
        }
    }
    NginxServer(const NginxServer&) = delete;
    NginxServer& operator=(const NginxServer&) = delete;

    // Connects anew on each call. The constructor stops trying after 500 rounds with 10 ms pauses,
    // about five seconds, so a live pid alone does not prove a listening server.
    bool up() const { return pid_ > 0 && accepts(); }
    std::string base() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }
    // One line per answer: method, path, status, "Range", body bytes.
    std::vector<std::string> access_log() const {
        std::ifstream in(dir_.path() / "access.log");
        std::vector<std::string> lines;
        for (std::string l; std::getline(in, l);) lines.push_back(l);
        return lines;
    }
    std::string error_log() const {
        std::ifstream in(dir_.path() / "error.log");
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }

private:
    // Binding to port 0 lets the kernel choose, and getsockname reads the choice back. The result
    // is 0 when either call fails.
    static int free_port() {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        int port = 0;
        if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
            port = ntohs(addr.sin_port);
        ::close(fd);
        return port;
    }
    bool accepts() const {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<std::uint16_t>(port_));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
        ::close(fd);
        return ok;
    }

    TempDir dir_;
    int port_ = 0;
    pid_t pid_ = -1;
};

}  // namespace quillo_test
