// Every reply form of GET /detections against the full form, on a real
// library: the Debian sample photos taken in by a folder scan with the stand-in detector and
// species engine (tests/support/darknet_library.h). Each form must list the
// same boxes in the same order with the same facts, over the whole library
// and over a species, a state and a date window; the photo-id routes must
// agree with it about which photos hold animals. Without the fixtures the
// test skips, unless CI or QUILLO_REQUIRE_FIXTURES is set.
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <set>

#include "app/review/listing.h"
#include "app/review/photo_ids.h"
#include "core/review/collections/empty_images.h"
#include "support/darknet_library.h"
#include "tests/app/wiring/state_fixture.h"

namespace {

using namespace quillo_tauri::server;
using namespace quillo_tauri::server::detections;
using nlohmann::json;
namespace fs = std::filesystem;

std::vector<std::int64_t> undelta(const json& a) {
    std::vector<std::int64_t> out;
    std::int64_t sum = 0;
    for (const auto& v : a) out.push_back(sum += v.get<std::int64_t>());
    return out;
}

// A sparse column {k, v} spread over `n` positions (null where absent).
json unsparse(const json& s, std::size_t n) {
    json out = json::array();
    for (std::size_t k = 0; k < n; ++k) out.push_back(nullptr);
    for (std::size_t k = 0; k < s["k"].size(); ++k) out[s["k"][k].get<std::size_t>()] = s["v"][k];
    return out;
}

// Read at start-up, before any fixture points HOME at a temporary folder.
const fs::path kFixtures = quillo_test::fixtures_dir();

json at(const json& table, const json& pos) { return pos.is_null() ? json() : table[pos.get<std::size_t>()]; }

const json& member_or_null(const json& obj, const char* key) {
    static const json kNull;
    if (!obj.is_object()) return kNull;
    auto it = obj.find(key);
    return it == obj.end() ? kNull : *it;
}

// A "triage1" candidate description rebuilt into {label, commonName,
// class, family, genus, species}.
json describe(const json& reply, const json& desc) {
    const json& names = reply["names"];
    json d = {{"commonName", at(names, desc[1])}, {"class", at(names, desc[2])}, {"family", at(names, desc[3])},
              {"genus", at(names, desc[4])},      {"species", at(names, desc[5])}};
    json label;
    if (!desc[0].is_null()) {
        const auto code = desc[0].get<std::size_t>();
        if (code == 0)
            label = fmt::format("{} {} ({})", d["genus"].get<std::string>(), d["species"].get<std::string>(),
                                d["commonName"].get<std::string>());
        else if (code == 1)
            label = fmt::format("{} {}", d["genus"].get<std::string>(), d["species"].get<std::string>());
        else
            label = names[code - 2];
    }
    d["label"] = label;
    return d;
}

// The same description taken from a stored candidate.
json describe(const json& cand) {
    const json& tax = member_or_null(cand, "taxonomy");
    return {{"label", member_or_null(cand, "label")},   {"commonName", member_or_null(cand, "commonName")},
            {"class", member_or_null(tax, "class")},    {"family", member_or_null(tax, "family")},
            {"genus", member_or_null(tax, "genus")},    {"species", member_or_null(tax, "species")}};
}

std::int64_t centre_milli(double origin, double size) {
    const float c = std::clamp(static_cast<float>(origin) + 0.5f * static_cast<float>(size), 0.0f, 1.0f);
    return static_cast<std::int64_t>(std::round(static_cast<double>(c * 1000.0f)));
}

struct FormsAgree : ingest_test::StateFixture {
    // The reply as the route sends it; its text must be the canonical dump
    // of the document it holds (keys in byte order, the serializer's numbers).
    json reply(QueryMap m, const char* fields) {
        if (fields) m["fields"] = fields;
        auto q = parse_detection_query(m);
        EXPECT_TRUE(q);
        auto body = run_listing(state, *q, q->floor_or(0.5f));
        EXPECT_TRUE(body) << body.error().to_string();
        if (!body) return json();
        json doc = json::parse(*body);
        EXPECT_EQ(*body, doc.dump(-1, ' ', false, json::error_handler_t::replace)) << fields;
        return doc;
    }

