// Dog leaves, breed leaves and the form step of a lineage, on the small
// forms taxonomy and detections of an application database.
#include <gtest/gtest.h>

#include "core/keywords/detection_lineage.h"
#include "core/keywords/dogs.h"
#include "core/keywords/forms.h"
#include "core/keywords/forms_fixture.h"
#include "support/migrated_db.h"
#include "support/test_support.h"

namespace {

using namespace quillo_core::keywords;
using quillo_core::taxonomy::TaxonomyDb;
using V = std::vector<std::string>;
namespace db = quillo_core::db;

// The seven scientific ranks end at the binomial, with no common name after it. The list therefore
// also serves as a lineage in scientific names only, which the dog step must return unchanged.
const V kWolfRanks = {"Animalia", "Chordata", "Mammalia", "Carnivora", "Canidae", "Canis", "Canis lupus"};

// Adds the common name as the eighth entry, the place where the dog step looks for the wolf's
// name.
V wolf(std::string leaf) {
    V v = kWolfRanks;
    v.push_back(std::move(leaf));
    return v;
}

// GoogleTest builds a new fixture object for each test, so box ids such as 1 and 2 can be used
// again from test to test. The connection `c` used throughout is inherited from the database base
// class.
class DogsAndForms : public ::testing::Test, protected quillo_test::MigratedDb {
protected:
    void SetUp() override {
        tax = quillo_test::open_forms_taxonomy(dir.path());
        // The tests dereference `tax` without checking it. A fatal failure here in SetUp keeps the
        // test body from running with an empty optional.
        ASSERT_TRUE(tax);
    }
    // One box with what the keyword steps read of it.
    void add_box(std::int64_t id, const std::optional<std::string>& breed, std::optional<double> prob,
                 const std::optional<std::string>& form = {}) {
        // Only the columns the breed and form readers need are given by the caller; the image and
        // the state are fixed. An empty optional stands for a column without a value.
        auto r = c.execute("INSERT INTO detections (id, image_id, state, breed, breed_prob, validated_form) "
                           "VALUES (?, 1, 'validated', ?, ?, ?)",
                           db::params(id, breed, prob, form));
        // A fatal assertion leaves only this helper, not the test that called it, so the message
        // carries the database error to explain the mismatches that follow.
        ASSERT_TRUE(r) << r.error().to_string();
    }
    quillo_test::TempDir dir;
    // Declared after `dir`, so it is destroyed first and the taxonomy is closed before the
    // directory object that holds its file goes away. It is optional because it is opened only in
    // SetUp.
    std::optional<TaxonomyDb> tax;
};

// Calls the variant that is handed the breed directly, so no box is stored. The leaf may change
// only when three things agree: the label is the wolf's with a dog note, the breed is not "wolf",
// and the leaf is one of the wolf's own names.
TEST_F(DogsAndForms, DogLeafReplacesOnlyTheWolfsOwnName) {
    struct Case {
        const char* name;
        const char* label;
        std::optional<std::string> breed;
        const char* spec;
        V lineage;
        V want;
    };
    // The fixture taxonomy has no common name for the dog, not even on its familiaris form, so the
    // expected dog names do not come from its tables. Traced for "de-CH": the wolf has no name
    // under that code, its base "de" gives "Wolf", the leaf matches, and "Haushund" replaces it.
    // For "ja" the leaf is the English "Gray Wolf", yet the dog's own name is still Japanese.
    // "Rex" and "Arctic Wolf" are not names of the species, so they stay.
    const Case cases[] = {
        {"dog note in English", "Canis lupus (dog)", std::nullopt, "en", wolf("Gray Wolf"), wolf("Domestic Dog")},
        {"any case of the note, any breed", "Canis lupus (Domestic DOG)", "beagle", "en", wolf("Gray Wolf"),
         wolf("Domestic Dog")},
        {"leaf compared ignoring ASCII case", "Canis lupus (dog)", std::nullopt, "en", wolf("GRAY wolf"),
         wolf("Domestic Dog")},
        {"French", "Canis lupus (dog)", std::nullopt, "fr", wolf("Loup gris"), wolf("Chien domestique")},
        {"regional German code", "Canis lupus (dog)", std::nullopt, "de-CH", wolf("Wolf"), wolf("Haushund")},
        {"Japanese falls back to the English wolf", "Canis lupus (dog)", std::nullopt, "ja", wolf("Gray Wolf"),
         wolf("イヌ")},
        {"English best name when the localized one differs", "Canis lupus (dog)", std::nullopt, "fr!",
         wolf("Gray Wolf"), wolf("Chien domestique")},
        {"scientific-name leaf on both sides", "Canis lupus (dog)", std::nullopt, "fr+latin-leaf",
         wolf("Loup gris {Canis lupus}"), wolf("Chien domestique {Canis lupus}")},
        {"simple lineage", "Canis lupus (dog)", std::nullopt, "en", {"Mammals", "Carnivora", "Canidae", "Gray Wolf"},
         {"Mammals", "Carnivora", "Canidae", "Domestic Dog"}},
        {"a language without a dog leaf", "Canis lupus (dog)", std::nullopt, "pt", wolf("Gray Wolf"),
         wolf("Gray Wolf")},
        {"scientific names only", "Canis lupus (dog)", std::nullopt, "kw:latin", kWolfRanks, kWolfRanks},
        {"the breed classifier saw a wolf", "Canis lupus (dog)", "wolf", "en", wolf("Gray Wolf"), wolf("Gray Wolf")},
        {"only the exact breed 'wolf' counts", "Canis lupus (dog)", "Wolf", "en", wolf("Gray Wolf"),
         wolf("Domestic Dog")},
        {"a wolf without a dog note", "Canis lupus", std::nullopt, "en", wolf("Gray Wolf"), wolf("Gray Wolf")},
        {"a wolf's note that names no dog", "Canis lupus (grey wolf)", std::nullopt, "en", wolf("Gray Wolf"),
         wolf("Gray Wolf")},
        {"not the wolf", "Canis aureus (dog)", std::nullopt, "en", wolf("Gray Wolf"), wolf("Gray Wolf")},
        {"a longer genus name", "Canis lupusia (dog)", std::nullopt, "en", wolf("Gray Wolf"), wolf("Gray Wolf")},
        {"a chosen name is left alone", "Canis lupus (dog)", std::nullopt, "en", wolf("Rex"), wolf("Rex")},
        {"a form's name is left alone", "Canis lupus (dog)", std::nullopt, "en", wolf("Arctic Wolf"),
         wolf("Arctic Wolf")},
        {"empty lineage", "Canis lupus (dog)", std::nullopt, "en", {}, {}},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        // `&*tax` turns the optional into the plain pointer the function takes; a null pointer
        // there means that no taxonomy is available, which is tried after the loop.
        EXPECT_EQ(dog_named_with(k.breed, k.label, k.lineage, &*tax, k.spec), k.want);
    }
    // Without the taxonomy the wolf's names are unknown: nothing changes.
    EXPECT_EQ(dog_named_with(std::nullopt, "Canis lupus (dog)", wolf("Gray Wolf"), nullptr, "en"), wolf("Gray Wolf"));
    // The lineage the taxonomy gives the dog label ends in the wolf's name,
    // which the dog step then replaces.
    EXPECT_EQ(dog_named_with(std::nullopt, "Canis lupus (dog)",
                             lineage_from_taxonomy_detail(*tax, "Canis lupus (dog)", "en", KeywordDetail::Full), &*tax,
                             "en"),
              wolf("Domestic Dog"));
}

// A breed leaf needs a Canis lupus label, a stored breed that is neither empty nor "wolf", and a
// probability of at least 0.3. Missing any of these gives no leaf.
TEST_F(DogsAndForms, BreedLeafAndStoredBreed) {
    struct Case {
        const char* name;
        const char* label;
        std::optional<std::string> breed;
        std::optional<double> prob;
        std::optional<std::string> leaf;
    };
    // The limit is inclusive: 0.3 gives "Beagle" and 0.2999 gives nothing. A breed without a
    // probability is treated as not probable enough. The husky row shows that the label needs no
    // dog note here, unlike in the dog step. Stored breeds are lower case and each word is
    // capitalised for the leaf.
    const Case cases[] = {
        {"probable breed", "Canis lupus (dog)", "labrador retriever", 0.8, "Labrador Retriever"},
        {"exactly the threshold", "Canis lupus (dog)", "beagle", 0.3, "Beagle"},
        {"just below it", "Canis lupus (dog)", "beagle", 0.2999, std::nullopt},
        {"no probability", "Canis lupus (dog)", "beagle", {}, std::nullopt},
        {"the wolf breed", "Canis lupus (dog)", "wolf", 0.9, std::nullopt},
        {"empty breed", "Canis lupus (dog)", "", 0.9, std::nullopt},
        {"no breed", "Canis lupus (dog)", {}, 0.9, std::nullopt},
        {"a wolf label still gets its breed", "Canis lupus", "husky", 0.6, "Husky"},
        {"not a dog label", "Vulpes vulpes", "beagle", 0.9, std::nullopt},
    };
    // The counter is raised before use, so the rows take ids from 101 up. That leaves 1 and 2 free
    // for the boxes added below, and box 101, the Labrador, is read again at the end of the test.
    std::int64_t id = 100;
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        add_box(++id, k.breed, k.prob);
        EXPECT_EQ(breed_leaf(c, id, k.label), k.leaf);
    }
    EXPECT_EQ(breed_leaf(c, 999, "Canis lupus (dog)"), std::nullopt);

