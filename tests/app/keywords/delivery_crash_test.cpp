// Crash safety of keyword delivery: a child process delivers a batch
// validation into JPEGs and raw sidecars, parks unconfirmed plug-in
// actions, or flushes a catalog's backlog while a simulated plug-in
// confirms part of it, and is killed with SIGKILL at a random point, ten
// times each. After every kill the database opens, no file is torn (JPEGs
// decode, packets are well-formed XML, exiftool reads every file), each
// photo carries the keywords of its stored decision or is listed in
// file_sync_pending, and no parked row is lost.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <random>
#include <set>
#include <thread>

#include "app/bridge/backlog_rows.h"
#include "app/bridge/pending_actions.h"
#include "app/runtime/plugin_state.h"
#include "app/keywords/delivery.h"
#include "app/keywords/park_unconfirmed.h"
#include "app/keywords/pending_flush.h"
#include "app/runtime/settings_mirrors.h"
#include "core/metadata/xmp/container.h"
#include "core/metadata/xmp/packet.h"
#include "core/store/file_sync_pending.h"
#include "core/store/pending_keywords.h"
#include "tests/app/wiring/state_fixture.h"
#include "tests/core/metadata/xmp/xmp_test_util.h"
#include "tests/support/crash_child.h"
#include "tests/support/test_support.h"

