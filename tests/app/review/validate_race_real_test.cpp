// Two validations of one box racing with different species, on a copy of a
// real darknet photo written through its own XMP: after every round the
// lineage exiftool reads from the file names the species the database holds,
// and only that one.
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "app/runtime/settings_mirrors.h"
#include "tests/app/http/test_client.h"
#include "tests/app/http/test_server.h"
#include "tests/app/metadata/metadata_state.h"
#include "tests/core/metadata/xmp/xmp_test_util.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Runs 100 rounds against one box row whose candidates hold two eagle species. In each round two
// threads post different species to the same server, both are joined, and then the stored species
// is read from the database and the keyword paths from the JPEG. The rounds share the same row and
// the same file, so each one starts from the lineage the last one left and has to replace it when
// the species changes.
const char* kCandidates =
    R"([{"label":"Haliaeetus leucocephalus","commonName":"Bald Eagle","confidence":0.6,)"
    R"("taxonomy":{"kingdom":"Animalia","phylum":"Chordata","class":"Aves","order":"Accipitriformes",)"
    R"("family":"Accipitridae","genus":"Haliaeetus","species":"leucocephalus"}},)"
    R"({"label":"Aquila chrysaetos","commonName":"Golden Eagle","confidence":0.3,)"
    R"("taxonomy":{"kingdom":"Animalia","phylum":"Chordata","class":"Aves","order":"Accipitriformes",)"
    R"("family":"Accipitridae","genus":"Aquila","species":"chrysaetos"}}])";

// The file's hierarchical keywords that end in one of the two species.
std::vector<std::string> species_paths(const json& tags) {
    std::vector<std::string> out;
    // exiftool's JSON gives a list tag as an array when it has several values but as a bare string
    // when it has one, so both shapes are brought to an array below. A missing tag becomes an
    // empty array and yields no paths.
    const json v = tags.is_object() && tags.contains("XMP-lr:HierarchicalSubject") ? tags["XMP-lr:HierarchicalSubject"]
                                                                                    : json::array();
    for (const auto& p : v.is_array() ? v : json::array({v})) {
        if (!p.is_string()) continue;
        const auto s = p.get<std::string>();
        if (s.find("Haliaeetus leucocephalus") != std::string::npos || s.find("Aquila chrysaetos") != std::string::npos)
            out.push_back(s);
    }
    return out;
}

TEST(ValidateRaceReal, TheFilesLineageAlwaysMatchesTheStoredSpecies) {
    const fs::path eagle = quillo_test::fixtures_dir() / "darknet" / "eagle.jpg";
    QUILLO_NEED_FIXTURES(quillo_test::missing_fixture({eagle, "/usr/bin/exiftool"}));
    quillo_test::MetadataState s;
    s.state->mirrors->auto_write_keywords.set(true);
    s.state->mirrors->auto_write_keywords_jpeg.set(true);
    s.state->mirrors->auto_write_hierarchical.set(true);
    fs::create_directories(s.tmp / "pics");
    const fs::path photo = s.tmp / "pics" / "eagle.jpg";
    // The rounds rewrite this copy, so the shared fixture keeps its bytes for other tests.
    fs::copy_file(eagle, photo);
    s.exec("INSERT INTO catalogs (name, path, kind) VALUES ('Pics', ?, 'folder')",
           quillo_core::db::params((s.tmp / "pics").string()));
    const auto image_id = s.add_photo("E", "Pics", photo.string());
    s.exec("INSERT INTO detections (id, image_id, state, candidates, keywords_written) "
           "VALUES (1, ?, 'to_review', ?, FALSE)",
           quillo_core::db::params(image_id, std::string(kCandidates)));
    const auto server = quillo_test::serve_routes(*s.state);
    ASSERT_NE(server.port, 0);

    const std::string species[] = {"Haliaeetus leucocephalus", "Aquila chrysaetos"};
    for (int round = 0; round < 100; ++round) {
        SCOPED_TRACE(round);
        // Each thread writes only its own slot, and the slots are read after the joins, so no lock
        // is needed.
        long status[2] = {0, 0};
        std::vector<std::thread> racers;
        for (int k = 0; k < 2; ++k)
            racers.emplace_back([&, k] {
                // Each thread opens its own client, so the two requests do not queue behind one
                // another on a shared one.
                quillo_test::Client c(server.port);
                // The species swap threads each round: in round 0 thread 0 sends the Haliaeetus
                // and thread 1 the Aquila, in round 1 the reverse. Neither species is tied to the
                // thread that starts first.
                status[k] = c.request("POST", "/detections/1/validate", {"Content-Type: application/json"},
                                      json{{"species", species[(k + round) % 2]}}.dump())
                                .status;
            });
        // Both joins come before any ASSERT, because a failing ASSERT returns from the test and
        // destroying a thread that is still joinable ends the process.
        for (auto& t : racers) t.join();
        ASSERT_EQ(status[0], 200);
        ASSERT_EQ(status[1], 200);

        std::string stored;
        {
            auto w = s.state->writer->lock();
            stored = w->query_str("SELECT validated_species FROM detections WHERE id = 1")->value_or("");
        }
        const auto paths = species_paths(quillo_test::xmp_util::exiftool_json(photo));
        // Two paths would mean the losing species' lineage stayed in the file beside the winner's,
        // and none would mean that both were lost.
        ASSERT_EQ(paths.size(), 1u) << json(paths).dump();
        ASSERT_NE(paths[0].find(stored), std::string::npos) << paths[0] << " while the database holds " << stored;
    }
}

}  // namespace
