// A grid shot as JSON: every key, the lean form, versions from the row or
// the thumbnail cache, species numbers, and 32-bit floats widened.
#include "app/browse/shot_json.h"

#include <fstream>
#include <limits>

#include <utime.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/images/thumb_cache.h"
#include "support/test_support.h"

namespace br = quillo_core::browse;
namespace img = quillo_tauri::server::images;
using nlohmann::json;
using quillo_tauri::server::browse::shot_json;

namespace {

br::ShotRow full_row() {
    br::ShotRow r;
    r.lr_id = "p1";
    r.label = "Great tit";
    r.sci = "Parus major";
    r.species_all = {br::ShotSpecies{"Great tit", "Parus major", 2, br::Bbox{0.1f, 0.2f, 0.3f, 0.4f}, "b1", 0.6f,
                                     {"b1", "b2"}, {"Aves", "Paridae"}},
                     br::ShotSpecies{"Tit", std::nullopt, 1, std::nullopt, std::nullopt, std::nullopt, {}, {}}};
    r.top_class = " Aves";
    r.location = " Paris ";
    r.country = "France";
    r.country_code = "FR";
    r.captured_at = "2024-05-01 10:00:00";
    r.rating = 4;
    r.color_label = "Red";
    r.gear = {400.0, "Make", "Model", "Lens", "800", "f/5.6", "1/1000"};
    r.thumb_version = 5;
    r.display_version = 0;
    r.bbox = br::Bbox{0.25f, 0.5f, 0.1f, 0.2f};
    r.file_name = "p1.jpg";
    r.dir = "A/B";
    r.aesthetics = 0.7f;
    r.iucn_rarity = 0.95f;
    r.focus_label = "sharp";
    r.edited = true;
    r.catalog = "Main";
    r.detection_id = 42;
    r.state = "validated";
    r.candidates = R"([{"label":"Parus major","confidence":0.8}])";
    r.rtdetr_confidence = 0.3f;
    r.top_confidence = 0.1f;
    r.confirmed = true;
    return r;
}

// The JSON texts below are the shortest forms of the 32-bit values widened
// to 64 bits, as Python's struct module and repr() give them.
const char* const kFull = R"({"lrId":"p1","species":"Great tit","sci":"Parus major","speciesAll":[)"
    R"({"sci":"Parus major","name":"Great tit","count":2,"bbox":{"x":0.10000000149011612,"y":0.20000000298023224,)"
    R"("w":0.30000001192092896,"h":0.4000000059604645},"breed":"b1","breedProb":0.6000000238418579,)"
    R"("breeds":["b1","b2"],"ranks":["Aves","Paridae"]},)"
    R"({"sci":null,"name":"Tit","count":1,"bbox":null,"breed":null,"breedProb":null,"breeds":[],"ranks":[]}],)"
    R"("group":" Aves","location":" Paris ","country":"France","countryCode":"FR",)"
    R"("capturedAt":"2024-05-01 10:00:00","rating":4,"colorLabel":"Red","cameraMake":"Make","cameraModel":"Model",)"
    R"("lens":"Lens","focalLength":400.0,"iso":"800","aperture":"f/5.6","shutterSpeed":"1/1000",)"
    R"("thumbVersion":5,"displayVersion":0,"speciesNum":17,"bbox":{"x":0.25,"y":0.5,"w":0.10000000149011612,)"
    R"("h":0.20000000298023224},"filename":"p1.jpg","dir":"A/B","aesthetics":0.699999988079071,)"
    R"("iucn":0.949999988079071,"focusLabel":"sharp","edited":true,"catalog":"Main","detectionId":42,)"
    R"("state":"validated","candidates":[{"label":"Parus major","confidence":0.8}],)"
    R"("rtdetrConfidence":0.30000001192092896,"conf":0.10000000149011612,"confirmed":true})";

TEST(ShotJson, EveryKey) {
    quillo_test::TempDir thumbs;
    const auto got = shot_json(thumbs.path(), {{"Parus major", 17}, {"Sitta europaea", 3}}, full_row(), false);
    EXPECT_EQ(got, json::parse(kFull));
    EXPECT_EQ(got.size(), 35u);
    // The widened digits, as written.
    EXPECT_NE(got.dump().find("\"aesthetics\":0.699999988079071,"), std::string::npos) << got.dump();
}

TEST(ShotJson, LeanNullsTheBoxOnly) {
    quillo_test::TempDir thumbs;
    const auto row = full_row();
    auto want = json::parse(kFull);
    want["detectionId"] = nullptr;
    want["state"] = nullptr;
    want["candidates"] = nullptr;
    EXPECT_EQ(shot_json(thumbs.path(), {{"Parus major", 17}}, row, true), want);
}

TEST(ShotJson, MissingValuesAndOddInputs) {
    quillo_test::TempDir thumbs;
    br::ShotRow r;
    r.lr_id = "bare";
    r.candidates = "not json";
    r.aesthetics = std::numeric_limits<float>::quiet_NaN();
    r.iucn_rarity = std::numeric_limits<float>::infinity();
    r.rtdetr_confidence = -std::numeric_limits<float>::infinity();
    r.gear.focal_mm = std::numeric_limits<double>::quiet_NaN();
    r.bbox = br::Bbox{std::numeric_limits<float>::quiet_NaN(), 0, 0, 0};
    const auto got = shot_json(thumbs.path(), {{"Parus major", 17}}, r, false);
    for (const char* key : {"species", "sci", "speciesNum", "capturedAt", "rating", "edited", "detectionId",
                            "aesthetics", "iucn", "rtdetrConfidence", "focalLength", "conf", "filename", "dir"})
        EXPECT_TRUE(got.at(key).is_null()) << key;
    EXPECT_EQ(got.at("speciesAll"), json::array());
    EXPECT_EQ(got.at("candidates"), json::array());
    EXPECT_EQ(got.at("bbox"), (json{{"x", nullptr}, {"y", 0.0}, {"w", 0.0}, {"h", 0.0}}));
    EXPECT_EQ(got.at("state"), "");
    EXPECT_EQ(got.at("group"), "");
    EXPECT_EQ(got.at("confirmed"), false);
    EXPECT_EQ(got.size(), 35u);

    // Candidates that parse are written back as parsed, whatever their type.
    r.candidates = R"({"odd":1})";
    EXPECT_EQ(shot_json(thumbs.path(), {}, r, false).at("candidates"), (json{{"odd", 1}}));
    // A name the table lacks, or an empty table: no number.
    auto named = full_row();
    EXPECT_TRUE(shot_json(thumbs.path(), {{"Sitta europaea", 3}}, named, false).at("speciesNum").is_null());
    EXPECT_TRUE(shot_json(thumbs.path(), {}, named, false).at("speciesNum").is_null());
}

TEST(ShotJson, VersionsFromTheCacheOnlyForAStoredZero) {
    quillo_test::TempDir thumbs;
    const std::string key = img::cache_key("lc:9");
    auto stamp = [&](bool display, long secs) {
        const auto p = img::thumb_path_for(thumbs.path(), key, display);
        std::filesystem::create_directories(p.parent_path());
        std::ofstream(p) << "jpeg";
        const utimbuf t{secs, secs};
        ASSERT_EQ(::utime(p.c_str(), &t), 0);
    };
    stamp(false, 1700000000);
    stamp(true, 1700000123);
    br::ShotRow r;
    r.lr_id = "lc:9";
    r.candidates = "[]";
    auto got = shot_json(thumbs.path(), {}, r, false);
    EXPECT_EQ(got.at("thumbVersion"), 1700000000u);
    EXPECT_EQ(got.at("displayVersion"), 1700000123u);
    r.thumb_version = 5;  // stored: the cache is not read, even for a stored display version of 0
    got = shot_json(thumbs.path(), {}, r, false);
    EXPECT_EQ(got.at("thumbVersion"), 5u);
    EXPECT_EQ(got.at("displayVersion"), 0u);
    // Nothing cached: zeros.
    r.thumb_version = 0;
    r.lr_id = "other";
    got = shot_json(thumbs.path(), {}, r, false);
    EXPECT_EQ(got.at("thumbVersion"), 0u);
    EXPECT_EQ(got.at("displayVersion"), 0u);
}

}  // namespace
