// Latency of GET /detections on a large library: pages of full records,
// "queue" pages and whole-library "triage" replies, through the real route
// on a local server. Prints p50/p99 per case; each whole-library case is
// followed by its peer, as many bytes sent from memory by the same server,
// and the ratio of the two p50s.
//
//   build/bin/listing_bench [DB=~/.cache/quillo-fixtures/listing.duckdb] [rounds=30] [only]
//
// `only` keeps the cases whose name contains it ("whole", "triage"), or the
// matrix alone ("matrix").
//
// The "matrix" cases are 100-record pages: full and compact records, the
// first page and a deep one, over the whole library, one catalog and one
// species. Each prints, in the same run and the same rounds:
//   warm    the page asked again, as a grid asks for it after a reload;
//   new     a page of the same filter not asked before (its boxes known,
//           its records not yet);
//   uncached  the same page computed from the database alone, in process
//           (what every page cost before the listing cache);
//   floor   a bare DuckDB read of the page's 100 boxes by key, every
//           column of the table, on the same file.
// After the matrix, what the listing cache holds (the key texts are the
// photos' and boxes' texts it keeps for every row), and the size of the
// copy of the triage values when one is held.
//
// "triage, whole library, after a write" asks the whole-library triage
// right after a write that does not say what it changed, so nothing held
// serves it: the first triage after a start or such a write.
//
// The "writer" case (`only` = "writer") asks the same 100-record pages, a
// grid scrolling back and forth over twenty of them, first with nothing
// writing, then while a background pass stores geographic verdicts: slices
// of 400 boxes every 50 ms, through the pass's own write and on a thread
// marked as background, as the pass does after a start. Both rows print in
// the same run, with the writes made meanwhile.
//
// The database comes from tools/gen_listing_db (200,000 photos, 500,000
// boxes). When it is absent, a smaller one (20,000 photos, 50,000 boxes) is
// generated in a temporary folder, and the output says so.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "app/places/geo_prior_pass.h"
#include "app/review/listing.h"
#include "app/review/listing_cache.h"
#include "app/review/species_numbers.h"
#include "app/wiring/routes.h"
#include "app/http/server.h"
#include "app/wiring/state.h"
#include "bench/loopback.h"
#include "core/db/open_database.h"
#include "core/migrations/migrations.h"
#include "tools/listing_db.h"

using namespace quillo_tauri::server;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

namespace {

using quillo_bench::connect_to;

// One GET on a keep-alive connection; returns the body size.
std::size_t get(int fd, std::uint16_t port, const std::string& target) {
    const std::string req = fmt::format("GET {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n\r\n", target, port);
    if (::write(fd, req.data(), req.size()) != static_cast<ssize_t>(req.size())) std::exit(1);
    std::string buf;
    for (;;) {
        auto end = buf.find("\r\n\r\n");
        if (end != std::string::npos) {
            std::string head = buf.substr(0, end);
            std::transform(head.begin(), head.end(), head.begin(), ::tolower);
            auto cl = head.find("content-length: ");
            std::size_t len = cl == std::string::npos ? 0 : std::strtoul(head.c_str() + cl + 16, nullptr, 10);
            if (buf.size() >= end + 4 + len) {
                if (buf.compare(0, 12, "HTTP/1.1 200") != 0) {
                    std::fprintf(stderr, "%s: unexpected reply: %.200s\n", target.c_str(), buf.c_str());
                    std::exit(1);
                }
                return len;
            }
        }
        char tmp[1 << 16];
        ssize_t n = ::read(fd, tmp, sizeof tmp);
        if (n <= 0) {
            std::fprintf(stderr, "%s: connection closed\n", target.c_str());
            std::exit(1);
        }
        buf.append(tmp, static_cast<std::size_t>(n));
    }
}

double pct(std::vector<double> ms, double p) {
    std::sort(ms.begin(), ms.end());
    return ms[std::min(ms.size() - 1, static_cast<std::size_t>(p * (ms.size() - 1) + 0.5))];
}

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

fs::path default_db() {
    if (const char* p = std::getenv("QUILLO_LISTING_DB"); p && *p) return p;
    const char* fx = std::getenv("QUILLO_FIXTURES");
    fs::path root = fx && *fx ? fs::path(fx) : fs::path(std::getenv("HOME") ? std::getenv("HOME") : "/root") / ".cache/quillo-fixtures";
    return root / "listing.duckdb";
}

}  // namespace

