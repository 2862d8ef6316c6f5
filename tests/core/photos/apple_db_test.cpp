/*
 * Builds small Photos libraries from SQL in temporary directories and checks library choice,
 * metadata reading, coverage counts and cloud-only detection against them. HOME and
 * QUILLO_APPLE_LIBRARY steer which library open_for sees, so the tests set them through ScopedEnv
 * before opening one. Asset number i means the same row throughout: assets_sql writes it with
 * primary key i, and uuid and local_id derive its identifiers. Key sets, coverage counts and the
 * cloud-only set are compared with the sqlite3 CLI's own queries on the same database. When
 * make_library gives nothing, QUILLO_NEED_FIXTURES receives a reason before the library is used.
 */
#include "core/photos/apple_db.h"

#include <cstdlib>
#include <fstream>

#include <nlohmann/json.hpp>

#include "support/test_support.h"

namespace {

namespace fs = std::filesystem;
using quillo_core::apple_db::AppleMetaDb;
using quillo_core::apple_db::asset_uuid;
using quillo_core::apple_db::cloud_only_in;
using quillo_test::ScopedEnv;
using quillo_test::TempDir;

// uuid(7) is 00000007-AAAA-BBBB-CCCC-000000000007. The number fills the first eight characters, so
// the cloud-only test can turn a ZUUID back into its asset number with stoi.
std::string uuid(int i) { return fmt::format("{:08d}-AAAA-BBBB-CCCC-{:012d}", i, i); }
std::string local_id(int i) { return uuid(i) + "/L0/001"; }

// A library written by the fixture tool (the sqlite3 CLI) with `sql` run in it.
std::optional<fs::path> make_library(const fs::path& dir, const std::string& name, const std::string& sql) {
    const fs::path tool = fs::path(QUILLO_SOURCE_DIR) / "tools" / "make_photos_library";
    fs::create_directories(dir);
    const fs::path script = dir / (name + ".sql");
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // script before the shell reads it.
    std::ofstream(script) << sql;
    // The single quotes keep a name with a space, such as Photos Library, as one argument; the
    // paths must not contain a single quote themselves.
    const std::string cmd = fmt::format("'{}' '{}' '{}' < '{}' > /dev/null", tool.string(), dir.string(), name,
                                        script.string());
    if (std::system(cmd.c_str()) != 0) return std::nullopt;
    // One test lists this directory and takes its first entry as a library, so the script must not
    // stay beside the results.
    fs::remove(script);
    return dir / (name + ".photoslibrary");
}

// Both bounds are inclusive. Z_PK equals the asset number, which lets later INSERT statements use
// that number directly as ZASSET.
std::string assets_sql(int from, int to) {
    std::string sql;
    for (int i = from; i <= to; ++i)
        sql += fmt::format("INSERT INTO ZASSET (Z_PK, ZUUID, ZKIND) VALUES ({}, '{}', 0);\n", i, uuid(i));
    return sql;
}

std::vector<std::string> ids(int from, int to) {
    std::vector<std::string> out;
    for (int i = from; i <= to; ++i) out.push_back(local_id(i));
    return out;
}

// The sqlite3 CLI's rows of a query on the database, as JSON objects.
nlohmann::json cli_rows(const fs::path& library, const std::string& sql) {
    // With immutable=1 SQLite takes no locks and makes no journal files, so reading the expected
    // rows does not disturb the library under test.
    auto out = quillo_test::command_output(
        {"sqlite3", "-json", "file:" + (library / "database/Photos.sqlite").string() + "?immutable=1", sql});
    // The CLI prints nothing for a query without rows, and parse would throw on empty text. A
    // command that did not run ends up as an empty array too.
    if (!out || out->find_first_not_of(" \n") == std::string::npos) return nlohmann::json::array();
    return nlohmann::json::parse(*out);
}

std::optional<std::string> sha256(const fs::path& file) {
    auto out = quillo_test::command_output({"sha256sum", file.string()});
    if (!out) return std::nullopt;
    // sha256sum prints 64 hexadecimal digits followed by the file name; only the digest is wanted
    // for comparison.
    return out->substr(0, 64);
}

TEST(AppleDbIds, AssetUuidRule) {
    // One leading "ap:" is dropped, not a repeated one, and the rest is cut at its first slash:
    // ap:ap:ABC/L0 gives ap:ABC. Text without a slash is kept whole.
    for (auto [in, want] : std::vector<std::pair<std::string, std::string>>{
             {"ABC/L0/001", "ABC"}, {"ap:ABC/L0/001", "ABC"}, {"ap:ap:ABC/L0", "ap:ABC"},
             {"ABC", "ABC"}, {"", ""}, {"/L0", ""}})
        EXPECT_EQ(asset_uuid(in), want) << in;
    // Absent and all-blank text both come out as nullopt, so a caller has a single "unknown" to
    // test for.
    EXPECT_EQ(quillo_core::apple_db::text(std::nullopt), std::nullopt);
    EXPECT_EQ(quillo_core::apple_db::text(std::string_view("   ")), std::nullopt);
    EXPECT_EQ(quillo_core::apple_db::text(std::string_view("  Canon \t")), "Canon");
}

// Two libraries under HOME knowing 10 and 20 of the 24 sampled assets: the
// one knowing more is read; with equal hits the first examined wins; an
// explicit library is the only one looked at.
TEST(AppleDbOpen, ChoosesTheLibraryKnowingMostOfTheSample) {
    TempDir home;
    ScopedEnv h("HOME", home.path().c_str());
    // A value inherited from the shell would be the only candidate and hide the libraries made
    // under HOME.
    ScopedEnv lib_env("QUILLO_APPLE_LIBRARY", nullptr);
    const fs::path libs = home / "Library/Photos/Libraries";
    fs::create_directories(libs);
    auto few = make_library(libs, "few", assets_sql(1, 10));
    auto many = make_library(libs, "many", assets_sql(1, 20));
    QUILLO_NEED_FIXTURES(few && many ? std::nullopt : std::optional<std::string>("sqlite3 CLI"));
    const auto before = sha256(*many / "database/Photos.sqlite");

    // Numbers 21 to 30 are in neither library, so the better candidate wins without knowing
    // everything asked for.
    const auto sample = ids(1, 30);
    auto db = AppleMetaDb::open_for(sample);
    ASSERT_TRUE(db);
    EXPECT_EQ(db->library(), *many);
    // The connection is closed first, so that anything written on closing would also show in the
    // digest and the file checks below.
    db.reset();
    EXPECT_EQ(sha256(*many / "database/Photos.sqlite"), before);
    EXPECT_FALSE(fs::exists(*many / "database/Photos.sqlite-journal"));
    EXPECT_FALSE(fs::exists(*many / "database/Photos.sqlite-wal"));

    // Equal hits: only the first five assets asked for, both know them all,
    // and the search stops at the first library examined.
    fs::directory_iterator it(libs);
    // Directory order is unspecified, so the library expected to win the tie is read from the file
    // system instead of being named here.
    std::vector<fs::path> order;
    for (auto& e : it) order.push_back(e.path());
    auto equal = AppleMetaDb::open_for(ids(1, 5));
    ASSERT_TRUE(equal);
    EXPECT_EQ(equal->library(), order.front());

    // Nothing known anywhere, or nothing asked.
    EXPECT_FALSE(AppleMetaDb::open_for(ids(500, 510)));
    EXPECT_FALSE(AppleMetaDb::open_for(std::vector<std::string>{}));

    // QUILLO_APPLE_LIBRARY names the only candidate, even one knowing none.
    TempDir other;
    auto lone = make_library(other.path(), "lone", assets_sql(100, 101));
    ASSERT_TRUE(lone);
    ScopedEnv named("QUILLO_APPLE_LIBRARY", lone->c_str());
    // The library "many" under HOME knows assets of this sample; an empty result shows that the
    // search does not fall back to it.
    EXPECT_FALSE(AppleMetaDb::open_for(sample));
    auto found = AppleMetaDb::open_for(ids(100, 101));
    ASSERT_TRUE(found);
    EXPECT_EQ(found->library(), *lone);
}

TEST(AppleDbOpen, DefaultLibraryComesFirstAndIsNotListedTwice) {
    TempDir home;
    ScopedEnv h("HOME", home.path().c_str());
    ScopedEnv lib_env("QUILLO_APPLE_LIBRARY", nullptr);
    // Both libraries hold the same three assets, so hits cannot decide and only the order of
    // examination does.
    auto def = make_library(home / "Pictures", "Photos Library", assets_sql(1, 3));
    auto other = make_library(home / "Pictures", "Other", assets_sql(1, 3));
    QUILLO_NEED_FIXTURES(def && other ? std::nullopt : std::optional<std::string>("sqlite3 CLI"));
    auto db = AppleMetaDb::open_for(ids(1, 3));
    ASSERT_TRUE(db);
    EXPECT_EQ(db->library(), *def);
}

// Builds a fresh library for each test, with rows that sit on the edges of the reading rules.
// library_ stays empty when the tool fails, so a test must pass QUILLO_NEED_FIXTURES before
// dereferencing it.
class AppleDbRead : public ::testing::Test {
protected:
    void SetUp() override {
        // One row per case of the facts' rules; asset 9 has no attributes,
        // 10 is a video.
        const std::string sql = assets_sql(1, 9) + R"(
INSERT INTO ZASSET (Z_PK, ZUUID, ZKIND) VALUES (10, ')" + uuid(10) + R"(', 1);
INSERT INTO ZASSET (Z_PK, ZUUID, ZKIND) VALUES (11, NULL, 0);
INSERT INTO ZEXTENDEDATTRIBUTES (ZASSET, ZCAMERAMAKE, ZCAMERAMODEL, ZLENSMODEL, ZFOCALLENGTH, ZISO,
  ZAPERTURE, ZSHUTTERSPEED, ZDATECREATED, ZLATITUDE, ZLONGITUDE) VALUES
 (1, ' Canon ', 'EOS R5', 'RF100-500mm', 400.0, 800, 7.1, 0.002, 0.0, 45.5, 6.25),
 (2, '   ', NULL, '', 0.0, 0, 0.0, 0.0, 0.5, -180.0, 6.0),
 (3, 'Nikon', 'Z 9', NULL, NULL, NULL, NULL, NULL, 0.0004, 0.0, 0.0),
 (4, NULL, NULL, NULL, NULL, NULL, NULL, NULL, 0.9996, 91.0, 10.0),
 (5, NULL, NULL, NULL, NULL, NULL, NULL, NULL, -0.5, 10.0, 180.0),
 (6, NULL, NULL, NULL, NULL, NULL, NULL, NULL, -978307200.0, NULL, 3.0),
 (7, 'Sony', 'A1', NULL, NULL, 'high', NULL, NULL, 1.0, NULL, NULL),
 (8, 'Sony', 'A7', NULL, 'x', NULL, NULL, NULL, NULL, NULL, NULL),
 (10, 'Canon', NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL),
 (11, 'Canon', NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL);
INSERT INTO ZINTERNALRESOURCE (ZASSET, ZRESOURCETYPE, ZLOCALAVAILABILITY, ZUNORIENTEDWIDTH, ZUNORIENTEDHEIGHT) VALUES
 (1, 0, 1, 4000, 3000), (2, 0, 1, 400, 300), (3, 0, 0, 4000, 3000), (3, 1, 1, 4000, 3000),
 (4, 0, 1, 300, 480), (5, 0, 1, NULL, NULL), (10, 0, 0, 10, 10);
)";
        home_ = std::make_unique<TempDir>();
        library_ = make_library(home_->path(), "lib", sql);
    }
    // Held by the fixture because library_ points into this directory; a TempDir local to SetUp
    // would be destroyed before the test body runs.
    std::unique_ptr<TempDir> home_;
    std::optional<fs::path> library_;
};

