// A detection's regional form: refusals that leave the box alone, the
// guarded write, the journal, and keywords delivered only after the write
// committed, in the order the forms were stored.
#include "app/keywords/detection_form.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "app/batch/batch_state.h"
#include "app/keywords/delivery_state.h"
#include "app/platform/lightroom.h"
#include "app/review/decision_locks.h"
#include "app/review/validate.h"
#include "app/taxonomy/taxonomy_slot.h"
#include "app/wiring/decision_delivery.h"
#include "app/wiring/form_write_back.h"
#include "core/keywords/forms_fixture.h"
#include "core/store/detections.h"
#include "tests/app/bridge/plugin_fixture.h"
#include "tests/support/test_support.h"
#include "tests/core/metadata/xmp/xmp_test_util.h"

namespace {

namespace kw = quillo_tauri::server::keywords;
using nlohmann::json;

constexpr std::uint64_t kNow = 1'800'000'000;

// Photo P of the open catalog "Birds" (delivered live to the plug-in) with a
// validated wolf (box 10), an unconfirmed one (11) and a box without a
// species (12).
struct DetectionForm : quillo_test::PluginFixture {
    DetectionForm() {
        {
            auto w = state->writer->lock();
            EXPECT_TRUE(w->exec("INSERT INTO detections (id, image_id, state, validated_species) "
                                "SELECT 10, id, 'validated', 'Canis lupus (Gray Wolf)' FROM images WHERE lr_id = 'P' "
                                "UNION ALL SELECT 11, id, 'to_review', 'Canis lupus' FROM images WHERE lr_id = 'P' "
                                "UNION ALL SELECT 12, id, 'overridden', NULL FROM images WHERE lr_id = 'P'"));
        }
        state->batches->lightroom.set(std::make_shared<quillo_tauri::platform::RecordingLightroom>());
        state->keyword_delivery->clock = [] { return kNow; };
        state->mirrors->auto_write_hierarchical.set(true);
        std::lock_guard lock(state->plugin->heartbeat_mu);
        state->plugin->lr_catalog = "Birds";
        state->plugin->lr_heartbeat_at = kNow;
    }
    void install() {
        auto tax = quillo_test::open_forms_taxonomy(tmp.path());
        ASSERT_TRUE(tax);
        quillo_tauri::server::install_taxonomy(*state->taxonomy, std::move(*tax), *state->writer);
    }
    quillo_tauri::server::KeywordsContext ctx() { return *state; }
    std::vector<json> taken() {
        std::lock_guard lock(state->plugin->queue_mu);
        std::vector<json> out(state->plugin->pending_actions.begin(), state->plugin->pending_actions.end());
        state->plugin->pending_actions.clear();
        return out;
    }
    std::optional<std::string> stored_form(std::int64_t id = 10) {
        auto r = state->read_pool->lock();
        return *quillo_core::store::detection_validated_form(*r, id);
    }
    std::int64_t journal_rows() {
        auto r = state->read_pool->lock();
        return r->query_i64("SELECT count(*) FROM changes")->value_or(0);
    }
};

// The hierarchical keywords of every file of `dir`, as one exiftool run
// reads them, by file name.
std::map<std::string, std::vector<std::string>> file_paths(const std::filesystem::path& dir) {
    const std::string out = quillo_test::xmp_util::run("exiftool -j -G1 -XMP-lr:HierarchicalSubject " +
                                                       quillo_test::xmp_util::quote(dir.string()) + " 2>/dev/null");
    const json files = json::parse(out, nullptr, false);
    std::map<std::string, std::vector<std::string>> by_name;
    if (!files.is_array()) return by_name;
    for (const auto& f : files) {
        auto& paths = by_name[std::filesystem::path(f.value("SourceFile", "")).filename().string()];
        const json v = f.value("XMP-lr:HierarchicalSubject", json());
        if (v.is_string()) paths.push_back(v.get<std::string>());
        if (v.is_array())
            for (const auto& e : v) paths.push_back(e.get<std::string>());
    }
    return by_name;
}

// The keywords of the last write action, joined.
std::string last_write(const std::vector<json>& actions) {
    for (auto it = actions.rbegin(); it != actions.rend(); ++it)
        if ((*it)["type"] == "write_keywords") {
            std::string out;
            for (const auto& k : (*it)["keywords"]) out += k.get<std::string>() + "|";
            return out;
        }
    return {};
}

TEST(DetectionFormRefusals, LeaveTheBoxAndTheJournalAlone) {
    DetectionForm f;
    const auto without_taxonomy = kw::apply_detection_form(f.ctx(), 10, "Canis lupus arctos");
    ASSERT_FALSE(without_taxonomy);
    EXPECT_EQ(without_taxonomy.error().status, 400u);
    EXPECT_EQ(without_taxonomy.error().message, "Canis lupus arctos is not a form of Canis lupus (Gray Wolf)");

    f.install();
    struct Case {
        const char* name;
        std::int64_t id;
        std::optional<std::string> form;
        unsigned status;
        const char* message;
    };
    const Case cases[] = {
        {"no such box", 99, "Canis lupus arctos", 404, "no such detection"},
        {"species not confirmed", 11, "Canis lupus arctos", 409, "confirm the species first"},
        {"no species", 12, std::nullopt, 409, "confirm the species first"},
        {"a form of another species", 10, " Cygnus columbianus bewickii ", 400,
         "Cygnus columbianus bewickii is not a form of Canis lupus (Gray Wolf)"},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        const auto r = kw::apply_detection_form(f.ctx(), k.id, k.form);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().status, k.status);
        EXPECT_EQ(r.error().message, k.message);
    }
    EXPECT_EQ(f.stored_form(), std::nullopt);
    EXPECT_EQ(f.journal_rows(), 0);
    EXPECT_TRUE(f.taken().empty());
}

