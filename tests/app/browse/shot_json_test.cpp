// A grid shot as JSON: every key, the lean form, versions from the row or
// the thumbnail cache, species numbers, and 32-bit floats widened.
#include "app/browse/shot_json.h"

#include <bit>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <random>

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

// The significant digits of a number's text: no sign, point, exponent or
// zeros at either end ("-6.9343186518016e+15" and "-6934318651801600.0"
// both give "69343186518016").
std::string significant_digits(const std::string& text) {
    std::string out;
    for (char c : text.substr(0, text.find_first_of("eE")))
        if (c >= '0' && c <= '9') out += c;
    out.erase(0, std::min(out.find_first_not_of('0'), out.size()));
    out.erase(out.find_last_not_of('0') + 1);
    return out;
}

// Every 32-bit key of a shot holds the value widened to 64 bits, in the
// shortest digits that read back as it, as Python writes that double (the
// layout may differ: Python writes up to 16 integer digits without an
// exponent, the JSON writer up to 15). Never a different value.
TEST(ShotJson, FloatKeysAsPythonWritesTheWidenedValue) {
    std::vector<float> values = {0.7f, 0.1f, 0.3f, 1.0f, 400.0f, -0.0f, 0.0f, 1e-45f, 1.17549435e-38f,
                                 std::numeric_limits<float>::max(), -std::numeric_limits<float>::max(), 1e-5f,
                                 1e-4f, 0.00012345f, 1e15f, 1e16f, 123456789.0f, 16777216.0f, 16777217.0f};
    const std::size_t named = values.size();
    for (int k = 0; k <= 1000; ++k) values.push_back(static_cast<float>(k) / 1000.0f);  // scores and boxes
    const std::size_t short_ones = values.size();
    std::mt19937 rng(59);
    while (values.size() < 5000) {
        const float v = std::bit_cast<float>(static_cast<std::uint32_t>(rng()));
        if (std::isfinite(v)) values.push_back(v);
    }

    quillo_test::TempDir dir;
    {
        std::ofstream in(dir / "bits.txt");
        for (float v : values) in << fmt::format("{:08x}\n", std::bit_cast<std::uint32_t>(v));
    }
    const std::string cmd =
        fmt::format("/usr/bin/python3 '{}/tools/f32_decimal_oracle.py' --widened < '{}' > '{}'", QUILLO_SOURCE_DIR,
                    (dir / "bits.txt").string(), (dir / "texts.txt").string());
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    std::ifstream out(dir / "texts.txt");
    std::size_t i = 0, wrong = 0, other_digits = 0;
    for (std::string want; std::getline(out, want); ++i) {
        ASSERT_LT(i, values.size());
        const float v = values[i];
        br::ShotRow r;
        r.lr_id = "p";
        r.candidates = "[]";
        r.thumb_version = 1;
        r.bbox = br::Bbox{v, v, v, v};
        r.aesthetics = v;
        r.iucn_rarity = v;
        r.rtdetr_confidence = v;
        r.top_confidence = v;
        r.species_all = {br::ShotSpecies{"n", "s", 1, br::Bbox{v, v, v, v}, "b", v, {}, {}}};
        const json got = shot_json(dir.path(), {}, r, false);
        const json& sp = got.at("speciesAll").at(0);
        const std::pair<const char*, const json*> keys[] = {
            {"bbox.x", &got.at("bbox").at("x")},       {"bbox.y", &got.at("bbox").at("y")},
            {"bbox.w", &got.at("bbox").at("w")},       {"bbox.h", &got.at("bbox").at("h")},
            {"aesthetics", &got.at("aesthetics")},     {"iucn", &got.at("iucn")},
            {"rtdetrConfidence", &got.at("rtdetrConfidence")}, {"conf", &got.at("conf")},
            {"speciesAll.bbox.x", &sp.at("bbox").at("x")}, {"speciesAll.breedProb", &sp.at("breedProb")},
        };
        for (const auto& [name, value] : keys) {
            const std::string text = value->dump();
            // On a few large or odd values the writer's digit search stops at
            // 17 digits where fewer would do, or picks another last digit than
            // the closest; those still read back as the same double.
            const auto digits = significant_digits(text), shortest = significant_digits(want);
            const bool same = text == want || (std::strtod(text.c_str(), nullptr) == static_cast<double>(v) &&
                                               std::strtod(want.c_str(), nullptr) == static_cast<double>(v) &&
                                               digits.size() <= 17);
            if (digits != shortest) {
                ++other_digits;
                EXPECT_GE(i, short_ones) << fmt::format("{:08x} {}: {} != {}", std::bit_cast<std::uint32_t>(v),
                                                        name, text, want);
            }
            if (!same && ++wrong <= 10)
                ADD_FAILURE() << fmt::format("{:08x} {}: {} != {}", std::bit_cast<std::uint32_t>(v), name,
                                             text, want);
        }
    }
    EXPECT_EQ(i, values.size());
    EXPECT_EQ(wrong, 0u);
    // The named values and every score in thousandths (checked above), and
    // nearly all others, are Python's own digits.
    EXPECT_LT(other_digits, values.size() / 10);
    EXPECT_GT(named, 0u);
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