    // Checks every form of `scope` against its full form; returns the full records.
    json check(const QueryMap& scope) {
        const json full = reply(scope, nullptr)["detections"];
        const json tree = reply(scope, "tree"), queue = reply(scope, "queue"), triage = reply(scope, "triage");
        const std::size_t n = full.size();
        EXPECT_EQ(tree["count"], n);
        EXPECT_EQ(tree["total"], n);
        EXPECT_EQ(queue["count"], n);
        EXPECT_EQ(triage["count"], n);
        if (tree["detections"].size() != n || queue["dets"]["id"].size() != n || triage["dets"]["cands"].size() != n) {
            ADD_FAILURE() << "row counts differ";
            return full;
        }
        const auto triage_ids = undelta(triage["dets"]["id"]), triage_imgs = undelta(triage["dets"]["img"]);
        const json& ti = triage["images"];
        const json& td = triage["dets"];
        const std::size_t photos = ti["lrId"].size();
        const json rating = unsparse(ti["rating"], photos), color = unsparse(ti["colorLabel"], photos),
                   rel_dir = unsparse(ti["relDir"], photos), validated = unsparse(td["validatedSpecies"], n),
                   breed = unsparse(td["breed"], n), focus_adv = unsparse(td["focusLabelAdvanced"], n);
        const json& vals = triage["vals"];
        const json& nums = triage["nums"];
        for (std::size_t k = 0; k < n; ++k) {
            SCOPED_TRACE(fmt::format("row {}", k));
            const json& f = full[k];
            const json& cands = f["candidates"];
            const json top = cands.is_array() && !cands.empty() ? cands[0] : json();

            // Tree: the photo facts, the decision and the ranks of the first candidate.
            const json& t = tree["detections"][k];
            for (const char* key : {"lrId", "imageId", "thumbVersion", "state", "animalClass", "validatedSpecies",
                                    "catalog", "rating", "colorLabel", "country", "capturedAt", "iucnRarityScore",
                                    "relDir", "sessionId", "focusLabelAdvanced", "validatedTaxonomy", "location"})
                EXPECT_EQ(t[key], f[key]) << key;
            if (!t["aesthetics"].is_null()) {
                EXPECT_EQ(t["aesthetics"], f["aesthetics"]);
            }
            const json& tax = member_or_null(top, "taxonomy");
            if (tax.is_null()) {
                EXPECT_EQ(t["candidates"], json::array());
            } else {
                for (const char* rank : {"kingdom", "phylum", "class", "order", "family", "genus", "species"})
                    EXPECT_EQ(t["candidates"][0]["taxonomy"][rank], member_or_null(tax, rank)) << rank;
            }

            // queue1: photo columns through `img`, box columns, the top candidate.
            const json& qd = queue["dets"];
            const json& qi = queue["images"];
            EXPECT_EQ(qd["id"][k], f["id"]);
            const auto qp = qd["img"][k].get<std::size_t>();
            for (const char* key : {"imageId", "lrId", "thumbVersion", "displayVersion", "shotType", "country",
                                    "location", "countryCode", "capturedAt", "rating", "colorLabel", "catalog",
                                    "locationManual", "filename"})
                EXPECT_EQ(qi[key][qp], f[key]) << key;
            for (const char* key : {"state", "validatedSpecies", "validatedTaxonomy", "animalClass", "bboxX", "bboxY",
                                    "bboxW", "bboxH", "rtdetrConfidence", "manual", "insectGated", "blurGated",
                                    "breed", "speciesNum"})
                EXPECT_EQ(qd[key][k], f[key]) << key;
            EXPECT_EQ(qd["topConf"][k], member_or_null(top, "confidence"));
            if (top.is_null()) {
                EXPECT_TRUE(qd["top"][k].is_null());
            } else {
                const json& entry = queue["species"][qd["top"][k].get<std::size_t>()];
                EXPECT_EQ(entry[0], member_or_null(top, "label"));
                EXPECT_EQ(entry[1], member_or_null(top, "commonName"));
                EXPECT_EQ(entry[2], member_or_null(top, "taxonomy"));
                EXPECT_EQ(entry[3], member_or_null(top, "catalogId"));
            }

            // triage1: the same through string tables, sparse and delta columns.
            EXPECT_EQ(triage_ids[k], f["id"].get<std::int64_t>());
            const auto tp = static_cast<std::size_t>(triage_imgs[k]);
            EXPECT_EQ(ti["lrId"][tp], f["lrId"]);
            EXPECT_EQ(ti["filename"][tp], f["filename"]);
            EXPECT_EQ(at(nums, ti["thumbVersion"][tp]), f["thumbVersion"]);
            EXPECT_EQ(ti["capturedDay"][tp],
                      f["capturedAt"].is_null() ? json() : json(f["capturedAt"].get<std::string>().substr(0, 10)));
            EXPECT_EQ(rating[tp], f["rating"]);
            EXPECT_EQ(ti["sessionId"][tp], f["sessionId"]);
            EXPECT_EQ(at(vals, ti["country"][tp]), f["country"]);
            EXPECT_EQ(at(vals, ti["location"][tp]), f["location"]);
            EXPECT_EQ(at(vals, color[tp]), f["colorLabel"]);
            EXPECT_EQ(at(vals, ti["catalog"][tp]), f["catalog"]);
            EXPECT_EQ(at(vals, rel_dir[tp]), f["relDir"]);
            EXPECT_EQ(at(vals, ti["lens"][tp]), f["lens"]);
            EXPECT_EQ(at(vals, ti["cameraModel"][tp]), f["cameraModel"]);
            EXPECT_EQ(at(nums, ti["focalLength"][tp]), f["focalLength"]);
            EXPECT_EQ(at(vals, td["animalClass"][k]), f["animalClass"]);
            EXPECT_EQ(at(vals, td["state"][k]), f["state"]);
            EXPECT_EQ(validated[k], f["validatedSpecies"]);
            EXPECT_EQ(at(vals, breed[k]), f["breed"]);
            EXPECT_EQ(at(vals, focus_adv[k]), f["focusLabelAdvanced"]);
            EXPECT_EQ(at(nums, td["iucnRarityScore"][k]), f["iucnRarityScore"]);
            EXPECT_EQ(td["focusX"][k], centre_milli(f["bboxX"].get<double>(), f["bboxW"].get<double>()));
            EXPECT_EQ(td["focusY"][k], centre_milli(f["bboxY"].get<double>(), f["bboxH"].get<double>()));
            EXPECT_EQ(td["topConf"][k], member_or_null(top, "confidence"));
            json listed = json::array(), stored = json::array();
            for (const auto& pos : triage["candLists"][td["cands"][k].get<std::size_t>()])
                listed.push_back(describe(triage, triage["species"][pos.get<std::size_t>()]));
            for (const auto& c : cands) stored.push_back(describe(c));
            EXPECT_EQ(listed, stored);
        }
        return full;
    }
};

TEST_F(FormsAgree, OnTheDarknetLibrary) {
    const fs::path& fx = kFixtures;
    QUILLO_NEED_FIXTURES(quillo_test::missing_fixture(quillo_test::darknet_library_fixtures(fx)));
    const auto lib = quillo_test::build_darknet_library(state, fx, tmp / "photos");
    ASSERT_EQ(lib.lr_ids.size(), 10u);

    // The review a user would have started: the first eagle's boxes
    // confirmed as their top candidate, one dog box turned down.
    exec(fmt::format(
        "UPDATE detections SET state = 'validated', validated_species = json_extract_string(candidates, '$[0].label') "
        "WHERE image_id = (SELECT id FROM images WHERE lr_id = '{}') AND candidates NOT IN ('', '[]')",
        lib.lr_ids[1]));
    exec(fmt::format("UPDATE detections SET state = 'rejected' WHERE id = (SELECT min(d.id) FROM detections d JOIN "
                     "images i ON i.id = d.image_id WHERE i.lr_id = '{}')",
                     lib.lr_ids[0]));
    const auto eagle = str("SELECT validated_species FROM detections WHERE state = 'validated' LIMIT 1");
    ASSERT_TRUE(eagle && !eagle->empty())
        << "the eagle has no named box: "
        << str("SELECT string_agg(i.lr_id || ' ' || COALESCE(d.animal_class, '-') || ' ' || COALESCE(d.state, '-') || ' ' "
               "|| COALESCE(left(d.candidates, 60), '-'), '; ') FROM images i LEFT JOIN detections d ON d.image_id = i.id")
               .value_or("?")
        << " skips: " << str("SELECT string_agg(lr_id || ' ' || reason || ' ' || COALESCE(detail, ''), '; ') FROM analysis_skips").value_or("?");
    const std::string genus = eagle->substr(0, eagle->find(' '));

    const json all = check({{"min_conf", "0"}});
    const json listed = check({});
    ASSERT_FALSE(listed.empty());
    EXPECT_GT(all.size(), listed.size());  // the detector floor leaves boxes out
    std::set<std::string> states;
    for (const auto& r : all) states.insert(r["state"]);
    EXPECT_EQ(states, (std::set<std::string>{"to_review", "validated"}));

    const json validated = check({{"species", genus}});
    EXPECT_FALSE(validated.empty());
    for (const auto& r : validated) EXPECT_EQ(r["state"], "validated");
    EXPECT_EQ(check({{"state", "rejected"}, {"min_conf", "0"}}).size(), 1u);
    EXPECT_FALSE(check({{"state", "to_review"}, {"identified", "1"}}).empty());
    // April to July 2013: the horses, the person with its dog and horse,
    // and the eagle; not the 2014 dog nor the giraffe without a date.
    const json window = check({{"from", "2013-04"}, {"to", "2013-07"}, {"min_conf", "0"}});
    std::set<std::string> photos_in_window;
    for (const auto& r : window) photos_in_window.insert(r["filename"]);
    for (const auto& name : photos_in_window) EXPECT_TRUE(name == "horses.jpg" || name == "person.jpg" || name == "eagle.jpg") << name;
    EXPECT_TRUE(photos_in_window.contains("horses.jpg"));
    EXPECT_TRUE(check({{"catalog", lib.catalog}, {"limit", "3"}, {"offset", "2"}}).size() <= 3u);

    // One photo: the turned-down box is listed too.
    std::set<std::string> dog_states;
    for (const auto& r : check({{"lr_id", lib.lr_ids[0]}, {"min_conf", "0"}})) dog_states.insert(r["state"]);
    EXPECT_TRUE(dog_states.contains("rejected"));

    // The photo-id routes: every photo of the library is known, and the
    // photos without an identified box are exactly those the identified
    // listing does not show (insect-gated boxes count there, not here).
    std::set<std::string> with_animals;
    const json identified = reply({{"identified", "1"}}, nullptr);
    for (const auto& r : identified["detections"])
        if (!r["insectGated"].get<bool>()) with_animals.insert(r["lrId"]);
    EXPECT_FALSE(with_animals.empty());
    auto reader = state.read_pool->lock();
    auto ids = image_ids_value(*reader, std::nullopt);
    ASSERT_TRUE(ids) << ids.error().to_string();
    const auto known = (*ids)["ids"].get<std::vector<std::string>>();
    EXPECT_EQ(std::set<std::string>(known.begin(), known.end()),
              std::set<std::string>(lib.lr_ids.begin(), lib.lr_ids.end()));
    for (const auto& r : all) EXPECT_TRUE(std::find(known.begin(), known.end(), r["lrId"]) != known.end());
    auto empty = quillo_core::collections::images_without_detections(*reader, known, true, true, 0.5f);
    ASSERT_TRUE(empty) << empty.error().to_string();
    std::set<std::string> without, expected_without;
    for (const auto& row : *empty) without.insert(row.lr_id.value_or(""));
    for (const auto& id : known)
        if (!with_animals.contains(id)) expected_without.insert(id);
    EXPECT_EQ(without, expected_without);
}

}  // namespace