TEST(DetectionFormChange, StoredJournalledThenDelivered) {
    DetectionForm f;
    f.install();
    std::vector<std::string> events;
    kw::FormWriteBack write_back;
    write_back.rewrite_metadata = [&](std::string_view lr_id) {
        // The keywords went first, and the form was already stored.
        events.push_back(fmt::format("rewrite {} after {} actions, form {}", lr_id, f.taken().size(),
                                     f.stored_form().value_or("none")));
        return true;
    };
    write_back.file_sync = [](std::string_view lr_id) {
        return nlohmann::ordered_json{{"target", "lightroom"}, {"for", lr_id}};
    };

    const auto set = kw::apply_detection_form(f.ctx(), 10, " canis lupus ARCTOS ", write_back);
    ASSERT_TRUE(set) << set.error().message;
    EXPECT_EQ(set->dump(), R"({"target":"lightroom","for":"P"})");
    EXPECT_EQ(f.stored_form(), "canis lupus ARCTOS") << "trimmed, in the caller's letter case";
    EXPECT_EQ(events, (std::vector<std::string>{"rewrite P after 1 actions, form canis lupus ARCTOS"}));
    EXPECT_EQ(f.journal_rows(), 1);
    {
        auto r = f.state->read_pool->lock();
        EXPECT_EQ(*r->query_i64("SELECT keywords_written::INT FROM detections WHERE id = 10"), 1);
    }

    // The same form again: no keyword change, but the row is written and
    // journalled, and the summary still comes back.
    events.clear();
    ASSERT_TRUE(kw::apply_detection_form(f.ctx(), 10, "canis lupus ARCTOS", write_back));
    EXPECT_TRUE(events.empty());
    EXPECT_TRUE(f.taken().empty());
    EXPECT_EQ(f.journal_rows(), 2);

    // A blank form clears, and clearing needs no taxonomy.
    f.state->taxonomy->db.reset();
    const auto cleared = kw::apply_detection_form(f.ctx(), 10, "  ");
    ASSERT_TRUE(cleared) << cleared.error().message;
    EXPECT_EQ(*cleared, nullptr) << "no file summary without the write-back";
    EXPECT_EQ(f.stored_form(), std::nullopt);
}

