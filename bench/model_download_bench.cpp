// The download runner fetching and installing a model archive (a folder of
// random bytes zipped by Debian's zip) from the loopback file server,
// beside `curl -o` of the same file followed by `sha256sum` and `unzip`,
// in turn for a few rounds of the same run. Our download is timed against
// curl's, our installation (digest, unpacking, placing) against
// sha256sum plus unzip. Prints each round and the medians.
//
//   build/bin/model_download_bench [megabytes=500] [rounds=3]
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "app/models/model_downloads.h"
#include "core/models/install.h"
#include "tests/support/file_server.h"

namespace {

namespace fs = std::filesystem;
namespace models = quillo_core::models;
using Clock = std::chrono::steady_clock;

// The clock is steady, so a change of the system time during a run can't distort an interval.
double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// Any nonzero status ends the whole benchmark, so a failed command never leaves a time behind to
// be compared.
void run_or_die(const std::string& cmd) {
    if (std::system(cmd.c_str()) != 0) {
        std::fprintf(stderr, "failed: %s\n", cmd.c_str());
        std::exit(1);
    }
}

// Wall time that includes starting the shell and the tool, since std::system returns once the
// command has finished.
double timed(const std::string& cmd) {
    const auto t0 = Clock::now();
    run_or_die(cmd);
    return seconds_since(t0);
}

// Takes a copy, so sorting leaves the caller's rounds in order. With an even number of values it
// picks the upper of the middle two: of four sorted values, the one at index 2.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// A folder of two files of random bytes (model weights hardly compress),
// zipped into `zip`.
void make_archive(const fs::path& work, std::uint64_t bytes, const fs::path& zip) {
    // This folder name is also the top entry of the zip and the `install_as` of the spec in main;
    // keep the three alike.
    const fs::path folder = work / "Bench.mlmodelc";
    fs::create_directories(folder / "weights");
    // A fixed seed makes the same bytes on every run of the same size.
    std::mt19937_64 rng(42);
    // 131,072 words of 8 bytes, so each full write is 1 MiB.
    std::vector<std::uint64_t> buf(1 << 17);
    // The first part takes what the division leaves over, so the two always add up to `bytes`. For
    // 500 MiB (524,288,000 bytes) they are 491,520,000 and 32,768,000.
    const std::uint64_t parts[2] = {bytes - bytes / 16, bytes / 16};
    const char* names[2] = {"weights/weight.bin", "model.mil"};
    for (int i = 0; i < 2; ++i) {
        std::ofstream out(folder / names[i], std::ios::binary);
        for (std::uint64_t left = parts[i]; left;) {
            for (auto& x : buf) x = rng();
            // Caps the last write at what is left, so the file gets its exact size and the
            // unsigned `left` ends at zero instead of wrapping.
            const std::size_t k = static_cast<std::size_t>(std::min<std::uint64_t>(left, buf.size() * 8));
            out.write(reinterpret_cast<const char*>(buf.data()), static_cast<std::streamsize>(k));
            left -= k;
        }
    }
    // Zipping from inside `work` makes the entry names start at Bench.mlmodelc rather than at the
    // temporary path.
    run_or_die(fmt::format("cd '{}' && zip -q -r '{}' Bench.mlmodelc", work.string(), zip.string()));
    fs::remove_all(folder);
}

}  // namespace