    // dog_named reads the stored breed: "wolf" keeps the wolf's leaf, any
    // other breed or none gives the dog's, and a box that does not exist
    // counts as one without a breed.
    add_box(1, "wolf", 0.9);
    // A probability of 0.1 is too low for a breed leaf of its own, but the wolf's name must still
    // give way to the dog's.
    add_box(2, "beagle", 0.1);
    EXPECT_EQ(dog_named(c, 1, "Canis lupus (dog)", wolf("Gray Wolf"), &*tax, "en"), wolf("Gray Wolf"));
    EXPECT_EQ(dog_named(c, 2, "Canis lupus (dog)", wolf("Gray Wolf"), &*tax, "en"), wolf("Domestic Dog"));
    EXPECT_EQ(dog_named(c, 999, "Canis lupus (dog)", wolf("Gray Wolf"), &*tax, "en"), wolf("Domestic Dog"));
    // The box's stored breed has no effect when the label is not the wolf's: the lineage comes
    // back as it was.
    EXPECT_EQ(dog_named(c, 1, "Vulpes vulpes", {"Red Fox"}, &*tax, "en"), V{"Red Fox"});

    // An unreadable table counts as no breed (the view in the temporary
    // schema shadows the table and lacks its columns).
    ASSERT_TRUE(c.exec("CREATE TEMP VIEW detections AS SELECT 1 AS nothing"));
    // Box 101 gave "Labrador Retriever" in the loop, so the missing leaf here is due to the
    // unreadable table and not to the row.
    EXPECT_EQ(breed_leaf(c, 101, "Canis lupus (dog)"), std::nullopt);
    // Box 1 kept "Gray Wolf" above because its stored breed is "wolf". With that breed unreadable,
    // the label's dog note alone decides and the same call gives the dog's name.
    EXPECT_EQ(dog_named(c, 1, "Canis lupus (dog)", wolf("Gray Wolf"), &*tax, "en"), wolf("Domestic Dog"));
}

