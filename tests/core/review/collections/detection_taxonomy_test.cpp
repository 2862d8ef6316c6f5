// The taxonomy of one detection as every grid and count reads it.
#include "core/review/collections/detection_taxonomy.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/review/collections/animal_group.h"
#include "core/review/collections/binomial.h"
#include "core/review/collections/box_conditions.h"
#include "core/taxonomy/species_current.h"
#include "support/migrated_db.h"

namespace coll = quillo_core::collections;
using nlohmann::json;
using Opt = std::optional<std::string>;

namespace {

// The common name is left out when empty, so a candidate without one lacks the member instead of
// holding an empty text.
json candidate(const std::string& genus, const std::string& epithet, const std::string& cls,
               const std::string& family, const std::string& common = "") {
    json c = {{"label", genus + " " + epithet},
              {"taxonomy", {{"kingdom", "Animalia"}, {"class", cls}, {"family", family}, {"genus", genus},
                            {"species", epithet}}}};
    if (!common.empty()) c["commonName"] = common;
    return c;
}

TEST(DetectionTaxonomy, GroupOfATaxon) {
    struct Case {
        const char* cls;
        const char* family;
        Opt want;
    };
    // The family is looked at before the class decides: Halacaridae moves a taxon to the marine
    // animals even under "aves". It cannot do so alone, because a blank class gives no group at
    // all. Blanks around the class and the letter case of both texts are ignored.
    for (const auto& c : std::vector<Case>{
             {" Aves ", "Paridae", "bird"},
             {"AVES", "", "bird"},
             {"aves", "Halacaridae", "marine animals"},
             {"Mammalia", "Canidae", "mammal"},
             {"Actinopterygii", "Salmonidae", "marine animals"},
             {"Arachnida", "Araneidae", "insect"},
             {"Arachnida", "Halacaridae", "marine animals"},
             {"Arachnida", "HALACARIDAE", "marine animals"},
             {"Squamata", "", "reptiles"},
             {"Anura", "", "amphibian"},
             {"", "halacaridae", std::nullopt},
             {"  ", "halacaridae", std::nullopt},
         }) {
        EXPECT_EQ(coll::group_for_taxon(c.cls, c.family), c.want) << c.cls << "/" << c.family;
    }
}

TEST(DetectionTaxonomy, SectionOfATaxon) {
    struct Case {
        const char* cls;
        const char* family;
        const char* want;
    };
    // Sections are coarser than groups: amphibians share the reptile section, and whatever fits no
    // other section is aquatic. That includes an empty class, for which group_for_taxon gives no
    // value.
    for (const auto& c : std::vector<Case>{{"Aves", "", "bird"},
                                           {"Mammalia", "", "mammal"},
                                           {"Insecta", "", "insect"},
                                           {"Reptilia", "", "reptile"},
                                           {"Amphibia", "", "reptile"},
                                           {"Actinopterygii", "", "aquatic"},
                                           {"Arachnida", "Halacaridae", "aquatic"},
                                           {"", "", "aquatic"}}) {
        EXPECT_EQ(quillo_core::bioclip::family_of_taxon(c.cls, c.family), c.want) << c.cls;
    }
}

TEST(DetectionTaxonomy, GroupAndRanksOfADetection) {
    // The cat comes first on purpose: a lookup that took the top candidate instead of the one
    // named by the decision would answer Mammalia. The capitals of the last candidate prove that
    // names are matched in any letter case.
    const std::string tits =
        json::array({candidate("Felis", "catus", "Mammalia", "Felidae"), candidate("Passer", "montanus", "Aves",
                                                                                  "Passeridae"),
                     candidate("PARUS", "MAJOR", "Aves", "Paridae")})
            .dump();
    const std::string fox = json::array({candidate("Vulpes", "vulpes", "Mammalia", "Canidae")}).dump();
    // The first candidate spelling the binomial has no class: the next one that does answers.
    const std::string classless =
        json::array({json{{"taxonomy", {{"genus", "Parus"}, {"species", "major"}}}},
                     candidate("Parus", "major", "Reptilia", "Paridae")})
            .dump();
    // Disagrees with the fox candidate in both class and family, so the result shows which of the
    // two sources was read.
    const std::string aves = R"({"class":"Aves","family":"Paridae"})";
    struct Case {
        const char* name;
        const char* state;
        Opt validated;
        std::string candidates;
        Opt taxonomy;
        // Class and family, in that order. Without them the group falls back to the detector's
        // label.
        std::optional<std::pair<std::string, std::string>> ranks;
        std::string group;
    };
    using P = std::pair<std::string, std::string>;
    // A decided box tries its stored taxonomy first, then the candidate its text names, and uses
    // the top candidate only when that text is missing or blank. A named species that no candidate
    // spells gives no ranks: Sitta europaea must not become a mammal because a cat heads the list.
    // A stored taxonomy counts only if it is readable and has a class; otherwise its family is
    // dropped too, as with Felidae here. All other states, including "rejected" and a capitalised
    // "Validated", read the top candidate alone.
    for (const auto& c : std::vector<Case>{
             {"undecided box ignores its stored taxonomy", "to_review", std::nullopt, fox, aves,
              P{"Mammalia", "Canidae"}, "mammal"},
             {"decided box takes its taxonomy", "validated", std::nullopt, fox, aves, P{"Aves", "Paridae"}, "bird"},
             {"overridden counts as decided", "overridden", std::nullopt, fox, aves, P{"Aves", "Paridae"}, "bird"},
             {"the matching candidate in another letter case", "validated", "Parus major (Great Tit)", tits,
              std::nullopt, P{"Aves", "Paridae"}, "bird"},
             {"no candidate of that species: the detector label as stored", "validated", "Sitta europaea (Nuthatch)",
              tits, std::nullopt, std::nullopt, " Bird"},
             {"empty class in the taxonomy falls through to the text", "validated", "Parus major", tits,
              R"({"class":"","family":"Felidae"})", P{"Aves", "Paridae"}, "bird"},
             {"blank taxonomy text is ignored", "validated", "Parus major", tits, "  ", P{"Aves", "Paridae"}, "bird"},
             {"taxonomy that is not JSON is ignored", "validated", "Parus major", tits, "{oops",
              P{"Aves", "Paridae"}, "bird"},
             {"a class-less match is passed over", "validated", "Parus major", classless, std::nullopt,
              P{"Reptilia", "Paridae"}, "reptiles"},
             {"a blank decision takes the top candidate", "validated", " (Great Tit)", tits, std::nullopt,
              P{"Mammalia", "Felidae"}, "mammal"},
             {"decided without text takes the top candidate", "validated", std::nullopt, tits, std::nullopt,
              P{"Mammalia", "Felidae"}, "mammal"},
             {"rejected is undecided", "rejected", "Parus major", tits, aves, P{"Mammalia", "Felidae"}, "mammal"},
             {"state compared exactly", "Validated", "Parus major", tits, aves, P{"Mammalia", "Felidae"}, "mammal"},
             {"candidates that are not an array", "to_review", std::nullopt, R"({"taxonomy":{"class":"Aves"}})",
              std::nullopt, std::nullopt, " Bird"},
             {"candidates that are not JSON", "to_review", std::nullopt, "nonsense", std::nullopt, std::nullopt,
              " Bird"},
             {"top candidate without class", "to_review", std::nullopt, R"([{"taxonomy":{"class":""}}])",
              std::nullopt, std::nullopt, " Bird"},
         }) {
        // Callers that need several answers can parse the list once and use the _from forms, which
        // must agree with the form that takes text. The fallback label " Bird" comes back with its
        // blank, so nothing trims it on the way.
        const json list = coll::parse_candidates(c.candidates);
        EXPECT_EQ(coll::taxonomy_ranks_for_detection_from(c.state, c.validated, list, c.taxonomy), c.ranks) << c.name;
        EXPECT_EQ(coll::group_for_detection(c.state, c.validated, c.candidates, " Bird", c.taxonomy), c.group)
            << c.name;
        EXPECT_EQ(coll::group_for_detection_from(c.state, c.validated, list, " Bird", c.taxonomy), c.group) << c.name;
    }
}

TEST(DetectionTaxonomy, ChainOfADetection) {
    // Ranks run from kingdom to species, and the last one holds the full two-word name, not the
    // epithet.
    const coll::TaxonomyChain top = {"Animalia", "Chordata", "Aves", "Passeriformes", "Paridae", "Parus",
                                     "Parus major"};
    // Shares only kingdom and phylum with the chain above, so from the class down each rank tells
    // which source it came from.
    const std::string full =
        R"({"kingdom":"Animalia","phylum":"Chordata","class":"Mammalia","order":"Carnivora","family":"Canidae",)"
        R"("genus":"Vulpes","species":"Vulpes vulpes"})";
    struct Case {
        const char* name;
        const char* state;
        Opt validated;
        Opt taxonomy;
        coll::TaxonomyChain want;
    };
    // A stored taxonomy that has a class replaces the whole chain, and its gaps stay empty instead
    // of being filled from the top candidate. Without a class it is ignored entirely, which is why
    // "Plantae" does not show up. The decision text then rewrites genus and species only:
    // Cyanistes caeruleus keeps the family Paridae and everything above it from the given chain.
    for (const auto& c : std::vector<Case>{
             {"decided taxonomy replaces the chain", "validated", "Parus major", full,
              {"Animalia", "Chordata", "Mammalia", "Carnivora", "Canidae", "Vulpes", "Vulpes vulpes"}},
             {"missing and non-string members are empty", "overridden", std::nullopt,
              R"({"class":"Aves","genus":3})", {"", "", "Aves", "", "", "", ""}},
             {"an empty class falls through to the validated text", "validated", " Cyanistes caeruleus (Blue Tit) ",
              R"({"class":"","kingdom":"Plantae"})",
              {"Animalia", "Chordata", "Aves", "Passeriformes", "Paridae", "Cyanistes", "Cyanistes caeruleus"}},
             {"a blank decision keeps the chain", "validated", " (Blue Tit)", std::nullopt, top},
             {"undecided keeps the chain", "to_review", "Cyanistes caeruleus", full, top},
         }) {
        EXPECT_EQ(coll::taxonomy_chain_for_detection(c.state, c.validated, top, c.taxonomy), c.want) << c.name;
    }
}

TEST(DetectionTaxonomy, BinomialClassAndLabel) {
    // Two candidates with different names but the same class, so a decision for the second one can
    // be told from the default.
    const std::string fox = json::array({candidate("Vulpes", "vulpes", "Mammalia", "Canidae", "Red Fox"),
                                         candidate("Canis", "lupus", "Mammalia", "Canidae", "Wolf")})
                                .dump();
    struct Case {
        const char* name;
        const char* state;
        Opt validated;
        std::string candidates;
        Opt sci;
        Opt label;
        std::string cls;
    };
    // The label runs from the first opening parenthesis to the last closing one, so "(Wolf
    // (grey))" gives "Wolf (grey)". With nothing between them, or no closing one, the name serves
    // as label. A single blank does count as content and is trimmed only afterwards, so "( )"
    // gives an empty label, not the name. Undecided boxes use the top common name, and an empty
    // one also falls back to the name.
    for (const auto& c : std::vector<Case>{
             {"validated name and common label", "validated", "Canis lupus (Wolf)", fox, "Canis lupus", "Wolf",
              "Mammalia"},
             {"blanks in the parentheses give the empty label", "validated", "Canis lupus ( )", fox, "Canis lupus", "",
              "Mammalia"},
             {"no closing parenthesis: the label is the name", "validated", "Canis lupus (Wolf", fox, "Canis lupus",
              "Canis lupus", "Mammalia"},
             {"nothing between the parentheses", "validated", "Canis lupus ()", fox, "Canis lupus", "Canis lupus",
              "Mammalia"},
             {"the last closing parenthesis ends the label", "validated", "Canis lupus (Wolf (grey))", fox,
              "Canis lupus", "Wolf (grey)", "Mammalia"},
             {"no parentheses: the label is the name", "overridden", "Canis lupus", fox, "Canis lupus", "Canis lupus",
              "Mammalia"},
             {"Unicode blanks around the name", "validated", "\u2003Canis lupus\u00a0(Wolf)", fox, "Canis lupus",
              "Wolf", "Mammalia"},
             {"undecided: the top common name", "to_review", "Canis lupus (Wolf)", fox, "Vulpes vulpes", "Red Fox",
              "Mammalia"},
             {"undecided without common name", "to_review", std::nullopt,
              R"([{"commonName":"","taxonomy":{"genus":"Vulpes","species":"vulpes"}}])", "Vulpes vulpes",
              "Vulpes vulpes", ""},
             {"empty genus: the epithet alone", "to_review", std::nullopt,
              R"([{"taxonomy":{"genus":"","species":"vulpes","class":"Mammalia"}}])", "vulpes", "vulpes",
              "Mammalia"},
             {"species missing: no name", "to_review", std::nullopt, R"([{"taxonomy":{"genus":"Vulpes"}}])",
              std::nullopt, std::nullopt, ""},
             {"not an array: nothing at all", "to_review", std::nullopt, R"({"commonName":"Fox"})", std::nullopt,
              std::nullopt, ""},
             {"not JSON", "to_review", std::nullopt, "[{", std::nullopt, std::nullopt, ""},
         }) {
        // The name must be the same from species_label, its parsed form and binomial, or one box
        // would appear under different names in different places.
        EXPECT_EQ(coll::species_label(c.state, c.validated, c.candidates), std::pair(c.sci, c.label)) << c.name;
        EXPECT_EQ(coll::species_label_from(c.state, c.validated, coll::parse_candidates(c.candidates)),
                  std::pair(c.sci, c.label))
            << c.name;
        EXPECT_EQ(coll::binomial(c.state, c.validated, c.candidates), c.sci) << c.name;
        // The class is read from the candidates alone; neither the state nor the decision is
        // passed in.
        EXPECT_EQ(coll::class_of(c.candidates), c.cls) << c.name;
    }
}

TEST(DetectionTaxonomy, GateCondition) {
    // A flag that was never set is NULL, and NULL = FALSE is not true in SQL, so without COALESCE
    // such rows would drop out of the result. The prefix is put before each column as given, so
    // the caller supplies the dot.
    EXPECT_EQ(coll::not_bioclip_gated("d."),
              "COALESCE(d.insect_gated, FALSE) = FALSE AND COALESCE(d.blur_gated, FALSE) = FALSE AND "
              "COALESCE(d.low_quality_gated, FALSE) = FALSE");
    EXPECT_EQ(coll::not_bioclip_gated(""),
              "COALESCE(insect_gated, FALSE) = FALSE AND COALESCE(blur_gated, FALSE) = FALSE AND "
              "COALESCE(low_quality_gated, FALSE) = FALSE");
}

// A renamed species reads under its current name and chain everywhere.
TEST(DetectionTaxonomy, RenamedSpeciesReadUnderTheirCurrentName) {
    quillo_test::MigratedDb db;
    // The row holds the old name, the current name and then the current ranks from kingdom to
    // genus. It has to be there before the map is loaded in the next step.
    ASSERT_TRUE(db.c.exec(
        "INSERT INTO species_current VALUES ('Parus caeruleus', 'Cyanistes caeruleus', 'Animalia', 'Chordata', "
        "'Aves', 'Passeriformes', 'Paridae', 'Cyanistes')"));
    namespace sc = quillo_core::species_current;
    // The installed map is shared state: the calls below take no map argument, yet they answer
    // with the new name.
    sc::install(sc::CurrentMap::load(db.c));
    const std::string old = json::array({candidate("Parus", "caeruleus", "Aves", "Paridae", "Blue Tit")}).dump();
    EXPECT_EQ(coll::binomial("to_review", std::nullopt, old), "Cyanistes caeruleus");
    // Only the scientific name is replaced; the common name still comes from the decision text.
    EXPECT_EQ(coll::species_label("validated", "Parus caeruleus (Blue Tit)", old),
              std::pair(Opt("Cyanistes caeruleus"), Opt("Blue Tit")));
    // The given chain is empty, so every rank in the result can only come from the map.
    EXPECT_EQ(coll::taxonomy_chain_for_detection("validated", "Parus caeruleus", {"", "", "", "", "", "", ""},
                                                 std::nullopt),
              (coll::TaxonomyChain{"Animalia", "Chordata", "Aves", "Passeriformes", "Paridae", "Cyanistes",
                                   "Cyanistes caeruleus"}));
    // Takes the map out again so that later tests in the same process read names unchanged. The
    // checks since the install are EXPECTs, which do not return early, so a failed one does not
    // skip this step.
    sc::install(std::nullopt);
}

}  // namespace
