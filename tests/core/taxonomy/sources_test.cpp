/*
 * Checks how the sources behind the taxonomy are prepared for display: a DOI is found in citation
 * text, sources that name a model are replaced, and events get a link to their change page where
 * one exists. Most tests feed plain values to free functions, so their tables state the rules
 * directly. The synonym test is the one that opens a database, to see which of several records is
 * chosen. The last test follows a source from its database row to JSON and back.
 */
#include <gtest/gtest.h>

#include "core/taxonomy/sources.h"
#include "core/taxonomy/taxonomy_db.h"
#include "core/taxonomy/events_fixture.h"
#include "support/test_support.h"

namespace {

using namespace quillo_core::taxonomy;
using O = std::optional<std::string>;

// A DOI here is "10.", four to nine digits, a slash and a non-empty suffix, with full stops at the
// end taken off. In "10.1000/abc..." that leaves 10.1000/abc, while "10.1000/..." has nothing left
// after the slash and gives none. A failed candidate does not end the search: "10.1234/ gap" is
// passed over and 10.4321/ok is found.
TEST(DoiIn, CitationStyles) {
    struct Case {
        const char* name;
        const char* text;
        O doi;
    };
    const Case cases[] = {
        {"APA with a resolver address and a full stop", "Miller, G. A. (1995). WordNet. CACM, 38(11), 39-41. "
                                                        "https://doi.org/10.1145/219717.219748.",
         "10.1145/219717.219748"},
        {"doi: prefix", "Nature 500, 54-58 (2013). doi:10.1038/nature12373", "10.1038/nature12373"},
        {"DOI label, mixed-case suffix", "Syst. Biol. 68(1). DOI: 10.1093/sysbio/syy032", "10.1093/sysbio/syy032"},
        {"GBIF download with dots and underscores", "GBIF.org (2024) Occurrence Download 10.15468/dl.a_b2c3",
         "10.15468/dl.a_b2c3"},
        {"nine-digit registrant", "see 10.123456789/x", "10.123456789/x"},
        {"ten digits are no registrant", "see 10.1234567890/x", std::nullopt},
        {"three digits, then a valid one", "v10.123/abc and 10.5281/zenodo.1234", "10.5281/zenodo.1234"},
        {"slash then a space, then a valid one", "10.1234/ gap, then 10.4321/ok", "10.4321/ok"},
        {"two DOIs give the first", "10.1000/first; 10.1000/second", "10.1000/first"},
        {"trailing ellipsis", "cited as 10.1000/abc...", "10.1000/abc"},
        {"suffix of dots only", "10.1000/... nothing", std::nullopt},
        {"no slash after the digits", "version 10.2024 of the list", std::nullopt},
        {"stops at a character outside the set", "(10.1016/S0140-6736(20)30183-5)", "10.1016/S0140-6736"},
        {"nothing", "Unicode Consortium. CLDR 41.", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(doi_in(c.text), c.doi) << c.name;
}

// The name, licence, use and citation are searched for a model or its training data, ignoring case
// and the hyphens, spaces or underscores between the parts. On a match the name becomes "Species
// catalogue", and licence, citation and DOI are dropped, while version and date stay. The use
// survives unless it names the model itself. Version and date are not searched, as the last case
// shows.
TEST(WithoutModelName, OnlyTheModelsSourcesAreReplaced) {
    struct Case {
        const char* name;
        TaxonomySource in;
        TaxonomySource out;
    };
    // The values are positional: name, version, date, licence, use, citation, DOI. Changing the
    // order of the struct's members would shift every row of this table.
    const TaxonomySource plain{"WordNet", "3.0", "2006", "WordNet licence", "lineage", "Miller 1995", "10.1145/1"};
    const Case cases[] = {
        {"unrelated source unchanged", plain, plain},
        {"model named with capitals and a hyphen in the source",
         {"Bio-CLIP labels", "2", "2024-02", "MIT", "classifier labels", "cite", "10.1/x"},
         {"Species catalogue", "2", "2024-02", {}, "classifier labels", {}, {}}},
        {"training data named with spaces in the citation, use kept",
         {"TOL", "1", {}, "CC0", "species list", "The Tree of Life 10M data set", {}},
         {"Species catalogue", "1", {}, {}, "species list", {}, {}}},
        {"use names the model: dropped too",
         {"labels", "4", "2024", {}, "labels of open_clip models", {}, {}},
         {"Species catalogue", "4", "2024", {}, {}, {}, {}}},
        {"licence names it", {"x", {}, {}, "OpenCLIP licence", {}, {}, {}}, {"Species catalogue", {}, {}, {}, {}, {}, {}}},
        {"only the version mentions it: kept",
         {"catalogue", "bioclip-2", "treeoflife", "CC0", "names", {}, {}},
         {"catalogue", "bioclip-2", "treeoflife", "CC0", "names", {}, {}}},
    };
    for (const auto& c : cases) EXPECT_EQ(without_model_name(c.in), c.out) << c.name;
}

// A page needs both the iNaturalist change code and a reference that can stand as one path
// segment; otherwise the event simply has no link.
TEST(EventSource, ChangePageOnlyForINaturalistChanges) {
    struct Case {
        const char* name;
        std::string code;
        O ref;
        O url;
    };
    // In the second case the slashes become %2F and the question mark %3F, so the reference cannot
    // climb out of /taxon_changes/ or start a query. A reference of ".." cannot be neutralised
    // that way, since dots are not encoded, and therefore gives no page.
    const Case cases[] = {
        {"iNaturalist change", "inat_taxon_change", "12345", "https://www.inaturalist.org/taxon_changes/12345"},
        {"reference is one encoded segment", "inat_taxon_change", "1/../../users?x=1",
         "https://www.inaturalist.org/taxon_changes/1%2F..%2F..%2Fusers%3Fx%3D1"},
        {"dot segment gives no page", "inat_taxon_change", "..", std::nullopt},
        {"empty reference", "inat_taxon_change", "", std::nullopt},
        {"no reference", "inat_taxon_change", std::nullopt, std::nullopt},
        {"other source", "ebird_split", "12345", std::nullopt},
    };
    // Code, reference and date must come back unchanged even when no page is built, including an
    // empty reference, which does not turn into none.
    for (const auto& c : cases) {
        auto e = event_source(c.code, c.ref, "2024-03-01");
        EXPECT_EQ(e.url, c.url) << c.name;
        EXPECT_EQ(e.name, c.code) << c.name;
        EXPECT_EQ(e.reference, c.ref) << c.name;
        EXPECT_EQ(e.date, O("2024-03-01")) << c.name;
    }
    // The fourth argument replaces the host and nothing else in the address. A missing date does
    // not prevent the link.
    EXPECT_EQ(event_source("inat_taxon_change", "7", std::nullopt, "inat.test").url,
              O("https://inat.test/taxon_changes/7"));
}

TEST(PercentEncodeSegment, KeepsUnreservedEncodesTheRest) {
    EXPECT_EQ(percent_encode_segment("Q127216"), O("Q127216"));
    EXPECT_EQ(percent_encode_segment("a-b.c_d~e"), O("a-b.c_d~e"));
    EXPECT_EQ(percent_encode_segment("a b/c?d#e%"), O("a%20b%2Fc%3Fd%23e%25"));
    // Encoding works on UTF-8 bytes: é is the two bytes C3 and A9, so it becomes two escapes.
    EXPECT_EQ(percent_encode_segment("é"), O("%C3%A9"));
    // Dots are unreserved and would pass through as they are, but a URL parser reads "." and ".."
    // as steps in the path. An empty segment names nothing, so all three give none.
    for (const char* s : {"", ".", ".."}) EXPECT_EQ(percent_encode_segment(s), std::nullopt) << s;
}

// Certainty outranks the date: the 2021 record is chosen although a probable one is newer.
TEST(SynonymSource, CertainRecordFirstThenTheLatest) {
    quillo_test::TempDir dir;
    quillo_test::make_events_fixture(dir.path());
    auto db = TaxonomyDb::open(dir / "taxonomy.duckdb");
    ASSERT_TRUE(db) << db.error().to_string();
    struct Case {
        const char* name;
        std::string synonym;
        std::int64_t node;
        std::optional<EventSource> want;
    };
    // A synonym is looked up together with its node. "Parus oldus" has a source for node 20, found
    // in any case, but none for node 13.
    const Case cases[] = {
        {"certain beats a newer probable record", "Parus veterus", 20,
         EventSource{"avibase", "AV-1", "2021-01-01", std::nullopt}},
        {"case ignored, change page built", "PARUS OLDUS", 20,
         EventSource{"inat_taxon_change", "9001", "2023-05-01", "https://www.inaturalist.org/taxon_changes/9001"}},
        {"another node's synonym", "Parus oldus", 13, std::nullopt},
        {"no such synonym", "Nemo", 20, std::nullopt},
    };
    for (const auto& c : cases) {
        // Two layers have to be told apart: the outer result fails if the read fails, while a
        // synonym without a record is a success holding none.
        auto s = db->synonym_source(c.synonym, c.node);
        ASSERT_TRUE(s) << c.name << ": " << s.error().to_string();
        EXPECT_EQ(*s, c.want) << c.name;
    }
}

TEST(SourceRows, MappedWithTheirDoiAndScrubbed) {
    // The cells are read by position and std::monostate stands for a null. There is no DOI column;
    // the DOI is taken from the citation, which keeps its own text and full stop.
    quillo_core::db::Row row({std::string("WordNet"), std::string("3.0"), std::monostate{}, std::string("licence"),
                              std::string("lineage"), std::string("Miller 1995, doi:10.1145/219717.219748.")});
    auto s = taxonomy_source_from_row(row);
    ASSERT_TRUE(s);
    EXPECT_EQ(*s, (TaxonomySource{"WordNet", "3.0", {}, "licence", "lineage", "Miller 1995, doi:10.1145/219717.219748.",
                                  "10.1145/219717.219748"}));
    // The name is the one cell a source cannot do without; a version alone does not make a row
    // usable.
    quillo_core::db::Row nameless({std::monostate{}, std::string("1"), std::monostate{}, std::monostate{},
                                   std::monostate{}, std::monostate{}});
    EXPECT_FALSE(taxonomy_source_from_row(nameless));

    // The cache file's form reads back; absent and null members are none.
    auto back = taxonomy_source_from_json(to_ordered_json(*s));
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, *s);
    // An unknown member such as "new" is skipped, so a cache file with additional members can
    // still be read.
    auto minimal = taxonomy_source_from_json(nlohmann::ordered_json::parse(R"({"source":"x","doi":null,"new":1})"));
    ASSERT_TRUE(minimal);
    TaxonomySource only_code;
    only_code.source = "x";
    EXPECT_EQ(*minimal, only_code);
    // Refused in turn: something other than an object, a missing name, a name of the wrong type,
    // and an optional member of the wrong type. The last shows that a bad optional value is an
    // error and not treated as absent.
    for (const char* bad : {R"([])", R"({"version":"1"})", R"({"source":1})", R"({"source":"x","licence":2})"})
        EXPECT_FALSE(taxonomy_source_from_json(nlohmann::ordered_json::parse(bad))) << bad;
    EXPECT_NE(taxonomy_source_from_json(nlohmann::ordered_json::array()).error().message().find("struct TaxonomySource"),
              std::string::npos);
}

}  // namespace
