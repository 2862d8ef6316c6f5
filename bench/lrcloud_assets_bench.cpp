// Client::assets over 100,000 assets (200 pages of 500, each asset with a
// payload shaped like the API's) from a loopback server, beside curl
// fetching the same pages over one connection and Python's json parsing
// them, in the same run. Prints assets per second for each, per round,
// the medians and our share of the peer's rate.
//
//   build/bin/lrcloud_assets_bench [rounds=3]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/cloud/api.h"
#include "bench/lrcloud_pages.h"

namespace {

using namespace quillo_bench::lrcloud;

// Hands out the same 900-character token on each call and ignores its argument. The peer's curl
// call sends a bearer header built from 900 "t" characters as well, so both sides carry requests
// of like size.
struct FixedToken : quillo_tauri::lrcloud::TokenSource {
    quillo_core::lrcloud::ApiResult<std::string> access_token(bool) override { return std::string(900, 't'); }
};

// The client is built before the clock starts, so the measured time covers the listing and the
// counting of its pages. A failed or short listing ends the program, since a rate worked out from
// part of the assets would not compare with the peer's.
double ours(const Server& s) {
    auto client = quillo_tauri::lrcloud::api::Client::new_(fmt::format("http://127.0.0.1:{}/v2", s.listener.port()),
                                                           "bench", std::make_shared<FixedToken>());
    std::size_t count = 0;
    const auto t0 = std::chrono::steady_clock::now();
    // Each page arrives by value and is dropped once its size is added, so the bench itself never
    // holds the whole listing in memory.
    auto r = client.assets("cat", std::nullopt, quillo_tauri::lrcloud::api::never(),
                           [&](std::vector<quillo_tauri::lrcloud::api::Asset> page) { count += page.size(); });
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    // A listing can succeed and still hold too few assets, so both are checked. In that case there
    // is no error to read, which is why the message then says "short".
    if (!r || count != static_cast<std::size_t>(kPages * kPerPage)) {
        std::fprintf(stderr, "listing failed: %s (%zu assets)\n", r ? "short" : r.error().to_string().c_str(), count);
        std::exit(1);
    }
    return static_cast<double>(count) / secs;
}

// curl fetches every page over one connection into files; Python's json
// reads them and touches each asset's fields. Timed inside Python, so the
// interpreter's start is not counted.
double peer(const Server& s, const std::filesystem::path& work) {
    // One url line and one output line per page: curl pairs them in order, so page i lands in
    // p<i>.json, the name the script opens later. The file has to be closed before Python starts
    // curl, or the last lines could still sit in the stream's buffer.
    std::ofstream cfg(work / "curl.cfg");
    for (int i = 0; i < kPages; ++i)
        cfg << fmt::format("url = \"http://127.0.0.1:{}{}\"\noutput = \"{}\"\n", s.listener.port(), page_path(i),
                           (work / fmt::format("p{}.json", i)).string());
    cfg.close();
    // The text passes through fmt, so {cfg}, {pages} and {dir} are filled in, while a doubled {{}}
    // comes out as Python's empty dict. The script cuts each page after its first newline, because
    // the line make_page puts in front is not JSON.
    const std::string script = fmt::format(R"PY(
import json, subprocess, time, sys
t0 = time.perf_counter()
subprocess.run(["curl", "-s", "-H", "Authorization: Bearer " + "t"*900, "-H", "X-API-Key: bench", "--config", "{cfg}"], check=True)
n = 0
for i in range({pages}):
    with open("{dir}/p%d.json" % i, "rb") as f:
        data = f.read()
    data = data[data.index(b"\n") + 1:]
    page = json.loads(data)
    for a in page["resources"]:
        p = a.get("payload", {{}})
        _ = (a.get("id"), a.get("subtype"), a.get("updated"), p.get("captureDate"),
             p.get("importSource", {{}}).get("fileName"), p.get("location", {{}}).get("latitude"),
             p.get("xmp", {{}}).get("tiff", {{}}).get("Make"), p.get("develop"))
        n += 1
sys.stdout.write("%d %f" % (n, n / (time.perf_counter() - t0)))
)PY",
                                           fmt::arg("cfg", (work / "curl.cfg").string()), fmt::arg("pages", kPages),
                                           fmt::arg("dir", work.string()));
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // script before python3 opens it.
    std::ofstream(work / "peer.py") << script;
    FILE* p = ::popen(fmt::format("python3 {}", (work / "peer.py").string()).c_str(), "r");
    // The buffer starts zeroed and the read leaves its last byte alone, so sscanf always finds a
    // terminated string.
    char buf[256] = {};
    std::size_t n = p ? std::fread(buf, 1, sizeof buf - 1, p) : 0;
    // The order matters: pclose is reached when popen gave a stream, and then it runs even if
    // nothing was read. With check=True a failing curl raises in Python, which shows here as a
    // nonzero exit status.
    if (!p || ::pclose(p) != 0 || n == 0) {
        std::fprintf(stderr, "peer failed\n");
        std::exit(1);
    }
    // Both start at zero, so output that does not parse leaves the count at 0 and fails the check
    // below.
    long count = 0;
    double rate = 0;
    std::sscanf(buf, "%ld %lf", &count, &rate);
    if (count != kPages * kPerPage) {
        std::fprintf(stderr, "peer read %ld assets\n", count);
        std::exit(1);
    }
    return rate;
}

// Takes a copy, so the caller's rounds keep their order. With an even number of rounds it gives
// the upper of the two middle values: for four rounds, the third smallest. The list must not be
// empty.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    // atoi gives 0 for text that is not a number, and max turns that, or a negative count, into
    // one round, so the medians always have a value.
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
    // The server comes first because each page has the listener's port in its base address. All
    // pages are in place before the first request is made.
    Server s;
    std::size_t bytes = 0;
    for (int i = 0; i < kPages; ++i) {
        s.answers.push_back(make_page(i, s.listener.port()));
        bytes += s.answers.back().size();
    }
    const auto work = std::filesystem::temp_directory_path() / fmt::format("lrcloud-bench-{}", ::getpid());
    std::filesystem::create_directories(work);
    std::printf("%d pages of %d assets, %.1f MiB in all\n", kPages, kPerPage, static_cast<double>(bytes) / (1 << 20));
    std::vector<double> a, b;
    // Ours and the peer take turns within a round, so a slow spell of the machine is less likely
    // to fall on one side alone.
    for (int r = 0; r < rounds; ++r) {
        a.push_back(ours(s));
        b.push_back(peer(s, work));
        std::printf("round %d: Client::assets %.0f assets/s, curl + Python json %.0f assets/s\n", r + 1, a.back(),
                    b.back());
    }
    std::filesystem::remove_all(work);
    // The last figure divides rates, so above 1 means ours is faster: 300,000 against 100,000
    // assets per second prints 3.00.
    const double ma = median(a), mb = median(b);
    std::printf("median: Client::assets %.0f assets/s, peer %.0f assets/s, ours/peer %.2f\n", ma, mb, ma / mb);
    return 0;
}