namespace {

namespace fs = std::filesystem;
namespace srv = quillo_tauri::server;
namespace kwd = quillo_tauri::server::keywords;
namespace bridge = quillo_tauri::server::bridge;
namespace xmp = quillo_core::xmp;
namespace xu = quillo_test::xmp_util;
using nlohmann::json;

constexpr const char* kDirEnv = "QUILLO_KW_CRASH_DIR";
constexpr const char* kModeEnv = "QUILLO_KW_CRASH_MODE";
constexpr const char* kStartEnv = "QUILLO_KW_CRASH_START";
const std::string kRoot = "Quillo Tree Of Life";

// --- batch delivery -----------------------------------------------------------

constexpr int kBatchPhotos = 60;
constexpr int kMaxBatches = 40;  // a child delivers far fewer before it is killed

std::string batch_id(int i) { return fmt::format("fp:{}", i); }
// Even photos are JPEGs written in place, odd ones raws with a sidecar.
fs::path batch_photo(const fs::path& dir, int i) {
    return dir / (i % 2 == 0 ? fmt::format("p{}.jpg", i) : fmt::format("p{}.CR2", i));
}
fs::path batch_target(const fs::path& dir, int i) {
    return i % 2 == 0 ? batch_photo(dir, i) : xmp::sidecar_path(batch_photo(dir, i));
}
// Each batch validates every photo as a species of its own, so the files
// say which batch wrote them.
std::string species_of(int round, int k) { return fmt::format("Species r{} b{}", round, k); }
std::string path_of(const std::string& species) { return kRoot + "|Aves|" + species; }

// Every decision is moved to the next species in one statement, as a batch
// validation stores them, then delivered on the batch workers; over and
// over until killed.
void batch_child(srv::ServerState& state, int round) {
    const srv::KeywordsContext ctx(state);
    for (int k = 0; k < kMaxBatches; ++k) {
        const std::string species = species_of(round, k);
        {
            auto w = state.writer->lock();
            if (!w->execute("UPDATE detections SET validated_species = ?, keywords_written = TRUE",
                            quillo_core::db::params(species)))
                ::_exit(3);
        }
        kwd::BatchDelivery batch;
        for (int i = 0; i < kBatchPhotos; ++i) {
            quillo_core::keywords::KwAction a;
            a.lr_id = batch_id(i);
            for (int r = 0; r <= round; ++r)
                for (int b = 0; b < kMaxBatches; ++b)
                    if (r != round || b != k) a.remove_names.push_back(species_of(r, b));
            a.add_lineage = {"Aves", species};
            batch.actions.push_back(std::move(a));
        }
        batch.total = kBatchPhotos;
        batch.as_of = bridge::unix_now();
        if (k == 0) quillo_test::tell_parent("ready");
        kwd::deliver_validation_batch(ctx, batch);
    }
}

// --- parking ------------------------------------------------------------------

constexpr int kParkPhotos = 40;
constexpr int kPerPass = 50;

std::string park_leaf(int pass, int i) { return fmt::format("p{}-{}", pass, i); }

// Pass after pass of unconfirmed writes parked for the catalog "LR", each
// reported once parking returned.
void park_child(srv::ServerState& state, int start) {
    const srv::KeywordsContext ctx(state);
    quillo_test::tell_parent("ready");
    for (int pass = start;; ++pass) {
        std::vector<bridge::UnconfirmedAction> actions;
        for (int i = 0; i < kPerPass; ++i)
            actions.push_back({json{{"type", "write_keywords"},
                                    {"lr_id", fmt::format("lr:{}", i % kParkPhotos)},
                                    {"keywords", {kRoot, "Aves", park_leaf(pass, i)}}},
                               static_cast<std::uint64_t>(i)});
        kwd::park_unconfirmed_keywords_ordered(ctx, std::move(actions), {});
        quillo_test::tell_parent(fmt::format("parked {}", pass));
    }
}

// --- flush --------------------------------------------------------------------

// The catalog "C" is flushed again and again; the plug-in confirms the
// writes of even leaves (saying so before its answer is settled) and never
// answers the others, which so stay parked and are replayed every time.
void flush_child(srv::ServerState& state) {
    const srv::KeywordsContext ctx(state);
    quillo_test::tell_parent("ready");
    for (;;) {
        if (!kwd::flush_pending_keywords(ctx, "C")) ::_exit(3);
        std::vector<json> sent, confirmed;
        {
            std::lock_guard lock(state.plugin->queue_mu);
            sent.assign(state.plugin->pending_actions.begin(), state.plugin->pending_actions.end());
            state.plugin->pending_actions.clear();
        }
        for (const auto& a : sent) {
            const std::string leaf = a["keywords"].back().get<std::string>();
            if (std::stoi(leaf.substr(leaf.find('-') + 1)) % 2 != 0) continue;
            quillo_test::tell_parent("confirm " + leaf);
            confirmed.push_back(a);
        }
        {
            std::lock_guard lock(state.plugin->deliveries_mu);
            bridge::settle_flush(state.plugin->deliveries, confirmed, bridge::FlushOutcome::Confirmed);
        }
        bridge::retire_settled_rows(*state.plugin, *state.writer);
    }
}

// --- acknowledged replay -----------------------------------------------------

// The catalog "C" is flushed, its writes handed out as an acknowledged poll
// hands them out, and the plug-in acknowledges them twenty at a time, until
// no row is left. "acked" after each acknowledgement; false when a flush
// failed.
bool replay_and_ack(srv::ServerState& state, bool tell) {
    const srv::KeywordsContext ctx(state);
    const srv::BridgeContext bctx(ctx);
    for (;;) {
        if (!kwd::flush_pending_keywords(ctx, "C")) return false;
        std::vector<json> sent;
        {
            std::lock_guard lock(state.plugin->queue_mu);
            sent.assign(state.plugin->pending_actions.begin(), state.plugin->pending_actions.end());
            state.plugin->pending_actions.clear();
        }
        if (sent.empty()) return true;
        std::vector<std::uint64_t> ids;
        {
            std::lock_guard lock(state.plugin->deliveries_mu);
            auto& d = state.plugin->deliveries;
            for (auto& a : sent) {
                const std::uint64_t id = ++d.last_ack_id;
                d.in_flight.push_back({id, std::move(a), 1, id});
                ids.push_back(id);
            }
        }
        for (std::size_t at = 0; at < ids.size(); at += 20) {
            bridge::AckBody ack;
            ack.ids.assign(ids.begin() + static_cast<std::ptrdiff_t>(at),
                           ids.begin() + static_cast<std::ptrdiff_t>(std::min(at + 20, ids.size())));
            (void)bridge::acknowledge(bctx, ack);
            if (tell) quillo_test::tell_parent("acked");
        }
    }
}

void ack_child(srv::ServerState& state) {
    quillo_test::tell_parent("ready");
    if (!replay_and_ack(state, true)) ::_exit(3);
    quillo_test::tell_parent("done");
    ::_exit(0);
}

// The parked rows of a catalog as their last keyword (the leaf); every row
// must hold a JSON array of strings.
std::multiset<std::string> parked_leaves(quillo_core::db::Connection& c, const std::string& catalog) {
    std::multiset<std::string> out;
    auto rows = quillo_core::store::pending_rows_of(c, catalog);
    EXPECT_TRUE(rows);
    if (!rows) return out;
    for (const auto& r : *rows) {
        const json k = json::parse(r.keywords, nullptr, false);
        EXPECT_TRUE(k.is_array() && !k.empty() && k.back().is_string()) << r.keywords;
        EXPECT_EQ(r.op, "write");
        if (k.is_array() && !k.empty() && k.back().is_string()) out.insert(k.back().get<std::string>());
    }
    return out;
}

std::optional<srv::ServerState> reopened(const fs::path& dir) {
    auto state = ingest_test::open_state_in(dir);
    EXPECT_TRUE(state) << "the database opens after the kill";
    return state;
}

}  // namespace

