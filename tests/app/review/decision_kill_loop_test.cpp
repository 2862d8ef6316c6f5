// The running program killed with SIGKILL ten times while client threads
// validate, delete and restore boxes over its local API and its catch-up
// task replays the owed file writes of 150 of its 300 photos (the other
// half start up to date). After each kill, with
// the program stopped: every photo file is whole (it decodes and exiftool
// reads it), every decided box has its lineage in its photo's file or the
// photo is still listed as owing the write, and every photo whose boxes
// changed since the round began has a journal row for it, while no photo
// whose boxes stayed as they were has one.
//
// Needs exiftool; without it the test skips (fails under CI or
// QUILLO_REQUIRE_FIXTURES).
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <iostream>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/metadata/file_sync.h"
#include "app/wiring/state.h"
#include "core/db/gate.h"
#include "core/migrations/migrations.h"
#include "tests/app/http/test_client.h"
#include "tests/app/quillo_process.h"
#include "tests/core/decode/image_source/fixtures.h"
#include "tests/core/metadata/xmp/xmp_test_util.h"
#include "tests/support/crash_child.h"
#include "tests/support/test_support.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr int kPhotos = 300;
constexpr int kRounds = 10;

// Candidates carrying their taxonomy, so a lineage needs no taxonomy database.
const char* const kFox =
    R"([{"label":"Vulpes vulpes","commonName":"Red Fox","confidence":0.9,)"
    R"("taxonomy":{"kingdom":"Animalia","phylum":"Chordata","class":"Mammalia","order":"Carnivora",)"
    R"("family":"Canidae","genus":"Vulpes","species":"vulpes"}}])";
const char* const kWolf =
    R"([{"label":"Canis lupus","commonName":"Wolf","confidence":0.8,)"
    R"("taxonomy":{"kingdom":"Animalia","phylum":"Chordata","class":"Mammalia","order":"Carnivora",)"
    R"("family":"Canidae","genus":"Canis","species":"lupus"}}])";

std::string lr_id(int i) { return fmt::format("fp:{}", i); }

// One stored box as the round starts.
struct Box {
    std::int64_t id = 0;
    std::string lr_id;
    std::string state;
    std::optional<std::string> species;
    std::string candidates;
    float x = 0, y = 0, w = 0, h = 0;
    std::string animal_class;
    std::optional<double> confidence;
};

struct Stored {
    std::vector<Box> boxes;
    std::map<std::string, std::string> file_of;  // lr_id -> path
    std::set<std::string> pending;
    std::map<std::string, std::set<std::string>> journalled_since;  // photos with detections_changed after `since`
    std::int64_t head = 0;
    // Each photo's boxes, as one comparable text.
    std::map<std::string, std::string> boxes_text() const {
        std::map<std::string, std::string> out;
        for (const auto& b : boxes)
            out[b.lr_id] += fmt::format("{}:{}:{}:{};", b.id, b.state, b.species.value_or("-"), b.x);
        return out;
    }
};

Stored read_stored(const fs::path& db_file, std::int64_t since) {
    auto gate = quillo_core::db::DbGate::open(db_file.string());
    if (!gate) throw std::runtime_error(gate.error().to_string());
    auto r = gate->read_pool->lock();
    auto rows = [&](const std::string& sql) {
        auto q = r->query(sql);
        if (!q) throw std::runtime_error(q.error().to_string() + ": " + sql);
        return *q->rows();
    };
    Stored s;
    for (const auto& row :
         rows("SELECT d.id, i.lr_id, d.state, d.validated_species, d.candidates, d.bbox_x, d.bbox_y, d.bbox_w, "
              "d.bbox_h, d.animal_class, d.rtdetr_confidence FROM detections d JOIN images i ON i.id = d.image_id "
              "ORDER BY d.id")) {
        Box b;
        b.id = row.i64(0);
        b.lr_id = row.str(1);
        b.state = row.str(2);
        b.species = row.opt_str(3);
        b.candidates = row.str(4, "[]");
        b.x = static_cast<float>(row.f64(5));
        b.y = static_cast<float>(row.f64(6));
        b.w = static_cast<float>(row.f64(7));
        b.h = static_cast<float>(row.f64(8));
        b.animal_class = row.str(9);
        b.confidence = row.opt_f64(10);
        s.boxes.push_back(std::move(b));
    }
    for (const auto& row : rows("SELECT lr_id, lr_path FROM images")) s.file_of[row.str(0)] = row.str(1);
    for (const auto& row : rows("SELECT lr_id FROM file_sync_pending")) s.pending.insert(row.str(0));
    for (const auto& row : rows(fmt::format("SELECT lr_id, kind FROM changes WHERE seq > {} AND lr_id IS NOT NULL", since)))
        s.journalled_since[row.str(1)].insert(row.str(0));
    s.head = rows("SELECT coalesce(max(seq), 0) FROM changes")[0].i64(0);
    return s;
}

