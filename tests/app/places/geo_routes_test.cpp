/*
 * Checks the geography routes over HTTP against a running server on the fixture's state, and calls
 * the reply functions directly where no geography is loaded. The country list is compared with the
 * index it comes from, the outline texts with the compiled-in data byte for byte, and the place
 * search with the towns of the fixture taxonomy. A last test saves the replies to files and hands
 * them to an external Python script for judgement. The state has to be built before the server
 * starts, and the client needs the port the server was given.
 */
#include <gtest/gtest.h>

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/places/routes.h"
#include "core/places/bundled_tables.h"
#include "core/places/country_index.h"
#include "tests/app/http/test_client.h"
#include "tests/app/http/test_server.h"
#include "tests/app/places/geo_fixture.h"

namespace {

namespace geo = quillo_core::geo;
namespace places = quillo_tauri::server::places;
using nlohmann::json;

// The server and client go down before the state they use, since members of a derived class are
// destroyed before its base, and the client goes first of the two.
class GeoRoutes : public quillo_test::PriorPassFixture {
protected:
    void SetUp() override {
        // The base step builds the state that the routes serve, so it has to run first.
        PriorPassFixture::SetUp();
        served = quillo_test::serve_routes(state);
        ASSERT_NE(served.port, 0);
        client.emplace(served.port);
    }
    json get_json(const std::string& path) {
        auto r = client->request("GET", path);
        EXPECT_EQ(r.status, 200) << path << ": " << r.body;
        return json::parse(r.body);
    }

