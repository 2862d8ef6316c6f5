// Regions and regional forms on the taxonomy built from WordNet, CLDR,
// GeoNames and the Natural Earth admin-1 outlines: the point test agrees
// with Shapely (tools/regions_oracle.py) on 10,000 random points and on
// points on rings, in holes, near the poles, at ±180° and around buffered
// regions; and forms of a real species tied to real admin-1 regions, with
// observation cells, are decided and searched as the interface needs.
// Without the built files, the GeoPackage, GDAL or Shapely the tests skip,
// unless CI or QUILLO_REQUIRE_FIXTURES is set.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/taxonomy/real_taxonomy_fixture.h"
#include "core/taxonomy/taxonomy_fixture.h"
#include "core/taxonomy/taxonomy_db.h"
#include "support/test_support.h"

namespace fs = std::filesystem;

namespace {

using namespace quillo_core::taxonomy;
using quillo_core::geo_prior::Place;
using V = std::vector<std::string>;

std::vector<std::string> split(const std::string& s, char sep) {
    std::vector<std::string> out;
    std::string part;
    std::istringstream in(s);
    while (std::getline(in, part, sep)) out.push_back(part);
    return out;
}

std::set<std::string> id_set(const std::string& field) {
    if (field == "-") return {};
    auto parts = split(field, '|');
    return {parts.begin(), parts.end()};
}

// A private copy of the built taxonomy and distribution files, so that a
// test may add to them.
class RealRegions : public ::testing::Test {
protected:
    void SetUp() override {
        const fs::path file = quillo_test::real_taxonomy_file();
        const fs::path geo = file.parent_path() / "geo.duckdb";
        QUILLO_NEED_FIXTURES(quillo_test::missing_fixture({file, geo}, "run tools/fetch_taxonomy_data"));
        fs::copy_file(file, dir / "taxonomy.duckdb");
        fs::copy_file(geo, dir / "geo.duckdb");
        ready = true;
    }
    void open() {
        auto t = TaxonomyDb::open(dir / "taxonomy.duckdb");
        ASSERT_TRUE(t) << t.error().to_string();
        tax.emplace(std::move(*t));
    }
    quillo_test::TempDir dir;
    bool ready = false;
    std::optional<TaxonomyDb> tax;
};

TEST_F(RealRegions, EveryAdminOneRegionIsAShape) {
    if (!ready) return;
    open();
    auto shapes = tax->region_shapes();
    EXPECT_EQ(shapes->size(), 4556u);
    std::size_t with_cc = 0;
    for (const auto& s : *shapes) {
        EXPECT_TRUE(s.bbox) << s.id;
        with_cc += !s.cc.empty();
    }
    EXPECT_GT(with_cc, 4500u);
    // Real places in their regions.
    EXPECT_EQ(tax->regions_at(49.28, -123.12), V{"CA-16"});  // Vancouver, British Columbia
    EXPECT_EQ(tax->regions_at(48.14, 11.58), V{"DE-7791"});  // Munich, Bavaria
}

TEST_F(RealRegions, RegionsAtAgreesWithShapely) {
    if (!ready) return;
    const fs::path gpkg = quillo_test::fixtures_dir() / "taxonomy-src" / "world_map.gpkg";
    QUILLO_NEED_FIXTURES(quillo_test::missing_fixture({gpkg}, "run tools/fetch_taxonomy_data"));
    QUILLO_NEED_FIXTURES(std::system("command -v ogr2ogr >/dev/null && /usr/bin/python3 -c 'import shapely' "
                                     ">/dev/null 2>&1") == 0
                             ? std::nullopt
                             : std::optional<std::string>("ogr2ogr or python3-shapely missing: run scripts/bootstrap"));
    const fs::path out = dir / "oracle";
    const std::string cmd = fmt::format("/usr/bin/python3 '{}/tools/regions_oracle.py' '{}' '{}'", QUILLO_SOURCE_DIR,
                                        gpkg.string(), out.string());
    ASSERT_EQ(std::system(cmd.c_str()), 0) << "the Shapely oracle failed";

    // The oracle's buffers go into the copy before it is opened.
    std::string sql;
    std::ifstream buffered(out / "buffered.tsv");
    for (std::string line; std::getline(buffered, line);) {
        auto f = split(line, '\t');
        ASSERT_EQ(f.size(), 2u);
        sql += fmt::format("UPDATE regions SET buffer_km = {} WHERE id = '{}';", std::stoi(f[1]), f[0]);
    }
    ASSERT_FALSE(sql.empty());
    quillo_test::run_sql_file(dir / "taxonomy.duckdb", sql);
    open();

    std::map<std::string, std::size_t> checked, held;
    std::size_t wrong = 0;
    std::ifstream points(out / "points.tsv");
    for (std::string line; std::getline(points, line);) {
        auto f = split(line, '\t');
        ASSERT_EQ(f.size(), 5u);
        const double lat = std::stod(f[1]), lon = std::stod(f[2]);
        const auto got_list = tax->regions_at(lat, lon);
        const std::set<std::string> got(got_list.begin(), got_list.end());
        const auto must = id_set(f[3]), may = id_set(f[4]);
        ++checked[f[0]];
        held[f[0]] += !got.empty();
        bool ok = std::ranges::includes(got, must);
        for (const auto& id : got) ok = ok && (must.contains(id) || may.contains(id));
        if (!ok && ++wrong <= 10)
            ADD_FAILURE() << f[0] << " point lat=" << f[1] << " lon=" << f[2] << ": ours "
                          << fmt::format("{}", fmt::join(got_list, "|")) << ", Shapely " << f[3] << " (or " << f[4]
                          << ")";
    }
    EXPECT_EQ(wrong, 0u);
    EXPECT_EQ(checked["random"], 10000u);
    for (const char* kind : {"random", "ring", "edge", "hole", "pole", "antimeridian", "buffer"}) {
        EXPECT_GT(checked[kind], 0u) << "no " << kind << " points were checked";
        EXPECT_GT(held[kind], 0u) << "no " << kind << " point lay in a region: the check proves nothing";
    }
}

// Two forms of the bald eagle: the nominate one in Washington and Florida,
// the northern one in Washington, British Columbia and Alaska, with
// observation cells, names and a form of the wolf on one row of cells.
constexpr const char* kRealForms = R"SQL(
CREATE OR REPLACE TEMP TABLE r AS SELECT n.region_id AS id, n.name, g.cc FROM region_names n JOIN regions g ON g.id = n.region_id;
INSERT INTO regional_forms VALUES
 (1, (SELECT id FROM nodes WHERE scientific_name = 'Haliaeetus leucocephalus'), 'Haliaeetus leucocephalus leucocephalus', 'leucocephalus', true, NULL, NULL, NULL),
 (2, (SELECT id FROM nodes WHERE scientific_name = 'Haliaeetus leucocephalus'), 'Haliaeetus leucocephalus washingtoniensis', 'washingtoniensis', false, NULL, NULL, NULL),
 (3, (SELECT id FROM nodes WHERE scientific_name = 'Canis lupus'), 'Canis lupus italicus', 'italicus', false, NULL, NULL, NULL);
INSERT INTO regional_form_regions SELECT 1, id FROM r WHERE cc = 'US' AND name IN ('Washington', 'Florida');
INSERT INTO regional_form_regions SELECT 2, id FROM r WHERE (cc = 'US' AND name IN ('Washington', 'Alaska')) OR (cc = 'CA' AND name = 'British Columbia');
INSERT INTO regional_form_names VALUES (2, 'fr', 'Pygargue de l’Ouest', true, 'fixture', NULL),
 (1, 'en', 'Southern Bald Eagle', false, 'fixture', NULL), (3, 'it', 'Lupo appenninico', false, 'fixture', NULL);
)SQL";

