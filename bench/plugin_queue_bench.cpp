// The plug-in queue's round trip: one action queued with POST
// /pending-action, then fetched with GET /pending-actions, on our server
// (fresh database, full middleware chain, token checked), beside the same
// two requests against a bare Beast server answering a fixed body, both
// driven by the same keep-alive libcurl client, for a few rounds in the
// same run. Prints each round's round trips per second, the medians and
// our share of the peer's rate.
//
//   build/bin/plugin_queue_bench [seconds=5] [rounds=3]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "app/bridge/pending_actions.h"
#include "app/http/middleware.h"
#include "app/http/server.h"
#include "app/wiring/state.h"
#include "bench/minimal_beast.h"
#include "core/migrations/migrations.h"
#include "tests/app/http/test_client.h"

namespace {

const std::string kToken(64, 'a');
const std::string kAction = R"({"type":"write_keywords","lr_id":"P","keywords":["Aves","Turdus merula"]})";

// Our server with only the plug-in routes, as the plug-in reaches them.
class QueueServer {
public:
    QueueServer() {
        using namespace quillo_tauri::server;
        char dir_template[] = "/tmp/quillo-bench-XXXXXX";
        const char* dir = mkdtemp(dir_template);
        if (!dir) std::exit(1);
        data_ = dir;
        auto gate = quillo_core::db::DbGate::open((data_ / "quillo.duckdb").string());
        if (!gate) std::exit(1);
        {
            auto w = gate->writer->lock();
            if (!quillo_core::database_migrations::run_migrations(*w)) std::exit(1);
        }
        auto state = ServerState::build({*gate, data_, data_ / "thumbnails", nullptr, nullptr});
        if (!state) std::exit(1);
        gate_.emplace(std::move(*gate));
        state_.emplace(std::move(*state));
        Router router;
        bridge::register_routes(router, *state_, {});
        MiddlewareConfig mc;
        mc.token = kToken;
        mc.on_request = [](const RequestRecord&) {};
        ServerOptions opt;
        opt.port = 0;
        server_ = std::make_unique<HttpServer>(std::move(router), standard_middleware(std::move(mc)), opt);
        auto port = server_->start();
        if (!port) std::exit(1);
        port_ = *port;
    }
    ~QueueServer() {
        server_->stop();
        server_.reset();
        state_.reset();
        gate_.reset();
        std::error_code ec;
        std::filesystem::remove_all(data_, ec);
    }
    std::uint16_t port() const { return port_; }

private:
    std::filesystem::path data_;
    std::optional<quillo_core::db::DbGate> gate_;
    std::optional<quillo_tauri::server::ServerState> state_;
    std::unique_ptr<quillo_tauri::server::HttpServer> server_;
    std::uint16_t port_ = 0;
};

// Round trips per second for `seconds`; none when an answer was wrong.
std::optional<double> round_trips(std::uint16_t port, double seconds, bool ours) {
    quillo_test::Client c(port);
    const std::vector<std::string> post_headers{"X-Quillo-Token: " + kToken, "Content-Type: application/json"};
    const std::vector<std::string> get_headers{"X-Quillo-Token: " + kToken};
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    const auto start = std::chrono::steady_clock::now();
    std::uint64_t n = 0;
    while (std::chrono::steady_clock::now() < end) {
        auto pushed = c.request("POST", ours ? "/pending-action" : "/", post_headers, kAction);
        auto polled = c.request("GET", ours ? "/pending-actions" : "/", get_headers);
        if (pushed.status != 200 || polled.status != 200) return std::nullopt;
        if (ours && polled.body.find("Turdus merula") == std::string::npos) return std::nullopt;
        ++n;
    }
    return n / std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    const double seconds = argc > 1 ? std::atof(argv[1]) : 5.0;
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
    QueueServer ours;
    // The peer answers what our poll answers, for every request.
    quillo_bench::MinimalBeastServer peer(
        R"({"actions":[{"keywords":["Aves","Turdus merula"],"lr_id":"P","type":"write_keywords"}]})");
    fmt::print("push-then-poll round trips, one keep-alive libcurl client, {} s x {} rounds\n", seconds, rounds);
    fmt::print("{:<6} {:>22} {:>22}\n", "round", "ours (trips/s)", "minimal Beast (trips/s)");
    std::vector<double> o, m;
    for (int r = 0; r < rounds; ++r) {
        auto a = round_trips(ours.port(), seconds, true);
        auto b = round_trips(peer.port(), seconds, false);
        if (!a || !b) {
            std::fprintf(stderr, "a request failed\n");
            return 1;
        }
        o.push_back(*a);
        m.push_back(*b);
        fmt::print("{:<6} {:>22.0f} {:>22.0f}\n", r + 1, *a, *b);
    }
    const double ro = median(o), rp = median(m);
    fmt::print("{:<6} {:>22.0f} {:>22.0f}\nours / minimal: {:.2f}x (goal >= 0.5x)\n", "median", ro, rp, ro / rp);
    return 0;
}