// Works on plain values, without database or taxonomy. In full detail the trinomial takes the
// binomial's place and the form's name follows it; in simple detail only the last entry can
// change.
TEST_F(DogsAndForms, FormTakesTheSpeciesLevel) {
    const FormParts arctos{"Canis lupus arctos", "Arctic Wolf"};
    // A form that is known but has no name in the language, which is not the same as having no
    // form at all.
    const FormParts unnamed{"Canis lupus arctos", std::nullopt};
    // A simple lineage has no binomial, so there is no entry for the trinomial to replace.
    const V simple = {"Mammals", "Carnivora", "Canidae", "Gray Wolf"};
    struct Case {
        const char* name;
        V lineage;
        std::optional<FormParts> parts;
        const char* label;
        KeywordDetail detail;
        V want;
    };
    // Traced for the third row: the label without its note is "canis lupus", which matches the
    // second entry ignoring case. That entry becomes "Canis lupus arctos", both "Gray Wolf" and
    // "Extra" are dropped, and "Arctic Wolf" closes the list. In the row with "CANIDAE", the old
    // leaf goes first; the new one then equals the "Canidae" before it apart from case and is not
    // added, which leaves three entries.
    const Case cases[] = {
        {"full: trinomial and form leaf", wolf("Gray Wolf"), arctos, "Canis lupus", KeywordDetail::Full,
         {"Animalia", "Chordata", "Mammalia", "Carnivora", "Canidae", "Canis", "Canis lupus arctos", "Arctic Wolf"}},
        {"full: a form without a name keeps the old leaf", wolf("Gray Wolf"), unnamed, "Canis lupus",
         KeywordDetail::Full,
         {"Animalia", "Chordata", "Mammalia", "Carnivora", "Canidae", "Canis", "Canis lupus arctos", "Gray Wolf"}},
        {"full: binomial found through the label's note and case", V{"Canis", "canis LUPUS", "Gray Wolf", "Extra"},
         arctos, "canis lupus (grey wolf)", KeywordDetail::Full, {"Canis", "Canis lupus arctos", "Arctic Wolf"}},
        {"full: a lineage ending at the binomial", kWolfRanks, unnamed, "Canis lupus", KeywordDetail::Full,
         {"Animalia", "Chordata", "Mammalia", "Carnivora", "Canidae", "Canis", "Canis lupus arctos"}},
        {"full: no binomial, both go at the end", V{"Animalia", "Mammalia", "Canidae"}, arctos, "Canidae sp.",
         KeywordDetail::Full, {"Animalia", "Mammalia", "Canidae", "Canis lupus arctos", "Arctic Wolf"}},
        {"simple: the leaf is swapped", simple, arctos, "Canis lupus", KeywordDetail::Simple,
         {"Mammals", "Carnivora", "Canidae", "Arctic Wolf"}},
        {"simple: no form leaf, no change", simple, unnamed, "Canis lupus", KeywordDetail::Simple, simple},
        {"simple: a form leaf already written is not repeated", simple, FormParts{"Canis lupus arctos", "CANIDAE"},
         "Canis lupus", KeywordDetail::Simple, {"Mammals", "Carnivora", "Canidae"}},
        {"no form", wolf("Gray Wolf"), std::nullopt, "Canis lupus", KeywordDetail::Full, wolf("Gray Wolf")},
        {"empty lineage", {}, arctos, "Canis lupus", KeywordDetail::Full, {}},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        EXPECT_EQ(with_form(k.lineage, k.parts, k.label, k.detail), k.want);
    }
}

