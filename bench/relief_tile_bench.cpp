// Relief tiles from the ETOPO5 base pack: build_tile plus the payload for
// 500 tiles of zooms 2-5, cold (a fresh source: every Terrarium tile is
// decoded) and warm (each zoom's tiles built a second time from the same
// source, so that their Terrarium tiles are held decoded, as the peer holds
// its Mercator rasters; the 500 tiles together need more source tiles than
// the source keeps), beside GDAL resampling the same 500 grids from the
// Mercator rasters in one Python process (tools/relief_warp_peer.py), in the
// same run. The layers' indexes are built before either is timed; the cold
// pass's CPU time is shown beside its wall time, as decoding runs on the
// source's own threads. Then the first 100 of those tiles asked again
// through the routes' cache of built tiles (each payload copied out as the
// route copies it into its reply), beside reading the same bytes from one
// file per tile (warm in the page cache), in the same round.
//
//   build/bin/relief_tile_bench [rounds=3]
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/terrain/layers.h"
#include "core/terrain/pack.h"
#include "core/terrain/payload.h"
#include "core/terrain/terrarium.h"
#include "core/terrain/tile_cache.h"

namespace {

namespace fs = std::filesystem;
namespace t = quillo_core::terrain;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

double cpu_seconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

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

// 500 tiles: every tile of zooms 2 and 3, then every k-th of zooms 4 and 5.
std::vector<t::GeoTile> bench_tiles() {
    std::vector<t::GeoTile> out;
    auto take = [&](std::uint8_t z, std::size_t want) {
        const std::uint32_t cols = 2u << z, rows = 1u << z;
        const std::size_t all = std::size_t{cols} * rows, step = std::max<std::size_t>(1, all / want);
        for (std::size_t i = 0; i < all && out.size() < 500; i += step)
            out.push_back({static_cast<std::uint32_t>(i % cols), static_cast<std::uint32_t>(i / cols), z});
    };
    take(2, 32);
    take(3, 128);
    take(4, 220);
    take(5, 120);
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 3;
    const std::string root = QUILLO_BENCH_SOURCE_DIR;
    std::string dir = output_of("bash '" + root + "/tools/terrain_pack_fixture'");
    while (!dir.empty() && dir.back() == '\n') dir.pop_back();
    auto pack = t::Pack::open(fs::path(dir) / "terrain-base.pack");
    if (!pack) {
        std::fprintf(stderr, "no base pack: %s\n", pack.error().to_string().c_str());
        return 1;
    }
    const auto tiles = bench_tiles();
    const fs::path list = fs::temp_directory_path() / ("quillo-relief-bench-" + std::to_string(getpid()) + ".txt");
    {
        std::ofstream out(list);
        for (const auto& g : tiles) out << int(g.z) << ' ' << g.x << ' ' << g.y << '\n';
    }
    (void)t::land::index(), (void)t::lakes::index(), (void)t::salt::index(), (void)t::ice::index(),
        (void)t::borders::index();
    std::printf("%zu tiles, zooms 2-5, layers %s\n", tiles.size(), t::geodata::land().empty() ? "empty" : "compiled in");
    {
        // Untimed: a digest of every payload, so that two builds of the
        // program can be checked to send the same bytes.
        t::TerrariumSource source({*pack});
        std::uint64_t digest = 0xcbf29ce484222325ull;
        std::size_t bytes = 0;
        for (const auto& g : tiles) {
            auto b = t::payload::tile_bytes(source, g);
            if (!b) {
                std::fprintf(stderr, "tile %d/%u/%u: %s\n", g.z, g.x, g.y, b.error().to_string().c_str());
                return 1;
            }
            bytes += b->size();
            for (std::uint8_t v : *b) digest = (digest ^ v) * 0x100000001b3ull;
        }
        std::printf("payloads: %zu bytes, FNV-1a %016llx\n", bytes, static_cast<unsigned long long>(digest));
    }
    std::printf("%-6s %12s %12s | %14s | %s %s\n", "round", "cold s", "warm s", "gdal.Warp s", "cold/gdal", "warm/gdal");
    std::vector<double> cold, warm, gdal;
    auto build_all = [&](t::TerrariumSource& source, std::size_t from, std::size_t to) -> bool {
        std::size_t bytes = 0;
        for (std::size_t i = from; i < to; ++i) {
            const auto& g = tiles[i];
            auto b = t::payload::tile_bytes(source, g);
            if (!b) {
                std::fprintf(stderr, "tile %d/%u/%u: %s\n", g.z, g.x, g.y, b.error().to_string().c_str());
                return false;
            }
            bytes += b->size();
        }
        return bytes != 0;
    };
    std::vector<double> cold_cpu;
    for (int r = 0; r < rounds; ++r) {
        double times[2] = {0, 0};
        {
            t::TerrariumSource source({*pack});
            const double c0 = cpu_seconds();
            const auto t0 = Clock::now();
            if (!build_all(source, 0, tiles.size())) return 1;
            times[0] = seconds_since(t0);
            cold_cpu.push_back(cpu_seconds() - c0);
        }
        {
            t::TerrariumSource source({*pack});
            for (std::size_t from = 0; from < tiles.size();) {
                std::size_t to = from;
                while (to < tiles.size() && tiles[to].z == tiles[from].z) ++to;
                if (!build_all(source, from, to)) return 1;
                const auto t0 = Clock::now();
                if (!build_all(source, from, to)) return 1;
                times[1] += seconds_since(t0);
                from = to;
            }
        }
        const std::string peer = output_of("/usr/bin/python3 '" + root + "/tools/relief_warp_peer.py' '" + list.string() + "'");
        if (peer.empty()) {
            std::fprintf(stderr, "the GDAL peer failed\n");
            return 1;
        }
        const double g = std::strtod(peer.c_str(), nullptr);
        cold.push_back(times[0]);
        warm.push_back(times[1]);
        gdal.push_back(g);
        std::printf("%-6d %12.3f %12.3f | %14.3f | %9.2f %9.2f | cold CPU %.3f s\n", r + 1, times[0], times[1], g,
                    times[0] / g, times[1] / g, cold_cpu.back());
    }
    std::printf("%-6s %12.3f %12.3f | %14.3f | %9.2f %9.2f  (time ratio; goal <= 1)\n", "median", median(cold),
                median(warm), median(gdal), median(cold) / median(gdal), median(warm) / median(gdal));
    fs::remove(list);

    // Asked again: kept tiles beside the same bytes read from files.
    constexpr std::size_t kAgain = 100;
    const fs::path files = fs::temp_directory_path() / ("quillo-relief-again-" + std::to_string(getpid()));
    fs::create_directories(files);
    t::TerrariumSource source({*pack});
    t::TileCache cache;
    for (std::size_t i = 0; i < kAgain; ++i) {
        auto b = t::cached_tile_bytes(source, cache, tiles[i]);
        if (!b) return 1;
        std::ofstream(files / std::to_string(i), std::ios::binary)
            .write(reinterpret_cast<const char*>((*b)->data()), static_cast<std::streamsize>((*b)->size()));
    }
    if (cache.size() != kAgain) {
        std::fprintf(stderr, "the cache kept %zu of %zu tiles\n", cache.size(), kAgain);
        return 1;
    }
    std::printf("\n%zu tiles asked again, %zu bytes kept\n%-6s %12s %12s | %s\n", kAgain, cache.bytes(), "round",
                "kept ms", "file ms", "kept/file");
    std::vector<double> kept_ms, file_ms;
    for (int r = 0; r < rounds; ++r) {
        std::size_t sum = 0;
        auto t0 = Clock::now();
        for (std::size_t i = 0; i < kAgain; ++i) {
            auto b = t::cached_tile_bytes(source, cache, tiles[i]);
            if (!b) return 1;
            std::string body;
            body.assign(reinterpret_cast<const char*>((*b)->data()), (*b)->size());
            sum += body.size();
        }
        const double k = seconds_since(t0) * 1e3;
        t0 = Clock::now();
        for (std::size_t i = 0; i < kAgain; ++i) {
            std::ifstream in(files / std::to_string(i), std::ios::binary | std::ios::ate);
            std::string body(static_cast<std::size_t>(in.tellg()), '\0');
            in.seekg(0);
            in.read(body.data(), static_cast<std::streamsize>(body.size()));
            sum -= static_cast<std::size_t>(in.gcount());
        }
        const double f = seconds_since(t0) * 1e3;
        if (sum != 0) return 1;
        kept_ms.push_back(k);
        file_ms.push_back(f);
        std::printf("%-6d %12.3f %12.3f | %9.2f\n", r + 1, k, f, k / f);
    }
    std::printf("%-6s %12.3f %12.3f | %9.2f  (time ratio; goal <= 2)\n", "median", median(kept_ms), median(file_ms),
                median(kept_ms) / median(file_ms));
    std::error_code ec;
    fs::remove_all(files, ec);
    return 0;
}
