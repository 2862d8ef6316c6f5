// Throughput and latency of the local server: 64 keep-alive connections
// drive the server's own GET /heartbeat (over a fresh database, behind the
// full middleware chain) for a few seconds; prints requests per second and
// p50/p99.
//
//   build/bin/heartbeat_bench [seconds=5] [connections=64]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>
#include <filesystem>

#include "bench/heartbeat_server.h"
#include "bench/loopback.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>


using namespace quillo_tauri::server;
using Clock = std::chrono::steady_clock;

namespace {

using quillo_bench::connect_to;

const std::string kToken(64, 'a');

using quillo_bench::read_response;

}  // namespace

int main(int argc, char** argv) {
    double seconds = argc > 1 ? std::atof(argv[1]) : 5.0;
    int connections = argc > 2 ? std::atoi(argv[2]) : 64;

    quillo_bench::HeartbeatServer server(kToken);
    const std::uint16_t port = server.port();
    const std::string request = fmt::format(
        "GET /heartbeat HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nX-Quillo-Token: {}\r\n\r\n", port, kToken);

    std::atomic<bool> go{false}, halt{false};
    std::vector<std::vector<float>> latencies(connections);
    std::vector<std::thread> clients;
    for (int c = 0; c < connections; ++c) {
        clients.emplace_back([&, c] {
            int fd = connect_to(port);
            std::string buf;
            auto& lat = latencies[c];
            lat.reserve(1 << 16);
            while (!go.load()) std::this_thread::yield();
            while (!halt.load(std::memory_order_relaxed)) {
                auto t0 = Clock::now();
                if (::write(fd, request.data(), request.size()) != static_cast<ssize_t>(request.size())) break;
                if (!read_response(fd, buf)) break;
                lat.push_back(std::chrono::duration<float, std::micro>(Clock::now() - t0).count());
            }
            ::close(fd);
        });
    }
    auto t0 = Clock::now();
    go = true;
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    halt = true;
    for (auto& t : clients) t.join();
    double elapsed = std::chrono::duration<double>(Clock::now() - t0).count();
    server.stop();

    std::vector<float> all;
    for (auto& l : latencies) all.insert(all.end(), l.begin(), l.end());
    if (all.empty()) {
        std::fprintf(stderr, "no request completed\n");
        return 1;
    }
    std::sort(all.begin(), all.end());
    auto pct = [&](double p) { return all[std::min(all.size() - 1, static_cast<std::size_t>(p * (all.size() - 1)))]; };
    fmt::print("GET /heartbeat, {} keep-alive connections, {:.1f} s\n", connections, elapsed);
    fmt::print("requests: {}\nreq/s: {:.0f}\np50: {:.3f} ms\np99: {:.3f} ms\nmax: {:.3f} ms\n", all.size(),
               all.size() / elapsed, pct(0.50) / 1000, pct(0.99) / 1000, all.back() / 1000);
    return 0;
}