TEST(KeywordDeliveryCrashChild, Run) {
    const char* dir = std::getenv(kDirEnv);
    if (!dir) GTEST_SKIP() << "runs only as the crash test's child";
    auto state = ingest_test::open_state_in(dir);
    if (!state) ::_exit(3);
    const std::string mode = std::getenv(kModeEnv);
    const int start = std::getenv(kStartEnv) ? std::atoi(std::getenv(kStartEnv)) : 0;
    if (mode == "batch") batch_child(*state, start);
    if (mode == "park") park_child(*state, start);
    if (mode == "flush") flush_child(*state);
    if (mode == "ack") ack_child(*state);
    ::_exit(4);
}

TEST(KeywordDeliveryCrash, KilledMidBatchNoFileIsTornAndEveryPhotoHasItsKeywordsOrIsPending) {
    if (std::getenv(kDirEnv)) GTEST_SKIP();
    const fs::path fx = quillo_test::fixtures_dir();
    const fs::path eagle = fx / "darknet" / "eagle.jpg", kite = fx / "darknet" / "kite.jpg";
    QUILLO_NEED_FIXTURES(quillo_test::missing_fixture({eagle, kite, "/usr/bin/exiftool", "/usr/bin/xmllint"}));
    quillo_test::IsolatedHome home;
    quillo_test::TempDir dir;
    {
        auto state = ingest_test::open_state_in(dir.path());
        ASSERT_TRUE(state);
        auto w = state->writer->lock();
        ASSERT_TRUE(w->exec("INSERT INTO catalogs (name, kind) VALUES ('F', 'folder')"));
        ASSERT_TRUE(w->exec("INSERT INTO settings (key, value) VALUES ('auto_write_keywords_jpeg', '1'), "
                            "('auto_write_hierarchical', '1'), ('sync_analysis_block', '0')"));
        for (int i = 0; i < kBatchPhotos; ++i) {
            const fs::path p = batch_photo(dir.path(), i);
            if (i % 2 == 0)
                fs::copy_file(i % 4 == 0 ? eagle : kite, p);
            else
                xu::write_text(p, "raw");
            ASSERT_TRUE(w->execute("INSERT INTO images (lr_id, catalog, lr_path) VALUES (?, 'F', ?)",
                                   quillo_core::db::params(batch_id(i), p.string())));
        }
        ASSERT_TRUE(w->exec("INSERT INTO detections (image_id, state, validated_species, candidates) "
                            "SELECT id, 'validated', 'Ardea cinerea', '[]' FROM images"));
    }

    std::mt19937 rng(20261219);
    int killed = 0, cut_in_delivery = 0;
    for (int round = 0; round < 10; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        quillo_test::CrashChild child(
            "KeywordDeliveryCrashChild.Run",
            {{kDirEnv, dir.path().string()}, {kModeEnv, "batch"}, {kStartEnv, std::to_string(round)}});
        ASSERT_TRUE(child.wait_for_line("ready"));
        std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 3000));
        child.kill();
        if (child.killed_by_signal()) ++killed;

        std::set<std::string> pending;
        std::map<std::string, std::string> decided;
        {
            auto state = reopened(dir.path());
            ASSERT_TRUE(state);
            auto w = state->writer->lock();
            auto ids = quillo_core::store::file_sync_pending_ids(*w);
            ASSERT_TRUE(ids);
            pending.insert(ids->begin(), ids->end());
            auto rows = w->query("SELECT i.lr_id, d.validated_species FROM detections d JOIN images i ON i.id = d.image_id");
            ASSERT_TRUE(rows);
            auto all = rows->rows();
            ASSERT_TRUE(all);
            for (const auto& r : *all) decided[r.str(0)] = r.str(1);
        }
        // exiftool reads every file in one pass, and finds no error in any.
        std::string cmd = "exiftool -j -q -G1 -Error -XMP-lr:HierarchicalSubject";
        for (int i = 0; i < kBatchPhotos; ++i)
            if (fs::exists(batch_target(dir.path(), i))) cmd += " " + xu::quote(batch_target(dir.path(), i).string());
        const json listing = json::parse(xu::run(cmd + " 2>&1"), nullptr, false);
        ASSERT_TRUE(listing.is_array());
        std::map<std::string, std::set<std::string>> paths;
        for (const auto& e : listing) {
            const std::string name = fs::path(e.value("SourceFile", "")).filename().string();
            EXPECT_FALSE(e.contains("ExifTool:Error")) << name << ": " << e.dump();
            const json v = e.value("XMP-lr:HierarchicalSubject", json());
            if (v.is_string()) paths[name].insert(v.get<std::string>());
            if (v.is_array())
                for (const auto& x : v) paths[name].insert(x.get<std::string>());
        }
        int carried = 0, listed = 0;
        std::string stray;
        for (int i = 0; i < kBatchPhotos; ++i) {
            const fs::path target = batch_target(dir.path(), i);
            SCOPED_TRACE(target.filename().string());
            if (i % 2 == 0) {
                ASSERT_TRUE(quillo_test::jpeg_decodes(target));
            }
            const auto packet = i % 2 == 0 ? xmp::read_packet_jpeg(target) : xmp::read_sidecar_text(target);
            if (packet) {
                const fs::path copy = dir / "check.xml";
                xu::write_text(copy, *packet);
                ASSERT_EQ(std::system(("xmllint --noout " + xu::quote(copy.string()) + " 2>/dev/null").c_str()), 0);
            }
            const auto& own = paths[target.filename().string()];
            if (own.contains(path_of(decided[batch_id(i)]))) {
                ++carried;
            } else if (pending.contains(batch_id(i))) {
                ++listed;
            } else {
                std::string held;
                for (const auto& p : own) held += p + "; ";
                stray += target.filename().string() + " holds " + held + " decided " + decided[batch_id(i)] + "\n";
            }
        }
        // A kill between the decisions' statement and the batch listing its
        // photos leaves the files of the decisions before, and nothing listed.
        if (pending.empty() && carried == 0) {
            RecordProperty("round" + std::to_string(round), "cut before the delivery began");
            continue;
        }
        ++cut_in_delivery;
        EXPECT_EQ(carried + listed, kBatchPhotos) << "every photo carries its decision or owes the write:\n" << stray;

        // The next round starts from whatever the files hold; the backlog
        // would rewrite the photos listed here.
        auto state = reopened(dir.path());
        ASSERT_TRUE(state);
        auto w = state->writer->lock();
        ASSERT_TRUE(w->exec("DELETE FROM file_sync_pending"));
    }
    EXPECT_GE(killed, 8) << "the kills must land while the child delivers";
    EXPECT_GE(cut_in_delivery, 5);
}