// The reader returns the stored text exactly as it is, outer spaces included, and leaves trimming
// to later steps. Text of nothing but spaces and tabs counts as no form.
TEST_F(DogsAndForms, StoredFormText) {
    add_box(1, {}, {}, "Canis lupus arctos");
    add_box(2, {}, {}, " Canis lupus arctos ");
    add_box(3, {}, {}, " \t ");
    add_box(4, {}, {}, {});
    EXPECT_EQ(detection_form(c, 1), "Canis lupus arctos");
    EXPECT_EQ(detection_form(c, 2), " Canis lupus arctos ");
    EXPECT_EQ(detection_form(c, 3), std::nullopt);
    EXPECT_EQ(detection_form(c, 4), std::nullopt);
    // Box 5 was never added: a missing row reads the same as a box without a form.
    EXPECT_EQ(detection_form(c, 5), std::nullopt);
}

// The result has two levels. An empty outer optional means the form is not accepted for this
// species; parts with an empty leaf mean it is accepted but has no name in the wanted language.
TEST_F(DogsAndForms, FormPartsByLanguageAndChoice) {
    // The first row spells the genus in capitals, and the "de-AT>en" case still expects its name,
    // so choices are matched ignoring case. The "latin" row must never supply a leaf, which the
    // "kw:latin" case checks with the choices switched on.
    ASSERT_TRUE(c.exec("INSERT INTO form_name_choice (trinomial, language, name) VALUES "
                       "('CYGNUS columbianus bewickii', 'de', 'Kleiner Schwan'), "
                       "('Cygnus columbianus bewickii', 'de-CH', 'Zwergschwan (CH)'), "
                       "('Cygnus columbianus bewickii', 'fr', 'Cygne de Bewick'), "
                       "('Cygnus columbianus bewickii', 'latin', 'Never used')"));
    const std::string bewickii = "Cygnus columbianus bewickii";
    // Wraps the parts in the outer optional, so that a row can expect either recognised parts or
    // `std::nullopt` for no form.
    auto parts = [](std::string name, std::optional<std::string> leaf) {
        return std::optional<FormParts>(FormParts{std::move(name), std::move(leaf)});
    };
    struct Case {
        const char* name;
        std::string form;
        const char* label;
        const char* spec;
        // When false, a null connection is passed and only the taxonomy's names can be found.
        bool with_choices;
        std::optional<FormParts> want;
    };
    // The fixture gives bewickii a name in "en" and "de" but none in "fr". So "fr" falls through
    // to "Bewick's Swan", while "fr!" and "kw:fr" stop without a name. "de-CH!" still reaches
    // "Zwergschwan", as the base language belongs to the regional code. With choices on,
    // "kw:de-CH" takes the regional choice before the "de" one, and "de-AT", which has no choice
    // of its own, gets "Kleiner Schwan". The Parus caeruleus label works because the fixture
    // records that name as a synonym of the species holding the form.
    const Case cases[] = {
        {"the form's name in the language", bewickii, "Cygnus columbianus", "en", false,
         parts(bewickii, "Bewick's Swan")},
        {"a cascade ends in English", bewickii, "Cygnus columbianus", "fr", false, parts(bewickii, "Bewick's Swan")},
        {"a strict cascade does not", bewickii, "Cygnus columbianus", "fr!", false, parts(bewickii, std::nullopt)},
        {"nor does a single language", bewickii, "Cygnus columbianus", "kw:fr", false, parts(bewickii, std::nullopt)},
        {"a regional code reaches its base language", bewickii, "Cygnus columbianus", "de-CH!", false,
         parts(bewickii, "Zwergschwan")},
        {"scientific names only", bewickii, "Cygnus columbianus", "kw:latin", true, parts(bewickii, std::nullopt)},
        {"scientific-name leaf", bewickii, "Cygnus columbianus", "en+latin-leaf", false,
         parts(bewickii, "Bewick's Swan {Cygnus columbianus bewickii}")},
        {"trimmed, any case, normalised", "  cygnus COLUMBIANUS bewickii ", "Cygnus columbianus (Tundra Swan)", "en",
         false, parts(bewickii, "Bewick's Swan")},
        {"preferred name first", "Anas platyrhynchos conboschas", "Anas platyrhynchos", "en", false,
         parts("Anas platyrhynchos conboschas", "Greenland Mallard")},
        {"a form without names", "Turdus merula azorensis", "Turdus merula", "en", false,
         parts("Turdus merula azorensis", std::nullopt)},
        {"the species through its former name", "Cyanistes caeruleus ogliastrae", "Parus caeruleus", "en", false,
         parts("Cyanistes caeruleus ogliastrae", "Sardinian Blue Tit")},
        {"a form of another species", "Canis lupus arctos", "Cygnus columbianus", "en", false, std::nullopt},
        {"an unknown form", "Cygnus columbianus jankowskii", "Cygnus columbianus", "en", false, std::nullopt},
        {"a blank form", " \t", "Cygnus columbianus", "en", false, std::nullopt},
        // The user's choice: in the naming language, then in its base.
        {"chosen name", bewickii, "Cygnus columbianus", "fr!", true, parts(bewickii, "Cygne de Bewick")},
        {"chosen in the regional code", bewickii, "Cygnus columbianus", "kw:de-CH", true,
         parts(bewickii, "Zwergschwan (CH)")},
        {"chosen in the base language", bewickii, "Cygnus columbianus", "de-AT>en", true,
         parts(bewickii, "Kleiner Schwan")},
        {"chosen name shaped as a leaf", bewickii, "Cygnus columbianus", "fr+latin-leaf", true,
         parts(bewickii, "Cygne de Bewick {Cygnus columbianus bewickii}")},
        {"no chosen name in the language", bewickii, "Cygnus columbianus", "en", true, parts(bewickii, "Bewick's Swan")},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        EXPECT_EQ(form_parts_for(k.with_choices ? &c : nullptr, k.form, k.label, &*tax, k.spec), k.want);
    }
    // A null taxonomy gives no parts at all, even though the connection and a valid form are
    // there.
    EXPECT_EQ(form_parts_for(&c, bewickii, "Cygnus columbianus", nullptr, "en"), std::nullopt);

    // The stored form of a box.
    add_box(1, {}, {}, "Canis lupus arctos");
    add_box(2, {}, {}, "  ");
    add_box(3, {}, {}, {});
    // "Loup arctique" is the fixture's French name of the form. A blank text, a missing value and
    // an absent row must all end as no form in the lines below.
    EXPECT_EQ(confirmed_form(c, 1, "Canis lupus", &*tax, "fr"), parts("Canis lupus arctos", "Loup arctique"));
    EXPECT_EQ(confirmed_form(c, 2, "Canis lupus", &*tax, "fr"), std::nullopt);
    EXPECT_EQ(confirmed_form(c, 3, "Canis lupus", &*tax, "fr"), std::nullopt);
    EXPECT_EQ(confirmed_form(c, 4, "Canis lupus", &*tax, "fr"), std::nullopt);

    // Unreadable choices count as none.
    ASSERT_TRUE(c.exec("CREATE TEMP VIEW form_name_choice AS SELECT 1 AS nothing"));
    // The same "fr!" request gave "Cygne de Bewick" while the choices could be read. Only the leaf
    // is lost now; the form itself is still recognised from the taxonomy.
    EXPECT_EQ(form_parts_for(&c, bewickii, "Cygnus columbianus", &*tax, "fr!"), parts(bewickii, std::nullopt));

    // A taxonomy built before forms existed has none.
    quillo_test::TempDir old_dir;
    // Needs its own directory, because the builder always uses the same file name and the
    // fixture's taxonomy is still open. The drops run after the fixture's rows are in, so the
    // species remain and only the form tables are missing.
    auto old = quillo_test::open_forms_taxonomy(old_dir.path(), "DROP TABLE regional_form_names; DROP TABLE regional_forms;");
    ASSERT_TRUE(old);
    EXPECT_EQ(form_parts_for(nullptr, bewickii, "Cygnus columbianus", &*old, "en"), std::nullopt);
}

