// Our server's GET /heartbeat (over a fresh database, behind the full
// middleware chain, token checked) beside a bare Beast server answering a
// body of the same size, each driven by `wrk -t4 -c64 --latency` in turn,
// for a few rounds in the same run. Prints each round's rate and p99, the
// medians and our share of the peer's rate.
//
//   build/bin/http_peer_bench [seconds=10] [rounds=3]
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "bench/heartbeat_server.h"
#include "bench/minimal_beast.h"

namespace {

const std::string kToken(64, 'a');

struct WrkFigures {
    double rate = 0;    // requests per second
    double p99_ms = 0;
};

// wrk prints latencies as "1.23ms", "456.00us" or "1.02s".
double to_ms(const std::string& v) {
    double x = std::atof(v.c_str());
    if (v.ends_with("us")) return x / 1000;
    if (v.ends_with("ms")) return x;
    if (v.ends_with("s")) return x * 1000;
    return x;
}

std::optional<WrkFigures> run_wrk(std::uint16_t port, double seconds, const std::string& path, bool token) {
    std::string cmd = fmt::format("wrk -t4 -c64 -d{}s --latency {} http://127.0.0.1:{}{} 2>&1", seconds,
                                  token ? fmt::format("-H 'X-Quillo-Token: {}'", kToken) : "", port, path);
    FILE* p = ::popen(cmd.c_str(), "r");
    if (!p) return std::nullopt;
    std::string out;
    char buf[4096];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    if (::pclose(p) != 0) {
        std::fprintf(stderr, "wrk failed:\n%s\n", out.c_str());
        return std::nullopt;
    }
    WrkFigures f;
    bool rate = false, p99 = false;
    std::size_t pos = 0;
    for (std::size_t end; (end = out.find('\n', pos)) != std::string::npos; pos = end + 1) {
        std::string line = out.substr(pos, end - pos);
        char unit[32] = {};
        double v = 0;
        if (std::sscanf(line.c_str(), " Requests/sec: %lf", &v) == 1) {
            f.rate = v;
            rate = true;
        } else if (std::sscanf(line.c_str(), " 99%% %31s", unit) == 1) {
            f.p99_ms = to_ms(unit);
            p99 = true;
        } else if (line.find("Non-2xx") != std::string::npos) {
            std::fprintf(stderr, "wrk saw errors:\n%s\n", out.c_str());
            return std::nullopt;
        }
    }
    if (!rate || !p99) {
        std::fprintf(stderr, "unreadable wrk output:\n%s\n", out.c_str());
        return std::nullopt;
    }
    return f;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    double seconds = argc > 1 ? std::atof(argv[1]) : 10.0;
    int rounds = argc > 2 ? std::atoi(argv[2]) : 3;

    int rc = 0;
    {
        quillo_bench::HeartbeatServer ours(kToken);
        const std::uint16_t port = ours.port();
        // The peer answers what our heartbeat answers here, byte for byte.
        quillo_bench::MinimalBeastServer peer(R"({"dbFatal":false,"status":"ok"})");

        fmt::print("wrk -t4 -c64 -d{}s, {} rounds, {} cores\n", seconds, rounds, std::thread::hardware_concurrency());
        fmt::print("{:<6} {:>26} {:>26}\n", "round", "ours GET /heartbeat", "minimal Beast server");
        std::vector<double> our_rate, our_p99, peer_rate, peer_p99;
        for (int r = 0; r < rounds && rc == 0; ++r) {
            auto o = run_wrk(port, seconds, "/heartbeat", true);
            auto m = run_wrk(peer.port(), seconds, "/", false);
            if (!o || !m) {
                rc = 1;
                break;
            }
            our_rate.push_back(o->rate);
            our_p99.push_back(o->p99_ms);
            peer_rate.push_back(m->rate);
            peer_p99.push_back(m->p99_ms);
            fmt::print("{:<6} {:>11.0f} req/s {:>6.2f} ms {:>11.0f} req/s {:>6.2f} ms\n", r + 1, o->rate, o->p99_ms,
                       m->rate, m->p99_ms);
        }
        if (rc == 0 && !our_rate.empty()) {
            double ro = median(our_rate), rp = median(peer_rate);
            fmt::print("{:<6} {:>11.0f} req/s {:>6.2f} ms {:>11.0f} req/s {:>6.2f} ms\n", "median", ro,
                       median(our_p99), rp, median(peer_p99));
            fmt::print("ours / minimal: {:.2f}x the rate\n", ro / rp);
        }
    }
    return rc;
}
