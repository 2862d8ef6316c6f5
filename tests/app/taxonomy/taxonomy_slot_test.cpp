// The renamed-species table and map, the taxonomy slot's synchronisation,
// and the species key in SQL against its in-memory twin.
#include <fstream>
#include <functional>
#include <random>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/review/species_key.h"
#include "app/taxonomy/taxonomy_slot.h"
#include "core/migrations/migrations.h"
#include "core/support/applog.h"
#include "core/taxonomy/species_current.h"
#include "core/taxonomy/taxonomy_fixture.h"
#include "support/test_support.h"

namespace {

namespace db = quillo_core::db;
namespace sc = quillo_core::species_current;
using namespace quillo_tauri::server;
using quillo_core::taxonomy::RenamedSpecies;
using quillo_test::TempDir;

struct AppDb {
    TempDir dir;
    std::shared_ptr<db::WriterDb> writer;
    AppDb() {
        auto d = db::Database::open((dir / "quillo.duckdb").string());
        EXPECT_TRUE(d);
        auto shared = std::make_shared<const db::Database>(std::move(*d));
        auto w = db::WriterDb::open(shared, std::make_shared<db::DataGen>());
        EXPECT_TRUE(w);
        writer = *w;
        auto g = writer->lock();
        auto m = quillo_core::database_migrations::run_migrations(g.conn());
        EXPECT_TRUE(m) << m.error().to_string();
    }
};

struct InstalledMapReset {
    ~InstalledMapReset() { sc::install(std::nullopt); }
};

TEST(SpeciesCurrent, RefreshLoadAndLookups) {
    InstalledMapReset reset;
    AppDb app;
    auto g = app.writer->lock();
    std::vector<RenamedSpecies> renames = {
        {"Parus veterus", "Parus major", "Animalia", "Chordata", "Aves", "Passeriformes", "Paridae", "Parus"},
        {"Parus oldus", "Parus major", "Animalia", "", "Aves", "Passeriformes", "Paridae", "Parus"},
    };
    auto n = sc::refresh(g.conn(), renames);
    ASSERT_TRUE(n) << n.error().to_string();
    EXPECT_EQ(*n, 2u);
    EXPECT_EQ(*sc::refresh(g.conn(), renames), 0u);  // unchanged: nothing written
    auto map = sc::CurrentMap::load(g.conn());
    EXPECT_EQ(map.size(), 2u);
    EXPECT_EQ(map.other_names("Parus major"), (std::vector<std::string>{"Parus oldus", "Parus veterus"}));
    EXPECT_EQ(map.other_names("Parus oldus"), (std::vector<std::string>{"Parus veterus", "Parus major"}));
    sc::Chain c = {"K", "P", "C", "O", "F", "G", "Parus oldus"};
    EXPECT_EQ(map.chain(c), (sc::Chain{"Animalia", "P", "Aves", "Passeriformes", "Paridae", "Parus", "Parus major"}));

    EXPECT_EQ(sc::current_name("Parus oldus"), "Parus oldus");  // nothing installed yet
    EXPECT_TRUE(sc::other_names("Parus major").empty());
    sc::install(std::move(map));
    EXPECT_EQ(sc::current_name("Parus oldus"), "Parus major");
    EXPECT_EQ(sc::current_name("Other"), "Other");
    EXPECT_EQ(sc::current_chain(c)[6], "Parus major");

    // Stale rows go when the taxonomy has no rename any more.
    EXPECT_EQ(*sc::refresh(g.conn(), std::vector<RenamedSpecies>{}), 0u);
    EXPECT_EQ(*g.conn().query_i64("SELECT count(*) FROM species_current"), 0);
}

TEST(SpeciesCurrent, FailedInsertKeepsTheFormerRows) {
    AppDb app;
    auto g = app.writer->lock();
    std::vector<RenamedSpecies> one = {{"A b", "C d", "", "", "", "", "", ""}};
    ASSERT_TRUE(sc::refresh(g.conn(), one));
    // Two rows with one old name break the primary key half-way.
    std::vector<RenamedSpecies> dup = {{"X y", "Z z", "", "", "", "", "", ""}, {"X y", "W w", "", "", "", "", "", ""}};
    EXPECT_FALSE(sc::refresh(g.conn(), dup));
    EXPECT_EQ(*g.conn().query_str("SELECT string_agg(old_name, ',') FROM species_current"), "A b");
}

TEST(TaxonomySlot, InstallSynchronisesRenames) {
    InstalledMapReset reset;
    AppDb app;
    TempDir tdir;
    quillo_test::make_taxonomy_fixture(tdir.path(), "fix-1");
    auto t = quillo_core::taxonomy::TaxonomyDb::open(tdir / "taxonomy.duckdb");
    ASSERT_TRUE(t);
    TaxonomySlot slot;
    install_taxonomy(slot, std::move(*t), *app.writer);
    EXPECT_TRUE(slot.geo_attached);
    EXPECT_EQ(sc::current_name("Parus veterus"), "Parus major");
    EXPECT_EQ(sc::current_name("Parus oldus"), "Parus major");
    auto g = app.writer->lock();
    auto row = g.conn().query_row(
        "SELECT current_name, kingdom, class, order_name, family, genus FROM species_current WHERE old_name = 'Parus oldus'");
    ASSERT_TRUE(row && *row);
    EXPECT_EQ((*row)->str(0), "Parus major");
    EXPECT_EQ((*row)->str(3), "Passeriformes");
    EXPECT_EQ((*row)->str(5), "Parus");
}

// ---------------------------------------------------------------- species key

TEST(SpeciesKey, SqlAndMemoryAgree) {
    InstalledMapReset reset;
    AppDb app;
    auto g = app.writer->lock();
    auto& c = g.conn();
    std::vector<RenamedSpecies> renames = {{"Parus oldus", "Parus major", "", "", "", "", "", ""}};
    ASSERT_TRUE(sc::refresh(c, renames));
    sc::install(sc::CurrentMap::load(c));
    ASSERT_TRUE(c.exec("CREATE TEMP TABLE dk (id INTEGER, state VARCHAR, validated_species VARCHAR, "
                       "validated_form VARCHAR, candidates VARCHAR, candidates_geo VARCHAR)"));

    const char* states[] = {"validated", "overridden", "to_review", "rejected", nullptr};
    const char* species[] = {"Parus major (Great Tit)", " Parus oldus ", "(Great Tit)", "", nullptr, "Anas sp. (Ducks)"};
    const char* genera[] = {"Parus", "", "Haliaeetus"};
    const char* epithets[] = {"major", "", "oldus"};
    const char* labels[] = {"Anas sp. (Ducks)", "(x)", "Parus oldus (Old)", "", " Pica pica "};
    std::mt19937 rng(7);
    struct Want {
        int id;
        std::optional<std::string> key;
    };
    std::vector<Want> wants;
    for (int i = 0; i < 300; ++i) {
        const char* st = states[rng() % 5];
        const char* vs = species[rng() % 6];
        std::string g1 = genera[rng() % 3], e1 = epithets[rng() % 3], l1 = labels[rng() % 5];
        nlohmann::json top = nlohmann::json::array({{{"label", l1}, {"taxonomy", {{"genus", g1}, {"species", e1}}}}});
        nlohmann::json other = nlohmann::json::array({{{"label", "Other thing"}}});
        int geo_kind = static_cast<int>(rng() % 3);  // NULL, "[]", a list
        std::optional<std::string> geo = geo_kind == 0 ? std::nullopt
                                          : geo_kind == 1 ? std::optional<std::string>("[]")
                                                          : std::optional<std::string>(top.dump());
        std::string cands = geo_kind == 2 ? other.dump() : top.dump();
        ASSERT_TRUE(c.execute("INSERT INTO dk VALUES (?, ?, ?, NULL, ?, ?)",
                              db::params(i, st ? std::optional<std::string>(st) : std::nullopt,
                                         vs ? std::optional<std::string>(vs) : std::nullopt, cands, geo)));
        // The home index passes validated = true for a validated or
        // overridden box; the two forms then agree.
        bool validated = st && (std::string(st) == "validated" || std::string(st) == "overridden");
        wants.push_back({i, species_key(validated, vs ? std::optional<std::string>(vs) : std::nullopt, g1, e1, l1)});
    }
    auto res = c.query("SELECT id, " + species_key_sql("d") + " FROM dk d ORDER BY id");
    ASSERT_TRUE(res) << res.error().to_string();
    auto rows = res->rows();
    ASSERT_TRUE(rows);
    ASSERT_EQ(rows->size(), wants.size());
    for (std::size_t i = 0; i < wants.size(); ++i)
        EXPECT_EQ((*rows)[i].opt_str(1), wants[i].key) << "row " << i;

    // The top-list form over the same rows.
    auto top = c.query("SELECT id, " + species_key_from_top_sql() +
                       " FROM (SELECT *, json_extract_string(COALESCE(NULLIF(candidates_geo,'[]'), candidates), "
                       "['$[0].taxonomy.genus','$[0].taxonomy.species','$[0].label']) AS top_j_ FROM dk) d ORDER BY id");
    ASSERT_TRUE(top) << top.error().to_string();
    auto trows = top->rows();
    for (std::size_t i = 0; i < wants.size(); ++i) EXPECT_EQ((*trows)[i].opt_str(1), wants[i].key) << "row " << i;

    EXPECT_EQ(species_key(true, std::string("Parus oldus (x)"), "", "", ""), "Parus major");
    EXPECT_EQ(species_key(false, std::string("Parus oldus"), "Parus", "", "Anas sp. (Ducks)"), "Anas sp.");
    EXPECT_EQ(species_key(false, std::nullopt, "", "", "(x)"), std::nullopt);
}

TEST(SpeciesKey, FormWinsInSqlOnly) {
    AppDb app;
    auto g = app.writer->lock();
    auto v = g.conn().query_str(
        "SELECT " + species_key_sql("dn") +
        " FROM (SELECT 'validated' AS state, 'Parus major (Great Tit)' AS validated_species, ' Parus major kapustini ' "
        "AS validated_form, '[]' AS candidates, NULL AS candidates_geo) dn");
    ASSERT_TRUE(v) << v.error().to_string();
    EXPECT_EQ(*v, "Parus major kapustini");
    EXPECT_EQ(species_key(true, std::string("Parus major (Great Tit)"), "", "", ""), "Parus major");
}

}  // namespace

