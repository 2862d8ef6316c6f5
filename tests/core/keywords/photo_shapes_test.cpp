// The shapes of a photo read from its detections, checked against what the
// keyword naming writes: every lineage a counted detection may carry, in
// any language, detail and root swept, must count as the system's, and the
// photographer's keywords must not.
#include "core/keywords/photo_shapes.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/keywords/detection_lineage.h"
#include "core/keywords/forms_fixture.h"
#include "core/keywords/lineage.h"
#include "support/migrated_db.h"
#include "support/test_support.h"

namespace {

namespace kr = quillo_core::keyword_rewrite;
namespace kw = quillo_core::keywords;
namespace db = quillo_core::db;
using kw::KeywordDetail;
using quillo_core::taxonomy::TaxonomyDb;
using testing::UnorderedElementsAre;
using V = std::vector<std::string>;

// Writes a lineage in the "|" form in which keyword paths are stored: {"Trips", "Spain"} becomes
// "Trips|Spain". The separator goes in only once `out` holds something.
std::string join(const V& names) {
    std::string out;
    for (const auto& n : names) out += (out.empty() ? "" : "|") + n;
    return out;
}

// Each test gets its own database and its own copy of the taxonomy. Image ids are plain numbers
// chosen by the tests; no images row is made for them.
class PhotoShapes : public ::testing::Test, protected quillo_test::MigratedDb {
protected:
    void SetUp() override {
        tax = quillo_test::open_forms_taxonomy(dir.path());
        // A fatal failure in SetUp keeps the test body from running, so the tests can dereference
        // `tax` unchecked.
        ASSERT_TRUE(tax);
    }
    // One box of photo `image` with the given column values.
    std::int64_t box(std::int64_t image, const std::string& label, const std::string& state, bool written = false,
                     const std::optional<std::string>& form = {}, const std::optional<std::string>& breed = {},
                     const std::string& extra_candidate = "") {
        // Doubled braces are fmt's escape for single ones. `extra_candidate` is pasted right
        // behind the first object, so it has to start with its own comma.
        const std::string candidates = fmt::format(R"([{{"label": "{}", "score": 0.9}}{}])", label, extra_candidate);
        auto id = c.query_i64(
            "INSERT INTO detections (image_id, state, candidates, validated_species, keywords_written, "
            "validated_form, breed, breed_prob) VALUES (?, ?, ?, ?, ?, ?, ?, 0.8) RETURNING id",
            db::params(image, state, candidates, label, written, form, breed));
        // The outer result reports a failed statement, the inner optional a missing row. Either
        // one marks the test failed and gives the id 0.
        EXPECT_TRUE(id && *id) << (id ? "" : id.error().to_string());
        return id && *id ? **id : 0;
    }
    kr::QuilloShapes shapes_of(std::int64_t image, std::string_view name_language) {
        // Runs the steps in the order they depend on each other: the photo's binomials, their
        // common names in all languages, then the shapes. The span covers just the parameter
        // `image`, which outlives the call.
        const V sci = kr::binomials_of(c, std::span<const std::int64_t>(&image, 1));
        return kr::shapes_for_photo(c, image, &*tax, name_language, kr::common_names_all_langs(&*tax, sci));
    }
    // Declared before `tax` so that it is destroyed after it: the taxonomy closes before its
    // directory goes.
    quillo_test::TempDir dir;
    std::optional<TaxonomyDb> tax;
};

TEST_F(PhotoShapes, EveryWrittenFormIsTheSystemsAndNothingElse) {
    const std::int64_t blackbird = box(1, "Turdus merula", "validated");
    const std::int64_t dog = box(1, "Canis lupus (dog)", "overridden", false, {}, "labrador retriever");
    const std::int64_t swan = box(1, "Cygnus columbianus", "validated", false, "Cygnus columbianus bewickii");
    // Rejected after its keywords went out: they may still be on the photo.
    const std::int64_t robin = box(1, "Erithacus rubecula", "rejected", true);
    // Never validated, never written: a great tit path is the photographer's.
    box(1, "Parus major", "to_review");

    struct Naming {
        const char* name_language;  // the setting now
        // The settings the keywords may have been written under, as opposed to the one in force
        // now. The shapes have to cover them all.
        std::vector<const char*> written_in;
    };
    const Naming namings[] = {
        {"fr", {"en", "fr", "de", "kw:latin", "de!"}},
        // A leaf format once used: names with the scientific name appended too.
        {"en+latin-leaf-past", {"en", "fr+latin-leaf", "de+latin-leaf"}},
    };
    // Only "Wildlife" and "Old" are passed in, yet the loop below also expects paths under "Quillo
    // Tree Of Life" to match, so roots_to_sweep has to add that root itself.
    const V roots = kr::roots_to_sweep(std::string("Wildlife"), V{"Old"});
    for (const Naming& n : namings) {
        const kr::QuilloShapes shapes = shapes_of(1, n.name_language);
        // Four boxes, two details and three roots give 120 lineages for the five specs of the
        // first row and 72 for the three of the second.
        for (const std::int64_t id : {blackbird, dog, swan, robin}) {
            const std::string label = *c.query_str("SELECT validated_species FROM detections WHERE id = ?",
                                                   db::params(id))
                                           .value();
            for (const char* spec : n.written_in)
                for (const KeywordDetail detail : {KeywordDetail::Full, KeywordDetail::Simple})
                    for (const char* root : {"Wildlife", "Quillo Tree Of Life", "Old"}) {
                        const V lineage = kw::with_root(kw::lineage_for_detection(c, id, label, &*tax, spec, detail), root);
                        // Fatal, because the prefix taken below copies three names, the root and
                        // two levels under it, and would run past the end of a shorter lineage.
                        ASSERT_GE(lineage.size(), 3u) << label << " " << spec;
                        EXPECT_TRUE(kr::is_quillo_path(lineage, roots, shapes))
                            << n.name_language << ": " << join(lineage);
                        // Every ancestor under the root too.
                        const V ancestor(lineage.begin(), lineage.begin() + 3);
                        EXPECT_TRUE(kr::is_quillo_path(ancestor, roots, shapes)) << join(ancestor);
                    }
        }
        // Each path misses one condition: a root that is not swept ("Trips", "Other"), no root at
        // all, or, under the swept "Old", ranks and names that no counted box of this photo
        // carries. The great tit falls in the last group because its box is still to_review.
        for (const char* mine : {"Trips|Eurasian Blackbird", "Animalia|Chordata|Aves", "Eurasian Blackbird",
                                 "Old|Mammalia|Primates", "Other|Animalia|Chordata|Aves",
                                 "Old|Animalia|Chordata|Aves|Passeriformes|Paridae|Parus|Parus major|Great Tit",
                                 "Old|Birds|Passeriformes|Paridae|Great Tit"})
            EXPECT_FALSE(kr::is_quillo_path(kr::split_path(mine), roots, shapes)) << n.name_language << ": " << mine;
    }
}

TEST_F(PhotoShapes, RewriteLeavesOnlyTheNewFormBesideThePhotographers) {
    const std::int64_t blackbird = box(1, "Turdus merula", "validated", true);
    const std::int64_t dog = box(1, "Canis lupus (dog)", "validated", true, {}, "beagle");
    // One path of the photographer's goes in before the generated ones and one after, so the
    // result also shows that their order is kept.
    V current{"Trips|Spain"};
    for (const std::int64_t id : {blackbird, dog})
        for (const char* spec : {"en", "de"}) {
            const std::string label = id == dog ? "Canis lupus (dog)" : "Turdus merula";
            current.push_back(join(kw::with_root(kw::lineage_for_detection(c, id, label, &*tax, spec, KeywordDetail::Full),
                                                 "Old")));
        }
    // "Amsel" is a name of the blackbird, but "Garden" is no swept root, so the path has to stay.
    current.push_back("Garden|Amsel");
    std::vector<V> wanted;
    for (const std::int64_t id : {blackbird, dog}) {
        const std::string label = id == dog ? "Canis lupus (dog)" : "Turdus merula";
        wanted.push_back(kw::with_root(kw::lineage_for_detection(c, id, label, &*tax, "fr", KeywordDetail::Simple),
                                       "Quillo Tree Of Life"));
    }
    const V roots = kr::roots_to_sweep(std::string("Quillo Tree Of Life"), V{"Old"});
    // Six paths go in: two of the photographer's, and two boxes in two languages under "Old". The
    // four old ones go, and the two wanted ones are appended in their own order.
    const V result = kr::rewrite_paths(current, wanted, roots, shapes_of(1, "fr"));
    EXPECT_EQ(result, (V{"Trips|Spain", "Garden|Amsel", join(wanted[0]), join(wanted[1])}));
}

TEST_F(PhotoShapes, WhatEachDetectionContributes) {
    // A renamed species: the lineage is written under the current name.
    box(1, "Parus caeruleus", "validated");
    kr::QuilloShapes s = shapes_of(1, "en");
    // The box is stored under the genus Parus, but the chain carries the current genus and
    // species.
    EXPECT_THAT(s.chains, testing::Contains(V{"Animalia", "Chordata", "Aves", "Passeriformes", "Paridae",
                                              "Cyanistes", "Cyanistes caeruleus"}));
    // The old binomial stays a leaf beside the current names, and the French name is there
    // although the name language is "en".
    EXPECT_THAT(s.leaves, testing::IsSupersetOf({"Parus caeruleus", "Eurasian Blue Tit", "Mésange bleue"}));

    // The breed the classifier calls "wolf" names no keyword; any other
    // spelling is a breed like any other.
    box(2, "Turdus merula", "validated", false, {}, "wolf");
    EXPECT_THAT(shapes_of(2, "en").leaves, testing::Not(testing::Contains("Wolf")));
    box(3, "Turdus merula", "validated", false, {}, "Wolf");
    EXPECT_THAT(shapes_of(3, "en").leaves, testing::Contains("Wolf"));

    // Common names the classifier stored with the species, under either key.
    box(4, "Ardea cinerea", "validated", false, {}, {},
        R"j(, {"label": "Ardea cinerea (x)", "commonName": " Reiher "}, {"label": "Ardea cinerea", "common_name": "Airone"},)j"
        R"j( {"label": "Ardea alba", "commonName": "Great Egret"}, {"label": "Ardea cinerea", "commonName": 5})j");
    // "Ardea cinerea (x)" counts as the same species and its name is trimmed to "Reiher". The
    // numeric commonName is passed over, and the egret's name belongs to another species.
    const kr::QuilloShapes heron = shapes_of(4, "en");
    EXPECT_THAT(heron.leaves, testing::IsSupersetOf({"Reiher", "Airone", "Ardea cinerea", "Grey Heron", "Graureiher"}));
    EXPECT_THAT(heron.leaves, testing::Not(testing::Contains("Great Egret")));

    // Without the taxonomy a bare candidate gives a one-name lineage: no
    // chain of its own, but the genus and species chains still.
    box(6, "Turdus merula", "validated");
    const kr::QuilloShapes bare = kr::shapes_for_photo(c, 6, nullptr, "kw:latin", {});
    // Each chain has a single name, the genus or the full binomial, because both can be read from
    // the label alone.
    EXPECT_EQ(bare.chains, (std::vector<V>{{"Turdus"}, {"Turdus merula"}}));
    EXPECT_EQ(bare.leaves, V{"Turdus merula"});
    EXPECT_TRUE(kr::is_quillo_path(kr::split_path("Old|Turdus|Turdus merula"), V{"Old"}, bare));

    // Nothing counted, nothing read: empty shapes.
    box(5, "Turdus merula", "to_review");
    box(5, "Turdus merula", "rejected");
    // A rejected box counts only if its keywords were written, and here they were not. Image 99
    // has no boxes at all.
    EXPECT_EQ(shapes_of(5, "en"), kr::QuilloShapes{});
    EXPECT_EQ(shapes_of(99, "en"), kr::QuilloShapes{});
}

TEST_F(PhotoShapes, BinomialsAndCommonNamesOfABatch) {
    box(1, "Turdus merula (Eurasian Blackbird)", "validated");
    box(1, "Erithacus rubecula", "rejected", true);
    box(2, "Turdus merula", "overridden");
    box(2, " (no name)", "validated");
    box(2, "Parus major", "to_review");
    // Given out of order on purpose, since the result follows this order and not that of the rows.
    const std::int64_t ids[] = {2, 1};
    const V sci = kr::binomials_of(c, ids);
    // Photo 2 comes first with the blackbird and then "", which is what is left of " (no name)"
    // before the bracket. Photo 1 adds only the robin, its blackbird being a repeat.
    EXPECT_EQ(sci, (V{"Turdus merula", "", "Erithacus rubecula"}));

    const kr::CommonNames names = kr::common_names_all_langs(&*tax, sci);
    ASSERT_TRUE(names.contains("Turdus merula"));
    EXPECT_THAT(names.at("Turdus merula"), UnorderedElementsAre("Eurasian Blackbird", "Merle noir", "Amsel"));
    EXPECT_THAT(names.at("Erithacus rubecula"),
                UnorderedElementsAre("European Robin", "Rougegorge familier", "Rotkehlchen"));
    // A null taxonomy or an empty list of binomials gives an empty map.
    EXPECT_TRUE(kr::common_names_all_langs(nullptr, sci).empty());
    EXPECT_TRUE(kr::common_names_all_langs(&*tax, {}).empty());

    // Two candidate lists: the geo-ranked one joins when it differs.
    auto r = c.execute("UPDATE detections SET candidates_geo = '[]' WHERE image_id = 1");
    ASSERT_TRUE(r);
    r = c.execute("UPDATE detections SET candidates_geo = '[{\"label\": \"Turdus merula\"}]' WHERE image_id = 2");
    ASSERT_TRUE(r);
    // The undecided great tit is left out, so two boxes remain, one of them with the empty
    // binomial.
    const auto counted = kr::validated_species(c, 2);
    ASSERT_EQ(counted.size(), 2u);
    EXPECT_EQ(counted[0].label, "Turdus merula");
    EXPECT_EQ(counted[0].candidate_texts.size(), 2u);
    // The geo list of photo 1 is '[]', which adds no text, so each of its boxes keeps one. The
    // filled list of photo 2 makes two.
    for (const auto& d : kr::validated_species(c, 1)) EXPECT_EQ(d.candidate_texts.size(), 1u) << d.label;
}

}  // namespace
