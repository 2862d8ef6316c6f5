// The generator's name look-ups: 40 species records fetched at once from a
// loopback stand-in of the GBIF API that answers each after a delay (a
// stand-in for the network's round trip), beside curl fetching the same 40
// addresses with --parallel, and one after the other, in the same run.
// Prints each round and the medians.
//
//   build/bin/gbif_names_bench [delay_ms=50] [rounds=5]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "app/taxonomy/gbif.h"
#include "tests/app/taxonomy/gbif_stand_in.h"

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

double timed(const std::string& cmd) {
    const auto t0 = Clock::now();
    if (std::system(cmd.c_str()) != 0) {
        std::fprintf(stderr, "failed: %s\n", cmd.c_str());
        std::exit(1);
    }
    return seconds_since(t0);
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    const int delay_ms = argc > 1 ? std::atoi(argv[1]) : 50;
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
    namespace gbif = quillo_tauri::server::gbif;
    quillo_test::GbifStandIn server([&](const std::string& path) {
        return quillo_test::StandInAnswer{200, "OK",
                                          R"({"key": 1, "canonicalName": "Canis lupus", "path": ")" + path + "\"}",
                                          std::chrono::milliseconds(delay_ms)};
    });
    std::vector<quillo_core::species_lists::FacetPair> pairs;
    std::string urls;
    for (std::int64_t k = 0; k < static_cast<std::int64_t>(gbif::kMaxNameLookups); ++k) {
        pairs.emplace_back(1000 + k, 1);
        urls += fmt::format(" -o /dev/null '{}/v1/species/{}'", server.base(), 1000 + k);
    }
    auto client = gbif::gbif_client(server.base());
    if (!client) return 1;

    std::printf("%zu look-ups, each answered after %d ms\n", pairs.size(), delay_ms);
    std::printf("%-6s %12s | %14s %14s\n", "round", "ours s", "curl -Z s", "curl serial s");
    std::vector<double> ours, parallel, serial;
    for (int r = 0; r < rounds; ++r) {
        const auto t0 = Clock::now();
        const auto names = gbif::gbif_names(*client, pairs, Clock::now() + gbif::kTimeout);
        ours.push_back(seconds_since(t0));
        if (names.size() != pairs.size()) {
            std::fprintf(stderr, "only %zu names of %zu\n", names.size(), pairs.size());
            return 1;
        }
        parallel.push_back(timed("curl -s --no-progress-meter --noproxy '*' -Z --parallel-immediate --parallel-max 40" + urls));
        serial.push_back(timed("curl -s --noproxy '*'" + urls));
        std::printf("%-6d %12.3f | %14.3f %14.3f\n", r + 1, ours.back(), parallel.back(), serial.back());
    }
    std::printf("%-6s %12.3f | %14.3f %14.3f\n", "median", median(ours), median(parallel), median(serial));
    return 0;
}