namespace {

TEST(TaxonomySlot, StartupPrefersAUsableFileBesideTheDatabase) {
    quillo_test::IsolatedHome home;
    TempDir data, res;
    quillo_test::make_taxonomy_fixture(res.path());
    // Nothing beside the database: the resources' file.
    auto a = open_startup_taxonomy(data.path(), res.path());
    ASSERT_TRUE(a);
    EXPECT_EQ(a->path(), res / "taxonomy.duckdb");
    // A local file without the required tables is set aside.
    quillo_test::run_sql_file(data / "taxonomy.duckdb", "CREATE TABLE nodes(id BIGINT);");
    auto b = open_startup_taxonomy(data.path(), res.path());
    ASSERT_TRUE(b);
    EXPECT_EQ(b->path(), res / "taxonomy.duckdb");
    EXPECT_TRUE(std::filesystem::exists(data / "taxonomy.duckdb"));
    // A usable local file wins.
    std::filesystem::remove(data / "taxonomy.duckdb");
    quillo_test::make_taxonomy_fixture(data.path());
    auto c = open_startup_taxonomy(data.path(), res.path());
    ASSERT_TRUE(c);
    EXPECT_EQ(c->path(), data / "taxonomy.duckdb");
    TempDir empty;
    EXPECT_FALSE(open_startup_taxonomy(empty.path(), empty.path()));
}

// Paths whose check fails rather than answering "missing": a link that
// leads to itself (ELOOP) and a name longer than a file name may be
// (ENAMETOOLONG); and one through a regular file (ENOTDIR), which the
// check reports as missing.
TEST(TaxonomySlot, StartupSetsAsideATaxonomyPathThatCannotBeChecked) {
    quillo_test::IsolatedHome home;
    TempDir res;
    quillo_test::make_taxonomy_fixture(res.path());
    struct Case {
        const char* name;
        std::function<std::filesystem::path(const std::filesystem::path&)> data_dir;  // made under a fresh folder
        const char* logged;  // in the durable log; "" for nothing
    };
    const Case cases[] = {
        {"a link to itself",
         [](const std::filesystem::path& d) {
             std::filesystem::create_symlink("taxonomy.duckdb", d / "taxonomy.duckdb");
             return d;
         },
         "taxonomy.duckdb set aside: cannot be checked: Too many levels of symbolic links"},
        {"a name too long", [](const std::filesystem::path& d) { return d / std::string(300, 'x'); },
         "taxonomy.duckdb set aside: cannot be checked: File name too long"},
        {"a file on the way",
         [](const std::filesystem::path& d) {
             std::ofstream(d / "plain") << "not a folder";
             return d / "plain";
         },
         ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir data;
        const auto dir = c.data_dir(data.path());
        std::optional<quillo_core::taxonomy::TaxonomyDb> t;
        ASSERT_NO_THROW(t = open_startup_taxonomy(dir, res.path()));
        ASSERT_TRUE(t);
        EXPECT_EQ(t->path(), res / "taxonomy.duckdb");
        if (*c.logged) {
            const auto log = quillo_core::read_file(*quillo_core::applog::log_path()).value_or("");
            EXPECT_NE(log.find(c.logged), std::string::npos) << log;
        }
    }
    // Neither file can be checked: the program starts without a taxonomy.
    TempDir looped;
    std::filesystem::create_symlink("taxonomy.duckdb", looped / "taxonomy.duckdb");
    std::optional<quillo_core::taxonomy::TaxonomyDb> none;
    ASSERT_NO_THROW(none = open_startup_taxonomy(looped.path(), looped.path()));
    EXPECT_FALSE(none);
    const auto log = quillo_core::read_file(*quillo_core::applog::log_path()).value_or("");
    EXPECT_NE(log.find("[taxonomy] no taxonomy: taxonomy database " + (looped / "taxonomy.duckdb").string() +
                       " cannot be checked"),
              std::string::npos)
        << log;

    // A distribution file that cannot be checked is left out; the taxonomy opens.
    TempDir beside;
    quillo_test::make_taxonomy_fixture(beside.path());
    std::filesystem::create_symlink("geo.duckdb", beside / "geo.duckdb");
    std::optional<quillo_core::Result<quillo_core::taxonomy::TaxonomyDb>> opened;
    ASSERT_NO_THROW(opened = quillo_core::taxonomy::TaxonomyDb::open(beside / "taxonomy.duckdb"));
    ASSERT_TRUE(*opened) << (*opened).error().to_string();
    EXPECT_FALSE((**opened).geo_attached());
}

}  // namespace
