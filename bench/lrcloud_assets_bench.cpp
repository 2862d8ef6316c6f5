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
#include "tests/support/loopback_listener.h"

namespace {

constexpr int kPages = 200;
constexpr int kPerPage = 500;

std::string page_path(int i) {
    return i == 0 ? "/v2/catalogs/cat/assets?limit=500&exclude=incomplete&subtype=image"
                  : fmt::format("/v2/catalogs/cat/assets?limit=500&exclude=incomplete&subtype=image&page={}", i);
}

std::string make_page(int i, std::uint16_t port) {
    nlohmann::json resources = nlohmann::json::array();
    for (int k = 0; k < kPerPage; ++k) {
        const int n = i * kPerPage + k;
        const std::string id = fmt::format("{:032x}", static_cast<unsigned long long>(n) * 2654435761ull);
        resources.push_back({
            {"id", id},
            {"type", "asset"},
            {"subtype", "image"},
            {"created", "2023-04-05T06:07:08.123456Z"},
            {"updated", fmt::format("2024-01-{:02}T10:{:02}:{:02}.000Z", 1 + n % 28, n % 60, (n / 60) % 60)},
            {"links",
             {{"self", {{"href", "assets/" + id}}},
              {"/rels/rendition_type/thumbnail2x", {{"href", "assets/" + id + "/renditions/thumbnail2x"}}},
              {"/rels/rendition_type/640", {{"href", "assets/" + id + "/renditions/640"}}},
              {"/rels/rendition_type/1280", {{"href", "assets/" + id + "/renditions/1280"}}},
              {"/rels/rendition_type/2048", {{"href", "assets/" + id + "/renditions/2048"}}}}},
            {"payload",
             {{"captureDate", "2023-04-05T06:07:08"},
              {"userCreated", "2023-04-05T06:07:08.123Z"},
              {"importSource",
               {{"fileName", fmt::format("IMG_{:05}.CR3", n % 100000)},
                {"fileSize", 25000000 + n},
                {"originalWidth", 6000},
                {"originalHeight", 4000},
                {"importedOnDevice", "Desktop"},
                {"importTimestamp", "2023-04-06T01:02:03Z"}}},
              {"location",
               {{"latitude", 45.0 + (n % 1000) / 1000.0},
                {"longitude", 4.0 + (n % 777) / 1000.0},
                {"city", "Lyon"},
                {"country", "France"},
                {"isoCountryCode", "FR"}}},
              {"xmp",
               {{"tiff", {{"Make", "Canon"}, {"Model", "EOS R5"}}},
                {"exif", {{"FNumber", {56, 10}}, {"ExposureTime", {1, 2000}}, {"ISOSpeedRatings", 800}}},
                {"aux", {{"Lens", "RF100-500mm F4.5-7.1 L IS USM"}, {"SerialNumber", "123456"}}}}},
              {"ratings", {{"ab12", {{"rating", n % 6}, {"date", "2024-01-01T00:00:00Z"}}}}},
              {"develop",
               {{"processVersion", "15.4"},
                {"Exposure2012", (n % 13) / 10.0},
                {"Contrast2012", 10},
                {"Highlights2012", -30},
                {"Shadows2012", 25},
                {"WhiteBalance", "As Shot"},
                {"ToneCurvePV2012", {"0, 0", "64, 60", "128, 128", "255, 255"}},
                {"crop", {{"Top", 0.1}, {"Left", 0.05}, {"Bottom", 0.9}, {"Right", 0.95}, {"Angle", 0}}}}}}}});
    }
    nlohmann::json page{{"base", fmt::format("http://127.0.0.1:{}/v2/catalogs/cat/", port)}, {"resources", std::move(resources)}};
    if (i + 1 < kPages) page["links"] = {{"next", {{"href", page_path(i + 1)}}}};
    return "while (1) {}\n" + page.dump();
}

struct Server {
    std::vector<std::string> answers;  // by page
    quillo_test::LoopbackListener listener{[this](int c) { serve(c); }};

    void serve(int c) {
        std::string buf;
        char chunk[16384];
        for (;;) {
            std::size_t end;
            while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
                ssize_t n = ::recv(c, chunk, sizeof chunk, 0);
                if (n <= 0) return;
                buf.append(chunk, static_cast<std::size_t>(n));
            }
            const std::string head = buf.substr(0, end);
            buf.erase(0, end + 4);
            const auto sp1 = head.find(' ');
            const std::string target = head.substr(sp1 + 1, head.find(' ', sp1 + 1) - sp1 - 1);
            int page = 0;
            if (auto at = target.find("&page="); at != std::string::npos) page = std::atoi(target.c_str() + at + 6);
            const std::string& body = answers.at(static_cast<std::size_t>(page));
            std::string resp = fmt::format("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: {}\r\n\r\n",
                                           body.size());
            if (!quillo_test::LoopbackListener::send_all(c, resp) || !quillo_test::LoopbackListener::send_all(c, body))
                return;
        }
    }
};

struct FixedToken : quillo_tauri::lrcloud::TokenSource {
    quillo_core::lrcloud::ApiResult<std::string> access_token(bool) override { return std::string(900, 't'); }
};

double ours(const Server& s) {
    auto client = quillo_tauri::lrcloud::api::Client::new_(fmt::format("http://127.0.0.1:{}/v2", s.listener.port()),
                                                           "bench", std::make_shared<FixedToken>());
    std::size_t count = 0;
    const auto t0 = std::chrono::steady_clock::now();
    auto r = client.assets("cat", std::nullopt, quillo_tauri::lrcloud::api::never(),
                           [&](std::vector<quillo_tauri::lrcloud::api::Asset> page) { count += page.size(); });
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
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
    std::ofstream cfg(work / "curl.cfg");
    for (int i = 0; i < kPages; ++i)
        cfg << fmt::format("url = \"http://127.0.0.1:{}{}\"\noutput = \"{}\"\n", s.listener.port(), page_path(i),
                           (work / fmt::format("p{}.json", i)).string());
    cfg.close();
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
    std::ofstream(work / "peer.py") << script;
    FILE* p = ::popen(fmt::format("python3 {}", (work / "peer.py").string()).c_str(), "r");
    char buf[256] = {};
    std::size_t n = p ? std::fread(buf, 1, sizeof buf - 1, p) : 0;
    if (!p || ::pclose(p) != 0 || n == 0) {
        std::fprintf(stderr, "peer failed\n");
        std::exit(1);
    }
    long count = 0;
    double rate = 0;
    std::sscanf(buf, "%ld %lf", &count, &rate);
    if (count != kPages * kPerPage) {
        std::fprintf(stderr, "peer read %ld assets\n", count);
        std::exit(1);
    }
    return rate;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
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
    for (int r = 0; r < rounds; ++r) {
        a.push_back(ours(s));
        b.push_back(peer(s, work));
        std::printf("round %d: Client::assets %.0f assets/s, curl + Python json %.0f assets/s\n", r + 1, a.back(),
                    b.back());
    }
    std::filesystem::remove_all(work);
    const double ma = median(a), mb = median(b);
    std::printf("median: Client::assets %.0f assets/s, peer %.0f assets/s, ours/peer %.2f\n", ma, mb, ma / mb);
    return 0;
}
