// The direct analysis of a Lightroom Classic catalog by the real program,
// over its local API: the simulated plug-in makes the catalog known through
// POST /identify, and POST /batch/control "start_lr" then analyses it from
// its own previews, with Lightroom Classic closed. The catalogs come from
// tools/make_lrcat and are changed by the sqlite3 tool as Lightroom Classic
// would change them; what the program stored is read back through DuckDB
// once it has stopped.
//
// Needs the stand-in models installed by scripts/bootstrap, Debian's darknet
// photos, the built taxonomy, Pillow and the sqlite3 tool; without them the
// tests skip (fail under CI or QUILLO_REQUIRE_FIXTURES).
#include <algorithm>
#include <chrono>
#include <cctype>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <ranges>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/db/gate.h"
#include "core/lightroom/catalog_open.h"
#include "core/lightroom/previews.h"
#include "core/migrations/migrations.h"
#include "core/places/bundled_tables.h"
#include "core/support/config.h"
#include "tests/app/analysis/plugin_client.h"
#include "tests/app/http/test_client.h"
#include "tests/app/quillo_process.h"
#include "tests/core/lightroom/lrcat_fixture.h"
#include "tests/core/taxonomy/real_taxonomy_fixture.h"
#include "tests/support/test_support.h"

namespace {

namespace fs = std::filesystem;
namespace db = quillo_core::db;
namespace lr = quillo_core::lrcat;
using nlohmann::json;
using quillo_test::lrcat::cli_rows;
using Clock = std::chrono::steady_clock;

std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

void write_file(const fs::path& p, const std::string& bytes) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << bytes;
}

std::size_t count_of(const std::string& text, const std::string& needle) {
    std::size_t n = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) ++n;
    return n;
}

std::string sql_list(const std::set<std::string>& ids) {
    std::string out;
    for (const auto& id : ids) out += fmt::format("{}'{}'", out.empty() ? "" : ",", id);
    return out;
}

// The name a photo of country `name` with code `code` is stored under, by
// the bundled alias table ("code TAB canonical TAB alias" lines): the
// code's canonical name when `name` is one of the code's names.
std::string stored_country(const std::string& name, const std::string& code) {
    auto lower = [](std::string_view v) {
        std::string out(v);
        for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return out;
    };
    std::string_view text = quillo_core::geo::country_aliases_table();
    std::optional<std::string> canonical;
    bool alias = false;
    while (!text.empty()) {
        const auto nl = text.find('\n');
        const std::string_view line = text.substr(0, nl);
        text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
        const auto a = line.find('\t'), b = line.find('\t', a + 1);
        if (a == std::string_view::npos || b == std::string_view::npos || line.substr(0, a) != code) continue;
        if (!canonical) canonical = std::string(line.substr(a + 1, b - a - 1));
        alias |= lower(line.substr(b + 1)) == lower(name);
    }
    return alias && canonical ? *canonical : name;
}

// Where the fixtures both tests need lie, found before a test isolates
// its home folder.
struct Fixtures {
    fs::path resources = quillo_core::config::resources_root();
    fs::path taxonomy = quillo_test::real_taxonomy_file();
    fs::path dog = quillo_test::fixtures_dir() / "darknet" / "dog.jpg";

    // The message of the first missing one.
    std::optional<std::string> missing() const {
        if (auto m = quillo_test::lrcat::missing_lrcat_tools()) return m;
        return quillo_test::missing_fixture({resources / "models" / "01ef96.pak",
                                             resources / "models" / "BioCLIP2ImageEncoder_fp16.onnx", taxonomy, dog,
                                             "/usr/bin/python3"});
    }
};

// A home for the program: the taxonomy beside its database, the stand-in
// models through its configuration, and its database migrated with
// `settings` rows, so that photos can be seeded before it starts.
struct Home {
    quillo_test::TempDir dir;
    fs::path data = dir / "data";
    fs::path duck = data / "quillo.duckdb";

