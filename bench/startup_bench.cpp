// Time from launch to the first answered GET /heartbeat of the real program
// on a large library (tools/listing_db.h: 200,000 photos, 500,000 boxes; a
// fifth of them filed under a country their point is not in), first with
// every one-shot marker unset, as after an upgrade that adds passes, then
// beside it the same launch with every marker set (the peer). The one-shot
// passes run once the server is bound, so the two should be close (goal:
// the first within 1.2x of the peer).
//
//   build/bin/startup_bench [rounds=3] [photos=200000] [detections=500000]
//
// Then, in the same launch, while the start-up passes run: GET /heartbeat,
// /v1/health and /settings are asked one after another every 50 ms until
// every pass said it finished (goal: each under 25 ms at p99, beside the
// same asks of the launch with every marker set); how many times the home
// index was built meanwhile (goal: once per generation); and the resident
// size once the program has been idle 30 s after its passes (goal: under
// 600 MiB) with its peak. Meanwhile a second client asks a view the home
// index answers (/species-cards) once a second, as a user opening the
// dashboard while the passes run would: the builds that follow are counted.
//
// The passes include the rescaling of stored confidences that an unset
// softmax temperature starts (it has no marker of its own but a setting):
// the peer has it set too, so that it has nothing left to redo. Without it
// the peer was measured in the middle of rescaling 500,000 boxes.
//
// Each launch gets a fresh copy of the generated library in a temporary
// home; the program is stopped (SIGTERM) once it was measured.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "bench/bench_support.h"
#include "app/classify/reclassify.h"
#include "app/places/geo_context.h"
#include "app/places/geo_prior_pass.h"
#include "core/db/open_database.h"
#include "core/migrations/migrations.h"
#include "tools/listing_db.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Every marker of a one-shot pass the program runs at start-up.
constexpr const char* kMarkers[] = {"thumb_versions_backfilled",     "geo_repair_nearest_country_v1",
                                    "geo_repair_country_10m_v2",     "geo_city_places_v3",
                                    "aesthetics_backfilled",         "iucn_backfilled",
                                    "validated_taxonomy_backfilled_v2"};

// The calibration versions the place verdicts were computed with, and the
// temperature the stored confidences are at.
constexpr std::pair<std::string_view, std::string_view> kCalibrations[] = {
    {"geo_prior_algo_version", quillo_tauri::server::kGeoPriorAlgoVersion},
    {"geo_context_algo_version", quillo_tauri::server::kContextAlgoVersion},
    {quillo_tauri::server::kSoftmaxTemperatureKey, quillo_tauri::server::kCurrentSoftmaxTemperature}};
// What the program says once the stored confidences are rescaled.
constexpr const char* kRescaledLine = "[bioclip] stored confidences now at softmax temperature";

int free_port() {
    for (int candidate = 20000 + static_cast<int>(::getpid() % 9000);; ++candidate) {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<std::uint16_t>(candidate));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
        ::close(fd);
        if (free) return candidate;
    }
}

// One GET of `path`; true when it was answered 200.
bool get_ok(int port, const std::string& token, const char* path) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return false;
    }
    const std::string req = fmt::format(
        "GET {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nX-Quillo-Token: {}\r\nConnection: close\r\n\r\n", path, port,
        token);
    std::string got;
    if (::write(fd, req.data(), req.size()) == static_cast<ssize_t>(req.size())) {
        // The whole answer: the ask is timed to its last byte.
        char buf[4096];
        for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) got.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return got.rfind("HTTP/1.1 200", 0) == 0;
}

bool heartbeat(int port, const std::string& token) { return get_ok(port, token, "/heartbeat"); }

std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

std::size_t count_of(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
    return n;
}

// A field of /proc/<pid>/status ("VmRSS", "VmHWM") in MiB; 0 when absent.
double status_mib(pid_t pid, const std::string& field) {
    const std::string status = slurp(fmt::format("/proc/{}/status", pid));
    const auto at = status.find(field + ":");
    if (at == std::string::npos) return 0;
    return std::strtod(status.c_str() + at + field.size() + 1, nullptr) / 1024.0;
}

double pct(std::vector<double> v, double q) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<std::size_t>(q * static_cast<double>(v.size())))];
}

constexpr const char* kSmallRoutes[] = {"/heartbeat", "/v1/health", "/settings"};
constexpr const char* kPasses[] = {"aesthetics", "thumbnail versions", "geography", "lrcat backfills",
                                   "taxonomy backfills"};