TEST(KeywordDeliveryCrash, KilledWhileParkingNoParkedRowIsLost) {
    if (std::getenv(kDirEnv)) GTEST_SKIP();
    quillo_test::IsolatedHome home;
    quillo_test::TempDir dir;
    {
        auto state = ingest_test::open_state_in(dir.path());
        ASSERT_TRUE(state);
        auto w = state->writer->lock();
        for (int i = 0; i < kParkPhotos; ++i)
            ASSERT_TRUE(w->execute("INSERT INTO images (lr_id, catalog) VALUES (?, 'LR')",
                                   quillo_core::db::params(fmt::format("lr:{}", i))));
    }
    std::mt19937 rng(20261219);
    std::multiset<std::string> kept;  // every row seen after the last kill
    int killed = 0;
    for (int round = 0; round < 10; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const int start = round * 100000;
        quillo_test::CrashChild child("KeywordDeliveryCrashChild.Run",
                                      {{kDirEnv, dir.path().string()}, {kModeEnv, "park"}, {kStartEnv, std::to_string(start)}});
        ASSERT_TRUE(child.wait_for_line("ready"));
        if (round % 2 == 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50 + rng() % 1500));
        } else {
            // Killed in the pass after its third report, so the rounds park
            // rows however slow a loaded machine (or a sanitizer) makes them.
            (void)child.read_until([](const std::vector<std::string>& lines) {
                return std::count_if(lines.begin(), lines.end(),
                                     [](const std::string& l) { return l.starts_with("parked "); }) >= 3;
            });
        }
        child.kill();
        if (child.killed_by_signal()) ++killed;
        int reported = 0;
        for (const auto& l : child.lines())
            if (l.starts_with("parked ")) ++reported;

        auto state = reopened(dir.path());
        ASSERT_TRUE(state);
        auto w = state->writer->lock();
        const auto now = parked_leaves(*w, "LR");
        for (const auto& leaf : kept) {
            EXPECT_TRUE(now.contains(leaf)) << leaf << " was parked before and is gone";
        }
        // Every pass reported is there whole; the pass the kill cut holds a
        // prefix of its actions, in send order; nothing else was parked.
        std::size_t fresh = 0;
        for (int pass = start; pass <= start + reported; ++pass) {
            int present = 0;
            for (int i = 0; i < kPerPass; ++i) {
                const bool there = now.count(park_leaf(pass, i)) == 1;
                if (pass < start + reported) {
                    EXPECT_TRUE(there) << park_leaf(pass, i);
                }
                if (there) {
                    EXPECT_EQ(present++, i) << "rows of a pass are parked in send order";
                }
            }
            fresh += static_cast<std::size_t>(present);
        }
        EXPECT_EQ(now.size(), kept.size() + fresh);
        kept = now;
    }
    EXPECT_GE(killed, 8);
    EXPECT_GT(kept.size(), static_cast<std::size_t>(10 * kPerPass));
}

