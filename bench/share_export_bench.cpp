// The image export for sharing, in the same run and on the same files:
//
//   GET /export-image/{lr_id}?edge=2048 over `photos` JPEGs of 6000 x 4000,
//   one after the other, beside `vipsthumbnail --size 2048` making the same
//   renditions in one process (goal: at most 2x).
//
//   build/bin/share_export_bench [photos=50] [rounds=3]
//
// The photos are made in a temporary folder: smooth gradients with fine
// detail, so the decoder and the resampler see a camera-like picture.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "app/http/server.h"
#include "app/wiring/routes.h"
#include "app/wiring/state.h"
#include "bench/bench_support.h"
#include "bench/loopback.h"
#include "core/inference/detector.h"
#include "core/migrations/migrations.h"

using namespace quillo_tauri::server;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

namespace {

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

// Takes its vector by value, so the sort leaves the caller's order alone. The middle index rounds
// up: of three samples it returns the second smallest, of four the third. The vector must not be
// empty, which the lower bound of one round in main ensures.
double p50(std::vector<double> ms) {
    std::sort(ms.begin(), ms.end());
    return ms[ms.size() / 2];
}

bool write_photo(const fs::path& path, unsigned seed) {
    constexpr std::uint32_t w = 6000, h = 4000;
    // One picture is 72,000,000 bytes. The std::size_t operand makes the product, and the index
    // below, computed in that type instead of 32 bits.
    std::vector<std::uint8_t> rgb(std::size_t{w} * h * 3);
    for (std::uint32_t y = 0; y < h; ++y)
        for (std::uint32_t x = 0; x < w; ++x) {
            std::uint8_t* p = &rgb[(std::size_t{y} * w + x) * 3];
            // A repeating texture from 0 to 16 laid over the gradients. One step in x moves it by
            // 7 modulo 17, so with y and seed 0 the row starts 0, 7, 14, 4. The seed shifts the
            // pattern, which makes the photos differ.
            const unsigned n = (x * 7 + y * 13 + seed * 31) % 17;
            // The gradient reaches 254 at x = 5999, so with n = 5 the sum is 259 and the mask
            // wraps it to 3.
            p[0] = static_cast<std::uint8_t>((x * 255 / w + n) & 0xff);
            p[1] = static_cast<std::uint8_t>((y * 255 / h + seed * 5) & 0xff);
            p[2] = static_cast<std::uint8_t>(((x + y) * 255 / (w + h) + n * 3) & 0xff);
        }
    auto jpeg = quillo_core::inference::encode_jpeg_rgb(rgb, w, h, 92);
    if (!jpeg) return false;
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(jpeg->data()),
                                                static_cast<std::streamsize>(jpeg->size()));
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    // atoi gives 0 for text that is no number, and max turns that into 1. Later divisions by
    // photos * rounds and the medians rely on both being at least 1.
    const int photos = argc > 1 ? std::max(1, std::atoi(argv[1])) : 50;
    const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
    auto home = quillo_bench::bench_home("share-export-bench");
    if (!home) return 1;
    const fs::path src = *home / "photos";
    const fs::path vips_out = *home / "vips";
    fs::create_directories(src);
    fs::create_directories(vips_out);
    fmt::print("making {} photos of 6000 x 4000\n", photos);
    std::vector<fs::path> files;
    for (int i = 0; i < photos; ++i) {
        // The same three-digit number names the file, the lr_id in the database and the request
        // path, so the three formats must change together.
        files.push_back(src / fmt::format("p{:03}.jpg", i));
        if (!write_photo(files.back(), static_cast<unsigned>(i))) return 1;
    }

    auto gate = db::DbGate::open((*home / "quillo.duckdb").string());
    if (!gate) return 1;
    {
        auto w = gate->writer->lock();
        if (!quillo_core::database_migrations::run_migrations(*w)) return 1;
        for (int i = 0; i < photos; ++i)
            if (!w->execute("INSERT INTO images (lr_id, catalog, lr_path) VALUES (?, 'Folder', ?)",
                            db::params(fmt::format("fp:p{:03}", i), files[static_cast<std::size_t>(i)].string())))
                return 1;
    }
    auto state = ServerState::build({*gate, *home, *home / "thumbnails", nullptr, nullptr});
    if (!state) return 1;
    ServerOptions opt;
    // Port 0 lets the system pick a free port; start() returns the one to connect to.
    opt.port = 0;
    HttpServer server(build_router(*state), {}, opt);
    auto port = server.start();
    if (!port) return 1;
    const int fd = quillo_bench::connect_to(*port);

    // The %s is for vipsthumbnail, which puts each input's base name there. All inputs go into one
    // command, so process start is paid once a round.
    std::string vips_cmd = "vipsthumbnail --size 2048 -o '" + (vips_out / "%s.jpg").string() + "'";
    for (const auto& f : files) vips_cmd += " '" + f.string() + "'";

    std::vector<double> ours, peer;
    std::size_t bytes = 0;
    for (int r = 0; r < rounds; ++r) {
        auto t0 = Clock::now();
        std::string buf, body;
        for (int i = 0; i < photos; ++i) {
            // %3A is the encoded colon, so photo 7 asks for the lr_id fp:p007.
            const std::string request =
                fmt::format("GET /export-image/fp%3Ap{:03}?edge=2048 HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n\r\n", i, *port);
            if (::write(fd, request.data(), request.size()) != static_cast<ssize_t>(request.size())) return 1;
            if (!quillo_bench::read_response(fd, buf, &body)) return 1;
            bytes += body.size();
        }
        ours.push_back(ms_since(t0));
        t0 = Clock::now();
        if (std::system(vips_cmd.c_str()) != 0) {
            std::fprintf(stderr, "vipsthumbnail failed\n");
            return 1;
        }
        peer.push_back(ms_since(t0));
    }
    // The ratio printed is one median over the other, not a median of the per-round ratios.
    const double a = p50(ours), b = p50(peer);
    fmt::print("export   ours {:9.1f} ms   vipsthumbnail {:9.1f} ms   ratio {:.2f} (goal <= 2)   ({} photos, {} KB a "
               "rendition)\n",
               a, b, b > 0 ? a / b : 0.0, photos, bytes / std::size_t(photos * rounds) / 1024);
    ::close(fd);
    server.stop();
    std::error_code ec;
    fs::remove_all(*home, ec);
    return 0;
}