    quillo_test::TestServer served;
    // Optional because the port is known only once the server is up.
    std::optional<quillo_test::Client> client;
};

TEST_F(GeoRoutes, CountriesListEveryCodeOnceWithAPointInsideIt) {
    ASSERT_TRUE(state.geo_index) << "this build carries no geography tables";
    auto list = get_json("/geo/countries")["countries"];
    ASSERT_GT(list.size(), 200u);
    std::set<std::string> codes;
    std::string previous;
    std::size_t inside = 0, with_point = 0;
    for (const auto& c : list) {
        const auto code = c["code"].get<std::string>();
        const auto name = c["name"].get<std::string>();
        EXPECT_TRUE(codes.insert(code).second) << code << " listed twice";
        // `previous` starts empty and so passes for the first entry. Equal names are allowed,
        // while equal codes are not.
        EXPECT_LE(previous, name) << "not in name order";
        previous = name;
        // A country without a point leaves the coordinates out altogether and does not send nulls.
        if (!c.contains("lat")) continue;
        ++with_point;
        // The code, the name and the two coordinates, and nothing else.
        ASSERT_EQ(c.size(), 4u) << c;
        if (state.geo_index->lookup(c["lat"].get<float>(), c["lon"].get<float>()).code == code) ++inside;
    }
    // Rectangles of tiny territories may fall on a neighbour at single
    // precision; every real country's point is its own.
    EXPECT_GE(inside + 5, with_point);

    auto find = [&](std::string_view code) {
        for (const auto& c : list)
            if (c["code"] == code) return c;
        // An unknown code gives a JSON null, which the object check below catches before any field
        // is read.
        return json();
    };
    const auto au = find("AU");
    ASSERT_TRUE(au.is_object());
    EXPECT_EQ(au["name"], "Australia");
    EXPECT_GT(au["lat"].get<double>(), -39.0);  // the mainland, not Tasmania or an island
    EXPECT_LT(au["lat"].get<double>(), -11.0);
    EXPECT_GT(au["lon"].get<double>(), 113.0);
    EXPECT_LT(au["lon"].get<double>(), 154.0);
    // No 1:10m entity: the small-territory rectangle supplies it.
    EXPECT_EQ(find("RE")["name"], "Réunion");
}

// With no country index and no taxonomy the replies keep their shape with an empty list, so a
// caller needs no special case.
TEST(GeoRoutesWithoutGeography, AnswerEmptyLists) {
    EXPECT_EQ(places::countries_reply(nullptr).dump(), R"({"countries":[]})");
    quillo_tauri::server::PlacesContext none;
    EXPECT_EQ(places::places_reply(none, "Paris", 8).dump(), R"({"places":[]})");
}

TEST_F(GeoRoutes, OutlinesAndLandAreTheCompiledInTextsWithTheirHeaders) {
    // Without this, two empty texts would pass the comparison below.
    ASSERT_FALSE(geo::ne_110m_admin_0_countries().empty());
    auto outlines = client->request("GET", "/geo/outlines");
    ASSERT_EQ(outlines.status, 200);
    EXPECT_EQ(outlines.body, geo::ne_110m_admin_0_countries());
    EXPECT_EQ(outlines.header("content-type"), "application/geo+json");
    // 31536000 seconds are 365 days; the text is compiled in and does not change while the program
    // runs.
    EXPECT_EQ(outlines.header("cache-control"), "public, max-age=31536000, immutable");

    auto land = client->request("GET", "/geo/land");
    ASSERT_EQ(land.status, 200);
    EXPECT_EQ(land.body, geo::land_outline_geojson());
    EXPECT_EQ(land.header("content-type"), "application/json");
    auto doc = json::parse(land.body);
    EXPECT_EQ(doc["type"], "FeatureCollection");
    ASSERT_FALSE(doc["features"].empty());
    // The land shapes are served without the properties of their sources.
    for (const auto& f : doc["features"]) EXPECT_TRUE(f["properties"].empty());

    // The coarse index the country repair builds reads the same text.
    auto coarse = geo::GeoIndex::from_geojson(geo::ne_110m_admin_0_countries());
    // Built from the text itself and not taken from the state, so the two lookups test the coarse
    // outlines and not the finer index.
    ASSERT_TRUE(coarse) << coarse.error().to_string();
    EXPECT_EQ(coarse->lookup(48.85f, 2.35f).code, "FR");
    EXPECT_EQ(coarse->lookup(-25.0f, 134.0f).code, "AU");
}

TEST_F(GeoRoutes, PlaceSearchClampsItsLimitAndNamesKnownCountries) {
    // ('Paris', FR), ('Pâris', 'XX') and 'Kitsilano', a section, in the fixture.
    auto paris = get_json("/geo/places/search?q=paris")["places"];
    // The search ignores case and accents, so "paris" finds both spellings.
    ASSERT_EQ(paris.size(), 2u) << paris;
    EXPECT_EQ(paris[0], json::parse(R"({"name":"Paris","cc":"FR","country":"France","lat":48.85,"lon":2.35,
                                        "population":2100000})"));
    // A code that the country table does not know is passed through, with a null in place of the
    // name.
    EXPECT_EQ(paris[1]["cc"], "XX");
    EXPECT_TRUE(paris[1]["country"].is_null());
    EXPECT_EQ(paris[1]["population"], 0);

    // One letter is too short for a search and gives an empty list, not an error.
    EXPECT_EQ(get_json("/geo/places/search?q=p")["places"], json::array());
    // A section of a town is left out even though its name matches.
    EXPECT_EQ(get_json("/geo/places/search?q=kits")["places"], json::array());
    EXPECT_EQ(get_json("/geo/places/search?q=paris&limit=0")["places"].size(), 1u);

    // A missing limit becomes 8 and the rest are held between 1 and 20, so 0 is raised to 1 and 21
    // is lowered to 20.
    const struct {
        std::optional<std::uint64_t> given;
        std::int64_t used;
    } limits[] = {{std::nullopt, 8}, {0, 1}, {1, 1}, {20, 20}, {21, 20}, {100, 20}};
    for (const auto& c : limits) EXPECT_EQ(places::search_limit(c.given), c.used);

    auto missing = client->request("GET", "/geo/places/search");
    EXPECT_EQ(missing.status, 400);
    EXPECT_EQ(missing.body, "Failed to deserialize query string: missing field `q`");
    auto bad = client->request("GET", "/geo/places/search?q=paris&limit=x");
    EXPECT_EQ(bad.status, 400);
    // The limit is read as an unsigned number, so -1 is refused while parsing and never reaches
    // the clamping.
    auto negative = client->request("GET", "/geo/places/search?q=paris&limit=-1");
    EXPECT_EQ(negative.status, 400);
}

// GDAL reads the served outlines whole with their sources' feature counts,
// and every country point lies inside its country's 1:10m outline as
// Shapely judges it on the source GDAL converts (tools/geo_routes_oracle.py).
TEST_F(GeoRoutes, RepliesAgreeWithGdalAndShapely) {
    ASSERT_TRUE(state.geo_index) << "this build carries no geography tables";
    // The fixture's isolated home replaced HOME: the download cache is found
    // under the user's own home.
    const char* dl = std::getenv("QUILLO_DL_CACHE");
    // The user database is asked for the home directory because it does not depend on the HOME
    // variable.
    const passwd* pw = getpwuid(getuid());
    const std::filesystem::path cache = dl ? std::filesystem::path(dl)
                                           : std::filesystem::path(pw ? pw->pw_dir : "/") / ".cache/quillo-third-party";
    const auto atlas = cache / "world-atlas-2.0.2.tgz";
    const auto iso = cache / "i18n-iso-countries-7.14.0.tgz";
    // Missing source archives fail the test instead of skipping it, with a hint at the tool that
    // fetches them.
    ASSERT_TRUE(std::filesystem::exists(atlas) && std::filesystem::exists(iso))
        << "the geography sources are fetched by tools/fetch_geo_data into " << cache;

    quillo_test::TempDir out;
    auto save = [&](const char* name, const std::string& path) {
        auto r = client->request("GET", path);
        ASSERT_EQ(r.status, 200) << path;
        // The stream is a temporary, closed at the end of the statement, so each file is complete
        // before the script reads it. Binary mode keeps the bytes as served.
        std::ofstream(out.path() / name, std::ios::binary) << r.body;
    };
    save("countries.json", "/geo/countries");
    save("outlines.geojson", "/geo/outlines");
    save("land.geojson", "/geo/land");
    // The quotes keep paths with spaces together in the shell.
    const auto cmd = fmt::format("/usr/bin/python3 {}/tools/geo_routes_oracle.py '{}' '{}' '{}'", QUILLO_SOURCE_DIR,
                                 out.path().string(), atlas.string(), iso.string());
    // The script reports its verdict through its exit status, and zero means that everything
    // agreed.
    EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
}

}  // namespace
