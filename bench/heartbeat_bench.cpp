// Throughput and latency of the local server: 64 keep-alive connections
// drive the server's own GET /heartbeat (over a fresh database, behind the
// full middleware chain) for a few seconds; prints requests per second and
// p50/p99. With flood connections, as many more connections send requests
// that the browser guard refuses (a foreign Host) as fast as they are
// answered, meanwhile: the refusal log must not slow the others.
//
//   build/bin/heartbeat_bench [seconds=5] [connections=64] [flood=0]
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

// The server is started with this value and the measured clients send it back, so both sides must
// use the same constant.
const std::string kToken(64, 'a');

using quillo_bench::read_response;

}  // namespace

int main(int argc, char** argv) {
    double seconds = argc > 1 ? std::atof(argv[1]) : 5.0;
    int connections = argc > 2 ? std::atoi(argv[2]) : 64;
    int flood = argc > 3 ? std::atoi(argv[3]) : 0;

    quillo_bench::HeartbeatServer server(kToken);
    const std::uint16_t port = server.port();
    // Built once and only read by the client threads, so formatting is not part of any latency.
    const std::string request = fmt::format(
        "GET /heartbeat HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nX-Quillo-Token: {}\r\n\r\n", port, kToken);

    // The clients connect first and then spin on `go`, which keeps connection set-up out of the
    // sending loop; `halt` is checked between requests, so a request under way is still finished.
    std::atomic<bool> go{false}, halt{false};
    // One vector per client, sized before any thread starts: each thread appends to its own
    // element without a lock, and the references into the outer vector stay valid.
    std::vector<std::vector<float>> latencies(connections);
    std::vector<std::thread> clients;
    std::atomic<std::uint64_t> refused{0};
    const std::string hostile = "GET /heartbeat HTTP/1.1\r\nHost: evil.example\r\n\r\n";
    for (int c = 0; c < flood; ++c) {
        clients.emplace_back([&] {
            int fd = connect_to(port);
            std::string buf;
            while (!go.load()) std::this_thread::yield();
            while (!halt.load(std::memory_order_relaxed)) {
                if (::write(fd, hostile.data(), hostile.size()) != static_cast<ssize_t>(hostile.size())) break;
                // Passes 403 as the status for a refusal; when read_response returns false, this
                // connection stops and the request is not counted.
                if (!read_response(fd, buf, nullptr, 403)) break;
                // Relaxed order is enough, since the total is read only after join(), which makes
                // the threads' writes visible.
                refused.fetch_add(1, std::memory_order_relaxed);
            }
            ::close(fd);
        });
    }
    for (int c = 0; c < connections; ++c) {
        clients.emplace_back([&, c] {
            int fd = connect_to(port);
            std::string buf;
            auto& lat = latencies[c];
            // Room for 65,536 samples up front, so that the vector does not reallocate and copy in
            // the middle of the early measurements.
            lat.reserve(1 << 16);
            while (!go.load()) std::this_thread::yield();
            while (!halt.load(std::memory_order_relaxed)) {
                auto t0 = Clock::now();
                // Each connection has one request outstanding, so the rate depends on the latency:
                // 64 connections at 0.5 ms each give at most 128,000 requests per second.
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
    // Joined before the server stops, so clients waiting for their last reply can still get it.
    // The elapsed time is taken after the join and thus covers those last requests, which are
    // counted too.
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
    // Takes the sample at the truncated rank, without interpolation: for 1000 samples p99 is 0.99
    // * 999 = 989.01, so index 989. `all` must be sorted and not empty.
    auto pct = [&](double p) { return all[std::min(all.size() - 1, static_cast<std::size_t>(p * (all.size() - 1)))]; };
    fmt::print("GET /heartbeat, {} keep-alive connections, {:.1f} s\n", connections, elapsed);
    if (flood > 0) fmt::print("refused alongside: {} ({:.0f}/s) on {} connections\n", refused.load(),
                              refused.load() / elapsed, flood);
    fmt::print("requests: {}\nreq/s: {:.0f}\np50: {:.3f} ms\np99: {:.3f} ms\nmax: {:.3f} ms\n", all.size(),
               all.size() / elapsed, pct(0.50) / 1000, pct(0.99) / 1000, all.back() / 1000);
    return 0;
}