TEST(DetectionFormChange, TheServersWriteBackAnswersThePhotosFileSummary) {
    DetectionForm f;
    f.install();
    const auto set = kw::apply_detection_form(f.ctx(), 10, "Canis lupus arctos",
                                              quillo_tauri::server::form_write_back(*f.state));
    ASSERT_TRUE(set) << set.error().message;
    ASSERT_TRUE(set->is_object()) << set->dump();
    EXPECT_EQ((*set)["target"], "lightroom") << set->dump();
    EXPECT_TRUE(set->contains("status")) << set->dump();
}

TEST(DetectionFormGuard, TheWriteInsistsOnTheStateSpeciesAndFormItPlannedFrom) {
    DetectionForm f;
    auto w = f.state->writer->lock();
    ASSERT_TRUE(w->exec("UPDATE detections SET validated_form = 'Canis lupus lupus' WHERE id = 10"));
    namespace store = quillo_core::store;
    const std::optional<std::string> lupus = "Canis lupus lupus";
    struct Case {
        const char* name;
        const char* species;
        std::optional<std::string> planned_from;
        const char* state;
        std::int64_t rows;
    };
    const Case cases[] = {
        {"another form stored meanwhile", "Canis lupus (Gray Wolf)", std::nullopt, "validated", 0},
        {"another species meanwhile", "Canis aureus", lupus, "validated", 0},
        {"rejected meanwhile", "Canis lupus (Gray Wolf)", lupus, "rejected", 0},
        {"reopened meanwhile", "Canis lupus (Gray Wolf)", lupus, "to_review", 0},
        {"unchanged", "Canis lupus (Gray Wolf)", lupus, "overridden", 1},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        ASSERT_TRUE(w->execute("UPDATE detections SET state = ?, validated_form = 'Canis lupus lupus' WHERE id = 10",
                               quillo_core::db::params(k.state)));
        auto n = store::set_detection_form_if(*w, 10, "Canis lupus arctos", true, k.species, k.planned_from);
        ASSERT_TRUE(n) << n.error().to_string();
        EXPECT_EQ(*n, k.rows);
    }
}

// Each round races the two changes once; under the sanitizers a round costs
// several times as much, and fewer rounds still cross the race many times.
constexpr int kRaceRounds = quillo_test::kSanitized ? 40 : 100;

TEST(DetectionFormRace, TheLastDeliveredLineageIsTheStoredForm) {
    DetectionForm f;
    f.install();
    const std::string forms[] = {"Canis lupus arctos", "Canis lupus lupus"};
    int delivered = 0;
    for (int round = 0; round < kRaceRounds; ++round) {
        std::thread a([&] { (void)kw::apply_detection_form(f.ctx(), 10, forms[0]); });
        std::thread b([&] { (void)kw::apply_detection_form(f.ctx(), 10, forms[1]); });
        a.join();
        b.join();
        const auto stored = f.stored_form();
        ASSERT_TRUE(stored);
        const std::string last = last_write(f.taken());
        if (last.empty()) continue;  // both stored the form already there
        ++delivered;
        EXPECT_NE(last.find(*stored), std::string::npos) << "round " << round << ": stored " << *stored
                                                         << ", last delivered " << last;
    }
    EXPECT_GT(delivered, kRaceRounds / 2) << "every round changes the form at least once";
}