TEST_F(AppleDbRead, BulkFollowsTheFactRules) {
    QUILLO_NEED_FIXTURES(library_ ? std::nullopt : std::optional<std::string>("sqlite3 CLI"));
    ScopedEnv named("QUILLO_APPLE_LIBRARY", library_->c_str());
    std::vector<std::string> asked = ids(1, 11);
    asked[0] = "ap:" + asked[0];  // keyed as given
    auto db = AppleMetaDb::open_for(asked);
    ASSERT_TRUE(db);
    const auto meta = db->bulk(asked);

    // The rows the sqlite3 CLI reads with the same join, restricted to the
    // assets asked for, minus those whose values are of another type (7, 8).
    std::set<std::string> want_keys;
    // typeof yields 'null' for NULL, so rows with a missing ISO or focal length stay in. Assets 1
    // to 6 and 10 remain.
    for (const auto& row : cli_rows(*library_, "SELECT a.ZUUID AS u FROM ZASSET a JOIN ZEXTENDEDATTRIBUTES e "
                                                "ON e.ZASSET = a.Z_PK WHERE a.ZUUID IS NOT NULL AND "
                                                "typeof(e.ZISO) <> 'text' AND typeof(e.ZFOCALLENGTH) <> 'text'")) {
        const std::string u = row["u"];
        // The uuid is mapped back to the identifier as asked, so asset 1 is expected under its
        // "ap:" form.
        for (const auto& id : asked)
            if (asset_uuid(id) == u) want_keys.insert(id);
    }
    std::set<std::string> got_keys;
    for (const auto& [k, _] : meta) got_keys.insert(k);
    EXPECT_EQ(got_keys, want_keys);
    ASSERT_TRUE(meta.contains(asked[0]));

    const auto& a = meta.at(asked[0]);
    EXPECT_EQ(a.camera_make, "Canon");
    EXPECT_EQ(a.camera_model, "EOS R5");
    EXPECT_EQ(a.lens, "RF100-500mm");
    EXPECT_EQ(a.iso, "800");
    EXPECT_EQ(a.captured_at, "2001-01-01T00:00:00");
    // 45.5 and 6.25 are exact in binary, so comparing floats for equality is sound here.
    EXPECT_EQ(a.lat, 45.5f);
    EXPECT_EQ(a.lon, 6.25f);
    EXPECT_TRUE(a.focal_mm && a.aperture && a.shutter_speed);

    struct Case {
        int asset;
        std::optional<std::string> captured;
        bool has_position;
    };
    // The fraction is cut, not rounded: 0.9996 stays at .999, and 0.0004 leaves zero milliseconds,
    // which are not printed. Latitudes -180 and 91 are out of range, 0/0 counts as no position,
    // longitude 180 is still valid, and a longitude alone sets neither field.
    for (const Case& c : {Case{2, "2001-01-01T00:00:00.500", false}, Case{3, "2001-01-01T00:00:00", false},
                          Case{4, "2001-01-01T00:00:00.999", false}, Case{5, "2000-12-31T23:59:59.500", true},
                          Case{6, std::nullopt, false}}) {
        SCOPED_TRACE(c.asset);
        const auto& m = meta.at(local_id(c.asset));
        EXPECT_EQ(m.captured_at, c.captured);
        EXPECT_EQ(m.lat.has_value(), c.has_position);
        EXPECT_EQ(m.lon.has_value(), c.has_position);
    }
    // In asset 2 blank text and zero numbers both stand for "unknown", not for values.
    const auto& blank = meta.at(local_id(2));
    EXPECT_EQ(blank.camera_make, std::nullopt);
    EXPECT_EQ(blank.lens, std::nullopt);
    EXPECT_EQ(blank.iso, std::nullopt);
    EXPECT_EQ(blank.aperture, std::nullopt);
    EXPECT_EQ(blank.shutter_speed, std::nullopt);
}