// Runs the whole chain on stored boxes: the lineage of the label, then the dog's name, then the
// form, then the breed as the last entry.
TEST_F(DogsAndForms, DetectionLineageAppliesDogFormAndBreedInOrder) {
    add_box(1, "labrador retriever", 0.8);
    add_box(2, "labrador retriever", 0.8, "Canis lupus familiaris");
    add_box(3, {}, {}, "Canis lupus arctos");
    add_box(4, "wolf", 0.9);
    add_box(5, {}, {}, "Cygnus columbianus bewickii");
    add_box(6, {}, {}, "Canis lupus lupus");
    const V canis = {"Animalia", "Chordata", "Mammalia", "Carnivora", "Canidae", "Canis"};
    // Appends to the six ranks above the species, since the binomial itself is what a form
    // replaces and so has to be spelled out in each row.
    auto under_canis = [&](V rest) {
        V v = canis;
        v.insert(v.end(), rest.begin(), rest.end());
        return v;
    };
    struct Case {
        const char* name;
        std::int64_t id;
        const char* label;
        const char* spec;
        KeywordDetail detail;
        V want;
    };
    // Box 2 traced: the label gives "Canis lupus", "Gray Wolf"; the dog step makes the leaf
    // "Domestic Dog"; the form puts "Canis lupus familiaris" in place of the binomial and, having
    // no name, keeps that leaf; the breed is added last. Box 6 shows why the order matters: its
    // form is itself named "Gray Wolf", and a dog step run after the form would overwrite that
    // name.
    const Case cases[] = {
        {"dog with its breed", 1, "Canis lupus (dog)", "en", KeywordDetail::Full,
         under_canis({"Canis lupus", "Domestic Dog", "Labrador Retriever"})},
        {"in French with the scientific-name leaf", 1, "Canis lupus (dog)", "fr+latin-leaf", KeywordDetail::Full,
         under_canis({"Canis lupus", "Chien domestique {Canis lupus}", "Labrador Retriever"})},
        {"simple", 1, "Canis lupus (dog)", "de", KeywordDetail::Simple,
         {"Säugetiere", "Carnivora", "Canidae", "Haushund", "Labrador Retriever"}},
        // The dog's leaf is named first: a form without a name keeps it, and
        // a form named like the wolf is written with its own name.
        {"dog with a form without a name", 2, "Canis lupus (dog)", "en", KeywordDetail::Full,
         under_canis({"Canis lupus familiaris", "Domestic Dog", "Labrador Retriever"})},
        {"dog with a form named like the wolf", 6, "Canis lupus (dog)", "en", KeywordDetail::Full,
         under_canis({"Canis lupus lupus", "Gray Wolf"})},
        {"wolf with a named form", 3, "Canis lupus", "en", KeywordDetail::Full,
         under_canis({"Canis lupus arctos", "Arctic Wolf"})},
        {"wolf form, simple", 3, "Canis lupus", "fr", KeywordDetail::Simple,
         {"Mammifères", "Carnivora", "Canidae", "Loup arctique"}},
        {"the breed classifier's wolf", 4, "Canis lupus (dog)", "en", KeywordDetail::Full,
         under_canis({"Canis lupus", "Gray Wolf"})},
        {"a bird's form", 5, "Cygnus columbianus", "de!", KeywordDetail::Full,
         {"Animalia", "Chordata", "Aves", "Anseriformes", "Anatidae", "Cygnus", "Cygnus columbianus bewickii",
          "Zwergschwan"}},
        {"a box that does not exist: the species' own lineage", 99, "Cygnus columbianus", "en", KeywordDetail::Full,
         {"Animalia", "Chordata", "Aves", "Anseriformes", "Anatidae", "Cygnus", "Cygnus columbianus", "Tundra Swan"}},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        // The empty candidate list leaves the taxonomy as the source of the lineage, so the
        // differences between rows come from the label, the naming spec, the detail and the stored
        // box.
        EXPECT_EQ(detection_lineage(c, k.id, "[]", k.label, &*tax, k.spec, k.detail), k.want);
    }
    // Without any lineage there is nowhere to hang the breed.
    EXPECT_EQ(detection_lineage(c, 1, "[]", "Canis lupus (dog)", nullptr, "en", KeywordDetail::Full), V{});
}