// The same race on a photo of a folder source: the keywords go into the
// photo's own file, and the lineage exiftool finds there after both changes
// is the stored form's, never the loser's, with the photographer's own
// keyword beside it.
TEST(DetectionFormRace, TheLineageInThePhotosFileIsTheStoredForm) {
    namespace fs = std::filesystem;
    const fs::path sample = quillo_test::fixtures_dir() / "darknet" / "dog.jpg";
    QUILLO_NEED_FIXTURES(quillo_test::missing_fixture({sample}));
    QUILLO_NEED_FIXTURES(quillo_test::missing_fixture({"/usr/bin/exiftool"}, "apt-get install libimage-exiftool-perl"));
    DetectionForm f;
    f.install();
    const fs::path photo = f.tmp / "walks" / "dog.jpg";
    fs::create_directories(photo.parent_path());
    fs::copy_file(sample, photo);
    ASSERT_TRUE(quillo_test::xmp_util::exiftool_write(
        photo, {"-XMP-lr:HierarchicalSubject+=Trips|Ardennes", "-XMP-dc:Subject+=Ardennes"}));
    {
        auto w = f.state->writer->lock();
        ASSERT_TRUE(w->execute("INSERT INTO catalogs (name, path, kind) VALUES ('Walks', ?, 'folder')",
                               quillo_core::db::params(photo.parent_path().string())));
        ASSERT_TRUE(w->execute("INSERT INTO images (lr_id, catalog, lr_path) VALUES ('F', 'Walks', ?)",
                               quillo_core::db::params(photo.string())));
        ASSERT_TRUE(w->exec("INSERT INTO detections (id, image_id, state, validated_species) "
                            "SELECT 20, id, 'validated', 'Canis lupus (Gray Wolf)' FROM images WHERE lr_id = 'F'"));
    }
    f.state->mirrors->auto_write_keywords.set(true);
    f.state->mirrors->auto_write_keywords_jpeg.set(true);  // into the JPEG itself

    // The file as it stands after each round is kept aside; one exiftool
    // run reads them all at the end.
    const fs::path rounds = f.tmp / "rounds";
    fs::create_directories(rounds);
    const std::string forms[] = {"Canis lupus arctos", "Canis lupus lupus"};
    std::vector<std::string> stored_after;
    for (int round = 0; round < kRaceRounds; ++round) {
        std::thread a([&] { (void)kw::apply_detection_form(f.ctx(), 20, forms[0]); });
        std::thread b([&] { (void)kw::apply_detection_form(f.ctx(), 20, forms[1]); });
        a.join();
        b.join();
        const auto stored = f.stored_form(20);
        ASSERT_TRUE(stored);
        stored_after.push_back(*stored);
        fs::copy_file(photo, rounds / fmt::format("{:03}.jpg", round));
    }
    const auto read = file_paths(rounds);
    ASSERT_EQ(read.size(), stored_after.size());
    for (std::size_t round = 0; round < stored_after.size(); ++round) {
        const std::string& stored = stored_after[round];
        const std::string& other = stored == forms[0] ? forms[1] : forms[0];
        const auto& paths = read.at(fmt::format("{:03}.jpg", round));
        std::string all;
        for (const auto& p : paths) all += p + "\n";
        bool has_stored = false, has_other = false, own_kept = false;
        for (const auto& p : paths) {
            // The form is a level of the lineage, above its common name.
            const std::string levels = "|" + p + "|";
            has_stored = has_stored || levels.find("|" + stored + "|") != std::string::npos;
            has_other = has_other || levels.find("|" + other + "|") != std::string::npos;
            own_kept = own_kept || p == "Trips|Ardennes";
        }
        EXPECT_TRUE(has_stored) << "round " << round << ": stored " << stored << ", file holds\n" << all;
        EXPECT_FALSE(has_other) << "round " << round << ": stored " << stored << ", file holds\n" << all;
        EXPECT_TRUE(own_kept) << "round " << round << ": the photographer's keyword went\n" << all;
    }
}


