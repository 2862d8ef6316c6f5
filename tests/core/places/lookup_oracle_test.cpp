// The country and city look-ups agree with Shapely (tools/geo_lookup_oracle.py)
// on the tables this build carries: random points, points a small offset
// either side of polygon edges, points in holes, points next to the
// antimeridian, and for cities points on the one-degree cell lines and at
// high latitudes. Without the geography tables or python3-shapely the tests
// skip, unless CI or QUILLO_REQUIRE_FIXTURES is set.
//
// Tolerance: where two answers lie within 1e-9 of each other (a point on a
// border two countries share, two coasts at the same distance, a city right
// at the radius) the oracle accepts both, since GEOS and our arithmetic may
// round such a case either way.
#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/places/bundled_tables.h"
#include "core/places/city_index.h"
#include "core/places/country_index.h"
#include "support/test_support.h"

namespace geo = quillo_core::geo;
namespace fs = std::filesystem;

namespace {

std::vector<std::string> split(const std::string& s, char sep) {
    std::vector<std::string> out;
    std::string part;
    std::istringstream in(s);
    while (std::getline(in, part, sep)) out.push_back(part);
    return out;
}

std::set<std::string> accepted_set(const std::string& field) {
    const auto parts = split(field, '|');
    return {parts.begin(), parts.end()};
}

std::vector<std::vector<std::string>> read_rows(const fs::path& p) {
    std::vector<std::vector<std::string>> rows;
    std::ifstream in(p);
    for (std::string line; std::getline(in, line);)
        if (!line.empty()) rows.push_back(split(line, '\t'));
    return rows;
}

// The lead features in the oracle's plain ring format.
std::string lead_table() {
    std::string out;
    for (const auto& f : geo::missing_small_territories())
        for (std::size_t p = 0; p < f.polygons.size(); ++p) {
            std::vector<const geo::Ring*> rings{&f.polygons[p].exterior};
            for (const auto& h : f.polygons[p].holes) rings.push_back(&h);
            for (std::size_t r = 0; r < rings.size(); ++r) {
                std::vector<std::string> pts;
                for (const auto& pt : *rings[r]) pts.push_back(fmt::format("{:.17g},{:.17g}", pt.x, pt.y));
                out += fmt::format("{}\t{}\t{}\t{}\t{}\n", f.name, f.code, p, r, fmt::join(pts, ";"));
            }
        }
    return out;
}

// The oracle's answers, computed once for the whole suite; `skip` says why
// there are none.
struct Oracle {
    quillo_test::TempDir dir;
    std::string skip;
    bool ran = false;
};

void prepare(Oracle& o, std::string_view part) {
    if (geo::country_polygons_10m().empty() || geo::cities15000().empty()) {
        o.skip = "this build carries no geography tables (tools/fetch_geo_data)";
        return;
    }
    if (std::system("/usr/bin/python3 -c 'import shapely, numpy' >/dev/null 2>&1") != 0) {
        o.skip = "python3-shapely is not installed (scripts/bootstrap)";
        return;
    }
    auto write = [&](const char* name, std::string_view text) {
        std::ofstream(o.dir.path() / name, std::ios::binary).write(text.data(), static_cast<std::streamsize>(text.size()));
    };
    write("countries.tsv", geo::country_polygons_10m());
    write("cities.tsv", geo::cities15000());
    write("lead.tsv", lead_table());
    const std::string cmd = fmt::format("/usr/bin/python3 {}/tools/geo_lookup_oracle.py '{}' {}", QUILLO_SOURCE_DIR,
                                        o.dir.path().string(), part);
    o.ran = std::system(cmd.c_str()) == 0;
}

// One oracle run per part, so each test computes only its own answers.
const Oracle& oracle(std::string_view part) {
    static std::map<std::string, Oracle, std::less<>> runs;
    auto it = runs.find(part);
    if (it == runs.end()) {
        it = runs.try_emplace(std::string(part)).first;
        prepare(it->second, part);
    }
    return it->second;
}

#define ORACLE_OR_SKIP(o)                                                 \
    do {                                                                  \
        if (!(o).skip.empty()) {                                          \
            if (quillo_test::fixtures_required()) FAIL() << (o).skip;     \
            GTEST_SKIP() << (o).skip;                                     \
        }                                                                 \
        ASSERT_TRUE((o).ran) << "the Shapely oracle failed";              \
    } while (0)

std::string city_label(const geo::City* c) {
    return c ? fmt::format("{}@{:.17g},{:.17g}", c->name, c->lat, c->lon) : "-";
}

}  // namespace

TEST(LookupOracle, CountriesAgreeWithShapely) {
    const auto& o = oracle("countries");
    ORACLE_OR_SKIP(o);
    auto index = geo::load_bundled();
    ASSERT_TRUE(index) << index.error().to_string();
    const auto rows = read_rows(o.dir.path() / "country_points.tsv");
    ASSERT_GT(rows.size(), 5000u);
    std::map<std::string, std::size_t> checked, wrong;
    for (const auto& row : rows) {
        ASSERT_EQ(row.size(), 4u);
        // The oracle wrote single-precision values, so the casts are exact.
        const float lat = static_cast<float>(std::stod(row[1]));
        const float lon = static_cast<float>(std::stod(row[2]));
        const auto got = index->lookup(lat, lon);
        const auto want = accepted_set(row[3]);
        ++checked[row[0]];
        if (!want.contains(got.name)) {
            ++wrong[row[0]];
            ADD_FAILURE() << row[0] << " point lat=" << row[1] << " lon=" << row[2] << ": ours " << got.name
                          << ", Shapely " << row[3];
            if (wrong[row[0]] > 10) break;
        }
    }
    for (const char* kind : {"random", "land", "border", "hole", "antimeridian"})
        EXPECT_GT(checked[kind], 0u) << "no " << kind << " points were checked";
}

TEST(LookupOracle, CitiesAgreeWithABruteForceScan) {
    const auto& o = oracle("cities");
    ORACLE_OR_SKIP(o);
    const auto& index = geo::CityIndex::bundled();
    const auto rows = read_rows(o.dir.path() / "city_points.tsv");
    ASSERT_GT(rows.size(), 5000u);
    std::map<std::string, std::size_t> checked, found, wrong;
    for (const auto& row : rows) {
        ASSERT_EQ(row.size(), 5u);
        const double lat = std::stod(row[1]), lon = std::stod(row[2]), radius = std::stod(row[3]);
        const auto got = city_label(index.nearest(lat, lon, radius));
        const auto want = accepted_set(row[4]);
        ++checked[row[0]];
        if (got != "-") ++found[row[0]];
        if (!want.contains(got)) {
            ++wrong[row[0]];
            ADD_FAILURE() << row[0] << " point lat=" << row[1] << " lon=" << row[2] << " radius=" << row[3]
                          << ": ours " << got << ", scan " << row[4];
            if (wrong[row[0]] > 10) break;
        }
    }
    for (const char* kind : {"near", "random", "cell_edge", "high_latitude", "antimeridian"}) {
        EXPECT_GT(checked[kind], 0u) << "no " << kind << " points were checked";
        EXPECT_GT(found[kind], 0u) << "no " << kind << " point found a city: the check proves nothing";
    }
}