// The hierarchical keywords of every photo file, as exiftool reads them in
// one pass; a file it cannot read is missing from the map.
std::map<std::string, std::set<std::string>> file_paths(const fs::path& dir) {
    const std::string out = quillo_test::xmp_util::run("exiftool -j -q -XMP-lr:HierarchicalSubject -ext jpg " +
                                                       quillo_test::xmp_util::quote(dir.string()));
    const json listing = json::parse(out, nullptr, false);
    std::map<std::string, std::set<std::string>> paths;
    if (!listing.is_array()) return paths;
    for (const auto& e : listing) {
        if (e.contains("Error")) continue;
        auto& p = paths[e.value("SourceFile", "")];
        const json v = e.value("HierarchicalSubject", json());
        if (v.is_string()) p.insert(v.get<std::string>());
        if (v.is_array())
            for (const auto& k : v) p.insert(k.is_string() ? k.get<std::string>() : k.dump());
    }
    return paths;
}

bool has_lineage(const std::set<std::string>& paths, const std::string& species) {
    for (const auto& p : paths)
        if (("|" + p + "|").find("|" + species + "|") != std::string::npos) return true;
    return false;
}

}  // namespace

TEST(DecisionKillLoop, KilledUnderDecisionsAndReplayFilesStayWholeDecisionsReachFilesAndEveryChangeIsJournalled) {
    QUILLO_NEED_FIXTURES(quillo_test::missing_fixture({"/usr/bin/exiftool"}));
    quillo_test::TempDir home;
    const fs::path data = home / "data";
    const fs::path photos = home / "photos";
    const fs::path db_file = data / "quillo.duckdb";
    fs::create_directories(data);
    fs::create_directories(photos);
    const auto jpeg = fixtures::encode_jpeg_solid(64, 48);
    {
        auto gate = quillo_core::db::DbGate::open(db_file.string());
        ASSERT_TRUE(gate) << gate.error().to_string();
        auto w = gate->writer->lock();
        ASSERT_TRUE(quillo_core::database_migrations::run_migrations(*w));
        ASSERT_TRUE(w->exec("INSERT INTO catalogs (name, kind) VALUES ('F', 'folder')"));
        ASSERT_TRUE(w->exec("INSERT INTO settings (key, value) VALUES ('auto_write_keywords_jpeg', '1'), "
                            "('auto_write_hierarchical', '1'), ('sync_analysis_block', '0')"));
        for (int i = 0; i < kPhotos; ++i) {
            const fs::path p = photos / fmt::format("p{}.jpg", i);
            quillo_test::xmp_util::write_text(
                p, std::string_view(reinterpret_cast<const char*>(jpeg.data()), jpeg.size()));
            ASSERT_TRUE(w->execute("INSERT INTO images (lr_id, catalog, lr_path, rev) VALUES (?, 'F', ?, 0)",
                                   quillo_core::db::params(lr_id(i), p.string())));
        }
        // Each photo: a fox decided already (its file owes the write, which
        // the catch-up replays) and a wolf waiting for review.
        ASSERT_TRUE(w->execute(
            "INSERT INTO detections (image_id, bbox_x, bbox_y, bbox_w, bbox_h, animal_class, rtdetr_confidence, "
            "state, validated_species, candidates, keywords_written) "
            "SELECT id, 0.1, 0.2, 0.3, 0.4, 'mammal', 0.9, 'validated', 'Vulpes vulpes', ?, TRUE FROM images",
            quillo_core::db::params(std::string(kFox))));
        ASSERT_TRUE(w->execute(
            "INSERT INTO detections (image_id, bbox_x, bbox_y, bbox_w, bbox_h, animal_class, rtdetr_confidence, "
            "state, candidates) SELECT id, 0.5, 0.2, 0.3, 0.4, 'mammal', 0.8, 'to_review', ? FROM images",
            quillo_core::db::params(std::string(kWolf))));
        ASSERT_TRUE(w->exec("INSERT INTO file_sync_pending (lr_id) SELECT lr_id FROM images"));
    }
    {
        // Half the files take their fox from a replay of this process, so
        // the program starts with photos up to date beside photos owing
        // their write; the catch-up of the program replays the other half.
        quillo_test::IsolatedHome own_home;
        auto gate = quillo_core::db::DbGate::open(db_file.string());
        ASSERT_TRUE(gate) << gate.error().to_string();
        {
            auto w = gate->writer->lock();
            ASSERT_TRUE(w->execute("DELETE FROM file_sync_pending WHERE lr_id NOT IN (SELECT lr_id FROM images "
                                   "WHERE id % 2 = 0)"));
        }
        auto state = quillo_tauri::server::ServerState::build({*gate, data, data / "thumbnails", nullptr, nullptr});
        ASSERT_TRUE(state) << state.error().to_string();
        const quillo_tauri::server::MetadataContext ctx(*state);
        EXPECT_EQ(quillo_tauri::server::run_file_sync_backlog(ctx), static_cast<std::size_t>(kPhotos / 2));
        auto w = gate->writer->lock();
        ASSERT_TRUE(w->exec("INSERT INTO file_sync_pending (lr_id) SELECT lr_id FROM images WHERE id % 2 = 1"));
    }
    {
        const auto paths = file_paths(photos);
        const Stored start = read_stored(db_file, 0);
        int up_to_date = 0;
        for (const auto& [id, file] : start.file_of)
            if (!start.pending.contains(id)) {
                ++up_to_date;
                EXPECT_TRUE(paths.contains(file) && has_lineage(paths.at(file), "Vulpes vulpes")) << file;
            }
        ASSERT_EQ(up_to_date, kPhotos / 2);
    }

    std::mt19937 rng(20261227);
    std::int64_t since = 0;
    int answered = 0;
    // The kill lands while the clients work, however fast the machine runs
    // them: it waits for a drawn number of answers (a loaded machine may take
    // seconds to give the first), then for a drawn part of the time between
    // two answers as this round measured it.
    int cut_short = 0;
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const Stored before = read_stored(db_file, since);
        since = before.head;

        auto proc = quillo_test::start_quillo(home.path(), fmt::format("round{}", round), {},
                                              {"QUILLO_FILE_SYNC_PERIOD_MS=50"});
        ASSERT_TRUE(quillo_test::wait_for_text(proc.err, "listening on", std::chrono::seconds(60)))
            << quillo_test::slurp(proc.err);
        const std::string auth = "X-Quillo-Token: " + quillo_test::read_token(home.path());
        const std::vector<std::string> headers{auth, "Content-Type: application/json"};

        // The boxes each client works on this round, drawn apart so no two
        // clients touch one box.
        std::vector<Box> undecided, decided;
        for (const auto& b : before.boxes) (b.state == "to_review" ? undecided : decided).push_back(b);
        std::shuffle(undecided.begin(), undecided.end(), rng);
        std::shuffle(decided.begin(), decided.end(), rng);

        std::atomic<bool> stop{false};
        std::atomic<int> ok_replies{0};
        std::atomic<int> finished{0};
        std::vector<std::thread> clients;
        // Two validating clients, on either half of the undecided boxes.
        for (int half = 0; half < 2; ++half)
            clients.emplace_back([&, half] {
                quillo_test::Client c(static_cast<std::uint16_t>(quillo_test::test_port()));
                for (std::size_t k = half; k < undecided.size() && !stop; k += 2) {
                    const json body = {{"species", "Canis lupus"}};
                    auto r = c.request("POST", fmt::format("/detections/{}/validate", undecided[k].id), headers,
                                       body.dump(), 5000);
                    if (r.status == 200) ++ok_replies;
                }
                ++finished;
            });
        // Two clients deleting a decided box and putting it back.
        for (int half = 0; half < 2; ++half)
            clients.emplace_back([&, half] {
                quillo_test::Client c(static_cast<std::uint16_t>(quillo_test::test_port()));
                for (std::size_t k = half; k < decided.size() && !stop; k += 2) {
                    const Box& b = decided[k];
                    auto r = c.request("POST", fmt::format("/detections/{}/delete", b.id), headers, "", 5000);
                    if (r.status != 200) continue;
                    ++ok_replies;
                    json body = {{"lr_id", b.lr_id}, {"bbox_x", b.x},           {"bbox_y", b.y},
                                 {"bbox_w", b.w},    {"bbox_h", b.h},           {"animal_class", b.animal_class},
                                 {"state", b.state}, {"manual", false},         {"candidates", json::parse(b.candidates)}};
                    if (b.species) body["validated_species"] = *b.species;
                    if (b.confidence) body["rtdetr_confidence"] = *b.confidence;
                    r = c.request("POST", "/detections/restore", headers, body.dump(), 5000);
                    if (r.status == 200) ++ok_replies;
                }
                ++finished;
            });

        const int clients_count = static_cast<int>(clients.size());
        const int target = 1 + static_cast<int>(rng() % 16);
        auto wait_for_answers = [&](int n) {
            for (const auto opened = std::chrono::steady_clock::now();
                 ok_replies < n && finished < clients_count &&
                 std::chrono::steady_clock::now() - opened < std::chrono::seconds(120);)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            return std::chrono::steady_clock::now();
        };
        const auto first = wait_for_answers(1);
        const auto reached = wait_for_answers(target);
        const int seen = ok_replies;
        const auto gap = std::chrono::duration_cast<std::chrono::milliseconds>(reached - first) / std::max(1, seen - 1);
        std::this_thread::sleep_for(
            std::chrono::milliseconds(rng() % static_cast<unsigned long>(std::max<long>(1, gap.count()))));
        if (finished < clients_count) ++cut_short;
        kill(proc.pid, SIGKILL);
        quillo_test::wait_exit(proc.pid);
        stop = true;
        for (auto& t : clients) t.join();
        answered += ok_replies;

        // Every file whole.
        const auto paths = file_paths(photos);
        for (int i = 0; i < kPhotos; ++i) {
            const fs::path p = photos / fmt::format("p{}.jpg", i);
            EXPECT_TRUE(quillo_test::jpeg_decodes(p)) << p;
            EXPECT_TRUE(paths.contains(p.string())) << "exiftool cannot read " << p;
        }

        const Stored after = read_stored(db_file, since);
        // Every decided box's lineage in its file, or the photo owing it.
        int owed = 0;
        for (const auto& b : after.boxes) {
            if ((b.state != "validated" && b.state != "overridden") || !b.species) continue;
            if (after.pending.contains(b.lr_id)) {
                ++owed;
                continue;
            }
            const auto it = paths.find(after.file_of.at(b.lr_id));
            EXPECT_TRUE(it != paths.end() && has_lineage(it->second, *b.species))
                << b.lr_id << ": box " << b.id << " decided as " << *b.species
                << " has no lineage in its file and the photo owes no write";
        }
        // Every photo whose boxes changed has its journal row; no other has one.
        const auto was = before.boxes_text(), now = after.boxes_text();
        std::set<std::string> photos_seen;
        for (const auto& [id, text] : was) photos_seen.insert(id);
        for (const auto& [id, text] : now) photos_seen.insert(id);
        int changed = 0;
        for (const auto& id : photos_seen) {
            const bool differs = (was.contains(id) ? was.at(id) : "") != (now.contains(id) ? now.at(id) : "");
            const bool journalled = after.journalled_since.contains("detections_changed") &&
                                    after.journalled_since.at("detections_changed").contains(id);
            changed += differs;
            EXPECT_EQ(journalled, differs) << id << (differs ? ": boxes changed, no journal row"
                                                             : ": journal row for boxes that did not change");
        }
        std::cerr << fmt::format("[round {}] {} answered, {} photos changed, {} decided boxes owed, {} still pending\n",
                                 round, ok_replies.load(), changed, owed, after.pending.size());
    }
    // The kills came while the clients were busy.
    EXPECT_GT(answered, 0);
    EXPECT_GT(cut_short, 0) << "every round's work was over before its kill";
}
