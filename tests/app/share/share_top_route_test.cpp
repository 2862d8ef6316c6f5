// GET /share/top over HTTP: the limit and session parameters, the reply's
// keys, and the versions of the cached images the interface addresses.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>

#include <fstream>

#include "app/images/thumb_cache.h"
#include "app/review/species_numbers.h"
#include "tests/app/batch/batch_fixture.h"
#include "tests/app/http/test_client.h"
#include "tests/app/http/test_server.h"

using nlohmann::json;

namespace {

using ShareTopRoute = quillo_test::batch::BatchFixture;

// Reads the modification time in whole seconds, the unit the reply's thumbVersion is compared in.
// A failed stat gives 0, so a missing file would look like version 0.
std::uint64_t mtime_secs(const std::filesystem::path& p) {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) return 0;
    return static_cast<std::uint64_t>(st.st_mtim.tv_sec);
}

TEST_F(ShareTopRoute, LimitsSessionsAndVersions) {
    auto served = quillo_test::serve_routes(state);
    ASSERT_NE(served.port, 0);
    quillo_test::Client client(served.port);

    // Asked before any row is inserted: an empty database still answers 200 with both keys, a zero
    // count and an empty array.
    auto empty = client.get("/share/top");
    ASSERT_EQ(empty.status, 200) << empty.body;
    EXPECT_EQ(empty.body, R"({"count":0,"shots":[]})");

    const std::string fox =
        R"([{"label":"Vulpes vulpes","commonName":"Red fox","taxonomy":{"genus":"Vulpes","species":"vulpes"}}])";
    // The end of range is exclusive, so this makes 210 photos, p001 to p210. That is more than the
    // cap of 200, which lets the large limits below show the cap.
    exec("INSERT INTO images (id, lr_id) SELECT i, printf('p%03d', i) FROM range(1, 211) t(i)");
    // Focus rises with the id, so p210 is the best photo at 210 / 3.0 = 70. Ids 1 to 5 go to
    // session 3 and the other 205 to session 4.
    exec(fmt::format("INSERT INTO detections (id, image_id, session_id, candidates, focus_score) "
                     "SELECT id, id, CASE WHEN id <= 5 THEN 3 ELSE 4 END, '{}', id / 3.0 FROM images",
                     fox));
    state.species_numbers->install({{"Vulpes vulpes", 7}});
    // The best photo has a cached thumbnail; its version is the file's mtime.
    const auto thumb = quillo_tauri::server::images::thumb_path_for(state.thumbnails_dir, "p210", false);
    std::filesystem::create_directories(thumb.parent_path());
    // The temporary stream closes at the end of this statement, so the file is complete and its
    // mtime settled before the requests.
    std::ofstream(thumb) << "jpeg";

    struct Case {
        const char* query;
        std::size_t count;
    };
    // A limit that doesn't parse or is negative falls back to 12, 0 is raised to 1, and 1000 is
    // cut to 200. %2B is an encoded plus sign, so "+3" reads as 3. Session x filters nothing: 250
    // is cut to 200 although session 4 alone holds 205 and session 3 just 5.
    for (const Case& k : std::vector<Case>{{"", 12},
                                           {"?limit=0", 1},
                                           {"?limit=%2B3", 3},
                                           {"?limit=1000", 200},
                                           {"?limit=abc", 12},
                                           {"?limit=-1", 12},
                                           {"?session=x&limit=250", 200},
                                           {"?session=3", 5},
                                           {"?session=%2B3&limit=2", 2}}) {
        SCOPED_TRACE(k.query);
        auto r = client.get(std::string("/share/top") + k.query);
        ASSERT_EQ(r.status, 200) << r.body;
        const json j = json::parse(r.body);
        EXPECT_EQ(j["count"], k.count);
        EXPECT_EQ(j["shots"].size(), k.count);
    }

    auto r = client.get("/share/top?limit=1");
    ASSERT_EQ(r.status, 200);
    // json keeps object keys sorted, so comparing dumps checks keys, values and number text at
    // once. The expected score is computed in float, as 0.375 within float rounding, because a
    // double sum could print other digits.
    const json shot = json::parse(r.body)["shots"][0];
    // Focus 70 of 100, undecided, no framing: 0.45 × 0.7 + 0.06.
    EXPECT_EQ(shot.dump(), json({{"capturedAt", nullptr},
                                 {"country", nullptr},
                                 {"displayVersion", 0},
                                 {"lrId", "p210"},
                                 {"sci", "Vulpes vulpes"},
                                 {"shareScore", 0.45f * 0.7f + 0.06f},
                                 {"species", "Red fox"},
                                 {"speciesNum", 7},
                                 {"thumbVersion", mtime_secs(thumb)}})
                               .dump());
    // Rules out a comparison of 0 with 0 above, which would pass if the thumbnail could not be
    // read.
    EXPECT_GT(mtime_secs(thumb), 0u);
}

}  // namespace