TEST_F(RealRegions, FormsOfARealSpecies) {
    if (!ready) return;
    quillo_test::run_sql_file(dir / "taxonomy.duckdb", kRealForms);
    auto key = [](int lat, int lon) { return (lat + 90) * 361 + (lon + 180); };
    quillo_test::run_sql_file(dir / "geo.duckdb",
                              fmt::format("INSERT INTO form_cells VALUES (3, {}, 4), (3, {}, 1), (3, {}, 2), (3, {}, 9), "
                                          "(3, 32670, 5), (2, {}, 6);",
                                          key(45, 10), key(45, 11), key(45, 12), key(45, 15), key(49, -124)));
    open();
    const std::string eagle = "Haliaeetus leucocephalus", nominate = "Haliaeetus leucocephalus leucocephalus",
                      northern = "Haliaeetus leucocephalus washingtoniensis";
    auto decision = [&](std::optional<Place> place, std::optional<std::string> cc) {
        auto r = tax->regional_forms(eagle, V{"en"}, place, cc);
        EXPECT_TRUE(r) << r.error().to_string();
        return r ? to_json(r->decision) : nlohmann::json();
    };
    auto choices = [](V t) { return to_json(FormDecision{FormChoices{std::move(t)}}); };
    // Seattle lies in Washington, which both forms occupy: both, by epithet.
    EXPECT_EQ(decision(Place{std::nullopt, 47.61, -122.33}, std::nullopt), choices({nominate, northern}));
    // Vancouver: British Columbia decides, while the point is known to
    // 25 km; a looser point falls back to the country, which never decides.
    EXPECT_EQ(decision(Place{25'000, 49.28, -123.12}, "CA"), to_json(FormDecision{FormDecided{northern, "region"}}));
    EXPECT_EQ(decision(Place{25'001, 49.28, -123.12}, "CA"), choices({northern}));
    EXPECT_EQ(decision(std::nullopt, "us"), choices({nominate, northern}));
    EXPECT_EQ(decision(std::nullopt, std::nullopt), to_json(FormDecision{}));

    auto forms = tax->regional_forms(eagle, V{"en"}, Place{30, 49.28, -123.12}, std::nullopt);
    ASSERT_TRUE(forms && forms->forms.size() == 2);
    EXPECT_EQ(forms->forms[0].trinomial, northern);
    EXPECT_EQ(forms->forms[0].nearby, 6);
    EXPECT_EQ(forms->forms[0].countries, (std::vector<FormCountry>{{"CA", 6}}));
    V regions;
    for (const auto& r : forms->forms[0].regions) regions.push_back(r.name + (r.holds_photo ? "*" : ""));
    EXPECT_EQ(regions, (V{"British Columbia*", "Alaska", "Washington"}));

    auto range = tax->form_range("canis lupus italicus");
    ASSERT_TRUE(range) << range.error().to_string();
    EXPECT_EQ(*range, (std::vector<RangeRun>{{45, 10, 3}, {45, 15, 1}}));

    for (const char* query : {"pygargue de l'ouest", "PYGARGUE DE L’OUEST", "Pygargue de l'Oüest"}) {
        SCOPED_TRACE(query);
        auto hits = tax->species_by_subspecies(query, V{"en"}, 10);
        ASSERT_TRUE(hits) << hits.error().to_string();
        ASSERT_EQ(hits->size(), 1u);
        EXPECT_EQ((*hits)[0].species.name, eagle);
        EXPECT_EQ((*hits)[0].trinomial, northern);
        EXPECT_EQ((*hits)[0].matched_name, "Pygargue de l’Ouest");
    }
    EXPECT_EQ(tax->regional_form_name(northern, eagle, "fr", true), "Pygargue de l’Ouest");
    EXPECT_TRUE(tax->is_form_of("Canis lupus italicus", "Canis lupus"));
    EXPECT_FALSE(tax->is_form_of("Canis lupus italicus", eagle));
}

TEST_F(RealRegions, NoSpeciesHasFormsForReal) {
    if (!ready) return;
    open();
    EXPECT_TRUE(tax->has_regional_forms());
    EXPECT_TRUE(tax->has_form_cells());
    auto r = tax->regional_forms("Haliaeetus leucocephalus", V{"en"}, Place{std::nullopt, 49.28, -123.12}, "CA");
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_TRUE(r->forms.empty());
    EXPECT_EQ(to_json(r->decision), to_json(FormDecision{}));
}

}  // namespace
