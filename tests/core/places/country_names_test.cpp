/*
 * Checks country names from spelling to database. fold reduces a name to a comparison key, a
 * NameTable maps folded aliases to a canonical name and code, and the normalize functions apply
 * the bundled table to the images rows. A name shared by two codes resolves only when a code
 * accompanies it. An empty result from canonical means there is nothing to change, whether the
 * name is unknown or already right, and the normalize functions return the number of rows changed.
 */
#include "core/places/country_names.h"

#include <gtest/gtest.h>

#include "core/db/duckdb.h"
#include "support/test_support.h"

namespace cn = quillo_core::country_names;
namespace db = quillo_core::db;

// Folding is more than dropping accents: ø has no Unicode decomposition, like ł and æ, yet it
// alone of the three becomes a plain letter. The curly apostrophe becomes a straight one, so
// either way of typing Côte d'Ivoire gives the same key.
TEST(CountryNamesTest, Fold) {
    const struct {
        const char* in;
        const char* out;
    } cases[] = {
        {"  C\u00f4te d\u2019Ivoire \t", "cote d'ivoire"},
        {"\u00c9TATS-UNIS", "etats-unis"},
        {"Viet\u00a0\u00a0Nam", "viet nam"},
        {"\u00c5ngstr\u00f6m", "angstrom"},
        {"\u0141\u00f3d\u017a", "\u0142odz"},            // ł is kept
        {"Stra\u00dfe", "stra\u00dfe"},                     // ß is kept
        {"\u1E9E", "\u00df"},                              // capital sharp s lower-cases to ß
        {"\u0130zmir", "i\u0307zmir"},                    // full mapping: İ becomes i + combining dot
        {"\u00c6r\u00f8", "\u00e6ro"},                     // æ kept, ø folded
        {"\u65e5\u672c", "\u65e5\u672c"},                  // other scripts unchanged
        {"A \u3000 B", "a b"},                             // any white space collapses to one blank
        {"\u00a0", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(cn::fold(c.in), c.out) << c.in;
}

TEST(CountryNamesTest, CanonicalPairs) {
    // Congo and congo fold to one key under two codes, which makes that alias ambiguous. The last
    // row has two fields instead of three and contributes no alias.
    const auto t = cn::NameTable::from_text(
        "# code\tcanonical\talias\n"
        "DE\tGermany\tGermany\n"
        "DE\tGermany\tDeutschland\n"
        "DE\tGermany\tAllemagne\n"
        "FR\tFrance\tFrance\n"
        "CG\tRepublic of the Congo\tCongo\n"
        "CD\tDemocratic Republic of the Congo\tcongo\n"
        "XY\tshort line\n");
    using P = std::optional<std::pair<std::string, std::string>>;
    auto pair = [](const std::optional<cn::CountryName>& n) -> P {
        if (!n) return std::nullopt;
        return std::pair{n->name, n->code};
    };
    const struct {
        const char* name;
        std::optional<std::string_view> code;
        P want;
    } cases[] = {
        {"Deutschland", std::nullopt, P{{"Germany", "DE"}}},
        {"Deutschland", "de", P{{"Germany", "DE"}}},
        {"Germany", "DE", std::nullopt},
        {"Germany", " de ", std::nullopt},  // already canonical once the code is trimmed and upper-cased
        {"Germany", std::nullopt, P{{"Germany", "DE"}}},
        {"Germany", "  ", P{{"Germany", "DE"}}},
        {"Allemagne", "FR", std::nullopt},
        {"Paris", "FR", std::nullopt},
        {"", std::nullopt, std::nullopt},
        {"Congo", std::nullopt, std::nullopt},  // two codes share the name
        {"Congo", "CD", P{{"Democratic Republic of the Congo", "CD"}}},
        {"short line", std::nullopt, std::nullopt},
    };
    // Germany with DE needs no change, but Germany without a code, or with a blank one, returns a
    // pair so that the code gets filled in. Allemagne with FR returns nothing because the code
    // contradicts the name.
    for (const auto& c : cases) EXPECT_EQ(pair(t.canonical(c.name, c.code)), c.want) << c.name;
    EXPECT_EQ(pair(t.resolve_name(" ALLEMAGNE")), (P{{"Germany", "DE"}}));
    EXPECT_FALSE(t.resolve_name("Congo"));
    EXPECT_FALSE(t.resolve_name("Atlantis"));
}

namespace {

struct ImagesDb {
    // Declared before the connection, so it is opened first and destroyed last.
    db::Database database = *db::Database::open(":memory:");
    db::Connection conn = *db::Connection::open(database);
    ImagesDb() {
        EXPECT_TRUE(conn.exec("CREATE TABLE images (id INTEGER PRIMARY KEY, country TEXT, country_code TEXT)"));
    }
    std::vector<std::string> rows() {
        std::vector<std::string> out;
        auto r = conn.query("SELECT id, country, country_code FROM images ORDER BY id");
        const auto all = r->rows();
        for (const auto& row : *all)
            out.push_back(fmt::format("{}|{}|{}", row.i64(0), row.str(1, "NULL"), row.str(2, "NULL")));
        return out;
    }
};

// France serves as a probe for whether this build's table holds any names.
bool have_bundled_names() { return cn::resolve_name("France").has_value(); }

}  // namespace

TEST(CountryNamesTest, NormaliseStoredCountries) {
    QUILLO_NEED_FIXTURES(have_bundled_names() ? std::nullopt
                                              : std::optional<std::string>(
                                                    "this build carries no country-name table: run tools/fetch_geo_data"));
    ImagesDb d;
    ASSERT_TRUE(d.conn.exec("INSERT INTO images VALUES (1, 'Allemagne', NULL), (2, 'Allemagne', NULL), "
                            "(3, 'Germany', 'DE'), (4, 'Atlantis', NULL), (5, '  ', NULL), (6, 'Royaume-Uni', 'gb'), "
                            "(7, NULL, 'FR')"));
    // The three changes are rows 1, 2 and 6; row 6 also has its code raised to upper case.
    // Unknown, blank and NULL names stay as stored, even where a code is present.
    EXPECT_EQ(cn::normalize_all(d.conn), 3);
    EXPECT_EQ(d.rows(), (std::vector<std::string>{"1|Germany|DE", "2|Germany|DE", "3|Germany|DE", "4|Atlantis|NULL",
                                                  "5|  |NULL", "6|United Kingdom|GB", "7|NULL|FR"}));
    // A second pass finds nothing to do, so running it repeatedly does no harm.
    EXPECT_EQ(cn::normalize_all(d.conn), 0);

    ASSERT_TRUE(d.conn.exec("UPDATE images SET country = 'Deutschland', country_code = NULL WHERE id = 3"));
    EXPECT_EQ(cn::normalize_photo(d.conn, 3), 1);
    EXPECT_EQ(cn::normalize_photo(d.conn, 3), 0);
    EXPECT_EQ(cn::normalize_photo(d.conn, 4), 0);
    EXPECT_EQ(cn::normalize_photo(d.conn, 7), 0);
    // An id without a row counts as no change, not as an error.
    EXPECT_EQ(cn::normalize_photo(d.conn, 99), 0);
    EXPECT_EQ(d.rows()[2], "3|Germany|DE");

    // Errors count as no change: no table at all.
    ASSERT_TRUE(d.conn.exec("DROP TABLE images"));
    EXPECT_EQ(cn::normalize_all(d.conn), 0);
    EXPECT_EQ(cn::normalize_photo(d.conn, 1), 0);
}
