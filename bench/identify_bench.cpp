// Photos per second through POST /identify: `in_flight` keep-alive
// connections play the Lightroom Classic plug-in and push one JPEG each at a
// time (the full middleware chain, the local token, the detector, then the
// identify task's persist step) until every photo is stored. Prints the
// stored photos per second and the reply latencies.
//
//   build/bin/identify_bench [photos=400] [in_flight=16] [jpeg] [detector.onnx]
//
// The defaults take the Debian darknet eagle (773x512) and the stand-in
// detector from the fixtures cache (tools/fetch_detector_data). No species
// model is loaded, so the species step does not run.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "app/analysis/stall_watchdog.h"
#include "app/http/middleware.h"
#include "app/models/detector_slot.h"
#include "app/wiring/routes.h"
#include "app/http/server.h"
#include "app/wiring/state.h"
#include "bench/loopback.h"
#include "core/migrations/migrations.h"
#include "core/inference/session.h"

using namespace quillo_tauri::server;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Given to the middleware and sent with each request, so both ends must use this constant.
const std::string kToken(64, 'a');
constexpr const char* kBoundary = "----QuilloBenchBoundary";

// A non-empty QUILLO_FIXTURES is used as it stands. Otherwise the folder lies under HOME, or under
// /root when HOME is not set.
fs::path fixtures_dir() {
    if (const char* d = std::getenv("QUILLO_FIXTURES"); d && *d) return d;
    const char* home = std::getenv("HOME");
    return fs::path(home ? home : "/root") / ".cache/quillo-fixtures";
}

// Builds a complete request for photo i. The number goes into the id and the file name, so the
// same JPEG arrives as separate photos: i = 7 gives BENCH-000007 and img000007.jpg.
std::string request_for(std::uint16_t port, int i, const std::string& jpeg) {
    std::string body;
    auto field = [&](std::string_view name, std::string_view value) {
        body += fmt::format("--{}\r\nContent-Disposition: form-data; name=\"{}\"\r\n\r\n{}\r\n", kBoundary, name, value);
    };
    field("lr_id", fmt::format("BENCH-{:06}", i));
    field("catalog", "Bench");
    field("filename", fmt::format("img{:06}.jpg", i));
    field("thumb_source", "preview");
    body += fmt::format("--{}\r\nContent-Disposition: form-data; name=\"image\"; filename=\"p.jpg\"\r\n"
                        "Content-Type: image/jpeg\r\n\r\n",
                        kBoundary);
    // Appended by length, so zero bytes within the JPEG don't cut the body short.
    body += jpeg;
    body += fmt::format("\r\n--{}--\r\n", kBoundary);
    // The headers are formatted last because Content-Length needs the size of the finished body,
    // closing boundary included.
    return fmt::format("POST /identify HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nX-Quillo-Token: {}\r\n"
                       "Content-Type: multipart/form-data; boundary={}\r\nContent-Length: {}\r\n\r\n",
                       port, kToken, kBoundary, body.size()) +
           body;
}

}  // namespace

