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
// Each launch gets a fresh copy of the generated library in a temporary
// home; the program is stopped (SIGTERM) once it answered.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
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

// One GET /heartbeat; true when it was answered 200.
bool heartbeat(int port, const std::string& token) {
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
        "GET /heartbeat HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nX-Quillo-Token: {}\r\nConnection: close\r\n\r\n", port,
        token);
    std::string got;
    if (::write(fd, req.data(), req.size()) == static_cast<ssize_t>(req.size())) {
        char buf[512];
        for (ssize_t n; got.size() < 12 && (n = ::read(fd, buf, sizeof buf)) > 0;) got.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return got.rfind("HTTP/1.1 200", 0) == 0;
}

std::string read_token(const fs::path& home) {
    std::ifstream in(home / ".local/share/quillo/local-api-token");
    std::string t{std::istreambuf_iterator<char>(in), {}};
    while (!t.empty() && (t.back() == '\n' || t.back() == '\r')) t.pop_back();
    return t;
}

// Launches the program on a copy of `library` and returns the milliseconds
// until its first answered heartbeat.
double launch_once(const fs::path& library, const fs::path& root, const std::string& name) {
    const fs::path home = root / name;
    fs::remove_all(home);
    fs::create_directories(home / "data");
    fs::copy_file(library, home / "data" / "quillo.duckdb");
    const int port = free_port();
    const std::string exe = (fs::read_symlink("/proc/self/exe").parent_path() / "quillo").string();
    std::vector<std::string> env_s{"HOME=" + home.string(), "QUILLO_DATA_DIR=" + (home / "data").string(),
                                   "PATH=/usr/bin:/bin", "QUILLO_PORT=" + std::to_string(port)};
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
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
    return ms;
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
        first.push_back(launch_once(unset, *root, fmt::format("unset-{}", r)));
        peer.push_back(launch_once(set, *root, fmt::format("set-{}", r)));
        std::printf("round %d: markers unset %.0f ms, markers set %.0f ms\n", r, first.back(), peer.back());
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
