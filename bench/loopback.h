// A blocking TCP connection to the server under test on 127.0.0.1, with
// Nagle off so small requests leave at once. Exits on failure: a benchmark
// without its server measures nothing.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace quillo_bench {

inline int connect_to(std::uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        std::perror("connect");
        std::exit(1);
    }
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

// Reads one response with a Content-Length body into `body` (when given);
// false on a closed connection. Exits on a status other than `status`.
inline bool read_response(int fd, std::string& buf, std::string* body = nullptr, int status = 200) {
    for (;;) {
        auto end = buf.find("\r\n\r\n");
        if (end != std::string::npos) {
            auto cl = buf.find("Content-Length: ");
            if (cl == std::string::npos || cl > end) cl = buf.find("content-length: ");
            std::size_t len = cl == std::string::npos ? 0 : std::strtoul(buf.c_str() + cl + 16, nullptr, 10);
            if (buf.size() >= end + 4 + len) {
                if (buf.compare(0, 12, "HTTP/1.1 " + std::to_string(status)) != 0) {
                    std::fprintf(stderr, "unexpected reply: %.200s\n", buf.c_str());
                    std::exit(1);
                }
                if (body) body->assign(buf, end + 4, len);
                buf.erase(0, end + 4 + len);
                return true;
            }
        }
        char tmp[8192];
        ssize_t n = ::read(fd, tmp, sizeof tmp);
        if (n <= 0) return false;
        buf.append(tmp, static_cast<std::size_t>(n));
    }
}

}  // namespace quillo_bench