TEST_F(DogsAndForms, LineageFromTheStoredCandidates) {
    // A species the taxonomy does not know is named from its candidate
    // record: the re-ranked one when there is any, else the classifier's.
    const std::string plain = R"([{"label": "Corvus fictus", "commonName": "Plain Crow",
                                  "taxonomy": {"class": "Aves", "genus": "Corvus", "species": "fictus"}}])";
    // Differs from the plain record only in the common name, so the last entry of a lineage tells
    // which column it was built from.
    const std::string geo = R"([{"label": "Corvus fictus", "commonName": "Geo Crow",
                                "taxonomy": {"class": "Aves", "genus": "Corvus", "species": "fictus"}}])";
    struct Row {
        std::int64_t id;
        std::optional<std::string> candidates, candidates_geo;
    };
    // The rows cover both columns filled, the re-ranked one empty, the re-ranked one without a
    // value, neither one set, and only the re-ranked one filled. An empty array must count the
    // same as no value.
    const Row rows[] = {{1, plain, geo}, {2, plain, "[]"}, {3, plain, {}}, {4, {}, {}}, {5, "[]", geo}};
    for (const auto& r : rows) {
        auto done = c.execute("INSERT INTO detections (id, image_id, state, candidates, candidates_geo) "
                              "VALUES (?, 1, 'to_review', ?, ?)",
                              db::params(r.id, r.candidates, r.candidates_geo));
        ASSERT_TRUE(done) << done.error().to_string();
    }
    // The record has no order or family, and those levels are left out rather than filled with
    // blanks: the lineage goes straight from "Aves" to "Corvus".
    const V geo_crow = {"Aves", "Corvus", "Corvus fictus", "Geo Crow"};
    const V plain_crow = {"Aves", "Corvus", "Corvus fictus", "Plain Crow"};
    EXPECT_EQ(lineage_for_detection(c, 1, "Corvus fictus", &*tax, "en", KeywordDetail::Full), geo_crow);
    EXPECT_EQ(lineage_for_detection(c, 2, "Corvus fictus", &*tax, "en", KeywordDetail::Full), plain_crow);
    EXPECT_EQ(lineage_for_detection(c, 3, "Corvus fictus", &*tax, "en", KeywordDetail::Full), plain_crow);
    EXPECT_EQ(lineage_for_detection(c, 4, "Corvus fictus", &*tax, "en", KeywordDetail::Full), V{});
    EXPECT_EQ(lineage_for_detection(c, 5, "Corvus fictus", &*tax, "en", KeywordDetail::Full), geo_crow);
    // No row has id 6; without a box there are no candidates, and the lineage is empty rather than
    // an error.
    EXPECT_EQ(lineage_for_detection(c, 6, "Corvus fictus", &*tax, "en", KeywordDetail::Full), V{});
    // A species the taxonomy knows takes its lineage from there.
    EXPECT_EQ(lineage_for_detection(c, 4, "Ardea cinerea", &*tax, "en", KeywordDetail::Simple),
              (V{"Birds", "Pelecaniformes", "Ardeidae", "Grey Heron"}));
}


