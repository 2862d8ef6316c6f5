// Pushed frames, POST /v1/frames on the program's routes and middleware, on
// two roads, each beside its peer in the same run:
//
//   same_pixels  a known photo's frame whose pixels did not change (reply
//                200 "same_pixels": the form read, the decode, the hash, the
//                verdict), 1.5 MB multipart bodies laid out as `curl -F`
//                lays them, posted by libcurl from 4 threads over keep-alive
//                connections; beside the same bodies posted the same way to
//                the minimal Beast server (goal: at least 0.3x)
//   analysed     frames of photos never seen (the sample photos rendered at
//                1600 px by ImageMagick) analysed by the detector and the
//                species engine, 4 frames in flight; beside the folder ingest
//                of the same JPEG files on 4 workers (`ingest_one`, as
//                ingest_bench runs it); both set-ups are kept up and warmed,
//                then 3 timed rounds alternate peer and ours, each round on
//                photo ids and frame serials never seen, and the ratio is of
//                the two sides' medians (goal: at least 0.8x)
//
//   build/bin/frames_bench [same_pixels|analysed|all] [seconds=5]
//
// The models are the stand-ins scripts/bootstrap builds; the frames need
// ImageMagick's convert.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <curl/curl.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/analysis/file_ingest.h"
#include "app/http/local_auth.h"
#include "app/http/middleware.h"
#include "app/http/server.h"
#include "app/models/detector_slot.h"
#include "app/models/species_slot.h"
#include "app/wiring/routes.h"
#include "app/wiring/state.h"
#include "bench/bench_support.h"
#include "bench/minimal_beast.h"
#include "bench/synthetic_jpeg.h"
#include "core/db/gate.h"
#include "core/inference/detector.h"
#include "core/inference/session.h"
#include "core/migrations/migrations.h"
#include "core/recognition/bioclip/engine.h"
#include "core/sources/vantor_link.h"

namespace fs = std::filesystem;
namespace srv = quillo_tauri::server;
using Clock = std::chrono::steady_clock;
using nlohmann::json;

