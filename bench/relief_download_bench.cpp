// The relief pack download (digest, transfer to the partial file, fsync,
// SHA-256 check, rename) of the ETOPO5 base pack from the loopback file
// server, beside `curl -o` of the same file from the same server, in turn
// for a few rounds of the same run; a second peer adds what the download
// does beyond the transfer (`sync` of the file and `sha256sum`). Prints
// each round and the medians as speeds.
//
//   build/bin/relief_download_bench [rounds=3]
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "app/terrain/pack_download.h"
#include "app/terrain/terrain_state.h"
#include "tests/support/file_server.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

std::string output_of(const std::string& cmd) {
    std::string out;
    if (FILE* p = popen(cmd.c_str(), "r")) {
        char buf[512];
        while (std::size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
        if (pclose(p) != 0) out.clear();
    }
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 3;
    std::string dir = output_of(std::string("bash '") + QUILLO_BENCH_SOURCE_DIR + "/tools/terrain_pack_fixture'");
    while (!dir.empty() && dir.back() == '\n') dir.pop_back();
    const fs::path pack = fs::path(dir) / "terrain-base.pack";
    if (dir.empty() || !fs::exists(pack)) {
        std::fprintf(stderr, "no base pack\n");
        return 1;
    }
    char tmpl[] = "/tmp/quillo-relief-download-bench-XXXXXX";
    if (!::mkdtemp(tmpl)) return 1;
    const fs::path work = tmpl;

    quillo_test::FileServer server;
    server.serve_file("terrain-base.pack", pack);
    server.serve_file("terrain-base.pack.sha256", fs::path(dir) / "terrain-base.pack.sha256");
    const double mb = static_cast<double>(fs::file_size(pack)) / 1e6;
    std::printf("pack: %.1f MB\n", mb);
    std::printf("%-6s %12s %12s | %12s %12s | %s\n", "round", "ours s", "ours MB/s", "curl -o s", "curl MB/s", "speed ours/curl");
    std::vector<double> ours, curl, full;
    for (int r = 0; r < rounds; ++r) {
        const fs::path terrain = work / "terrain";
        fs::remove_all(terrain);
        auto state = quillo_terrain::TerrainState::open(terrain);
        const auto t0 = Clock::now();
        auto done = quillo_terrain::download_part(terrain, "terrain-base.pack", 90'000'000, server.base(), *state);
        const double o = seconds_since(t0);
        if (!done) {
            std::fprintf(stderr, "download failed: %s\n", done.error().to_string().c_str());
            return 1;
        }
        fs::remove_all(terrain);
        const fs::path copy = work / "curl.pack";
        const auto t1 = Clock::now();
        if (std::system(fmt::format("curl -s --noproxy '*' -o '{}' '{}terrain-base.pack'", copy.string(), server.base()).c_str()) != 0)
            return 1;
        const double c = seconds_since(t1);
        if (std::system(fmt::format("sync '{}' && sha256sum '{}' >/dev/null", copy.string(), copy.string()).c_str()) != 0)
            return 1;
        const double cs = seconds_since(t1);
        fs::remove(copy);
        ours.push_back(o);
        curl.push_back(c);
        full.push_back(cs);
        std::printf("%-6d %12.3f %12.1f | %12.3f %12.1f | %.2f | curl+sync+sha256sum %.3f s: %.2f\n", r + 1, o, mb / o, c,
                    mb / c, c / o, cs, cs / o);
    }
    std::printf("%-6s %12.3f %12.1f | %12.3f %12.1f | %.2f  (goal >= 0.8) | curl+sync+sha256sum %.3f s: %.2f\n",
                "median", median(ours), mb / median(ours), median(curl), mb / median(curl), median(curl) / median(ours),
                median(full), median(full) / median(ours));
    fs::remove_all(work);
    return 0;
}