int main(int argc, char** argv) {
    const int photos = argc > 1 ? std::atoi(argv[1]) : 400;
    const int in_flight = argc > 2 ? std::atoi(argv[2]) : 16;
    const fs::path jpeg_path = argc > 3 ? fs::path(argv[3]) : fixtures_dir() / "darknet" / "eagle.jpg";
    const fs::path model = argc > 4 ? fs::path(argv[4]) : fixtures_dir() / "detector" / "centernet-animals.onnx";

    std::ifstream in(jpeg_path, std::ios::binary);
    // An empty string stands for a file that can't be opened as well as for an empty one, so one
    // check covers both.
    const std::string jpeg{std::istreambuf_iterator<char>(in), {}};
    if (jpeg.empty()) {
        std::fprintf(stderr, "cannot read %s\n", jpeg_path.c_str());
        return 1;
    }

    char dir_template[] = "/tmp/quillo-bench-XXXXXX";
    const char* dir = mkdtemp(dir_template);
    if (!dir) return 1;
    const fs::path data = dir;
    auto gate = db::DbGate::open((data / "quillo.duckdb").string());
    if (!gate) return 1;
    {
        auto w = gate->writer->lock();
        if (!quillo_core::database_migrations::run_migrations(*w)) return 1;
    }
    fs::create_directories(data / "thumbnails");
    auto state = ServerState::build({*gate, data, data / "thumbnails", nullptr, nullptr});
    if (!state) return 1;
    {
        // The detector is loaded before the server starts and before the clock does, so its
        // loading time is not part of the photos per second.
        auto s = quillo_core::inference::load_rtdetr_from_file(model, false);
        if (!s) {
            std::fprintf(stderr, "detector %s: %s\n", model.c_str(), s.error().to_string().c_str());
            return 1;
        }
        // The slot's session is set under the slot's own mutex, the rule for sharing it with other
        // threads.
        std::lock_guard lock(state->detector_slot->mu);
        state->detector_slot->session = std::make_shared<quillo_core::inference::ModelSession>(std::move(*s));
    }

    MiddlewareConfig mc;
    mc.token = kToken;
    mc.on_request = [](const RequestRecord&) {};
    ServerOptions opt;
    opt.port = 0;
    // The router is built over *state, so the state must outlive the server. Declaring the server
    // later ensures this, as locals are destroyed in reverse order.
    HttpServer server(build_router(*state), standard_middleware(std::move(mc)), opt);
    auto port = server.start();
    if (!port) return 1;

    // Hands out the photo numbers: fetch_add gives each number to exactly one client, whichever is
    // free next. With 400 photos, a client that draws 400 or more ends its loop.
    std::atomic<int> next{0};
    // One vector per client, sized before the threads start, so no lock is needed for appending.
    std::vector<std::vector<float>> latencies(in_flight);
    std::vector<std::thread> clients;
    const auto t0 = Clock::now();
    for (int c = 0; c < in_flight; ++c) {
        clients.emplace_back([&, c] {
            int fd = quillo_bench::connect_to(*port);
            std::string buf;
            for (int i; (i = next.fetch_add(1)) < photos;) {
                // Built before the latency clock starts. The copying of the JPEG therefore counts
                // towards the total time but not towards the reply latency.
                const std::string req = request_for(*port, i, jpeg);
                const auto s = Clock::now();
                // A short write or a failed read ends this client, and its photo number is not
                // handed out again. The other clients go on with the remaining numbers, and the
                // stored count at the end shows the gap.
                if (::write(fd, req.data(), req.size()) != static_cast<ssize_t>(req.size())) break;
                if (!quillo_bench::read_response(fd, buf)) break;
                latencies[c].push_back(std::chrono::duration<float, std::milli>(Clock::now() - s).count());
            }
            ::close(fd);
        });
    }
    for (auto& t : clients) t.join();
    const double replied = std::chrono::duration<double>(Clock::now() - t0).count();
    // Stored: every identify task has released its ingest permit.
    auto& tasks = *state->ingest_tasks;
    // A reply can come before its photo is stored, so the run is not over when the clients are.
    // The permits are polled every millisecond until all are back, which can add about that much
    // to the stored time.
    while (tasks.ingest_permits.available() != tasks.ingest_capacity)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // Measured from the same start as `replied`, so it includes the reply phase and is never the
    // smaller of the two.
    const double stored_s = std::chrono::duration<double>(Clock::now() - t0).count();
    server.stop();

    std::int64_t stored = 0;
    {
        auto r = state->read_pool->lock();
        // Counts rows in the database instead of replies, by the catalog name that request_for
        // sends. The two checks cover a failed query and a missing value; either leaves the count
        // at 0.
        if (auto n = r->query_i64("SELECT COUNT(*) FROM images WHERE catalog = 'Bench'"); n && *n) stored = **n;
    }
    std::vector<float> all;
    for (auto& l : latencies) all.insert(all.end(), l.begin(), l.end());
    std::sort(all.begin(), all.end());
    // Returns 0 when no reply was timed, so the report can still be printed. Otherwise it takes
    // the truncated rank: 400 samples give 0.99 * 399 = 395.01 for p99, so index 395.
    auto pct = [&](double p) {
        return all.empty() ? 0.0f : all[std::min(all.size() - 1, static_cast<std::size_t>(p * (all.size() - 1)))];
    };
    fmt::print("POST /identify: {} photos of {} ({} bytes), {} in flight, {} cores\n", photos,
               jpeg_path.filename().string(), jpeg.size(), in_flight, std::thread::hardware_concurrency());
    // The rate divides by the time until all were stored, not until all were answered: 400 photos
    // stored after 8 s are 50.0 photos/s, even if the last reply came at 6 s.
    fmt::print("stored: {}\nreplies done: {:.2f} s\nall stored: {:.2f} s\nphotos/s (stored): {:.1f}\n"
               "reply p50: {:.1f} ms\nreply p99: {:.1f} ms\n",
               stored, replied, stored_s, stored / stored_s, pct(0.5), pct(0.99));
    std::error_code ec;
    fs::remove_all(data, ec);
    // Succeeds only if the stored rows equal the photos asked for, so a script can tell a partial
    // run from a full one.
    return stored == photos ? 0 : 1;
}
