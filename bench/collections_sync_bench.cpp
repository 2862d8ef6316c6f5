// POST /collections/sync of 1,000 collections holding 1,000,000 member ids,
// sent over loopback to our server (full middleware chain, fresh database),
// beside DuckDB's own Appender loading the same (collection, photo) pairs
// into an empty copy of the members table in the same run. Goal: the route
// within 3x the Appender. Each run loads a catalog not stored before; the
// same upload sent again (an unchanged catalog) is timed after the runs.
//
//   build/bin/collections_sync_bench [runs=3]
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "app/http/middleware.h"
#include "app/http/server.h"
#include "app/lightroom/collections_sync.h"
#include "app/wiring/state.h"
#include "bench/loopback.h"
#include "core/db/duckdb.h"
#include "core/db/gate.h"
#include "core/migrations/migrations.h"

using namespace quillo_tauri::server;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

namespace {

constexpr int kCollections = 1000;
constexpr int kPerCollection = 1000;
const std::string kToken(64, 'a');

std::string photo_id(int n) { return fmt::format("{:08x}-0000-4000-8000-{:012x}", n, n * 7); }

std::string body_of(const std::string& catalog) {
    std::string b = "{\"catalog\":\"" + catalog + "\",\"collections\":[";
    for (int c = 0; c < kCollections; ++c) {
        if (c) b += ',';
        b += fmt::format(R"({{"lr_local_id":"{}","name":"C{}","set_path":"","kind":"manual","lr_ids":[)", c, c);
        for (int i = 0; i < kPerCollection; ++i) b += (i ? ",\"" : "\"") + photo_id((c * 700 + i) % 800'000) + "\"";
        b += "]}";
    }
    return b + "]}";
}

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// One POST over a fresh connection; the seconds until the whole answer came.
double post_once(std::uint16_t port, const std::string& body) {
    const std::string head = fmt::format(
        "POST /collections/sync HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nX-Quillo-Token: {}\r\nContent-Type: "
        "application/json\r\nContent-Length: {}\r\n\r\n",
        port, kToken, body.size());
    const auto t0 = Clock::now();
    const int fd = quillo_bench::connect_to(port);
    for (const std::string* part : {&head, &body}) {
        std::size_t sent = 0;
        while (sent < part->size()) {
            const ssize_t n = ::write(fd, part->data() + sent, part->size() - sent);
            if (n <= 0) std::exit(1);
            sent += static_cast<std::size_t>(n);
        }
    }
    std::string buf, answer;
    const bool ok = quillo_bench::read_response(fd, buf, &answer, 200);
    ::close(fd);
    const double s = seconds_since(t0);
    if (!ok || answer.find("\"ok\":true") == std::string::npos) {
        std::fprintf(stderr, "sync failed: %s\n", answer.substr(0, 300).c_str());
        std::exit(1);
    }
    return s;
}

// DuckDB's Appender loading the pairs into an empty members table.
double appender_once(const fs::path& dir, int run) {
    auto database = quillo_core::db::Database::open((dir / fmt::format("peer{}.duckdb", run)).string());
    if (!database) std::exit(1);
    auto conn = quillo_core::db::Connection::open(*database);
    if (!conn || !conn->exec("CREATE TABLE lr_collection_members (collection_id TEXT, lr_id TEXT, "
                             "PRIMARY KEY (collection_id, lr_id))"))
        std::exit(1);
    std::vector<std::pair<std::string, std::string>> pairs;
    pairs.reserve(std::size_t{kCollections} * kPerCollection);
    for (int c = 0; c < kCollections; ++c)
        for (int i = 0; i < kPerCollection; ++i)
            pairs.emplace_back("Bench:" + std::to_string(c), photo_id((c * 700 + i) % 800'000));
    const auto t0 = Clock::now();
    auto app = quillo_core::db::Appender::create(*conn, "lr_collection_members");
    if (!app) std::exit(1);
    for (const auto& [c, p] : pairs)
        if (!app->append_row(c, p)) std::exit(1);
    if (!app->close()) std::exit(1);
    return seconds_since(t0);
}

}  // namespace

int main(int argc, char** argv) {
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
    char tmpl[] = "/tmp/quillo-collsync-bench-XXXXXX";
    if (!::mkdtemp(tmpl)) return 1;
    const fs::path dir = tmpl;
    double ours = 1e9, peer = 1e9, resync = 0;
    {
        auto gate = quillo_core::db::DbGate::open((dir / "quillo.duckdb").string());
        if (!gate) return 1;
        {
            auto w = gate->writer->lock();
            if (!quillo_core::database_migrations::run_migrations(*w)) return 1;
        }
        auto state = ServerState::build({*gate, dir, dir / "thumbnails", nullptr, nullptr});
        if (!state) return 1;
        Router router;
        register_collections_sync_route(router, *state, *state->blocking);
        MiddlewareConfig mc;
        mc.token = kToken;
        mc.on_request = [](const RequestRecord&) {};
        ServerOptions opt;
        opt.port = 0;
        HttpServer server(std::move(router), standard_middleware(std::move(mc)), opt);
        auto port = server.start();
        if (!port) return 1;
        // Each run loads a catalog of its own, as the Appender loads an
        // empty table; the same upload again is timed apart.
        for (int r = 0; r < runs; ++r) {
            const double o = post_once(*port, body_of(fmt::format("Bench{}", r)));
            const double p = appender_once(dir, r);
            std::printf("run %d                     ours %.3f s, Appender %.3f s, %.2fx\n", r + 1, o, p, o / p);
            ours = std::min(ours, o);
            peer = std::min(peer, p);
        }
        resync = post_once(*port, body_of(fmt::format("Bench{}", runs - 1)));
        server.stop();
    }
    std::printf("members                   %d (%d collections), body %.1f MB\n", kCollections * kPerCollection,
                kCollections, static_cast<double>(body_of("Bench").size()) / 1e6);
    std::printf("POST /collections/sync    %.3f s (best of %d)\n", ours, runs);
    std::printf("DuckDB Appender (peer)    %.3f s (best of %d)\n", peer, runs);
    std::printf("ratio                     %.2fx (goal <= 3x)\n", ours / peer);
    std::printf("same upload again         %.3f s (the mirror unchanged)\n", resync);
    std::error_code ec;
    fs::remove_all(dir, ec);
    return 0;
}