TEST(KeywordDeliveryCrash, KilledMidFlushEveryRowStaysUntilThePluginConfirmedIt) {
    if (std::getenv(kDirEnv)) GTEST_SKIP();
    quillo_test::IsolatedHome home;
    quillo_test::TempDir dir;
    constexpr int kRows = 200;
    std::mt19937 rng(20261219);
    std::multiset<std::string> waiting;  // rows of "C" not confirmed yet
    std::multiset<std::string> other;    // rows of "D", never flushed
    int killed = 0, confirmed_total = 0;
    for (int round = 0; round < 10; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        {
            auto state = ingest_test::open_state_in(dir.path());
            ASSERT_TRUE(state);
            auto w = state->writer->lock();
            for (int i = 0; i < kRows; ++i) {
                const std::string leaf = fmt::format("f{}-{}", round, i);
                const std::string photo = fmt::format("c:{}:{}", round, i);
                ASSERT_TRUE(w->execute("INSERT INTO images (lr_id, catalog) VALUES (?, 'C')", quillo_core::db::params(photo)));
                ASSERT_TRUE(quillo_core::store::insert_pending_keyword(*w, photo, "C", "write",
                                                                       json({kRoot, "Aves", leaf}).dump()));
                waiting.insert(leaf);
            }
            const std::string leaf = fmt::format("d{}", round);
            ASSERT_TRUE(quillo_core::store::insert_pending_keyword(*w, "d:" + leaf, "D", "write",
                                                                   json({kRoot, "Aves", leaf}).dump()));
            other.insert(leaf);
        }
        quillo_test::CrashChild child("KeywordDeliveryCrashChild.Run", {{kDirEnv, dir.path().string()}, {kModeEnv, "flush"}});
        ASSERT_TRUE(child.wait_for_line("ready"));
        if (round % 2 == 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 1500));
        } else {
            // Killed right after the plug-in confirmed its first row, so some
            // rounds land mid-flush however slow a loaded machine is.
            (void)child.read_until([](const std::vector<std::string>& lines) {
                return std::any_of(lines.begin(), lines.end(),
                                   [](const std::string& l) { return l.starts_with("confirm "); });
            });
        }
        child.kill();
        if (child.killed_by_signal()) ++killed;
        std::set<std::string> confirmed;
        for (const auto& l : child.lines())
            if (l.starts_with("confirm ")) confirmed.insert(l.substr(8));

        auto state = reopened(dir.path());
        ASSERT_TRUE(state);
        auto w = state->writer->lock();
        const auto now = parked_leaves(*w, "C");
        EXPECT_EQ(parked_leaves(*w, "D"), other) << "another catalog's rows are left alone";
        for (const auto& leaf : waiting) {
            if (!now.contains(leaf)) {
                EXPECT_TRUE(confirmed.contains(leaf)) << leaf << " left the table unconfirmed";
            }
        }
        for (const auto& leaf : now) {
            EXPECT_EQ(now.count(leaf), 1u) << leaf << " parked twice";
            EXPECT_TRUE(waiting.contains(leaf)) << leaf << " was never parked";
        }
        confirmed_total += static_cast<int>(confirmed.size());
        waiting = now;
    }
    EXPECT_GE(killed, 8);
    EXPECT_GT(confirmed_total, 0) << "the plug-in must have confirmed some rows before the kills";
}

