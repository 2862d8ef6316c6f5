// Review decisions on the real program: quillo is started on a fresh data
// folder with the stand-in detector and species engine and the built
// taxonomy, a folder of Debian's darknet photos (already tagged by their
// photographer with exiftool) is scanned through the local API, and the
// user's decisions are made over HTTP with the installation's token. After
// each step the listing, the file's keywords as exiftool reads them and, once
// the program has stopped, the change journal tell the same story, and the
// photographer's own keywords are still in every file.
//
// Needs the sample photos, the stand-in models installed by
// scripts/bootstrap, the built taxonomy and exiftool; without them the test
// skips (fails under CI or QUILLO_REQUIRE_FIXTURES).
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/db/gate.h"
#include "core/migrations/migrations.h"
#include "core/review/box_geometry.h"
#include "core/support/config.h"
#include "tests/app/http/test_client.h"
#include "tests/app/quillo_process.h"
#include "tests/core/metadata/xmp/xmp_test_util.h"
#include "tests/core/taxonomy/real_taxonomy_fixture.h"
#include "tests/support/test_support.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using Names = std::set<std::string>;

// What the photographer put into every file before the scan.
const Names kOwnPaths = {"Trips|Kenya 2026"};
const Names kOwnSubjects = {"Kenya 2026", "Masai Mara"};

const char* const kPhotos[] = {"dog.jpg", "eagle.jpg", "giraffe.jpg", "horses.jpg", "person.jpg"};

Names texts(const json& v) {
    Names out;
    if (v.is_string()) out.insert(v.get<std::string>());
    if (v.is_array())
        for (const auto& e : v) out.insert(e.is_string() ? e.get<std::string>() : e.dump());
    return out;
}

// The keywords of one file as exiftool reads them.
struct FileKeywords {
    Names paths;     // XMP-lr:HierarchicalSubject
    Names subjects;  // XMP-dc:Subject
};
FileKeywords file_keywords(const fs::path& file) {
    const json tags = quillo_test::xmp_util::exiftool_json(file, "-XMP-lr:HierarchicalSubject -XMP-dc:Subject");
    FileKeywords k;
    if (!tags.is_object()) return k;
    k.paths = texts(tags.value("XMP-lr:HierarchicalSubject", json()));
    k.subjects = texts(tags.value("XMP-dc:Subject", json()));
    return k;
}

using quillo_test::Program;

}  // namespace

