// A batch decision over boxes of which one was already decided with another
// species, on a copy of a real darknet photo written through its own
// metadata: exiftool must read only the new species from the file (flat
// XMP subjects, IIM keywords and the hierarchical lineage), the database
// must hold it on every box, and the photo must owe no write afterwards.
#include <filesystem>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "app/runtime/settings_mirrors.h"
#include "tests/app/http/test_client.h"
#include "tests/app/http/test_server.h"
#include "tests/app/metadata/metadata_state.h"
#include "tests/core/metadata/xmp/xmp_test_util.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Both species, each with its taxonomy, so either can be written as a full
// lineage without a taxonomy database.
const char* kCandidates =
    R"([{"label":"Equus caballus","commonName":"Horse","confidence":0.6,)"
    R"("taxonomy":{"kingdom":"Animalia","phylum":"Chordata","class":"Mammalia","order":"Perissodactyla",)"
    R"("family":"Equidae","genus":"Equus","species":"caballus"}},)"
    R"({"label":"Canis familiaris","commonName":"Dog","confidence":0.3,)"
    R"("taxonomy":{"kingdom":"Animalia","phylum":"Chordata","class":"Mammalia","order":"Carnivora",)"
    R"("family":"Canidae","genus":"Canis","species":"familiaris"}}])";

// Every keyword text exiftool reads from the file's flat subjects, IIM
// keywords and hierarchical subjects.
std::vector<std::string> keywords_in(const fs::path& photo) {
    const json tags = quillo_test::xmp_util::exiftool_json(photo);
    std::vector<std::string> out;
    for (const char* key : {"XMP-dc:Subject", "IPTC:Keywords", "XMP-lr:HierarchicalSubject"}) {
        if (!tags.is_object() || !tags.contains(key)) continue;
        const json v = tags[key];
        for (const auto& k : v.is_array() ? v : json::array({v}))
            if (k.is_string()) out.push_back(k.get<std::string>());
    }
    return out;
}

bool mentions(const std::vector<std::string>& keywords, const std::string& word) {
    for (const auto& k : keywords)
        if (k.find(word) != std::string::npos) return true;
    return false;
}

TEST(BatchRedecideReal, ABoxDecidedBeforeWithAnotherSpeciesLeavesNothingOfItInTheFile) {
    const fs::path source = quillo_test::fixtures_dir() / "darknet" / "horses.jpg";
    QUILLO_NEED_FIXTURES(quillo_test::missing_fixture({source, "/usr/bin/exiftool"}));
    struct Case {
        const char* what;
        std::vector<int> dogs;  // boxes decided as a dog before the batch
    };
    const Case cases[] = {
        {"one box of three", {29}},
        // Each of the two keeps the other's dog when planned alone.
        {"two boxes of three", {28, 29}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        quillo_test::MetadataState s;
        s.state->mirrors->auto_write_keywords.set(true);
        s.state->mirrors->auto_write_keywords_jpeg.set(true);
        s.state->mirrors->auto_write_hierarchical.set(true);
        fs::create_directories(s.tmp / "pics");
        const fs::path photo = s.tmp / "pics" / "horses.jpg";
        fs::copy_file(source, photo);
        s.exec("INSERT INTO catalogs (name, path, kind) VALUES ('Pics', ?, 'folder')",
               quillo_core::db::params((s.tmp / "pics").string()));
        const auto image_id = s.add_photo("H", "Pics", photo.string());
        for (int id : {27, 28, 29})
            s.exec("INSERT INTO detections (id, image_id, state, candidates, keywords_written, rtdetr_confidence, "
                   "bbox_x, bbox_y, bbox_w, bbox_h, animal_class) VALUES (?, ?, 'to_review', ?, FALSE, 0.9, 0.1, "
                   "0.1, 0.2, 0.2, 'mammal')",
                   quillo_core::db::params(id, image_id, std::string(kCandidates)));
        const auto server = quillo_test::serve_routes(*s.state);
        ASSERT_NE(server.port, 0);
        quillo_test::Client client(server.port);
        const std::vector<std::string> json_type = {"Content-Type: application/json"};

        for (int id : c.dogs) {
            auto dog = client.request("POST", fmt::format("/detections/{}/validate", id), json_type,
                                      json{{"species", "Canis familiaris"}, {"state", "overridden"}}.dump());
            ASSERT_EQ(dog.status, 200) << dog.body;
        }
        // The file took the dog first: what follows must take it off again.
        ASSERT_TRUE(mentions(keywords_in(photo), "Canis familiaris")) << json(keywords_in(photo)).dump();

        auto batch = client.request("POST", "/detections/batch-validate", json_type,
                                    json{{"detection_ids", {27, 28, 29}}, {"species", "Equus caballus"}}.dump());
        ASSERT_EQ(batch.status, 200) << batch.body;
        EXPECT_EQ(json::parse(batch.body)["ok"], true) << batch.body;

        {
            auto w = s.state->writer->lock();
            EXPECT_EQ(w->query_i64("SELECT count(*) FROM detections WHERE validated_species = 'Equus caballus'")
                          ->value_or(0),
                      3);
            EXPECT_EQ(w->query_i64("SELECT count(*) FROM file_sync_pending")->value_or(-1), 0);
        }
        const auto after = keywords_in(photo);
        for (const char* gone : {"Canis", "Canidae", "Carnivora", "Dog"})
            EXPECT_FALSE(mentions(after, gone)) << gone << " still in " << json(after).dump();
        EXPECT_TRUE(mentions(after, "Equus caballus")) << json(after).dump();
    }
}

}  // namespace