// SIGKILL at random points of a replay of parked writes while the plug-in
// acknowledges them: a write leaves the backlog only together with its
// journal row, so each photo is still parked or journalled exactly once.
TEST(FlushKill, AKilledReplayLosesAndDoublesNoWrite) {
    if (std::getenv(kDirEnv)) GTEST_SKIP();
    quillo_test::IsolatedHome home;
    quillo_test::TempDir dir;
    // Each round lets one or two acknowledged chunks of 20 through before its
    // kill, on a fast build a few more: 40 chunks keep every kill inside the
    // replay. The rounds cost child start-ups, not rows, so the sanitizer
    // build runs the same size.
    const int rows = 800;
    {
        auto state = ingest_test::open_state_in(dir.path());
        ASSERT_TRUE(state);
        auto w = state->writer->lock();
        for (int i = 0; i < rows; ++i) {
            const std::string photo = fmt::format("k:{}", i);
            ASSERT_TRUE(w->execute("INSERT INTO images (lr_id, catalog) VALUES (?, 'C')", quillo_core::db::params(photo)));
            ASSERT_TRUE(quillo_core::store::insert_pending_keyword(*w, photo, "C", "write",
                                                                   json({kRoot, "Aves", fmt::format("s{}", i)}).dump()));
        }
    }
    // Every photo parked or journalled once; the number journalled.
    auto check = [&](quillo_core::db::Connection& c) {
        std::set<std::string> parked;
        auto pending = quillo_core::store::pending_rows_of(c, "C");
        EXPECT_TRUE(pending);
        if (pending) {
            for (const auto& r : *pending) {
                EXPECT_TRUE(parked.insert(r.lr_id).second) << r.lr_id << " parked twice";
            }
        }
        std::map<std::string, std::int64_t> journalled;
        auto res = c.query("SELECT lr_id, COUNT(*) FROM changes WHERE kind = 'metadata_written' GROUP BY lr_id");
        EXPECT_TRUE(res);
        if (res)
            (void)res->for_each([&](const quillo_core::db::Row& r) {
                journalled[r.str(0)] = r.i64(1);
                return true;
            });
        int done = 0;
        for (int i = 0; i < rows; ++i) {
            const std::string photo = fmt::format("k:{}", i);
            const auto j = journalled.contains(photo) ? journalled.at(photo) : 0;
            if (parked.contains(photo)) {
                EXPECT_EQ(j, 0) << photo << " journalled while still parked";
            } else {
                EXPECT_EQ(j, 1) << photo << (j == 0 ? " lost" : " journalled twice");
                ++done;
            }
        }
        return done;
    };

    std::mt19937 rng(20261228);
    int killed = 0, last = 0;
    for (int round = 0; round < 10; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        quillo_test::CrashChild child("KeywordDeliveryCrashChild.Run", {{kDirEnv, dir.path().string()}, {kModeEnv, "ack"}});
        ASSERT_TRUE(child.wait_for_line("ready"));
        // Killed once the plug-in's first or second acknowledgement went
        // through, a little later still, so the kills land inside the replay.
        const auto wanted = 1 + static_cast<long>(rng() % 2);
        (void)child.read_until([&](const std::vector<std::string>& lines) {
            return std::count(lines.begin(), lines.end(), "acked") >= wanted ||
                   std::count(lines.begin(), lines.end(), "done") > 0;
        });
        std::this_thread::sleep_for(std::chrono::microseconds(rng() % 20000));
        child.kill();
        if (child.killed_by_signal()) ++killed;
        auto state = reopened(dir.path());
        ASSERT_TRUE(state);
        auto w = state->writer->lock();
        const int done = check(*w);
        EXPECT_GE(done, last) << "a journalled write came back";
        last = done;
    }
    EXPECT_GE(killed, 8);
    EXPECT_LT(last, rows) << "the kills must land before the replay ends";

    auto state = reopened(dir.path());
    ASSERT_TRUE(state);
    ASSERT_TRUE(replay_and_ack(*state, false));
    auto w = state->writer->lock();
    EXPECT_EQ(check(*w), rows);
}