namespace {

const std::string kToken = "bench0000-0123456789abcdef0123456789abcdef-v1";
const std::string kSourceUuid = "6ba7b810-9dad-11d1-80b4-00c04fd430c8";
const std::string kBoundary = "------------------------8d1f2e3a4b5c6d7e";
constexpr int kClients = 4;

[[noreturn]] void die(const std::string& what) {
    std::fprintf(stderr, "frames_bench: %s\n", what.c_str());
    std::exit(1);
}

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// The form `curl -F 'meta=<m.json;type=application/json' -F image=@f.jpg`
// sends.
std::string frame_form(const json& meta, const std::string& jpeg) {
    std::string b = "--" + kBoundary + "\r\nContent-Disposition: form-data; name=\"meta\"\r\n" +
                    "Content-Type: application/json\r\n\r\n" + meta.dump() + "\r\n";
    b += "--" + kBoundary + "\r\nContent-Disposition: form-data; name=\"image\"; filename=\"f.jpg\"\r\n" +
         "Content-Type: image/jpeg\r\n\r\n";
    b += jpeg;
    b += "\r\n--" + kBoundary + "--\r\n";
    return b;
}

json vantor_meta(const std::string& ref) {
    return {{"host", {{"kind", "vantor"}, {"vantor_source_uuid", kSourceUuid}}},
            {"vantor_ref", ref},
            {"basis", "vantor_thumbnail"}};
}

std::string ref_of(std::uint64_t n) { return fmt::format("00000000-0000-4000-8000-{:012x}", n); }

// One libcurl connection that posts forms and keeps its connection open.
class Poster {
public:
    explicit Poster(std::uint16_t port) : url_(fmt::format("http://127.0.0.1:{}/v1/frames", port)) {
        h_ = curl_easy_init();
        headers_ = curl_slist_append(headers_, ("X-Quillo-Token: " + kToken).c_str());
        headers_ = curl_slist_append(headers_, ("Content-Type: multipart/form-data; boundary=" + kBoundary).c_str());
        headers_ = curl_slist_append(headers_, "Expect:");
        curl_easy_setopt(h_, CURLOPT_URL, url_.c_str());
        curl_easy_setopt(h_, CURLOPT_HTTPHEADER, headers_);
        curl_easy_setopt(h_, CURLOPT_WRITEFUNCTION, &Poster::keep);
        curl_easy_setopt(h_, CURLOPT_WRITEDATA, &reply_);
        curl_easy_setopt(h_, CURLOPT_TCP_NODELAY, 1L);
    }
    ~Poster() {
        curl_slist_free_all(headers_);
        curl_easy_cleanup(h_);
    }
    Poster(const Poster&) = delete;
    Poster& operator=(const Poster&) = delete;
    // The status of one post of `body`; exits when the transfer fails.
    long post(const std::string& body) {
        reply_.clear();
        curl_easy_setopt(h_, CURLOPT_POSTFIELDS, body.data());
        curl_easy_setopt(h_, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
        if (auto rc = curl_easy_perform(h_); rc != CURLE_OK) die(std::string("curl: ") + curl_easy_strerror(rc));
        long status = 0;
        curl_easy_getinfo(h_, CURLINFO_RESPONSE_CODE, &status);
        return status;
    }
    const std::string& reply() const { return reply_; }

private:
    static std::size_t keep(char* p, std::size_t size, std::size_t n, void* out) {
        static_cast<std::string*>(out)->append(p, size * n);
        return size * n;
    }
    std::string url_;
    CURL* h_ = nullptr;
    curl_slist* headers_ = nullptr;
    std::string reply_;
};

// Posts `body_of(i)` for frames 0, 1, ... from kClients threads until
// `limit` frames or `seconds` have gone; frames per second. Every reply
// must have `status`.
template <class F>
double post_rate(std::uint16_t port, long status, double seconds, std::size_t limit, F body_of) {
    std::atomic<std::size_t> next{0};
    std::atomic<std::size_t> done{0};
    const auto t0 = Clock::now();
    std::vector<std::thread> threads;
    for (int c = 0; c < kClients; ++c)
        threads.emplace_back([&] {
            Poster poster(port);
            for (std::size_t i; seconds_since(t0) < seconds && (i = next.fetch_add(1)) < limit;) {
                const long got = poster.post(body_of(i));
                if (got != status) die(fmt::format("frame {}: status {}: {}", i, got, poster.reply()));
                done.fetch_add(1);
            }
        });
    for (auto& t : threads) t.join();
    return static_cast<double>(done) / seconds_since(t0);
}

// The program's routes and middleware over a fresh library in `dir`.
class Served {
public:
    explicit Served(const fs::path& dir) {
        fs::create_directories(dir);
        auto gate = quillo_core::db::DbGate::open((dir / "quillo.duckdb").string());
        if (!gate) die("server: " + gate.error().to_string());
        {
            auto w = gate->writer->lock();
            if (!quillo_core::database_migrations::run_migrations(*w)) die("server: migrations");
        }
        fs::create_directories(dir / "thumbnails");
        auto s = srv::ServerState::build({*gate, dir, dir / "thumbnails", nullptr, nullptr});
        if (!s) die("server: " + s.error().to_string());
        state_ = std::move(*s);
        srv::MiddlewareConfig mc;
        mc.origins = srv::ShellOrigins(false);
        mc.token = kToken;
        mc.on_request = [](const srv::RequestRecord&) {};
        srv::ServerOptions opt;
        opt.port = 0;
        opt.stop_grace = std::chrono::milliseconds(500);
        opt.header_check = srv::local_auth::header_check(kToken);
        server_ = std::make_unique<srv::HttpServer>(srv::build_router(state_), srv::standard_middleware(std::move(mc)),
                                                    opt);
        auto p = server_->start();
        if (!p) die("server: start: " + p.error().message);
        port_ = *p;
    }
    ~Served() {
        server_.reset();
        state_ = {};
    }
    std::uint16_t port() const { return port_; }
    srv::ServerState& state() { return state_; }

private:
    srv::ServerState state_;
    std::unique_ptr<srv::HttpServer> server_;
    std::uint16_t port_ = 0;
};

// Loads the stand-in detector and species engine into `state`, their runs
// sized for `workers` at once as the application sizes them.
void load_models(srv::ServerState& state, unsigned workers) {
    const fs::path fx = quillo_bench::fixtures();
    const unsigned intra =
        quillo_core::inference::concurrent_intra_threads(std::max(1u, std::thread::hardware_concurrency()), workers);
    auto detector = quillo_core::inference::load_rtdetr_from_file(fx / "detector" / "centernet-animals.onnx", false, intra);
    if (!detector) die("detector (run scripts/bootstrap): " + detector.error().to_string());
    {
        auto session = std::make_shared<quillo_core::inference::ModelSession>(std::move(*detector));
        std::lock_guard lock(state.detector_slot->mu);
        state.detector_slot->session = std::move(session);
    }
    const fs::path e = fx / "engine";
    auto species = quillo_core::bioclip::BioclipEngine::from_file(e / "encoder.onnx", e / "index", e / "catalog.json",
                                                                  false, true, std::nullopt, false, intra);
    if (!species) die("species engine (run scripts/bootstrap): " + species.error().to_string());
    srv::install_engine(*state.species, std::move(*species));
}

void bench_same_pixels(const fs::path& dir, double seconds) {
    // A camera-like frame of about 1.5 MB.
    const auto bytes = quillo_bench::make_jpeg(2400, 1650, 7);
    const std::string jpeg(bytes.begin(), bytes.end());
    const std::string body = frame_form(vantor_meta(ref_of(1)), jpeg);

    double peer = 0;
    {
        quillo_bench::MinimalBeastServer beast(R"({"ok":true})", 8 * 1024 * 1024);
        post_rate(beast.port(), 200, 1, 20, [&](std::size_t) -> const std::string& { return body; });  // warm
        peer = post_rate(beast.port(), 200, seconds, SIZE_MAX, [&](std::size_t) -> const std::string& { return body; });
    }
    Served served(dir / "same");
    // The photo is known from one analysed frame; every later frame has
    // the same pixels.
    load_models(served.state(), 1);
    {
        Poster first(served.port());
        if (const long s = first.post(body); s != 202) die(fmt::format("first frame: {} {}", s, first.reply()));
    }
    post_rate(served.port(), 200, 1, 20, [&](std::size_t) -> const std::string& { return body; });
    const double ours =
        post_rate(served.port(), 200, seconds, SIZE_MAX, [&](std::size_t) -> const std::string& { return body; });
    fmt::print("POST /v1/frames, \"same_pixels\" ({:.2f} MB bodies, {} clients, {:.0f} s)\n"
               "  ours: {:.1f} frames/s   minimal Beast: {:.1f} posts/s   ratio {:.3f} (goal >= 0.3)\n",
               static_cast<double>(body.size()) / 1e6, kClients, seconds, ours, peer, ours / peer);
}

void bench_analysed(const fs::path& dir) {
    // The sample photos rendered at 1600 px, 8 files each.
    const fs::path fx = quillo_bench::fixtures();
    const fs::path photos = dir / "photos";
    fs::create_directories(photos);
    std::vector<fs::path> files;
    for (const char* name : {"dog", "eagle", "giraffe", "horses", "kite", "person"}) {
        const fs::path rendered = dir / fmt::format("{}-1600.jpg", name);
        const std::string cmd = fmt::format("convert '{}' -resize 1600x1600 '{}'",
                                            (fx / "darknet" / (std::string(name) + ".jpg")).string(), rendered.string());
        if (std::system(cmd.c_str()) != 0) die("convert failed: " + cmd);
        for (int i = 0; i < 8; ++i) {
            files.push_back(photos / fmt::format("{}-{:02}.jpg", name, i));
            fs::copy_file(rendered, files.back());
        }
    }
    std::vector<std::string> jpegs;
    for (const auto& f : files) jpegs.push_back(slurp(f));

    // Both set-ups stay up, each warmed once, and the timed rounds alternate
    // (peer, ours, peer, ours, ...): a slow stretch of the machine then hits
    // both sides instead of deciding the ratio alone.
    Served folder(dir / "folder");
    load_models(folder.state(), kClients);
    auto ingest_all = [&](const std::string& tag) {
        auto& state = folder.state();
        quillo_core::ingest_breaker::IngestBreaker breaker;
        std::atomic<std::size_t> next{0};
        std::vector<std::thread> threads;
        for (int w = 0; w < kClients; ++w)
            threads.emplace_back([&] {
                srv::PersistLane lane{srv::AnalysisContext(state)};
                for (std::size_t i; (i = next.fetch_add(1)) < files.size();) {
                    std::error_code ec;
                    quillo_core::source_scan::IngestItem item{fmt::format("fp:bench-{}-{}", tag, i),
                                                              files[i].string(), "photos", 0,
                                                              static_cast<std::uint64_t>(fs::file_size(files[i], ec)), i};
                    srv::ingest_one(state, "Bench folder", 1, item, "folder", breaker, &lane);
                    lane.redo_failed();
                }
                lane.settle_and_redo();
            });
        for (auto& t : threads) t.join();
    };

    Served served(dir / "frames");
    load_models(served.state(), kClients);
    std::uint64_t serial = 1000;
    // A new set of frame bodies, each naming a photo never seen.
    auto frames = [&] {
        std::vector<std::string> bodies;
        for (const auto& j : jpegs) bodies.push_back(frame_form(vantor_meta(ref_of(++serial)), j));
        return bodies;
    };
    auto post_all = [&](const std::vector<std::string>& bodies) {
        return post_rate(served.port(), 202, 1e9, bodies.size(),
                         [&](std::size_t i) -> const std::string& { return bodies[i]; });
    };

    ingest_all("warm");
    post_all(frames());

    constexpr int kRounds = 3;
    std::vector<double> peer, ours;
    fmt::print("Analysed frames ({} renderings at 1600 px, {} at once), {} alternated rounds\n", files.size(), kClients,
               kRounds);
    for (int r = 0; r < kRounds; ++r) {
        const auto t0 = Clock::now();
        ingest_all(fmt::format("run{}", r));
        peer.push_back(static_cast<double>(files.size()) / seconds_since(t0));
        const auto bodies = frames();
        ours.push_back(post_all(bodies));
        fmt::print("  round {}: folder ingest {:.2f} photos/s   ours {:.2f} frames/s   ({:.3f})\n", r + 1, peer.back(),
                   ours.back(), ours.back() / peer.back());
        std::fflush(stdout);
    }
    auto median = [](std::vector<double> v) {
        std::sort(v.begin(), v.end());
        return v[v.size() / 2];
    };
    const double p = median(peer), o = median(ours);
    fmt::print("  median ours: {:.2f} frames/s   folder ingest: {:.2f} photos/s   ratio {:.3f} (goal >= 0.8)\n", o, p,
               o / p);
}

}  // namespace

int main(int argc, char** argv) {
    const std::string which = argc > 1 ? argv[1] : "all";
    const double seconds = argc > 2 ? std::max(1.0, std::atof(argv[2])) : 5.0;
    const auto home = quillo_bench::bench_home("frames");
    if (!home) die("no temporary folder");
    curl_global_init(CURL_GLOBAL_DEFAULT);
    if (which == "same_pixels" || which == "all") bench_same_pixels(*home, seconds);
    if (which == "analysed" || which == "all") bench_analysed(*home);
    std::error_code ec;
    fs::remove_all(*home, ec);
    curl_global_cleanup();
    return 0;
}
