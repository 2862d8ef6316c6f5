// The self-updater fetching and verifying an update archive (random bytes,
// signed by Debian's minisign with a key made for the run) from the
// loopback file server, beside `curl -o` of the same file followed by
// `minisign -V`, in turn for a few rounds of the same run. Ours is the
// manifest check, the download and the signature check; the peers are the
// download and the verification. The archive's digest is taken while it
// downloads, so its cost shows in our download column. Prints each round
// and the medians.
//
//   build/bin/update_download_bench [megabytes=200] [rounds=3]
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
#include <nlohmann/json.hpp>

#include "app/platform/updater.h"
#include "tests/support/file_server.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

void run_or_die(const std::string& cmd) {
    // The command runs through the shell, so a program that isn't installed also gives a nonzero
    // status and ends the run here.
    if (std::system(cmd.c_str()) != 0) {
        std::fprintf(stderr, "failed: %s\n", cmd.c_str());
        std::exit(1);
    }
}

double timed(const std::string& cmd) {
    // The figure holds the start of the shell and of the program as well as its work. A failing
    // command ends the run, so it yields no time.
    const auto t0 = Clock::now();
    run_or_die(cmd);
    return seconds_since(t0);
}

// Sorts its own copy, so the caller's rounds keep their order, and takes the element at size / 2:
// of 3 values the second smallest, of 4 the third, with no averaging. The list must not be empty.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Random bytes (a compressed archive hardly compresses further).
void make_archive(const fs::path& file, std::uint64_t bytes) {
    // The fixed seed gives the same bytes in each run of the same size. The buffer is 131,072
    // words of 8 bytes, so 1 MiB is made and written at a time.
    std::mt19937_64 rng(7);
    std::vector<std::uint64_t> buf(1 << 17);
    std::ofstream out(file, std::ios::binary);
    for (std::uint64_t left = bytes; left;) {
        for (auto& x : buf) x = rng();
        // Capped at what is left, so the unsigned count can't wrap below zero and the loop ends at
        // exactly zero.
        const std::size_t k = static_cast<std::size_t>(std::min<std::uint64_t>(left, buf.size() * 8));
        out.write(reinterpret_cast<const char*>(buf.data()), static_cast<std::streamsize>(k));
        left -= k;
    }
}

}  // namespace

int main(int argc, char** argv) {
    const std::uint64_t mb = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 200;
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
    // mkdtemp writes the final name over the X's, so this has to be a writable array.
    char tmpl[] = "/tmp/quillo-update-bench-XXXXXX";
    if (!::mkdtemp(tmpl)) return 1;
    const fs::path work = tmpl;
    const fs::path archive = work / "quillo-2.0.0.tar.gz";
    const fs::path pub = work / "bench.pub", key = work / "bench.key";
    make_archive(archive, mb * 1024 * 1024);
    // A key without a password, and the prehashed signature minisign makes
    // by default.
    run_or_die(fmt::format("minisign -G -W -p '{}' -s '{}' > /dev/null", pub.string(), key.string()));
    // minisign puts the signature beside the archive, under its name plus .minisig; the manifest
    // and the peer's copy below both take it from there.
    run_or_die(fmt::format("minisign -S -s '{}' -m '{}' -t 'quillo 2.0.0' > /dev/null", key.string(),
                           archive.string()));
    const std::string pub_text = slurp(pub);
    // The public key file is a comment line and then the key: 42 bytes in base64, which is 42 / 3
    // * 4 = 56 characters.
    const std::string key_line = pub_text.substr(pub_text.find('\n') + 1, 56);

    quillo_test::FileServer server;
    server.serve_file("quillo-2.0.0.tar.gz", archive);
    // The version offered is above the 1.0.0 the updater is given below; a round that gets no
    // offer ends the run. The signature travels inside the manifest as the whole text of the
    // .minisig file.
    server.serve_bytes("latest.json", nlohmann::json{{"version", "2.0.0"},
                                                     {"notes", ""},
                                                     {"url", server.base() + "quillo-2.0.0.tar.gz"},
                                                     {"signature", slurp(fs::path(archive.string() + ".minisig"))}}
                                          .dump());
    const std::string url = server.base() + "quillo-2.0.0.tar.gz";
    std::printf("archive: %.1f MB (%s)\n", static_cast<double>(fs::file_size(archive)) / 1e6, archive.c_str());
    std::printf("%-6s %12s %12s %12s | %12s %12s %12s | %s\n", "round", "ours dl s", "ours verify s", "ours s",
                "curl -o s", "minisign s", "peers s", "ours/peers");

    std::vector<double> ours_dl, ours_verify, ours_all, curl, mini, peers;
    for (int r = 0; r < rounds; ++r) {
        auto updater = quillo_tauri::platform::make_updater(
            {.endpoint = server.base() + "latest.json", .public_key = key_line, .current_version = "1.0.0",
             .install_dir = work / "opt"});
        if (!updater) {
            std::fprintf(stderr, "updater: %s\n", updater.error().c_str());
            return 1;
        }
        // This clock covers the check and the download together, so the manifest's fetch counts in
        // the download column.
        const auto t0 = Clock::now();
        auto offer = (*updater)->check();
        if (!offer || !*offer) {
            std::fprintf(stderr, "check: %s\n", offer ? "no update" : offer.error().c_str());
            return 1;
        }
        std::uint64_t got = 0;
        auto downloaded =
            (*updater)->download(**offer, [&](std::size_t n, std::optional<std::uint64_t>) { got += n; });
        if (!downloaded) {
            std::fprintf(stderr, "download: %s\n", downloaded.error().c_str());
            return 1;
        }
        const double dl = seconds_since(t0);
        const auto t1 = Clock::now();
        if (auto ok = (*updater)->verify(**offer, *downloaded); !ok) {
            std::fprintf(stderr, "verify: %s\n", ok.error().c_str());
            return 1;
        }
        // Read before the archive is dropped from memory, so freeing it isn't counted.
        const double verify = seconds_since(t1);
        *downloaded = {};
        ours_dl.push_back(dl);
        ours_verify.push_back(verify);
        ours_all.push_back(dl + verify);

        const fs::path copy = work / "curl.tar.gz";
        const double c = timed(fmt::format("curl -s --noproxy '*' -o '{}' '{}'", copy.string(), url));
        // minisign -V looks for the signature under the file's name plus .minisig. It is copied
        // between the two timed commands, and it stays after the round while the archive's copy is
        // removed, hence the overwrite.
        fs::copy_file(archive.string() + ".minisig", copy.string() + ".minisig", fs::copy_options::overwrite_existing);
        const double m = timed(fmt::format("minisign -V -q -p '{}' -m '{}'", pub.string(), copy.string()));
        fs::remove(copy);
        curl.push_back(c);
        mini.push_back(m);
        peers.push_back(c + m);
        std::printf("%-6d %12.3f %12.3f %12.3f | %12.3f %12.3f %12.3f | %.2f\n", r + 1, dl, verify, dl + verify, c, m,
                    c + m, (dl + verify) / (c + m));
    }
    // Each column's median is taken on its own, so the total needn't equal the sum of the two
    // beside it. The last figure is the ratio of the medians, not the median of the rounds'
    // ratios.
    std::printf("%-6s %12.3f %12.3f %12.3f | %12.3f %12.3f %12.3f | %.2f\n", "median", median(ours_dl),
                median(ours_verify), median(ours_all), median(curl), median(mini), median(peers),
                median(ours_all) / median(peers));
    fs::remove_all(work);
    return 0;
}
