// A Google pick's download and decode: 500 JPEGs of 800 by 533 pixels
// served by the stand-in Picker on 127.0.0.1, each fetched the way a pick
// fetches it (a new client per photo, the Bearer header, the "=w800-h800"
// suffix) and decoded, beside curl fetching the same 500 addresses with the
// same header in one invocation, in the same run. Prints items per second
// for each, per round, the medians and our share of curl's rate (goal: at
// least 0.5); beside them our time split into fetch and decode, and djpeg
// decoding the same 500 files (one process each) as the decode's peer.
//
//   build/bin/google_pick_bench [rounds=3] [photos=500]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "app/cloud/google_picker.h"
#include "app/cloud/google_token.h"
#include "bench/bench_support.h"
#include "bench/synthetic_jpeg.h"
#include "core/decode/image_source.h"
#include "tests/support/google_fake.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
    const int photos = argc > 2 ? std::max(1, std::atoi(argv[2])) : 500;
    auto home = quillo_bench::bench_home("google-pick-bench");
    if (!home) {
        std::fprintf(stderr, "no temporary folder\n");
        return 1;
    }

    quillo_test::GoogleFake fake;
    std::vector<std::string> urls;
    std::size_t served_bytes = 0;
    const fs::path files = *home / "served";
    fs::create_directories(files);
    for (int i = 0; i < photos; ++i) {
        const auto jpeg = quillo_bench::make_jpeg(800, 533, static_cast<unsigned>(i + 1));
        served_bytes += jpeg.size();
        const std::string id = fmt::format("AF1Qbench{:04}", i);
        std::ofstream(files / (id + ".jpg"), std::ios::binary)
            .write(reinterpret_cast<const char*>(jpeg.data()), static_cast<std::streamsize>(jpeg.size()));
        fake.set_media(id, std::string(jpeg.begin(), jpeg.end()));
        urls.push_back(fake.media_url(id));
    }
    fake.accept_refresh_token("1//bench-refresh");
    ::setenv("QUILLO_GOOGLE_TOKEN_URL", fake.token_url().c_str(), 1);
    ::setenv("QUILLO_GOOGLE_PICKER_API", fake.picker_api().c_str(), 1);
    ::setenv("QUILLO_GOOGLE_CLIENT_ID", fake.client_id.c_str(), 1);
    ::setenv("QUILLO_GOOGLE_CLIENT_SECRET", fake.client_secret.c_str(), 1);
    auto grant = quillo_tauri::server::google_source::refresh_access_token("1//bench-refresh");
    if (!grant) {
        std::fprintf(stderr, "token grant failed: %s\n", grant.error().to_string().c_str());
        return 1;
    }
    const std::string token = grant->access_token;

    // curl's configuration: one invocation, every address, the header.
    const fs::path config = *home / "curl.conf";
    {
        std::ofstream c(config);
        c << "silent\nfail\nnoproxy = \"*\"\nheader = \"Authorization: Bearer " << token << "\"\n";
        for (const auto& u : urls) c << "url = \"" << u << "=w800-h800\"\noutput = \"/dev/null\"\n";
    }
    const std::string curl_cmd = fmt::format("curl --config '{}'", config.string());
    const std::string djpeg_cmd =
        fmt::format("for f in '{}'/*.jpg; do djpeg -outfile /dev/null \"$f\" || exit 1; done", files.string());

    std::printf("%d photos of 800x533, %.1f MB served from 127.0.0.1\n", photos, served_bytes / 1e6);
    std::printf("%-6s %14s %14s %10s %12s %12s %9s\n", "round", "ours items/s", "curl items/s", "ours/curl",
                "ours fetch s", "ours decode s", "djpeg s");
    std::vector<double> ours, curl, fetches, decodes, djpegs;
    for (int r = 0; r < rounds; ++r) {
        auto t0 = Clock::now();
        std::size_t decoded = 0;
        double fetch_s = 0;
        for (const auto& u : urls) {
            const auto f0 = Clock::now();
            auto bytes = quillo_tauri::server::google_picker::download_media(token, u, 800);
            fetch_s += seconds_since(f0);
            if (!bytes) {
                std::fprintf(stderr, "download failed: %s\n", bytes.error().to_string().c_str());
                return 1;
            }
            auto frame = quillo_core::image_source::decode_image_bytes(
                {reinterpret_cast<const std::uint8_t*>(bytes->data()), bytes->size()}, "photo.jpg");
            if (frame) ++decoded;
        }
        const double ours_s = seconds_since(t0);
        fetches.push_back(fetch_s);
        decodes.push_back(ours_s - fetch_s);
        if (decoded != urls.size()) {
            std::fprintf(stderr, "%zu of %zu decoded\n", decoded, urls.size());
            return 1;
        }
        t0 = Clock::now();
        if (std::system(curl_cmd.c_str()) != 0) {
            std::fprintf(stderr, "curl failed\n");
            return 1;
        }
        const double curl_s = seconds_since(t0);
        t0 = Clock::now();
        if (std::system(djpeg_cmd.c_str()) != 0) {
            std::fprintf(stderr, "djpeg failed\n");
            return 1;
        }
        djpegs.push_back(seconds_since(t0));
        ours.push_back(photos / ours_s);
        curl.push_back(photos / curl_s);
        std::printf("%-6d %14.1f %14.1f %10.2f %12.2f %12.2f %9.2f\n", r + 1, ours.back(), curl.back(),
                    ours.back() / curl.back(), fetches.back(), decodes.back(), djpegs.back());
    }
    const double share = median(ours) / median(curl);
    std::printf("median %14.1f %14.1f %10.2f %12.2f %12.2f %9.2f  goal >= 0.5: %s\n", median(ours), median(curl),
                share, median(fetches), median(decodes), median(djpegs), share >= 0.5 ? "met" : "missed");
    std::error_code ec;
    fs::remove_all(*home, ec);
    return 0;
}