    using Settings = std::vector<std::pair<std::string, std::string>>;
    Home(const Fixtures& fx, const Settings& settings) {
        fs::create_directories(data);
        fs::copy_file(fx.taxonomy, data / "taxonomy.duckdb");
        std::ofstream(dir / ".quillo-config.json") << json{{"resources_dir", fx.resources.string()}}.dump();
        auto gate = db::DbGate::open(duck.string());
        EXPECT_TRUE(gate) << gate.error().to_string();
        if (!gate) return;
        auto w = gate->writer->lock();
        EXPECT_TRUE(quillo_core::database_migrations::run_migrations(*w));
        for (const auto& [k, v] : settings)
            EXPECT_TRUE(w->execute("INSERT INTO settings (key, value) VALUES (?, ?)", db::params(k, v)));
    }
    // Runs `f` on the writer of the stopped program's database.
    template <class F>
    void with_db(F&& f) {
        auto gate = db::DbGate::open(duck.string());
        ASSERT_TRUE(gate) << gate.error().to_string();
        auto w = gate->writer->lock();
        f(*w);
    }
};

std::set<std::string> strings_of(db::Connection& c, const std::string& sql) {
    std::set<std::string> out;
    auto rows = c.query(sql);
    EXPECT_TRUE(rows) << sql << ": " << (rows ? "" : rows.error().to_string());
    if (rows)
        (void)rows->for_each([&](const db::Row& r) {
            out.insert(r.str(0));
            return true;
        });
    return out;
}

std::int64_t count(db::Connection& c, const std::string& sql) {
    auto n = c.query_i64(sql);
    EXPECT_TRUE(n && *n) << sql;
    return n && *n ? **n : -1;
}

// The running program's batch routes, as the interface uses them.
struct Api {
    quillo_test::Program& program;
    quillo_test::Client client;

    explicit Api(quillo_test::Program& p) : program(p), client(p.client()) {}