// The checked readers behind another box's keep set: each row breaks one read
// (a column of the box, or a table of the taxonomy) and the reader reports
// it instead of answering a missing value; read again, it answers.
TEST_F(DogsAndForms, CheckedReadersReportAFailedRead) {
    const std::string dog = "Canis lupus (domestic dog)", swan = "Cygnus columbianus";
    const std::string bewickii = "Cygnus columbianus bewickii";
    // One box serves both kinds of row: the beagle breed answers for the dog label and the swan
    // form for the swan label. Each reader therefore has something to find once its table is
    // readable again.
    add_box(1, "beagle", 0.9, bewickii);
    ASSERT_TRUE(c.exec("INSERT INTO form_name_choice (trinomial, language, name) VALUES "
                       "('Cygnus columbianus bewickii', 'en', 'Bewick''s Swan')"));
    // Hides one table behind a temporary view of the same name, which unqualified queries find
    // first. Only the named column raises an error, so the other columns stay readable and the
    // failure belongs to that one read.
    const auto shadow = [](db::Connection& conn, const std::string& table, const std::string& column) {
        // The view has to name the real table with its database, or it would refer to itself. The
        // name is asked for because it depends on which of the two databases is used.
        auto catalog = conn.query_str("SELECT current_database()");
        ASSERT_TRUE(catalog && *catalog);
        auto r = conn.exec(fmt::format("CREATE TEMP VIEW {0} AS SELECT * REPLACE (error('unreadable') AS {1}) "
                                       "FROM {2}.main.{0}",
                                       table, column, db::quote_ident(**catalog)));
        ASSERT_TRUE(r) << r.error().to_string();
    };
    struct Case {
        const char* name;
        bool taxonomy;  // the table broken is the taxonomy's, else the application's
        std::string table, column;
        // Called twice for each row, once with the column broken and once restored, so it is a
        // function and not a stored result. The lambdas capture by reference, and what they refer
        // to outlives the loop.
        std::function<quillo_core::Result<bool>()> read;  // true when the read found something
    };
    // Brings the different result types down to one answer. Errors pass through unchanged; a type
    // with `empty()`, such as a lineage, counts as found when it is not empty, and an optional
    // when it holds a value.
    const auto found = [](const auto& r) -> quillo_core::Result<bool> {
        if (!r) return std::unexpected(r.error());
        if constexpr (requires { r->empty(); })
            return !r->empty();
        else
            return r->has_value();
    };
    // Each request is chosen so that it must reach the broken table. The user's choice exists only
    // in "en", so the "de" row has to go on to the taxonomy's form names, and the "fr" lineage of
    // Turdus merula needs the species names.
    const Case cases[] = {
        {"stored form", false, "detections", "validated_form", [&] { return found(detection_form_checked(c, 1)); }},
        {"confirmed form", false, "detections", "validated_form",
         [&] { return found(confirmed_form_checked(c, 1, swan, &*tax, "en")); }},
        {"breed leaf", false, "detections", "breed", [&] { return found(breed_leaf_checked(c, 1, dog)); }},
        {"dog name", false, "detections", "breed",
         [&] { return found(dog_named_checked(c, 1, dog, wolf("Gray Wolf"), &*tax, "en")); }},
        {"the user's name of the form", false, "form_name_choice", "name",
         [&] { return found(form_parts_checked(&c, bewickii, swan, &*tax, "en")); }},
        {"the taxonomy's name of the form", true, "regional_form_names", "name",
         [&] { return found(form_parts_checked(&c, bewickii, swan, &*tax, "de")); }},
        {"the taxonomy's names of the species", true, "vernacular_names", "name",
         [&] { return found(detection_lineage_checked(c, 1, "[]", "Turdus merula", &*tax, "fr", KeywordDetail::Full)); }},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        // The taxonomy is a database of its own with its own connection, so the view has to be
        // created there to hide one of its tables.
        db::Connection& conn = k.taxonomy ? tax->conn() : c;
        shadow(conn, k.table, k.column);
        // The result is kept and judged only after the view is dropped, so the table is readable
        // again before anything is checked.
        const auto broken = k.read();
        // The `temp.` prefix makes sure the view is dropped and not the table it hides.
        ASSERT_TRUE(conn.exec("DROP VIEW temp." + k.table));
        EXPECT_FALSE(broken);
        const auto read = k.read();
        ASSERT_TRUE(read) << read.error().to_string();
        // Finding a value on the second read proves that the first one had something to miss, so
        // an error was the only right answer there.
        EXPECT_TRUE(*read);
    }
}

}  // namespace