int main(int argc, char** argv) {
    // Counted in units of 1024 * 1024 bytes, while the archive line printed below divides by 1e6:
    // the default 500 shows as about 524 MB.
    const std::uint64_t mb = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 500;
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
    // A writable array, because mkdtemp replaces the X's in place with the name it chose.
    char tmpl[] = "/tmp/quillo-download-bench-XXXXXX";
    if (!::mkdtemp(tmpl)) return 1;
    const fs::path work = tmpl;
    const fs::path zip = work / "bench.zip";
    make_archive(work, mb * 1024 * 1024, zip);

    quillo_test::FileServer server;
    server.serve_file("m/bench.zip", zip);
    models::ResourceSpec spec;
    spec.id = "bench";
    spec.file = "m/bench.zip";
    spec.install_as = "Bench.mlmodelc";
    spec.version = "1";
    spec.role = models::Role::Encoder;
    // Size and digest are taken from the archive just built, so the spec describes exactly the
    // bytes the server hands out.
    spec.size = fs::file_size(zip);
    spec.sha256 = *models::sha256_file(zip);
    const std::string url = server.base() + spec.file;
    std::printf("archive: %.1f MB (%s)\n", static_cast<double>(spec.size) / 1e6, zip.c_str());
    std::printf("%-6s %12s %12s %12s | %12s %12s %12s | %s\n", "round", "ours dl s", "ours inst s", "ours s",
                "curl -o s", "sha+unzip s", "peers s", "ours/peers");

    std::vector<double> ours_dl, ours_inst, ours_all, curl, tools, peers;
    for (int r = 0; r < rounds; ++r) {
        const fs::path models_dir = work / "models";
        // Starts each round without the models folder, so nothing installed by an earlier round is
        // there to be found.
        fs::remove_all(models_dir);
        quillo_tauri::server::ModelDownloads d;
        d.base = server.base();
        d.models_dir = models_dir;
        Clock::time_point install_start{};
        double install_s = 0;
        // Wraps the real installer only to time it and passes its result on unchanged. The lambda
        // writes to this round's locals by reference, which outlive the download_one call below.
        d.install = [&](const fs::path& part, const models::ResourceSpec& s, const fs::path& dir) {
            install_start = Clock::now();
            auto out = models::install_zip(part, s, dir);
            install_s = seconds_since(install_start);
            return out;
        };
        // Built before the clock starts, so setting up the client is not counted.
        auto client = quillo_tauri::server::HttpClient::build(d.base, quillo_tauri::server::kDownloadTimeout);
        const auto t0 = Clock::now();
        auto done = quillo_tauri::server::download_one(d, *client, spec);
        const double all = seconds_since(t0);
        if (!done) {
            std::fprintf(stderr, "download failed: %s\n", done.error().to_string().c_str());
            return 1;
        }
        ours_all.push_back(all);
        ours_inst.push_back(install_s);
        // Whatever download_one does outside the install callback counts as download: 3.0 s in all
        // with 1.2 s of install gives 1.8 s.
        ours_dl.push_back(all - install_s);
        fs::remove_all(models_dir);

        const fs::path copy = work / "curl.zip";
        const fs::path unz = work / "unzipped";
        fs::remove_all(unz);
        // `--noproxy '*'` keeps a proxy set in the environment out of the loopback transfer.
        const double c = timed(fmt::format("curl -s --noproxy '*' -o '{}' '{}'", copy.string(), url));
        // Both commands only read the copy, so it doesn't matter which operand of the sum is
        // evaluated first.
        const double t = timed(fmt::format("sha256sum '{}' > /dev/null", copy.string())) +
                         timed(fmt::format("unzip -q -o '{}' -d '{}'", copy.string(), unz.string()));
        fs::remove(copy);
        fs::remove_all(unz);
        curl.push_back(c);
        tools.push_back(t);
        peers.push_back(c + t);
        // A last column below 1 means our download and install together beat the three tools.
        std::printf("%-6d %12.3f %12.3f %12.3f | %12.3f %12.3f %12.3f | %.2f\n", r + 1, ours_dl.back(),
                    ours_inst.back(), all, c, t, c + t, all / (c + t));
    }
    // Each median is taken on its own column, so the values may come from different rounds and
    // need not add up across the line. The last figure is the ratio of the two medians, not the
    // median of the ratios.
    std::printf("%-6s %12.3f %12.3f %12.3f | %12.3f %12.3f %12.3f | %.2f\n", "median", median(ours_dl),
                median(ours_inst), median(ours_all), median(curl), median(tools), median(peers),
                median(ours_all) / median(peers));
    fs::remove_all(work);
    return 0;
}