TEST_F(AppleDbRead, CoverageAndCloudOnlyEqualTheCli) {
    QUILLO_NEED_FIXTURES(library_ ? std::nullopt : std::optional<std::string>("sqlite3 CLI"));
    ScopedEnv named("QUILLO_APPLE_LIBRARY", library_->c_str());
    const auto asked = ids(1, 11);
    auto db = AppleMetaDb::open_for(asked);
    ASSERT_TRUE(db);

    auto cov = db->coverage();
    ASSERT_TRUE(cov) << cov.error().to_string();
    // This counts raw columns, unlike bulk: the blank make of asset 2 is not '' and is counted,
    // giving camera_make 7. SQLite sorts text above numbers, so 'high' > 0 holds and asset 7
    // counts under iso.
    const auto cli = cli_rows(*library_,
                              "SELECT count(*) AS assets, "
                              "coalesce(sum(ZCAMERAMAKE IS NOT NULL AND ZCAMERAMAKE <> ''),0) AS camera_make, "
                              "coalesce(sum(ZCAMERAMODEL IS NOT NULL AND ZCAMERAMODEL <> ''),0) AS camera_model, "
                              "coalesce(sum(ZLENSMODEL IS NOT NULL AND ZLENSMODEL <> ''),0) AS lens, "
                              "coalesce(sum(ZFOCALLENGTH IS NOT NULL AND ZFOCALLENGTH > 0),0) AS focal_length, "
                              "coalesce(sum(ZISO IS NOT NULL AND ZISO > 0),0) AS iso, "
                              "coalesce(sum(ZAPERTURE IS NOT NULL AND ZAPERTURE > 0),0) AS aperture, "
                              "coalesce(sum(ZSHUTTERSPEED IS NOT NULL AND ZSHUTTERSPEED > 0),0) AS shutter_speed "
                              "FROM ZEXTENDEDATTRIBUTES");
    ASSERT_EQ(cli.size(), 1u);
    // nlohmann::json sorts its keys, so this comparison ignores order. The next check covers
    // order: sorted keys would begin with aperture.
    EXPECT_EQ(nlohmann::json(*cov), cli[0]);
    EXPECT_EQ(cov->begin().key(), "assets");

    auto cloud = cloud_only_in(db->conn(), asked, 480);
    ASSERT_TRUE(cloud);
    std::set<std::string> want;
    // Assets 2, 3, 5, 6, 7, 8 and 9 are expected: 3 has only a local resource of another type, 5
    // has no known size, and 6 to 9 have no resource row.
    for (const auto& row : cli_rows(*library_,
                                    "SELECT a.ZUUID AS u FROM ZASSET a WHERE a.ZKIND = 0 AND a.ZUUID IS NOT NULL "
                                    "AND NOT EXISTS (SELECT 1 FROM ZINTERNALRESOURCE r WHERE r.ZASSET = a.Z_PK "
                                    "AND r.ZRESOURCETYPE = 0 AND r.ZLOCALAVAILABILITY = 1 AND "
                                    "MAX(COALESCE(r.ZUNORIENTEDWIDTH, 0), COALESCE(r.ZUNORIENTEDHEIGHT, 0)) >= 480)"))
        want.insert(local_id(std::stoi(std::string(row["u"]).substr(0, 8))));
    EXPECT_EQ(*cloud, want);
    // A 400-pixel original is too small; a video is never reported.
    EXPECT_TRUE(cloud->contains(local_id(2)));
    EXPECT_FALSE(cloud->contains(local_id(1)));
    // Its original is 300 by 480: the longer side is what counts, and exactly 480 is enough.
    EXPECT_FALSE(cloud->contains(local_id(4)));
    EXPECT_FALSE(cloud->contains(local_id(10)));
}

TEST(AppleDbBroken, BrokenDatabaseGivesNothingRatherThanAPartialAnswer) {
    TempDir dir;
    // ZASSET keeps its rows, so open_for still recognises the library and the failure only appears
    // in the later queries.
    auto lib = make_library(dir.path(), "broken", assets_sql(1, 2) + "DROP TABLE ZINTERNALRESOURCE;"
                                                                      "DROP TABLE ZEXTENDEDATTRIBUTES;");
    QUILLO_NEED_FIXTURES(lib ? std::nullopt : std::optional<std::string>("sqlite3 CLI"));
    ScopedEnv named("QUILLO_APPLE_LIBRARY", lib->c_str());
    auto db = AppleMetaDb::open_for(ids(1, 2));
    ASSERT_TRUE(db);
    EXPECT_TRUE(db->bulk(ids(1, 2)).empty());
    EXPECT_FALSE(db->coverage());
    // An empty set would claim that no asset is cloud-only; nullopt keeps a failed query apart
    // from that answer.
    EXPECT_EQ(cloud_only_in(db->conn(), ids(1, 2), 480), std::nullopt);
}

}  // namespace
