// A stand-in played as Lightroom Classic by the program's StandInLightroom:
// started with the catalog path as its one argument (or none), it keeps the
// catalog it was handed and, as the plug-in inside a running Lightroom
// Classic would, tells the program which catalog is open with POST
// /heartbeat every second (port from QUILLO_PORT, token from the
// installation's token file under HOME). A catalog handed to it while it
// runs arrives in the request file of QUILLO_LR_STANDIN_DIR.
//
// It writes its pid to "lr_standin.pid" there, notes each catalog it opens
// on standard error ("lr_standin: catalog <path>"), and ends on SIGTERM or
// after QUILLO_LR_STANDIN_SECONDS (default 120) so it never outlives a test.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>

namespace {

namespace fs = std::filesystem;

std::atomic<bool> g_stop{false};

void on_term(int) { g_stop = true; }

std::optional<std::string> env(const char* name) {
    const char* v = std::getenv(name);
    if (!v || !*v) return std::nullopt;
    return std::string(v);
}

std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

std::string trimmed(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
    return s;
}

// One POST /heartbeat naming the catalog; failures are ignored (the
// program may not listen yet).
void heartbeat(int port, const std::string& token, const std::string& catalog) {
    const std::string boundary = "----LrStandinBoundary";
    const std::string body = "--" + boundary + "\r\nContent-Disposition: form-data; name=\"catalog\"\r\n\r\n" +
                             catalog + "\r\n--" + boundary + "--\r\n";
    std::string req = "POST /heartbeat HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
    req += "Content-Type: multipart/form-data; boundary=" + boundary + "\r\n";
    req += "X-Quillo-Token: " + token + "\r\n";
    req += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
        std::size_t sent = 0;
        while (sent < req.size()) {
            const ssize_t n = ::send(fd, req.data() + sent, req.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) break;
            sent += static_cast<std::size_t>(n);
        }
        char buf[512];
        while (::recv(fd, buf, sizeof buf, 0) > 0) {
        }
    }
    ::close(fd);
}

void open_catalog(std::string& current, const std::string& path) {
    current = path;
    std::fprintf(stderr, "lr_standin: catalog %s\n", path.c_str());
    std::fflush(stderr);
}

}  // namespace

int main(int argc, char** argv) {
    std::signal(SIGTERM, on_term);
    std::signal(SIGINT, on_term);
    const fs::path dir = env("QUILLO_LR_STANDIN_DIR").value_or(fs::current_path().string());
    {
        // Renamed into place, so a reader never sees a half-written pid.
        std::ofstream(dir / "lr_standin.pid.part") << ::getpid() << "\n";
        std::error_code ec;
        fs::rename(dir / "lr_standin.pid.part", dir / "lr_standin.pid", ec);
    }
    const fs::path request = dir / "lr_standin.request";
    const int lifetime = std::atoi(env("QUILLO_LR_STANDIN_SECONDS").value_or("120").c_str());
    const int port = std::atoi(env("QUILLO_PORT").value_or("0").c_str());
    const fs::path token_file = fs::path(env("HOME").value_or("/nonexistent")) / ".local/share/quillo/local-api-token";

    std::string catalog;
    if (argc > 1) open_catalog(catalog, argv[1]);
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(lifetime);
    auto next_beat = std::chrono::steady_clock::now();
    while (!g_stop && std::chrono::steady_clock::now() < end) {
        std::error_code ec;
        if (fs::exists(request, ec)) {
            const std::string asked = trimmed(slurp(request));
            fs::remove(request, ec);
            if (!asked.empty()) open_catalog(catalog, asked);
        }
        if (!catalog.empty() && port > 0 && std::chrono::steady_clock::now() >= next_beat) {
            heartbeat(port, trimmed(slurp(token_file)), fs::path(catalog).stem().string());
            next_beat = std::chrono::steady_clock::now() + std::chrono::seconds(1);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return 0;
}