int main(int argc, char** argv) {
    const fs::path source = argc > 1 ? fs::path(argv[1]) : default_db();
    const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 30;
    const std::string only = argc > 3 ? argv[3] : "";

    char dir_template[] = "/tmp/quillo-listing-bench-XXXXXX";
    const char* dir = mkdtemp(dir_template);
    if (!dir) return 1;
    const fs::path data = dir;
    const fs::path file = data / "quillo.duckdb";
    std::error_code ec;
    if (fs::exists(source)) {
        // A copy: opening the server state may write settings.
        fs::copy_file(source, file, ec);
        if (ec) {
            std::fprintf(stderr, "copy %s: %s\n", source.c_str(), ec.message().c_str());
            return 1;
        }
        fmt::print("database: {}\n", source.string());
    } else {
        fmt::print("database: {} is absent (run tools/gen_listing_db); generating a smaller one: "
                   "20,000 photos, 50,000 boxes\n", source.string());
        auto database = quillo_core::db::open_database(file.string());
        if (!database) return 1;
        auto conn = quillo_core::db::Connection::open(*database);
        if (!conn || !quillo_core::database_migrations::run_migrations(*conn) ||
            !quillo_tools::fill_listing_db(*conn, {20'000, 50'000}) || !conn->exec("CHECKPOINT")) {
            std::fprintf(stderr, "could not generate the database\n");
            return 1;
        }
    }
    auto gate = db::DbGate::open(file.string());
    if (!gate) {
        std::fprintf(stderr, "database: %s\n", gate.error().to_string().c_str());
        return 1;
    }
    {
        auto w = gate->writer->lock();
        if (!quillo_core::database_migrations::run_migrations(*w)) return 1;
    }
    std::int64_t boxes = 0, photos = 0, listed = 0;
    {
        auto r = gate->read_pool->lock();
        boxes = r->query_i64("SELECT count(*) FROM detections")->value_or(0);
        // What GET /detections lists by default: pages are drawn from these.
        listed = r->query_i64("SELECT count(*) FROM detections d WHERE (d.rtdetr_confidence IS NULL OR "
                              "d.rtdetr_confidence >= 0.5) AND COALESCE(d.state, '') <> 'rejected'")
                     ->value_or(0);
        photos = r->query_i64("SELECT count(*) FROM images")->value_or(0);
    }
    fmt::print("{} photos, {} boxes, {} listed by default\n", photos, boxes, listed);
    auto state = ServerState::build({*gate, data, data / "thumbnails", nullptr, nullptr});
    if (!state) return 1;
    ServerOptions opt;
    opt.port = 0;
    Router router = build_router(*state);
    // The peer of the whole-library cases: as many bytes, already in
    // memory, through the same server and client. What is left above it is
    // the cost of building the reply.
    router.get("/bench/floor", [](Request& req, Responder res) {
        auto it = req.query.find("n");
        Response r;
        r.body.assign(it == req.query.end() ? 0 : std::strtoull(it->second.c_str(), nullptr, 10), ' ');
        r.headers.emplace_back("content-type", "application/json");
        res.send(std::move(r));
    });
    HttpServer server(std::move(router), {}, opt);
    auto port = server.start();
    if (!port) {
        std::fprintf(stderr, "start: %s\n", port.error().message.c_str());
        return 1;
    }
    const int fd = connect_to(*port);

    struct Case {
        std::string name;
        std::function<std::string(int)> target;
        int rounds;
        bool peer = false;  // also time the same bytes from memory
    };
    const std::int64_t pages = std::max<std::int64_t>(1, listed / 100);
    const std::vector<Case> cases = {
        {"full page of 100", [&](int k) { return fmt::format("/detections?limit=100&offset={}", (k * 7919) % pages * 100); }, rounds},
        {"compact page of 100", [&](int k) { return fmt::format("/detections?compact=1&limit=100&offset={}", (k * 7919) % pages * 100); }, rounds},
        {"full page, one catalog, a period", [&](int k) {
             return fmt::format("/detections?catalog=Main&from=2024-03&to=2024-08&limit=100&offset={}", (k % 10) * 100); }, rounds},
        {"queue page of 500", [&](int k) { return fmt::format("/detections?fields=queue&limit=500&offset={}", (k * 7919) % pages * 100); }, rounds},
        {"tree, whole library", [&](int) { return std::string("/detections?fields=tree"); }, std::max(3, rounds / 6), true},
        {"triage, whole library", [&](int) { return std::string("/detections?fields=triage"); }, std::max(3, rounds / 6), true},
        {"triage, one catalog", [&](int) { return std::string("/detections?fields=triage&catalog=Main"); }, std::max(3, rounds / 3)},
    };
    struct Timing {
        double p50, p99;
        std::size_t bytes;
    };
    auto time = [&](const std::function<std::string(int)>& target, int rounds) {
        (void)get(fd, *port, target(0));  // warm the caches once
        std::vector<double> ms;
        std::size_t bytes = 0;
        for (int k = 0; k < rounds; ++k) {
            auto t0 = Clock::now();
            bytes = get(fd, *port, target(k + 1));
            ms.push_back(ms_since(t0));
        }
        return Timing{pct(ms, 0.5), pct(ms, 0.99), bytes};
    };
    for (const auto& c : cases) {
        if (!only.empty() && c.name.find(only) == std::string::npos) continue;
        const Timing t = time(c.target, c.rounds);
        fmt::print("{:<36} n={:<4} p50 {:>9.1f} ms   p99 {:>9.1f} ms   reply {:>10} bytes\n", c.name, c.rounds, t.p50,
                   t.p99, t.bytes);
        if (!c.peer) continue;
        const Timing f = time([&](int) { return fmt::format("/bench/floor?n={}", t.bytes); }, c.rounds);
        fmt::print("{:<36} n={:<4} p50 {:>9.1f} ms   p99 {:>9.1f} ms   reply {:>10} bytes   ratio {:.2f}\n",
                   "  peer: as many bytes from memory", c.rounds, f.p50, f.p99, f.bytes, t.p50 / f.p50);
    }
    // A whole-library triage asked first after a write that says nothing of
    // what it changed, so that nothing held for it can be used: what the
    // first triage after a start, or after such a write, costs.
    const std::string cold_name = "triage, whole library, after a write";
    if (only.empty() || cold_name.find(only) != std::string::npos) {
        const std::string target = "/detections?fields=triage";
        const int n = std::max(3, rounds / 6);
        std::vector<double> ms;
        std::size_t bytes = 0;
        for (int k = 0; k < n; ++k) {
            {
                auto w = gate->writer->lock();
                if (!w->exec(fmt::format("CREATE TABLE IF NOT EXISTS bench_touch (k INTEGER); "
                                         "INSERT INTO bench_touch VALUES ({})",
                                         k)))
                    return 1;
            }
            const auto t0 = Clock::now();
            bytes = get(fd, *port, target);
            ms.push_back(ms_since(t0));
        }
        fmt::print("{:<36} n={:<4} p50 {:>9.1f} ms   p99 {:>9.1f} ms   reply {:>10} bytes\n", cold_name, n,
                   pct(ms, 0.5), pct(ms, 0.99), bytes);
        const Timing f = time([&](int) { return fmt::format("/bench/floor?n={}", bytes); }, n);
        fmt::print("{:<36} n={:<4} p50 {:>9.1f} ms   p99 {:>9.1f} ms   reply {:>10} bytes   ratio {:.2f}\n",
                   "  peer: as many bytes from memory", n, f.p50, f.p99, f.bytes, pct(ms, 0.5) / f.p50);
    }
    // The goal's matrix: form x offset x filter, 100 records a page.
    struct Filter {
        std::string name, query, count_sql;
    };
    const std::string listed_sql =
        "SELECT count(*) FROM detections d JOIN images i ON d.image_id = i.id WHERE (d.rtdetr_confidence IS NULL OR "
        "d.rtdetr_confidence >= 0.5) AND COALESCE(d.state, '') <> 'rejected'";
    const std::vector<Filter> filters = {
        {"all", "", listed_sql},
        {"catalog", "&catalog=Trips", listed_sql + " AND i.catalog = 'Trips'"},
        {"species", "&species=Circus", listed_sql + " AND d.validated_species LIKE '%Circus%'"},
    };
    const bool matrix = only.empty() || only == "matrix";
    std::int64_t walk = 0;  // spreads the "new" pages of all cases apart
    if (matrix) {
        fmt::print("\nmatrix: 100-record pages; p50 / p99 in ms over {} rounds; load {}\n", rounds, [] {
            double l[3] = {0, 0, 0};
            return getloadavg(l, 3) == 3 ? fmt::format("{:.2f} {:.2f} {:.2f}", l[0], l[1], l[2]) : std::string("?");
        }());
        fmt::print("{:<28} {:>17} {:>17} {:>17} {:>17} {:>9}\n", "case", "warm", "new", "uncached", "floor",
                   "unc/warm");
    }
    for (const auto& filter : filters) {
        if (!matrix) break;
        std::int64_t n = 0;
        {
            auto r = gate->read_pool->lock();
            n = r->query_i64(filter.count_sql)->value_or(0);
        }
        const std::int64_t filter_pages = std::max<std::int64_t>(1, n / 100);
        for (const char* form : {"full", "compact"})
            for (const char* depth : {"first", "deep"}) {
                const std::int64_t page = std::string(depth) == "first" ? 0 : filter_pages * 4 / 5;
                auto target = [&](std::int64_t p) {
                    return fmt::format("/detections?limit=100&offset={}{}{}", p * 100,
                                       std::string(form) == "compact" ? "&compact=1" : "", filter.query);
                };
                QueryMap query{{"limit", "100"}, {"offset", std::to_string(page * 100)}};
                if (std::string(form) == "compact") query["compact"] = "1";
                if (filter.name == "catalog") query["catalog"] = "Trips";
                if (filter.name == "species") query["species"] = "Circus";
                const auto q = *detections::parse_detection_query(query);
                // The page's boxes, for the floor's read by key.
                std::string ids;
                {
                    auto r = gate->read_pool->lock();
                    auto numbers = state->species_numbers->lock(*state->species);
                    auto body = detections::listing_body(*r, q, 0.5f, numbers.map());
                    if (!body) return 1;
                    const auto page_records = nlohmann::json::parse(*body);
                    for (const auto& rec : page_records["detections"])
                        ids += (ids.empty() ? "" : ",") + std::to_string(rec["id"].get<std::int64_t>());
                }
                if (ids.empty()) ids = "0";
                (void)get(fd, *port, target(page));  // warm: the filter's boxes and this page
                std::vector<double> warm, fresh, uncached, floor;
                for (int k = 0; k < rounds; ++k) {
                    auto t0 = Clock::now();
                    (void)get(fd, *port, target(page));
                    warm.push_back(ms_since(t0));
                    // Pages not asked before (the records of a page are shared by both forms).
                    const std::int64_t other = (page + 1 + (walk++ * 7919)) % filter_pages;
                    t0 = Clock::now();
                    (void)get(fd, *port, target(other == page ? (other + 1) % filter_pages : other));
                    fresh.push_back(ms_since(t0));
                    {
                        auto r = gate->read_pool->lock();
                        t0 = Clock::now();
                        auto all = r->query(fmt::format("SELECT * FROM detections WHERE id IN ({})", ids));
                        if (!all || !all->for_each([](const db::Row&) { return true; })) return 1;
                        floor.push_back(ms_since(t0));
                    }
                    if (k < std::max(3, rounds / 3)) {  // the old path is slow: fewer rounds
                        auto r = gate->read_pool->lock();
                        auto numbers = state->species_numbers->lock(*state->species);
                        t0 = Clock::now();
                        if (!detections::listing_body(*r, q, 0.5f, numbers.map())) return 1;
                        uncached.push_back(ms_since(t0));
                    }
                }
                fmt::print("{:<28} {:>7.2f} / {:>7.2f} {:>7.2f} / {:>7.2f} {:>7.1f} / {:>7.1f} {:>7.2f} / {:>7.2f} "
                           "{:>8.0f}x\n",
                           fmt::format("{} {} {}", form, depth, filter.name), pct(warm, 0.5), pct(warm, 0.99),
                           pct(fresh, 0.5), pct(fresh, 0.99), pct(uncached, 0.5), pct(uncached, 0.99),
                           pct(floor, 0.5), pct(floor, 0.99), pct(uncached, 0.5) / pct(warm, 0.5));
            }
    }
    if (matrix) {
        const auto held = state->listing_cache->use();
        fmt::print("held: key texts {:.1f} MiB, {} cards {:.1f} MiB, {} box lists {:.1f} MiB, {} pages {:.1f} MiB\n",
                   held.key_text_bytes / 1048576.0, held.cards, held.card_bytes / 1048576.0, held.id_lists,
                   held.id_list_bytes / 1048576.0, held.pages, held.page_bytes / 1048576.0);
    }
    if (const auto held = state->listing_cache->use(); held.triage_bytes)
        fmt::print("held: the triage copy {:.1f} MiB\n", held.triage_bytes / 1048576.0);
    if (only.empty() || only == "writer") {
        // The pages a grid goes back and forth over; each is asked once before
        // timing, so the quiet row measures pages already seen.
        auto page = [&](int k) {
            const int p = k % 40 < 20 ? k % 20 : 19 - k % 20;
            return fmt::format("/detections?limit=100&offset={}{}", (1000 + p) * 100, k % 3 == 2 ? "&compact=1" : "");
        };
        for (int k = 0; k < 60; ++k) (void)get(fd, *port, page(k));
        const int n = std::max(300, rounds * 10);
        // At least `n` requests, and for the busy row at least 6 s, so that
        // the writer writes several slices meanwhile however slow it is.
        auto run = [&](double at_least_ms) {
            std::vector<double> ms;
            const auto start = Clock::now();
            for (int k = 0; k < n || ms_since(start) < at_least_ms; ++k) {
                auto t0 = Clock::now();
                (void)get(fd, *port, page(k));
                ms.push_back(ms_since(t0));
                std::this_thread::sleep_for(std::chrono::milliseconds(5));  // a user's pace, not a flood
            }
            return ms;
        };
        const auto quiet = run(0);
        // The writer: the geographic pass's write of slices of verdicts, each
        // slice flipping its boxes between a verdict and none.
        std::atomic<bool> stop{false};
        std::atomic<std::int64_t> slices{0};
        std::atomic<double> writing_ms{0};
        std::thread writer([&] {
            quillo_core::db::BackgroundWritesScope background;
            GeoPriorState set_aside;
            std::int64_t cursor = 0;
            bool flip = false;
            while (!stop.load()) {
                std::vector<GeoVerdictRow> rows;
                {
                    auto r = gate->read_pool->lock();
                    auto res = r->query(fmt::format("SELECT d.id, d.candidates, i.lr_id FROM detections d JOIN images "
                                                    "i ON i.id = d.image_id WHERE d.id > {} AND d.candidates IS NOT "
                                                    "NULL ORDER BY d.id LIMIT 400",
                                                    cursor));
                    if (!res) {
                        std::fprintf(stderr, "writer: %s\n", res.error().to_string().c_str());
                        break;
                    }
                    (void)res->for_each([&](const db::Row& row) {
                        rows.push_back({row.i64(0), *row.opt_str(1), *row.opt_str(2), flip ? "[]" : *row.opt_str(1)});
                        return true;
                    });
                }
                if (rows.empty()) {
                    cursor = 0;
                    flip = !flip;
                    continue;
                }
                cursor = rows.back().id;
                {
                    const auto t0 = Clock::now();
                    auto w = gate->writer->lock();
                    w.describe(geo_verdicts_note(rows));
                    (void)write_geo_verdicts(*w, rows, set_aside);
                    w.release();
                    writing_ms = writing_ms.load() + ms_since(t0);
                }
                ++slices;
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        const std::int64_t before = slices.load();
        const auto busy = run(6000);
        const std::int64_t during = slices.load() - before;
        stop = true;
        writer.join();
        fmt::print("\nwriter: 20 pages seen before, asked over and over; p50 / p99 in ms\n");
        fmt::print("{:<36} n={:<5} p50 {:>7.2f} ms   p99 {:>7.2f} ms\n", "  nothing writing", quiet.size(), pct(quiet, 0.5),
                   pct(quiet, 0.99));
        fmt::print("{:<36} n={:<5} p50 {:>7.2f} ms   p99 {:>7.2f} ms   {} slices of 400 written meanwhile\n",
                   "  geographic verdicts being written", busy.size(), pct(busy, 0.5), pct(busy, 0.99), during);
        fmt::print("{:<36} {:.1f} ms a slice\n", "  writer held", writing_ms.load() / std::max<std::int64_t>(1, slices.load()));
    }
    ::close(fd);
    server.stop();
    fs::remove_all(data, ec);
    return 0;
}