// A form change that cannot plan its keyword change stores nothing: the
// other box of the photo cannot be named (the taxonomy's read of its
// species' common names fails), so the keywords it keeps on the photo are
// unknown.
TEST(DetectionFormChange, WithoutAKeywordPlanNothingIsStoredOrDelivered) {
    DetectionForm f;
    f.install();
    {
        auto w = f.state->writer->lock();
        ASSERT_TRUE(w->exec("UPDATE detections SET keywords_written = TRUE WHERE id = 10"));
        ASSERT_TRUE(w->exec("INSERT INTO detections (id, image_id, state, validated_species, keywords_written) "
                            "SELECT 13, id, 'validated', 'Turdus merula', TRUE FROM images WHERE lr_id = 'P'"));
    }
    auto& taxonomy = f.state->taxonomy->db->conn();
    const auto catalog = taxonomy.query_str("SELECT current_database()");
    ASSERT_TRUE(catalog && *catalog);
    ASSERT_TRUE(taxonomy.exec(fmt::format(
        "CREATE TEMP VIEW vernacular_names AS SELECT * REPLACE (CASE WHEN node_id = 52 "
        "THEN error('the taxonomy cannot be read') ELSE name END AS name) FROM {}.main.vernacular_names",
        quillo_core::db::quote_ident(**catalog))));

    int rewrites = 0;
    kw::FormWriteBack write_back;
    write_back.rewrite_metadata = [&](std::string_view) {
        ++rewrites;
        return true;
    };
    const auto refused = kw::apply_detection_form(f.ctx(), 10, "Canis lupus arctos", write_back);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().status, 500u);
    EXPECT_NE(refused.error().message.find("taxonomy"), std::string::npos) << refused.error().message;
    EXPECT_EQ(f.stored_form(), std::nullopt);
    EXPECT_EQ(f.journal_rows(), 0);
    EXPECT_TRUE(f.taken().empty());
    EXPECT_EQ(rewrites, 0);

    // Readable again, the same change goes through.
    ASSERT_TRUE(taxonomy.exec("DROP VIEW temp.vernacular_names"));
    const auto set = kw::apply_detection_form(f.ctx(), 10, "Canis lupus arctos", write_back);
    ASSERT_TRUE(set) << set.error().message;
    EXPECT_EQ(f.stored_form(), "Canis lupus arctos");
    EXPECT_EQ(f.journal_rows(), 1);
    EXPECT_NE(last_write(f.taken()).find("Canis lupus arctos"), std::string::npos);
    EXPECT_EQ(rewrites, 1);
}

// A form change arriving while a validation of the same photo delivers its
// keywords. The validation is held inside its delivery until the form
// change has either finished or stopped to wait for the photo; a form change
// that does not wait stores and delivers its lineage first, and the
// validation's older lineage, without the form, reaches the photo last.
TEST(DetectionFormRace, AFormChangeWaitsForAValidationOfThePhotoToDeliver) {
    namespace srv = quillo_tauri::server;
    DetectionForm f;
    f.install();
    std::mutex mu;
    std::condition_variable cv;
    bool form_waits = false, form_done = false;
    f.state->decision_locks->on_wait = [&](std::int64_t) {
        std::lock_guard lock(mu);
        form_waits = true;
        cv.notify_all();
    };

    srv::DecisionDelivery deliver = srv::decision_delivery(*f.state);
    std::thread form_change;
    std::optional<std::expected<nlohmann::ordered_json, kw::FormEditError>> formed;
    int validation_deliveries = 0;
    // A single validation delivers its keywords and metadata together.
    deliver.decision = [&, decision = deliver.decision](const quillo_core::keywords::KwAction& action,
                                                        const std::optional<quillo_core::store::PendingMark>& listed) {
        ++validation_deliveries;
        form_change = std::thread([&] {
            formed = kw::apply_detection_form(f.ctx(), 11, "Canis lupus arctos");
            std::lock_guard lock(mu);
            form_done = true;
            cv.notify_all();
        });
        {
            std::unique_lock lock(mu);
            cv.wait(lock, [&] { return form_waits || form_done; });
        }
        return decision(action, listed);
    };
    srv::ValidateBody body;
    body.species = "Canis lupus (Gray Wolf)";
    const auto reply = srv::handle_validate(srv::ReviewContext(*f.state), 11, body, deliver);
    if (form_change.joinable()) form_change.join();
    EXPECT_EQ(reply.status, 200u) << reply.body;
    ASSERT_EQ(validation_deliveries, 1) << "the validation planned a keyword change";
    ASSERT_TRUE(formed && *formed) << (formed ? formed->error().message : "no form change");
    EXPECT_TRUE(form_waits) << "the form change did not wait for the photo";
    EXPECT_EQ(f.stored_form(11), "Canis lupus arctos");
    const std::string last = last_write(f.taken());
    EXPECT_NE(last.find("Canis lupus arctos"), std::string::npos) << "last delivered: " << last;
}

}  // namespace