// What one launch showed after its first answer.
struct Settle {
    double first_ms = 0;
    double passes_ms = 0;  // launch to the last pass's end
    std::vector<double> small[3];
    int failed_asks = 0;
    std::size_t index_builds = 0;
    std::vector<double> view_ms;  // the /species-cards asks during the passes
    int failed_views = 0;
    double idle_rss_mib = 0, peak_rss_mib = 0;
};

std::string read_token(const fs::path& home) {
    std::ifstream in(home / ".local/share/quillo/local-api-token");
    std::string t{std::istreambuf_iterator<char>(in), {}};
    while (!t.empty() && (t.back() == '\n' || t.back() == '\r')) t.pop_back();
    return t;
}

// Launches the program on a copy of `library`: the milliseconds until its
// first answered heartbeat, then what the passes that follow cost.
Settle launch_once(const fs::path& library, const fs::path& root, const std::string& name, bool rescales) {
    const fs::path home = root / name;
    fs::remove_all(home);
    fs::create_directories(home / "data");
    fs::copy_file(library, home / "data" / "quillo.duckdb");
    const int port = free_port();
    const std::string exe = (fs::read_symlink("/proc/self/exe").parent_path() / "quillo").string();
    // The hold released from the start: the passes run at once and say
    // when they end.
    std::vector<std::string> env_s{"HOME=" + home.string(), "QUILLO_DATA_DIR=" + (home / "data").string(),
                                   "PATH=/usr/bin:/bin", "QUILLO_PORT=" + std::to_string(port),
                                   "QUILLO_HOLD_ONE_SHOT=" + library.string()};
    std::vector<char*> envp;
    for (auto& e : env_s) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string exe_arg = exe;
    char* argv[] = {exe_arg.data(), nullptr};
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    const std::string err = (home / "stderr").string();
    posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    const auto t0 = Clock::now();
    if (posix_spawn(&pid, exe.c_str(), &fa, nullptr, argv, envp.data()) != 0) {
        std::fprintf(stderr, "cannot start %s\n", exe.c_str());
        std::exit(1);
    }
    posix_spawn_file_actions_destroy(&fa);
    std::string token;
    for (;;) {
        if (token.empty()) token = read_token(home);
        if (!token.empty() && heartbeat(port, token)) break;
        int status = 0;
        if (::waitpid(pid, &status, WNOHANG) == pid) {
            std::fprintf(stderr, "%s: the program exited before answering; see %s\n", name.c_str(), err.c_str());
            std::exit(1);
        }
        if (Clock::now() - t0 > std::chrono::minutes(10)) {
            std::fprintf(stderr, "%s: no answer within 10 minutes\n", name.c_str());
            ::kill(pid, SIGKILL);
            std::exit(1);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    Settle out;
    out.first_ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    auto all_finished = [&] {
        const std::string log = slurp(err);
        for (const char* p : kPasses)
            if (log.find(fmt::format("one-shot pass {} finished", p)) == std::string::npos) return false;
        return !rescales || log.find(kRescaledLine) != std::string::npos;
    };
    std::atomic<bool> passes_over{false};
    std::thread viewer([&] {
        while (!passes_over) {
            const auto a = Clock::now();
            if (!get_ok(port, token, "/species-cards")) ++out.failed_views;
            out.view_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - a).count());
            for (int i = 0; i < 20 && !passes_over; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    });
    const auto limit = t0 + std::chrono::minutes(10);
    for (int turn = 0;; ++turn) {
        for (int i = 0; i < 3; ++i) {
            const auto a = Clock::now();
            if (!get_ok(port, token, kSmallRoutes[i])) ++out.failed_asks;
            out.small[i].push_back(std::chrono::duration<double, std::milli>(Clock::now() - a).count());
        }
        if (turn % 10 == 0 && all_finished()) break;
        if (Clock::now() > limit) {
            const std::string log = slurp(err);
            std::string open;
            for (const char* p : kPasses)
                if (log.find(fmt::format("one-shot pass {} finished", p)) == std::string::npos)
                    open += fmt::format(" \"{}\"", p);
            if (rescales && log.find(kRescaledLine) == std::string::npos) open += " \"confidence rescaling\"";
            std::fprintf(stderr, "%s: passes still running after 10 minutes:%s\n", name.c_str(), open.c_str());
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    out.passes_ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    passes_over = true;
    viewer.join();
    std::this_thread::sleep_for(std::chrono::seconds(30));
    out.idle_rss_mib = status_mib(pid, "VmRSS");
    out.peak_rss_mib = status_mib(pid, "VmHWM");
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
    out.index_builds = count_of(slurp(err), "[quillo] home index: ");
    // QUILLO_BENCH_LOGS=<folder> keeps each launch's standard error there.
    if (const char* keep = std::getenv("QUILLO_BENCH_LOGS")) {
        std::error_code ec;
        fs::copy_file(err, fs::path(keep) / (name + ".stderr"), fs::copy_options::overwrite_existing, ec);
    }
    return out;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
    quillo_tools::ListingDbShape shape{200'000, 500'000};
    if (argc > 2) shape.photos = std::atoll(argv[2]);
    if (argc > 3) shape.detections = std::atoll(argv[3]);
    auto root = quillo_bench::bench_home("startup");
    if (!root) return 1;

    // The library, once, then its two forms: every marker unset, every set.
    const fs::path unset = *root / "unset.duckdb", set = *root / "set.duckdb";
    {
        const auto t0 = Clock::now();
        auto run = [&]() -> quillo_core::Result<> {
            auto database = TRY(quillo_core::db::open_database(unset.string()));
            auto conn = TRY(quillo_core::db::Connection::open(database));
            TRY(quillo_core::database_migrations::run_migrations(conn));
            TRY(quillo_tools::fill_listing_db(conn, shape));
            for (const char* m : kMarkers)
                TRY(conn.execute("DELETE FROM settings WHERE key = ?", quillo_core::db::params(m)));
            return conn.exec("CHECKPOINT");
        };
        if (auto r = run(); !r) {
            std::fprintf(stderr, "generate: %s\n", r.error().to_string().c_str());
            return 1;
        }
        fs::copy_file(unset, set);
        auto fill = [&]() -> quillo_core::Result<> {
            auto database = TRY(quillo_core::db::open_database(set.string()));
            auto conn = TRY(quillo_core::db::Connection::open(database));
            for (const char* m : kMarkers)
                TRY(conn.execute("INSERT OR REPLACE INTO settings (key, value) VALUES (?, '1')",
                                 quillo_core::db::params(m)));
            // The verdicts' calibrations too: the peer is the program with
            // nothing left to redo.
            for (const auto& [key, value] : kCalibrations)
                TRY(conn.execute("INSERT OR REPLACE INTO settings (key, value) VALUES (?, ?)",
                                 quillo_core::db::params(std::string(key), std::string(value))));
            return conn.exec("CHECKPOINT");
        };
        if (auto r = fill(); !r) {
            std::fprintf(stderr, "markers: %s\n", r.error().to_string().c_str());
            return 1;
        }
        std::printf("library: %lld photos, %lld boxes, generated in %.1f s\n", static_cast<long long>(shape.photos),
                    static_cast<long long>(shape.detections),
                    std::chrono::duration<double>(Clock::now() - t0).count());
    }

    std::vector<double> first, peer;
    for (int r = 0; r < rounds; ++r) {
        const Settle u = launch_once(unset, *root, fmt::format("unset-{}", r), true);
        const Settle s = launch_once(set, *root, fmt::format("set-{}", r), false);
        first.push_back(u.first_ms);
        peer.push_back(s.first_ms);
        std::printf("round %d: markers unset %.0f ms, markers set %.0f ms\n", r, u.first_ms, s.first_ms);
        for (const auto* l : {&u, &s}) {
            std::printf("  %s: passes ended at %.1f s, home index built %zu time(s), idle resident %.0f MiB "
                        "(peak %.0f MiB), %d ask(s) not answered 200\n",
                        l == &u ? "markers unset" : "markers set  ", l->passes_ms / 1000, l->index_builds,
                        l->idle_rss_mib, l->peak_rss_mib, l->failed_asks);
            for (int i = 0; i < 3; ++i)
                std::printf("    %-11s p50 %6.1f ms  p99 %6.1f ms  max %6.1f ms  (%zu asks; goal p99 < 25 ms)\n",
                            kSmallRoutes[i], pct(l->small[i], 0.5), pct(l->small[i], 0.99), pct(l->small[i], 1.0),
                            l->small[i].size());
            std::printf("    /species-cards asked %zu time(s) during the passes (%d not answered 200): p50 %.1f ms, "
                        "max %.1f ms\n",
                        l->view_ms.size(), l->failed_views, pct(l->view_ms, 0.5), pct(l->view_ms, 1.0));
        }
    }
    const double a = median(first), b = median(peer);
    std::printf("launch to first answered GET /heartbeat (median of %d)\n", rounds);
    std::printf("  every one-shot marker unset   %8.0f ms\n", a);
    std::printf("  peer: every marker set        %8.0f ms\n", b);
    std::printf("  ratio                         %8.2fx (goal: at most 1.20x)\n", a / b);
    std::error_code ec;
    fs::remove_all(*root, ec);
    return 0;
}