TEST(ReviewEndToEnd, DecisionsAgreeInTheListingTheJournalAndTheFiles) {
    const fs::path fx = quillo_test::fixtures_dir();
    const fs::path resources = quillo_core::config::resources_root();
    const fs::path taxonomy = quillo_test::real_taxonomy_file();
    std::vector<fs::path> needed{resources / "models" / "01ef96.pak",
                                 resources / "models" / "BioCLIP2ImageEncoder_fp16.onnx", taxonomy,
                                 "/usr/bin/exiftool"};
    for (const char* photo : kPhotos) needed.push_back(fx / "darknet" / photo);
    QUILLO_NEED_FIXTURES(quillo_test::missing_fixture(needed));

    quillo_test::TempDir home;
    fs::create_directories(home / "data");
    fs::copy_file(taxonomy, home / "data" / "taxonomy.duckdb");
    std::ofstream(home / ".quillo-config.json") << json{{"resources_dir", resources.string()}}.dump();
    const fs::path photos = home / "Safari";
    fs::create_directories(photos);
    for (const char* photo : kPhotos) {
        fs::copy_file(fx / "darknet" / photo, photos / photo);
        std::vector<std::string> tags;
        for (const auto& p : kOwnPaths) tags.push_back("-XMP-lr:HierarchicalSubject+=" + p);
        for (const auto& s : kOwnSubjects) tags.push_back("-XMP-dc:Subject+=" + s);
        ASSERT_TRUE(quillo_test::xmp_util::exiftool_write(photos / photo, tags)) << photo;
    }
    const fs::path db_file = home / "data" / "quillo.duckdb";
    {
        // The samples are below the size floor of a scan; the keywords go
        // into the JPEGs themselves, as full lineages.
        auto gate = quillo_core::db::DbGate::open(db_file.string());
        ASSERT_TRUE(gate) << gate.error().to_string();
        auto w = gate->writer->lock();
        ASSERT_TRUE(quillo_core::database_migrations::run_migrations(*w));
        ASSERT_TRUE(w->exec("INSERT INTO settings (key, value) VALUES ('skip_small_images', '0'), "
                            "('auto_write_keywords_jpeg', '1'), ('auto_write_hierarchical', '1')"));
    }

    Program p(home.path(), "review");
    ASSERT_TRUE(p.up) << quillo_test::slurp(p.proc.err);
    auto c = p.client();
    const std::vector<std::string> json_body{p.auth, "Content-Type: application/json"};
    auto post = [&](const std::string& path, const json& body) {
        auto r = c.request("POST", path, json_body, body.dump());
        return std::make_pair(r.status, json::parse(r.body, nullptr, false));
    };

    auto added = post("/source/add", {{"path", photos.string()}});
    ASSERT_EQ(added.first, 200) << added.second.dump();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(5);
    for (;;) {
        auto r = c.get("/batch", {p.auth});
        ASSERT_EQ(r.status, 200) << r.body;
        const json batch = json::parse(r.body);
        if (batch.value("kind", "") == "folder" && !batch.value("active", true)) {
            ASSERT_EQ(batch["status"], "done") << batch.dump();
            break;
        }
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << batch.dump() << quillo_test::slurp(p.proc.err);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }

    // The whole listing, every box down to the weakest, by id.
    auto listing = [&] {
        auto r = c.get("/detections?catalog=Safari&min_conf=0", {p.auth});
        EXPECT_EQ(r.status, 200) << r.body;
        std::map<std::int64_t, json> by_id;
        const json reply = json::parse(r.body, nullptr, false);
        if (reply.is_object() && reply.contains("detections"))
            for (const auto& d : reply["detections"]) by_id[d["id"].get<std::int64_t>()] = d;
        return by_id;
    };
    std::map<std::string, std::string> file_of;  // lr_id -> file name
    std::map<std::string, std::string> lr_id_of;
    for (const auto& [id, d] : listing()) {
        file_of[d["lrId"]] = d["filename"];
        lr_id_of[d["filename"]] = d["lrId"];
    }
    ASSERT_EQ(lr_id_of.size(), std::size(kPhotos)) << "every photo has boxes";
    auto boxes_of = [&](const std::map<std::int64_t, json>& all, const std::string& file) {
        std::vector<json> out;  // by detector confidence, surest first
        for (const auto& [id, d] : all)
            if (d["filename"] == file) out.push_back(d);
        std::stable_sort(out.begin(), out.end(), [](const json& a, const json& b) {
            return a["rtdetrConfidence"].get<double>() > b["rtdetrConfidence"].get<double>();
        });
        return out;
    };

    // The listing and the files agree: every path the program wrote into a
    // photo is the lineage of one of its decided boxes, every decided box
    // has its lineage there, and the photographer's keywords are all kept.
    // Only the file of `changed` (none when empty) has other keywords than
    // after the step before.
    std::map<std::string, FileKeywords> last_read;
    auto files_agree = [&](const std::string& step, const std::string& changed = "") {
        SCOPED_TRACE(step);
        const auto all = listing();
        for (const char* photo : kPhotos) {
            SCOPED_TRACE(photo);
            const FileKeywords k = file_keywords(photos / photo);
            if (last_read.contains(photo)) {
                const bool same = last_read[photo].paths == k.paths && last_read[photo].subjects == k.subjects;
                EXPECT_EQ(same, photo != changed) << "keywords changed: " << !same;
            }
            last_read[photo] = k;
            for (const auto& own : kOwnPaths) EXPECT_TRUE(k.paths.contains(own)) << own;
            for (const auto& own : kOwnSubjects) EXPECT_TRUE(k.subjects.contains(own)) << own;
            Names decided;
            for (const auto& d : boxes_of(all, photo))
                if (d["state"] == "validated" || d["state"] == "overridden")
                    decided.insert(d["validatedSpecies"].get<std::string>());
            Names written;
            for (const auto& path : k.paths)
                if (!kOwnPaths.contains(path)) written.insert(path);
            for (const auto& path : written) {
                bool of_a_decision = false;
                for (const auto& species : decided)
                    of_a_decision = of_a_decision || ("|" + path + "|").find("|" + species + "|") != std::string::npos;
                EXPECT_TRUE(of_a_decision) << path << " belongs to no decided box";
            }
            for (const auto& species : decided) {
                bool found = false;
                for (const auto& path : written)
                    found = found || ("|" + path + "|").find("|" + species + "|") != std::string::npos;
                EXPECT_TRUE(found) << species << " is decided but has no lineage in the file";
            }
        }
    };
    // The journal rows each step must leave, in order, checked once the
    // program has stopped (the database is its own while it runs).
    struct Journalled {
        std::string step, kind, file;
        bool keywords_written = false;  // then the file's write is journalled too
    };
    std::vector<Journalled> journal;
    files_agree("after the scan");

    // The box a photo's surest candidate list names `species` in.
    auto box_named = [&](const std::string& file, const std::string& species) {
        for (const auto& d : boxes_of(listing(), file))
            if (!d["candidates"].empty() && d["candidates"][0].value("label", "").starts_with(species)) return d;
        return json();
    };

    // The eagle validated as the bald eagle: its lineage goes into the JPEG.
    const json eagle = box_named("eagle.jpg", "Haliaeetus leucocephalus");
    ASSERT_TRUE(eagle.is_object()) << "the scan named the eagle";
    auto [status, reply] =
        post(fmt::format("/detections/{}/validate", eagle["id"].get<std::int64_t>()),
             {{"species", "Haliaeetus leucocephalus"}});
    ASSERT_EQ(status, 200) << reply.dump();
    EXPECT_EQ(reply["ok"], true) << reply.dump();
    EXPECT_EQ(reply["fileSync"], (json{{"target", "image"}, {"status", "written"}})) << reply.dump();
    EXPECT_EQ(reply["keywordsHeld"], 0) << reply.dump();
    {
        const json d = listing().at(eagle["id"].get<std::int64_t>());
        EXPECT_EQ(d["state"], "validated");
        EXPECT_EQ(d["validatedSpecies"], "Haliaeetus leucocephalus");
        EXPECT_EQ(d["validatedTaxonomy"], reply["validatedTaxonomy"]);
        EXPECT_TRUE(d["validatedTaxonomy"].is_string()) << "the built taxonomy knows the bald eagle";
    }
    journal.push_back({"validated eagle", "detections_changed", "eagle.jpg", true});
    files_agree("validated eagle", "eagle.jpg");

    // The zebra's species overridden by another zebra.
    const json zebra = box_named("giraffe.jpg", "Equus burchelli");
    ASSERT_TRUE(zebra.is_object()) << "the scan named the zebra";
    std::tie(status, reply) = post(fmt::format("/detections/{}/validate", zebra["id"].get<std::int64_t>()),
                                   {{"species", "Equus grevyi"}, {"state", "overridden"}});
    ASSERT_EQ(status, 200) << reply.dump();
    {
        const json d = listing().at(zebra["id"].get<std::int64_t>());
        EXPECT_EQ(d["state"], "overridden");
        EXPECT_EQ(d["validatedSpecies"], "Equus grevyi");
        EXPECT_EQ(d["candidates"], zebra["candidates"]) << "the detector's own list stays";
    }
    journal.push_back({"overridden zebra", "detections_changed", "giraffe.jpg", true});
    files_agree("overridden zebra", "giraffe.jpg");

    // The horses validated in one go from their species card: exactly the
    // boxes the card lists, the weaker unnamed boxes of the photo left.
    // The card is keyed by the genus and epithet of each box's top candidate.
    std::set<std::int64_t> card;
    for (const auto& d : boxes_of(listing(), "horses.jpg")) {
        if (d["candidates"].empty()) continue;
        const json t = d["candidates"][0].value("taxonomy", json::object());
        if (t.value("genus", "") + " " + t.value("species", "") == "Equus caballus")
            card.insert(d["id"].get<std::int64_t>());
    }
    ASSERT_GE(card.size(), 2u) << "the scan named two horses";
    std::tie(status, reply) = post("/detections/batch-validate", {{"lr_ids", {lr_id_of["horses.jpg"]}},
                                                                  {"species", "Equus caballus"},
                                                                  {"scope_species", "Equus caballus"}});
    ASSERT_EQ(status, 200) << reply.dump();
    EXPECT_EQ(reply["ok"], true) << reply.dump();
    EXPECT_EQ(reply["validated"], 1) << reply.dump();
    EXPECT_EQ(reply["affected"].get<std::set<std::int64_t>>(), card) << reply.dump();
    {
        const auto all = listing();
        for (const auto& d : boxes_of(all, "horses.jpg")) {
            const bool in_card = card.contains(d["id"].get<std::int64_t>());
            EXPECT_EQ(d["state"], in_card ? "validated" : "to_review") << d["id"];
            if (in_card) {
                EXPECT_EQ(d["validatedSpecies"], "Equus caballus");
            }
        }
        // The photo's other boxes lie below the detector floor, outside the card.
        EXPECT_EQ(reply["untouched"], 0) << reply.dump();
    }
    journal.push_back({"batch-validated horses", "detections_changed", "horses.jpg", true});
    files_agree("batch-validated horses", "horses.jpg");

    // A box drawn by hand on the giraffe: stored as drawn, named at once.
    const quillo_core::review::BoxGeometry drawn{0.40f, 0.05f, 0.30f, 0.35f};
    std::tie(status, reply) = post("/detections/manual", {{"lr_id", lr_id_of["giraffe.jpg"]},
                                                        {"bbox_x", drawn.x},
                                                        {"bbox_y", drawn.y},
                                                        {"bbox_w", drawn.w},
                                                        {"bbox_h", drawn.h}});
    ASSERT_EQ(status, 200) << reply.dump();
    const auto manual_id = reply["id"].get<std::int64_t>();
    {
        const auto all = listing();
        ASSERT_TRUE(all.contains(manual_id)) << "the drawn box is listed";
        const json& d = all.at(manual_id);
        EXPECT_EQ(d["filename"], "giraffe.jpg");
        EXPECT_EQ(d["manual"], true);
        EXPECT_EQ(d["state"], "to_review");
        EXPECT_EQ(d["animalClass"], "manual");
        EXPECT_FLOAT_EQ(d["bboxX"].get<float>(), drawn.x);
        EXPECT_FLOAT_EQ(d["bboxW"].get<float>(), drawn.w);
        EXPECT_FALSE(d["candidates"].empty()) << "named from the thumbnail: " << d.dump();
    }
    journal.push_back({"manual box", "detections_changed", "giraffe.jpg"});
    files_agree("manual box");

    // The giraffe's own box redrawn past the right edge: it ends at the
    // edge, and, still undecided, it is named again from its new crop.
    const json giraffe_box = [&] {
        for (const auto& d : boxes_of(listing(), "giraffe.jpg"))
            if (d["candidates"].dump().find("Giraffa camelopardalis") != std::string::npos) return d;
        return json();
    }();
    ASSERT_TRUE(giraffe_box.is_object()) << "the scan named the giraffe";
    const auto giraffe_id = giraffe_box["id"].get<std::int64_t>();
    const float left = giraffe_box["bboxX"].get<float>();
    std::tie(status, reply) = post(fmt::format("/detections/{}/bbox", giraffe_id),
                                   {{"bbox_x", left},
                                    {"bbox_y", giraffe_box["bboxY"]},
                                    {"bbox_w", 2.0},
                                    {"bbox_h", giraffe_box["bboxH"]}});
    ASSERT_EQ(status, 200) << reply.dump();
    {
        const json d = listing().at(giraffe_id);
        EXPECT_FLOAT_EQ(d["bboxW"].get<float>(), 1.0f - left) << "ends at the right edge";
        EXPECT_EQ(d["state"], "to_review");
        EXPECT_FALSE(d["candidates"].empty());
        EXPECT_NE(d["candidates"], giraffe_box["candidates"]) << "named again from the wider crop";
    }
    journal.push_back({"redrawn box", "detections_changed", "giraffe.jpg"});
    files_agree("redrawn box");

    // A decided box redrawn tighter keeps its decision, its candidates and
    // so its lineage in the file.
    {
        const json before = listing().at(zebra["id"].get<std::int64_t>());
        std::tie(status, reply) =
            post(fmt::format("/detections/{}/bbox", zebra["id"].get<std::int64_t>()),
                 {{"bbox_x", before["bboxX"].get<float>() + 0.02f},
                  {"bbox_y", before["bboxY"]},
                  {"bbox_w", before["bboxW"].get<float>() - 0.04f},
                  {"bbox_h", before["bboxH"]}});
        ASSERT_EQ(status, 200) << reply.dump();
        const json d = listing().at(zebra["id"].get<std::int64_t>());
        EXPECT_FLOAT_EQ(d["bboxX"].get<float>(), before["bboxX"].get<float>() + 0.02f);
        EXPECT_EQ(d["state"], "overridden");
        EXPECT_EQ(d["validatedSpecies"], "Equus grevyi");
        EXPECT_EQ(d["candidates"], before["candidates"]);
    }
    journal.push_back({"redrawn decided box", "detections_changed", "giraffe.jpg"});
    files_agree("redrawn decided box");

    // The stand-in detector saw a bird in the dog's photo, and the user took
    // it for a rock dove at first; then deletes that box, which takes its
    // lineage out of the file, and takes the deletion back, which puts it in.
    const json bird = [&] {
        for (const auto& d : boxes_of(listing(), "dog.jpg"))
            if (d["animalClass"] == "bird") return d;
        return json();
    }();
    ASSERT_TRUE(bird.is_object()) << "no bird box on the dog's photo";
    std::tie(status, reply) =
        post(fmt::format("/detections/{}/validate", bird["id"].get<std::int64_t>()), {{"species", "Columba livia"}});
    ASSERT_EQ(status, 200) << reply.dump();
    journal.push_back({"validated false box", "detections_changed", "dog.jpg", true});
    files_agree("validated false box", "dog.jpg");
    const json false_box = listing().at(bird["id"].get<std::int64_t>());
    ASSERT_EQ(false_box["state"], "validated");
    const auto false_id = false_box["id"].get<std::int64_t>();
    std::tie(status, reply) = post(fmt::format("/detections/{}/delete", false_id), json::object());
    ASSERT_EQ(status, 200) << reply.dump();
    EXPECT_EQ(reply, (json{{"ok", true}}));
    EXPECT_FALSE(listing().contains(false_id));
    journal.push_back({"deleted box", "detections_changed", "dog.jpg", true});
    files_agree("deleted box", "dog.jpg");
    EXPECT_EQ(last_read["dog.jpg"].paths, kOwnPaths) << "only the photographer's paths are left";

    std::tie(status, reply) = post("/detections/restore", {{"lr_id", false_box["lrId"]},
                                                           {"bbox_x", false_box["bboxX"]},
                                                           {"bbox_y", false_box["bboxY"]},
                                                           {"bbox_w", false_box["bboxW"]},
                                                           {"bbox_h", false_box["bboxH"]},
                                                           {"animal_class", false_box["animalClass"]},
                                                           {"state", false_box["state"]},
                                                           {"validated_species", false_box["validatedSpecies"]},
                                                           {"candidates", false_box["candidates"]},
                                                           {"rtdetr_confidence", false_box["rtdetrConfidence"]}});
    ASSERT_EQ(status, 200) << reply.dump();
    const auto restored_id = reply["id"].get<std::int64_t>();
    {
        const auto all = listing();
        EXPECT_FALSE(all.contains(false_id));
        ASSERT_TRUE(all.contains(restored_id));
        const json& d = all.at(restored_id);
        for (const char* key :
             {"lrId", "bboxX", "bboxY", "bboxW", "bboxH", "animalClass", "state", "validatedSpecies", "candidates"})
            EXPECT_EQ(d[key], false_box[key]) << key;
    }
    journal.push_back({"restored box", "detections_changed", "dog.jpg", true});
    files_agree("restored box", "dog.jpg");

    // Refine names every box of the eagle's photo again, and decides none.
    const auto eagle_before = boxes_of(listing(), "eagle.jpg");
    std::tie(status, reply) = post("/refine", {{"lr_id", lr_id_of["eagle.jpg"]}});
    ASSERT_EQ(status, 200) << reply.dump();
    EXPECT_EQ(reply, (json{{"ok", true}, {"processed", eagle_before.size()}}));
    {
        const auto all = listing();
        for (const auto& before : eagle_before) {
            const json& d = all.at(before["id"].get<std::int64_t>());
            EXPECT_EQ(d["state"], before["state"]);
            EXPECT_EQ(d["validatedSpecies"], before["validatedSpecies"]);
        }
        const json& surest = all.at(eagle_before[0]["id"].get<std::int64_t>());
        ASSERT_FALSE(surest["candidates"].empty());
        EXPECT_NE(surest["candidates"][0].dump().find("Haliaeetus leucocephalus"), std::string::npos);
    }
    journal.push_back({"refine", "analysis_done", "eagle.jpg"});
    files_agree("refine");

    EXPECT_EQ(p.stop(), 0) << quillo_test::slurp(p.proc.err);

    // The journal after the scan's own rows holds the steps' rows, in order,
    // each followed by the writes of its photo's file (the metadata
    // write-back may rewrite a file whose keywords stay).
    auto gate = quillo_core::db::DbGate::open(db_file.string());
    ASSERT_TRUE(gate) << gate.error().to_string();
    auto w = gate->writer->lock();
    auto rows = w->query("SELECT kind, lr_id FROM changes ORDER BY seq");
    ASSERT_TRUE(rows) << rows.error().to_string();
    struct Group {
        std::string row;
        int file_writes = 0;
    };
    std::vector<Group> got;
    std::size_t scanned = 0;
    (void)rows->for_each([&](const quillo_core::db::Row& r) {
        const std::string kind = r.str(0);
        const std::string file = file_of[r.opt_str(1).value_or("")];
        if (got.empty() && kind == "analysis_done" && scanned < std::size(kPhotos)) {
            ++scanned;  // one row per photo of the scan
        } else if (kind == "metadata_written" && !got.empty()) {
            EXPECT_NE(got.back().row.find(" " + file), std::string::npos)
                << "a write of " << file << " after " << got.back().row;
            ++got.back().file_writes;
        } else {
            got.push_back({kind + " " + file});
        }
        return true;
    });
    EXPECT_EQ(scanned, std::size(kPhotos));
    std::vector<std::string> rows_got, rows_want;
    for (const auto& g : got) rows_got.push_back(g.row);
    for (const auto& j : journal) rows_want.push_back(j.kind + " " + j.file);
    ASSERT_EQ(rows_got, rows_want);
    for (std::size_t i = 0; i < journal.size(); ++i) {
        if (journal[i].keywords_written) {
            EXPECT_GE(got[i].file_writes, 1) << journal[i].step;
        }
    }
}