    json get(const std::string& path) {
        auto r = client.get(path, {program.auth});
        EXPECT_EQ(r.status, 200) << path << ": " << r.body;
        return json::parse(r.body, nullptr, false);
    }
    // Starts a direct run of `scope` and waits for its end: the run's
    // summary line in the log, then the batch no longer active.
    json run(const std::string& catalog, const std::string& scope) {
        const std::string summary = fmt::format("scope={}:", scope);
        const std::size_t before = count_of(quillo_test::slurp(program.proc.err), summary);
        const json body{{"action", "start_lr"}, {"catalog", catalog}, {"scope", scope}};
        auto r = client.request("POST", "/batch/control", {program.auth, "Content-Type: application/json"}, body.dump());
        EXPECT_EQ(r.status, 200) << r.body;
        EXPECT_EQ(json::parse(r.body, nullptr, false).value("ok", false), true) << r.body;
        const auto deadline = Clock::now() + std::chrono::minutes(8);
        for (;;) {
            const bool summarised = count_of(quillo_test::slurp(program.proc.err), summary) > before;
            const json b = get("/batch");
            if (summarised && b.value("kind", "") == "lrcat" && !b.value("active", true)) return b;
            if (Clock::now() > deadline) {
                ADD_FAILURE() << "the " << scope << " run did not end: " << b.dump();
                return b;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }
    // The photos GET /detections lists boxes of.
    std::set<std::string> with_boxes(const std::string& catalog) {
        std::set<std::string> out;
        const json reply = get("/detections?catalog=" + catalog + "&min_conf=0");
        if (reply.is_object() && reply.contains("detections"))
            for (const auto& d : reply["detections"]) out.insert(d["lrId"].get<std::string>());
        return out;
    }
};

// JPEG levels of one darknet photo, by Pillow, keyed by their long edge.
std::map<int, fs::path> make_levels(const fs::path& src, const fs::path& dir) {
    const std::string script =
        "import sys\nfrom PIL import Image\nim = Image.open(sys.argv[1]).convert('RGB')\n"
        "for edge in (320, 640, 1536):\n"
        "    im.resize((edge, edge * im.height // im.width), Image.BICUBIC).save(f'{sys.argv[2]}/L{edge}.jpg', "
        "quality=88)\n";
    fs::create_directories(dir);
    EXPECT_TRUE(quillo_test::command_output({"/usr/bin/python3", "-c", script, src.string(), dir.string()}));
    return {{320, dir / "L320.jpg"}, {640, dir / "L640.jpg"}, {1536, dir / "L1536.jpg"}};
}

}  // namespace

// A 300-photo catalog whose photos have every kind of pixels a direct run
// meets: full preview pyramids, a preview of 640 px only, the catalog's
// small root pixels only, the original file only, an edited photo with only
// its original, and nothing at all; some are edited, ten are rejected.
TEST(DirectRunProcess, AnalysesTheCatalogThenOnlyWhatChangedAndRetiresOnlyFromATrustedRead) {
    const Fixtures fx;
    QUILLO_NEED_FIXTURES(fx.missing());
    quillo_test::IsolatedHome isolated;
    Home home(fx, Home::Settings{{"skip_small_images", "0"}});
    const auto levels = make_levels(fx.dog, home.dir / "levels");
    const std::string all_levels =
        fmt::format("{},{},{}", levels.at(320).string(), levels.at(640).string(), levels.at(1536).string());
    auto made = quillo_test::lrcat::make_catalog(home.dir / "cat",
                                                 {"--photos", "300", "--folders", "12", "--lrprev-jpegs", all_levels,
                                                  "--lrprev-count", "300"},
                                                 "Cat");
    ASSERT_TRUE(made);
    const fs::path catalog = *made;
    const fs::path companion = catalog.parent_path() / "Cat Previews.lrdata";
    const fs::path masters = home.dir / "masters";

    // The photos by local id, their global id, and their preview entry (by
    // the previews database itself).
    std::map<int, std::string> gid;
    for (const auto& r : cli_rows(catalog, "SELECT id_local, id_global FROM Adobe_images"))
        gid[r["id_local"].get<int>()] = r["id_global"].get<std::string>();
    ASSERT_EQ(gid.size(), 300u);
    std::map<int, std::pair<std::string, std::string>> entry;  // uuid, digest
    for (const auto& r : cli_rows(companion / "previews.db", "SELECT imageId, uuid, digest FROM ImageCacheEntry"))
        entry[r["imageId"].get<int>()] = {r["uuid"].get<std::string>(), r["digest"].get<std::string>()};
    std::set<std::string> root_pixel_keys;
    for (const auto& r : cli_rows(companion / "root-pixels.db", "SELECT uuid || '-' || digest AS k FROM RootPixels"))
        root_pixel_keys.insert(r["k"].get<std::string>());

    // What each photo is given, by the rule of its local id.
    enum class Pixels { pyramid, only_640, root_only, master_only, edited_master_only, nothing };
    std::map<int, Pixels> kind;
    std::set<int> edited, rejected;
    int masters_made = 0;
    for (const auto& [id, g] : gid) {
        const auto e = entry.find(id);
        if (e == entry.end()) {
            // No preview: every second one has its original on disk, a third
            // of those edited.
            if (id % 2 == 0) {
                ++masters_made;
                kind[id] = masters_made % 3 == 0 ? Pixels::edited_master_only : Pixels::master_only;
            } else {
                kind[id] = Pixels::nothing;
            }
            continue;
        }
        const auto file = lr::lrprev_path(companion, e->second.first, e->second.second);
        ASSERT_TRUE(file && fs::exists(*file)) << id;
        const bool has_root = root_pixel_keys.contains(e->second.first + "-" + e->second.second);
        if (id % 5 == 4) {
            // The preview is gone: the small root pixels serve, or nothing does.
            fs::remove(*file);
            kind[id] = has_root ? Pixels::root_only : Pixels::nothing;
        } else if (id % 10 == 7) {
            write_file(*file, "AgHg" + std::string(64, '\0') + read_file(levels.at(640)));
            kind[id] = Pixels::only_640;
        } else {
            kind[id] = Pixels::pyramid;
        }
    }
    for (const auto& [id, k] : kind) {
        if (k == Pixels::edited_master_only) edited.insert(id);
        if (k == Pixels::pyramid && edited.size() < 20) edited.insert(id);
        if (k == Pixels::pyramid && id % 10 == 1 && rejected.size() < 10) rejected.insert(id);
    }
    ASSERT_GE(edited.size(), 20u);
    ASSERT_EQ(rejected.size(), 10u);
    ASSERT_GT(std::ranges::count(kind | std::views::values, Pixels::root_only), 0);
    ASSERT_GT(std::ranges::count(kind | std::views::values, Pixels::nothing), 0);
    ASSERT_GT(std::ranges::count(kind | std::views::values, Pixels::edited_master_only), 0);

    // The sqlite3 tool gives the catalog its originals' folder, JPEG names
    // for the originals put there, one develop step for every photo and two
    // for the edited ones, and the rejected flags.
    std::string sql = fmt::format(
        "UPDATE AgLibraryRootFolder SET absolutePath = '{}/Disk' || id_local || '/'; "
        "DELETE FROM Adobe_libraryImageDevelopHistoryStep; "
        "INSERT INTO Adobe_libraryImageDevelopHistoryStep SELECT id_local FROM Adobe_images; UPDATE Adobe_images SET "
        "pick = 0;",
        masters.string());
    for (int id : edited) sql += fmt::format("INSERT INTO Adobe_libraryImageDevelopHistoryStep VALUES ({});", id);
    for (int id : rejected) sql += fmt::format("UPDATE Adobe_images SET pick = -1 WHERE id_local = {};", id);
    for (const auto& [id, k] : kind)
        if (k == Pixels::master_only || k == Pixels::edited_master_only)
            sql += fmt::format("UPDATE AgLibraryFile SET idx_filename = 'IMG_{:06d}.jpg' WHERE id_local = "
                               "(SELECT rootFile FROM Adobe_images WHERE id_local = {});",
                               id, id);
    ASSERT_TRUE(quillo_test::command_output({"sqlite3", catalog.string(), sql}));
    for (const auto& r : cli_rows(catalog, "SELECT i.id_local AS id, r.absolutePath || COALESCE(f.pathFromRoot, '') || "
                                           "fi.idx_filename AS path FROM Adobe_images i JOIN AgLibraryFile fi ON "
                                           "fi.id_local = i.rootFile JOIN AgLibraryFolder f ON f.id_local = fi.folder "
                                           "JOIN AgLibraryRootFolder r ON r.id_local = f.rootFolder")) {
        const Pixels k = kind.at(r["id"].get<int>());
        if (k != Pixels::master_only && k != Pixels::edited_master_only) continue;
        const fs::path p = r["path"].get<std::string>();
        fs::create_directories(p.parent_path());
        fs::copy_file(fx.dog, p);
    }

    // What the pixel ladder must give: an edited photo's original does not
    // show its edit, so with nothing else it has no pixels.
    std::set<std::string> expect_stored, expect_skipped;
    std::uint64_t expect_masters = 0;
    for (const auto& [id, k] : kind) {
        const bool none = k == Pixels::nothing || k == Pixels::edited_master_only;
        (none ? expect_skipped : expect_stored).insert(gid.at(id));
        expect_masters += k == Pixels::master_only ? 1 : 0;
    }
    const int posted = std::ranges::find_if(kind, [](const auto& kv) { return kv.second == Pixels::pyramid; })->first;

    std::set<std::string> boxed;
    {
        quillo_test::Program program(home.dir.path(), "direct");
        ASSERT_TRUE(program.up) << quillo_test::slurp(program.proc.err);
        Api api(program);
        // The plug-in sends one photo of its open catalog, which makes the
        // catalog and its path known.
        quillo_test::PluginForm form;
        form.field("lr_id", gid.at(posted)).field("catalog", "Cat").field("catalog_path", catalog.string());
        form.image = read_file(levels.at(1536));
        ASSERT_EQ(form.post(api.client, std::nullopt, program.auth).status, 200);

        const json all = api.run("Cat", "all");
        EXPECT_EQ(all["status"], "done") << all.dump();
        EXPECT_EQ(all["total"], 300) << all.dump();
        EXPECT_EQ(all["done"], 300);
        EXPECT_EQ(all["skipped"], expect_skipped.size());
        EXPECT_EQ(all["sent"], expect_stored.size());
        EXPECT_EQ(all["masterReads"], expect_masters);
        boxed = api.with_boxes("Cat");

        // Nothing changed: an ordinary run analyses no stored photo again,
        // and tries only the photos that had no pixels.
        const json again = api.run("Cat", "new");
        EXPECT_EQ(again["status"], "done") << again.dump();
        EXPECT_EQ(again["total"], expect_skipped.size()) << again.dump();
        EXPECT_EQ(again["skipped"], expect_skipped.size());
        EXPECT_EQ(again["sent"], 0);
        EXPECT_EQ(again["masterReads"], 0);
        ASSERT_EQ(program.stop(), 0);
    }
    EXPECT_FALSE(boxed.empty());
    for (const auto& id : boxed) EXPECT_TRUE(expect_stored.contains(id)) << id << " has boxes but no pixels";

    std::optional<std::string> analysed_before;
    home.with_db([&](db::Connection& c) {
        EXPECT_EQ(strings_of(c, "SELECT lr_id FROM images WHERE catalog = 'Cat'"), expect_stored);
        EXPECT_EQ(strings_of(c, "SELECT lr_id FROM analysis_skips WHERE catalog = 'Cat' AND reason = 'no_pixels'"),
                  expect_skipped);
        // The boxes the listing showed are the boxes stored.
        EXPECT_EQ(strings_of(c, "SELECT DISTINCT i.lr_id FROM detections d JOIN images i ON i.id = d.image_id "
                                "WHERE i.catalog = 'Cat'"),
                  boxed);
        // Every stored photo carries its preview's digest, or none without one.
        auto rows = c.query("SELECT lr_id, develop_sig FROM images WHERE catalog = 'Cat'");
        ASSERT_TRUE(rows);
        std::map<std::string, int> local_of;
        for (const auto& [id, g] : gid) local_of[g] = id;
        ASSERT_TRUE(rows->for_each([&](const db::Row& r) {
            const int id = local_of.at(r.str(0));
            const auto e = entry.find(id);
            EXPECT_EQ(r.opt_str(1), e == entry.end() ? std::nullopt : std::optional<std::string>("d:" + e->second.second))
                << r.str(0);
            return true;
        }));
        analysed_before = c.query_str("SELECT CAST(max(analyzed_at) AS VARCHAR) FROM images").value_or(std::nullopt);
        EXPECT_EQ(count(c, "SELECT total FROM source_coverage WHERE catalog = 'Cat'"), 300);
        EXPECT_EQ(count(c, "SELECT not_reached FROM source_coverage WHERE catalog = 'Cat'"), 0);
        EXPECT_EQ(count(c, "SELECT COUNT(*) FROM changes WHERE kind = 'photo_removed'"), 0);
    });

    // Lightroom Classic renders one photo again: a new digest in previews.db,
    // its preview file renamed with it.
    const int rendered = std::ranges::find_if(kind, [&](const auto& kv) {
                             return kv.second == Pixels::pyramid && kv.first != posted;
                         })->first;
    const std::string new_digest = "0badf00d";
    {
        const auto& [uuid, digest] = entry.at(rendered);
        fs::rename(*lr::lrprev_path(companion, uuid, digest), *lr::lrprev_path(companion, uuid, new_digest));
        ASSERT_TRUE(quillo_test::command_output(
            {"sqlite3", (companion / "previews.db").string(),
             fmt::format("UPDATE ImageCacheEntry SET digest = '{}' WHERE imageId = {}", new_digest, rendered)}));
    }
    // Photos deleted from the catalog: the first three are retired; those
    // deleted while a write-ahead log lies beside the catalog, while
    // Lightroom Classic holds it, or with 60 % of it gone, are not.
    std::vector<std::string> stored_in_order;
    for (const auto& [id, g] : gid)
        if (expect_stored.contains(g) && id != rendered && id != posted) stored_in_order.push_back(g);
    std::size_t next = 0;
    auto take = [&](std::size_t n) {
        std::set<std::string> out;
        for (; n > 0; --n) out.insert(stored_in_order.at(next++));
        return out;
    };
    auto delete_sql = [](const std::set<std::string>& ids) {
        return fmt::format("DELETE FROM Adobe_images WHERE id_global IN ({})", sql_list(ids));
    };
    const std::set<std::string> retired = take(3), under_wal = take(3), under_lock = take(3);
    {
        quillo_test::Program program(home.dir.path(), "changes");
        ASSERT_TRUE(program.up) << quillo_test::slurp(program.proc.err);
        Api api(program);
        // The catalog is known from the last session: no plug-in is needed.
        const json rerender = api.run("Cat", "new");
        EXPECT_EQ(rerender["total"], expect_skipped.size() + 1)
            << rerender.dump() << "\n" << quillo_test::slurp(home.dir.path() / "direct.stderr") << "\n"
            << quillo_test::slurp(program.proc.err);
        EXPECT_EQ(rerender["sent"], 1) << rerender.dump();

        ASSERT_TRUE(quillo_test::command_output({"sqlite3", catalog.string(), delete_sql(retired)}));
        EXPECT_EQ(api.run("Cat", "new")["status"], "done");

        const fs::path wal = lr::wal_path_of(catalog);
        ASSERT_TRUE(quillo_test::command_output({"sqlite3", catalog.string(), delete_sql(under_wal)}));
        std::ofstream(wal) << "";
        EXPECT_EQ(api.run("Cat", "new")["status"], "done");
        fs::remove(wal);

        {
            quillo_test::lrcat::Holder holder(catalog, "PRAGMA locking_mode=EXCLUSIVE; BEGIN EXCLUSIVE; " +
                                                           delete_sql(under_lock) + "; COMMIT;");
            ASSERT_TRUE(holder.ok());
            EXPECT_EQ(api.run("Cat", "new")["status"], "done");
        }
        // 60 % of the photos gone at once.
        ASSERT_TRUE(quillo_test::command_output(
            {"sqlite3", catalog.string(),
             "DELETE FROM Adobe_images WHERE id_local IN (SELECT id_local FROM Adobe_images ORDER BY id_local "
             "LIMIT (SELECT COUNT(*) * 6 / 10 FROM Adobe_images))"}));
        EXPECT_EQ(api.run("Cat", "new")["status"], "done");
        ASSERT_EQ(program.stop(), 0);
        const std::string log = quillo_test::slurp(program.proc.err);
        // Each of the three reads said why it retired nothing.
        for (const char* why : {"a write-ahead log lies beside the catalog — nothing retired",
                                "catalog read without its lock", "the loss looks implausible"})
            EXPECT_NE(log.find(why), std::string::npos) << why << "\n" << log;
    }

    home.with_db([&](db::Connection& c) {
        EXPECT_EQ(c.query_str(fmt::format("SELECT develop_sig FROM images WHERE lr_id = '{}'", gid.at(rendered)))
                      .value_or(std::nullopt),
                  "d:" + new_digest);
        ASSERT_TRUE(analysed_before);
        EXPECT_EQ(strings_of(c, fmt::format("SELECT lr_id FROM images WHERE analyzed_at > TIMESTAMP '{}'",
                                            *analysed_before)),
                  std::set<std::string>{gid.at(rendered)})
            << "only the rendered photo was analysed again";
        EXPECT_EQ(strings_of(c, "SELECT lr_id FROM changes WHERE kind = 'photo_removed'"), retired);
        std::set<std::string> kept = expect_stored;
        for (const auto& id : retired) kept.erase(id);
        EXPECT_EQ(strings_of(c, "SELECT lr_id FROM images WHERE catalog = 'Cat'"), kept)
            << "only the three photos deleted from a trusted, plausible read are retired";
    });
}

// The "metadata" scope over 2,500 known photos after the sqlite3 tool gave
// the catalog new ratings, labels, positions and countries: the database
// then holds the catalog's values, but for a photo placed by hand and one
// placed by a trip.
TEST(DirectRunProcess, MetadataRunOf2500PhotosStoresTheCatalogsValues) {
    const Fixtures fx;
    QUILLO_NEED_FIXTURES(fx.missing());
    quillo_test::IsolatedHome isolated;
    Home home(fx, Home::Settings{});
    auto made = quillo_test::lrcat::make_catalog(home.dir / "cat", {"--photos", "2500", "--folders", "20"}, "Cat");
    ASSERT_TRUE(made);
    const fs::path catalog = *made;

    std::map<int, std::string> gid;
    for (const auto& r : cli_rows(catalog, "SELECT id_local, id_global FROM Adobe_images"))
        gid[r["id_local"].get<int>()] = r["id_global"].get<std::string>();
    ASSERT_EQ(gid.size(), 2500u);
    const std::string manual = gid.at(1), trip = gid.at(2);
    home.with_db([&](db::Connection& c) {
        ASSERT_TRUE(c.execute("INSERT INTO catalogs (name, path, kind) VALUES ('Cat', ?, 'lightroom')",
                              db::params(catalog.string())));
        auto app = db::Appender::create(c, "images");
        ASSERT_TRUE(app);
        for (const char* col : {"lr_id", "catalog", "lat", "lon", "country", "country_code", "rating"})
            ASSERT_TRUE(app->add_column(col));
        for (const auto& [id, g] : gid)
            ASSERT_TRUE(app->append_row(g, std::string("Cat"), 10.0, 20.0, std::string("Chad"), std::string("TD"), 0));
        ASSERT_TRUE(app->close());
        ASSERT_TRUE(c.execute("UPDATE images SET location_manual = TRUE WHERE lr_id = ?", db::params(manual)));
        // The trip photo lies inside a trip of its dates that placed it.
        ASSERT_TRUE(c.exec("INSERT INTO trips (id, start_date, end_date, name, lat, lon) VALUES (7, DATE '2012-03-01', "
                           "DATE '2012-03-31', 'Chad', 10.0, 20.0)"));
        ASSERT_TRUE(c.execute("UPDATE images SET trip_id = 7, captured_at = TIMESTAMP '2012-03-12 02:12:00' WHERE "
                              "lr_id = ?",
                              db::params(trip)));
    });

    // Lightroom Classic's edits: ratings, labels, countries with their
    // codes, and a new position for every photo with one (the trip photo's
    // removed), inside the country its IPTC fields name.
    const std::string by_code =
        "(SELECT trim(k.value) FROM AgHarvestedIptcMetadata m JOIN AgInternedIptcIsoCountryCode k ON k.id_local = "
        "m.isoCountryCodeRef WHERE m.image = AgHarvestedExifMetadata.image)";
    ASSERT_TRUE(quillo_test::command_output(
        {"sqlite3", catalog.string(),
         "UPDATE Adobe_images SET rating = 1 + id_local % 5, colorLabels = CASE id_local % 5 WHEN 0 THEN 'Red' "
         "WHEN 1 THEN 'Green' WHEN 2 THEN 'Blue' WHEN 3 THEN 'Purple' ELSE NULL END; "
         "UPDATE AgInternedIptcCountry SET value = CASE trim(value) WHEN 'France' THEN 'France' WHEN 'Deutschland' "
         "THEN 'Germany' WHEN 'España' THEN 'Spain' WHEN 'Italia' THEN 'Italy' ELSE 'Portugal' END; "
         "UPDATE AgInternedIptcIsoCountryCode SET value = CASE trim(value) WHEN 'FR' THEN 'FR' WHEN 'DE' THEN 'DE' "
         "WHEN 'ES' THEN 'ES' WHEN 'IT' THEN 'IT' ELSE 'PT' END; "
         "UPDATE AgHarvestedExifMetadata SET hasGPS = 1, gpsLatitude = (CASE " + by_code +
             " WHEN 'DE' THEN 51.0 WHEN 'ES' THEN 40.0 WHEN 'IT' THEN 42.8 WHEN 'PT' THEN 39.6 ELSE 46.5 END) + "
             "(image % 50) * 0.001, gpsLongitude = (CASE " + by_code +
             " WHEN 'DE' THEN 10.0 WHEN 'ES' THEN -3.7 WHEN 'IT' THEN 12.5 WHEN 'PT' THEN -8.0 ELSE 2.5 END) + "
             "(image % 50) * 0.001; "
             "DELETE FROM AgHarvestedExifMetadata WHERE image = 2"}));

    struct Want {
        std::optional<std::int64_t> rating;
        std::optional<std::string> label;
        std::optional<double> lat, lon;
        std::optional<std::string> country;
    };
    std::map<std::string, Want> want;
    for (const auto& r : cli_rows(
             catalog,
             "SELECT i.id_global AS g, i.rating AS rating, lower(i.colorLabels) AS label, e.gpsLatitude AS lat, "
             "e.gpsLongitude AS lon, c.value AS country, k.value AS code FROM Adobe_images i "
             "LEFT JOIN AgHarvestedExifMetadata e ON e.image = i.id_local "
             "LEFT JOIN AgHarvestedIptcMetadata m ON m.image = i.id_local "
             "LEFT JOIN AgInternedIptcCountry c ON c.id_local = m.countryRef "
             "LEFT JOIN AgInternedIptcIsoCountryCode k ON k.id_local = m.isoCountryCodeRef")) {
        Want w;
        if (!r["rating"].is_null()) w.rating = r["rating"].get<std::int64_t>();
        if (!r["label"].is_null()) w.label = r["label"].get<std::string>();
        if (!r["lat"].is_null() && !r["lon"].is_null()) w.lat = r["lat"].get<double>(), w.lon = r["lon"].get<double>();
        if (!r["country"].is_null() && !r["code"].is_null())
            w.country = stored_country(r["country"].get<std::string>(), r["code"].get<std::string>());
        want[r["g"].get<std::string>()] = w;
    }
    ASSERT_EQ(want.size(), 2500u);

    std::size_t data_changed = 0;
    std::string log;
    {
        quillo_test::Program program(home.dir.path(), "metadata");
        ASSERT_TRUE(program.up) << quillo_test::slurp(program.proc.err);
        Api api(program);
        // The trips pass at launch places the trip's photo and says so with
        // an event of its own: it is let finish, and its event arrive, first.
        const auto settle = Clock::now() + std::chrono::seconds(30);
        for (;;) {
            const std::string text = quillo_test::slurp(program.proc.err);
            const auto trips = text.find("[trips] ");
            if (trips != std::string::npos && text.find("quillo://data-changed", trips) != std::string::npos) break;
            if (Clock::now() > settle) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        const json b = api.run("Cat", "metadata");
        EXPECT_EQ(b["status"], "done") << b.dump();
        EXPECT_EQ(b["total"], 2500) << b.dump();
        EXPECT_EQ(b["done"], 2500);
        EXPECT_EQ(b["sent"], 0) << "nothing is analysed";
        // The run says it is done just before it sends its own event: that
        // event is waited for (a slow build can be stopped in between), and
        // any more than the four would still show in the count.
        const auto sent = Clock::now() + std::chrono::seconds(30);
        for (;;) {
            const std::string text = quillo_test::slurp(program.proc.err);
            const auto from = text.find("lrcat scan \"Cat\"");
            if (from != std::string::npos && count_of(text.substr(from), "[window] quillo://data-changed") >= 4) break;
            if (Clock::now() > sent) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        ASSERT_EQ(program.stop(), 0);
        log = quillo_test::slurp(program.proc.err);
        // The events from the run's first line on (the launch's own events
        // may still be on their way when the run starts).
        const auto begun = log.find("lrcat scan \"Cat\"");
        ASSERT_NE(begun, std::string::npos) << log;
        data_changed = count_of(log.substr(begun), "[window] quillo://data-changed");
    }
    // One per tranche of 1,000 (1,000, 1,000, 500) and the run's own at its end.
    EXPECT_EQ(data_changed, 4u) << log;

    home.with_db([&](db::Connection& c) {
        auto rows = c.query("SELECT lr_id, rating, color_label, CAST(lat AS DOUBLE), CAST(lon AS DOUBLE), country, "
                            "session_id FROM images WHERE catalog = 'Cat'");
        ASSERT_TRUE(rows);
        std::size_t checked = 0, countries = 0;
        ASSERT_TRUE(rows->for_each([&](const db::Row& r) {
            const std::string id = r.str(0);
            const Want& w = want.at(id);
            EXPECT_EQ(r.opt_i64(1), w.rating) << id;
            EXPECT_EQ(r.opt_str(2), w.label) << id;
            const auto lat = r.opt_f64(3), lon = r.opt_f64(4);
            if (id == manual || id == trip) {
                // Placed by hand or by the trip: the position stays.
                EXPECT_EQ(lat, 10.0) << id << (id == trip ? " (trip)" : " (by hand)");
                EXPECT_EQ(lon, 20.0) << id;
                if (id == manual) EXPECT_EQ(r.opt_str(5), "Chad") << id;
            } else if (w.lat) {
                EXPECT_TRUE(lat && lon) << id;
                EXPECT_NEAR(lat.value_or(0), *w.lat, 1e-4) << id;
                EXPECT_NEAR(lon.value_or(0), *w.lon, 1e-4) << id;
            } else {
                EXPECT_FALSE(lat || lon) << id << ": the catalog no longer holds a position";
            }
            // The trip's photo takes its place from the trip.
            if (id != manual && id != trip && w.country) {
                EXPECT_EQ(r.opt_str(5), w.country) << id;
                ++countries;
            }
            EXPECT_FALSE(r.opt_i64(6)) << id << " was analysed";
            ++checked;
            return true;
        }));
        EXPECT_EQ(checked, 2500u);
        EXPECT_GT(countries, 2000u);
    });
}
