// The catalog readers against the sqlite3 command-line tool on a generated
// 5,000-photo catalog that carries the edge cases: every photo record,
// place, capture time, keyword path, camera maker (XMP written by
// exiftool), id set, folder and preview entry must equal what the tool
// reads with the same statements, mapped by the record rules.
#include <cmath>
#include <set>
#include <unordered_set>

#include "core/decode/image_source/photo_meta.h"
#include "core/lightroom/audit.h"
#include "core/lightroom/catalog_open.h"
#include "core/lightroom/facts.h"
#include "core/lightroom/photos.h"
#include "core/lightroom/previews.h"
#include "core/lightroom/lrcat_fixture.h"

namespace {

namespace fs = std::filesystem;
namespace lr = quillo_core::lrcat;
namespace img = quillo_core::image_source;
using nlohmann::json;
using namespace quillo_test::lrcat;

// SQL NULL arrives as JSON null and becomes no value, while an empty string stays a value. get
// throws on any other type, so callers pass columns that hold text or null.
std::optional<std::string> opt_text(const json& v) {
    if (v.is_null()) return std::nullopt;
    return v.get<std::string>();
}
// An empty string finds no character either, so it counts as blank along with runs of spaces, tabs
// and line ends.
bool non_blank(const std::string& s) { return s.find_first_not_of(" \t\r\n") != std::string::npos; }
// Blank text counts as no place, but text that has content is returned untrimmed: " Arles" keeps
// its leading space.
std::optional<std::string> place_of(const json& v) {
    if (v.is_null() || !non_blank(v.get<std::string>())) return std::nullopt;
    return v.get<std::string>();
}

// The colour-label table, for the label texts the generator writes.
std::optional<std::string> label_of(const json& v) {
    // The lookup is exact, with no trimming or case folding, so " Rouge " is a key with its
    // spaces. A text outside the table means no colour, not an error.
    static const std::map<std::string, std::string> table{
        {"Red", "red"},   {" Rouge ", "red"}, {"GRÜN", "green"}, {"jaune", "yellow"}, {"Blau", "blue"},
        {"lila", "purple"}, {"紫色", "purple"}, {"レッド", "red"}};
    if (v.is_null()) return std::nullopt;
    auto it = table.find(v.get<std::string>());
    if (it == table.end()) return std::nullopt;
    return it->second;
}

// Used in the failure message of the record comparison. Both records print their fields in the
// same order, with "-" for an absent one, so the differing field can be found by eye.
std::string describe(const lr::LrcatPhoto& p) {
    auto o = [](const auto& v) { return v ? fmt::format("{}", *v) : std::string("-"); };
    return fmt::format("{} {} rej={} rating={} label={} time={} path={} gps={},{} focal={} {} {} iso={} {} {} "
                       "place={}|{}|{}|{}|{}",
                       p.id_local, p.id_global, p.rejected, o(p.rating), o(p.color_label), o(p.capture_time),
                       o(p.path), o(p.gps_lat), o(p.gps_lon), o(p.focal_mm), o(p.aperture), o(p.shutter), o(p.iso),
                       o(p.camera_model), o(p.lens), o(p.place.country), o(p.place.country_code), o(p.place.city),
                       o(p.place.location), o(p.place.state));
}

// The record of one oracle row by the rules of the photo record; none for a
// row whose storage classes make it unreadable.
std::optional<lr::LrcatPhoto> expected_record(const json& row) {
    // t(n) is the storage class and c(n) the value of the n-th column in oracle_enumeration,
    // counted from 1. The numbers below are tied to the order of that list, so a column inserted
    // there shifts them all.
    auto t = [&](int c) { return row[fmt::format("t{}", c)].get<std::string>(); };
    auto c = [&](int n) -> const json& { return row[fmt::format("c{}", n)]; };
    // Columns 3, 4 and 12 are cast to integer in the statement, so what this can turn away is a
    // local id that is no integer or a global id that is no text.
    if (t(1) != "integer" || t(2) != "text" || t(3) != "integer" || t(4) != "integer" || t(12) != "integer")
        return std::nullopt;
    // One wrong storage class drops the whole record, not just the field: an integer in the label
    // column makes the photo unreadable. Null is fine and leaves the field empty.
    for (int n : {5, 6, 7, 8, 9, 17, 18, 19, 20, 21, 22, 23})
        if (t(n) != "text" && t(n) != "null") return std::nullopt;
    // Numbers may be stored as real or integer, so a focal length of 600 passes in either form
    // while one stored as text rejects the row.
    for (int n : {10, 11, 13, 14, 15, 16})
        if (t(n) != "real" && t(n) != "integer" && t(n) != "null") return std::nullopt;
    lr::LrcatPhoto p;
    p.id_local = c(1).get<std::int64_t>();
    p.id_global = c(2).get<std::string>();
    // Only a negative pick rejects. A null pick was already turned into 0 by the statement, so it
    // reads as not rejected.
    p.rejected = c(3).get<std::int64_t>() < 0;
    // Zero means unrated and leaves the field empty, as does a null rating, which the statement
    // reads as 0.
    if (c(4).get<std::int64_t>() > 0) p.rating = static_cast<std::int32_t>(c(4).get<std::int64_t>());
    p.color_label = label_of(c(5));
    // Only the empty string is dropped here. A time of nothing but spaces would be kept, whereas
    // the expected map for read_capture_times leaves such times out.
    if (!c(6).is_null() && !c(6).get<std::string>().empty()) p.capture_time = c(6).get<std::string>();
    // A path needs both the root and the file name, while a null folder part counts as empty. No
    // separator is inserted, so the pieces carry their own slashes; with no folder the result is
    // like /Volumes/Disk/IMG_1.CR3.
    if (!c(7).is_null() && !c(9).is_null())
        p.path = c(7).get<std::string>() + opt_text(c(8)).value_or("") + c(9).get<std::string>();
    // The flag gates both coordinates: at 0 they are ignored even when the columns hold numbers.
    // With the flag set, each is taken on its own, so one may be present without the other.
    if (c(12).get<std::int64_t>() != 0) {
        if (!c(10).is_null()) p.gps_lat = static_cast<float>(c(10).get<double>());
        if (!c(11).is_null()) p.gps_lon = static_cast<float>(c(11).get<double>());
    }
    if (!c(13).is_null()) p.focal_mm = img::normalize_focal_mm(c(13).get<double>());
    // The column holds an APEX value Av, and the f-number is 2^(Av/2). Av 5 gives 5.657, shown as
    // f/5.7, and Av 7 gives 11.31, shown as f/11.
    if (!c(14).is_null()) p.aperture = img::format_aperture_fnumber(std::pow(2.0, c(14).get<double>() * 0.5));
    // APEX time runs the other way, seconds = 2^-Tv: Tv 8 gives 1/256 s, Tv -1 gives 2 s and Tv
    // -0.4 gives about 1.32, shown as 1.3 s.
    if (!c(15).is_null()) p.shutter = img::format_shutter_seconds(std::pow(2.0, -c(15).get<double>()));
    if (!c(16).is_null()) {
        // Rounding comes before the zero test, so 100.4 becomes "100" and a value such as 0.4
        // counts as no ISO at all.
        const long long r = std::llround(c(16).get<double>());
        if (r != 0) p.iso = std::to_string(r);
    }
    // Camera and lens drop only the empty string; blank text is kept, unlike the place fields
    // below.
    if (!c(17).is_null() && !c(17).get<std::string>().empty()) p.camera_model = c(17).get<std::string>();
    if (!c(18).is_null() && !c(18).get<std::string>().empty()) p.lens = c(18).get<std::string>();
    // The fields are filled by position, so the order of columns 19 to 23 has to follow the order
    // in which IptcPlace declares them.
    p.place = lr::IptcPlace{place_of(c(19)), place_of(c(20)), place_of(c(21)), place_of(c(22)), place_of(c(23))};
    return p;
}

// The enumeration's columns, each beside its storage class.
std::string oracle_enumeration() {
    // Position i in this list becomes c(i+1) and t(i+1) in expected_record. The casts on pick,
    // rating and hasGPS also turn null into 0, so those three always print as integers.
    const std::vector<std::string> cols{
        "i.id_local", "i.id_global", "CAST(COALESCE(i.pick, 0) AS INTEGER)", "CAST(COALESCE(i.rating, 0) AS INTEGER)",
        "i.colorLabels", "i.captureTime", "rf.absolutePath", "fo.pathFromRoot", "f.idx_filename", "e.gpsLatitude",
        "e.gpsLongitude", "CAST(COALESCE(e.hasGPS, 0) AS INTEGER)", "e.focalLength", "e.aperture", "e.shutterSpeed",
        "e.isoSpeedRating", "cm.value", "le.value", "ico.value", "iiso.value", "icity.value", "iloc.value", "ist.value"};
    std::string sel;
    // For the second column this appends ", CASE typeof(i.id_global) WHEN 'blob' THEN NULL ELSE
    // i.id_global END AS c2, typeof(i.id_global) AS t2". The first column gets no leading comma.
    for (std::size_t i = 0; i < cols.size(); ++i) {
        // Blobs would print as bytes the JSON cannot hold: their class is enough.
        sel += fmt::format("{2}CASE typeof({0}) WHEN 'blob' THEN NULL ELSE {0} END AS c{1}, typeof({0}) AS t{1}",
                           cols[i], i + 1, i ? ", " : "");
    }
    // Only the select list is replaced; the joins, filter and ordering stay those of the reader's
    // statement, which lets the test compare rows by index. The search text must match that
    // statement exactly, since substr throws when it is not found.
    const std::string sql = lr::enumeration_sql();
    return "SELECT " + sel + sql.substr(sql.find(" FROM Adobe_images i"));
}

// All tests share one generated catalog, built once before the first of them, so a test may read
// it but must not change it. The tests dereference catalog_ unchecked and rely on SetUp to deal
// with a missing tool first.
class LrcatOracle : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // The assignment is intended: a reason found here is stored for SetUp to report, and
        // nothing is generated.
        if ((missing_ = missing_lrcat_tools())) return;
        if (!quillo_test::command_output({"exiftool", "-ver"})) {
            missing_ = "missing exiftool (apt libimage-exiftool-perl)";
            return;
        }
        dir_ = new quillo_test::TempDir();
        // The packets must exist before the generator runs, because it is given their folder
        // through --xmp-dir.
        write_xmp_packets(dir_->path() / "xmp");
        // The seed and sizes are fixed, and the exact counts in the tests, such as four unreadable
        // rows, depend on the edge cases asked for here.
        catalog_ = make_catalog(dir_->path() / "cat",
                                {"--photos", "5000", "--folders", "120", "--keywords", "400", "--keyword-links", "7000",
                                 "--edge-cases", "--seed", "48", "--xmp-dir", (dir_->path() / "xmp").string()});
        // A failed generator run goes through the same variable as a missing tool, so SetUp
        // remains the single gate.
        if (!catalog_) missing_ = "tools/make_lrcat failed";
    }
    // dir_ is still null when setup stopped early, and deleting null does nothing.
    static void TearDownTestSuite() {
        delete dir_;
        dir_ = nullptr;
    }

    // Packets written by exiftool: element form (with an entity), the
    // attribute form Lightroom Classic writes (exiftool's shorthand, quotes
    // made double), a blank maker, no maker, one kept as text.
    static void write_xmp_packets(const fs::path& dir) {
        fs::create_directories(dir);
        // shorthand selects the attribute form and the quote rewrite that follows it; the other
        // packets stay as exiftool writes them.
        struct Packet {
            std::string file;
            std::vector<std::string> tags;
            bool shorthand;
        };
        // The manifest refers to packets by these file names, and the maker test looks some of
        // them up by name. f_lt.xmp has double quotes in its value and is not shorthand, so the
        // quote rewrite never touches it.
        const std::vector<Packet> packets{
            {"a_element.xmp", {"-XMP-tiff:Make=AT&T"}, false},
            {"b_shorthand.xmp", {"-XMP-tiff:Make=Canon", "-XMP-tiff:Model=EOS R5"}, true},
            {"c_nikon.xmp", {"-XMP-tiff:Make=NIKON CORPORATION"}, false},
            {"d_blank.xmp", {"-XMP-tiff:Make=   "}, true},
            {"e_nomake.xmp", {"-XMP-xmp:Rating=3"}, false},
            {"f_lt.xmp", {"-XMP-tiff:Make=A<B \"Q\""}, false},
            {"g_sony.text.xmp", {"-XMP-tiff:Make=SONY"}, true},
        };
        for (const auto& p : packets) {
            std::vector<std::string> cmd{"exiftool", "-q"};
            if (p.shorthand) cmd.insert(cmd.end(), {"-api", "Compact=Shorthand"});
            cmd.insert(cmd.end(), p.tags.begin(), p.tags.end());
            // With no source file given, exiftool creates the packet from the tags alone.
            cmd.insert(cmd.end(), {"-o", (dir / p.file).string()});
            ASSERT_TRUE(quillo_test::command_output(cmd)) << p.file;
            if (p.shorthand) {
                std::ifstream in(dir / p.file, std::ios::binary);
                std::string s((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
                // The same path is opened for writing below, which truncates it, so the whole
                // content is read and the stream closed first.
                in.close();
                // This replaces every single quote in the file, not just those around attributes,
                // which works because no shorthand value above contains a quote.
                for (auto& ch : s)
                    if (ch == '\'') ch = '"';
                std::ofstream(dir / p.file, std::ios::binary) << s;
            }
        }
    }

    void SetUp() override { QUILLO_NEED_FIXTURES(missing_); }
    // Holds the reason the suite cannot run. Empty means that every tool was found and catalog_ is
    // set.
    static inline std::optional<std::string> missing_;
    // Owned by the suite: allocated in SetUpTestSuite and deleted in TearDownTestSuite, so the
    // folder object outlives each single test.
    static inline quillo_test::TempDir* dir_ = nullptr;
    static inline std::optional<fs::path> catalog_;
};

// Photos whose global id is an integer or a blob are left out, as expected_record does, so this is
// the list of ids that the batched readers are asked for.
std::vector<std::string> all_globals(const fs::path& catalog) {
    std::vector<std::string> ids;
    for (const auto& r : cli_rows(catalog, "SELECT id_global FROM Adobe_images WHERE typeof(id_global) = 'text'"))
        ids.push_back(r["id_global"].get<std::string>());
    return ids;
}

TEST_F(LrcatOracle, EveryPhotoRecordEqualsTheToolsRowsByTheRecordRules) {
    // Taken before the catalog is opened, so that anything the opening itself creates would show
    // in the final comparison.
    const auto before = folder_state(catalog_->parent_path());
    auto conn = lr::open_catalog(*catalog_);
    ASSERT_TRUE(conn) << conn.error().to_string();
    EXPECT_TRUE(conn->live);
    auto listing = lr::enumerate_photos(conn->get());
    ASSERT_TRUE(listing) << listing.error().to_string();
    EXPECT_TRUE(listing->complete());

    const json rows = cli_rows(*catalog_, oracle_enumeration());
    ASSERT_TRUE(rows.is_array());
    // More rows than the 5000 photos asked for, so the edge cases must be present as well.
    ASSERT_GT(rows.size(), 5000u);
    std::vector<lr::LrcatPhoto> expected;
    std::uint64_t unreadable = 0;
    for (const auto& r : rows) {
        if (auto p = expected_record(r))
            expected.push_back(std::move(*p));
        else
            ++unreadable;
    }
    EXPECT_EQ(unreadable, 4u);  // two bad global ids, an integer label, a text focal length
    EXPECT_EQ(listing->skipped, unreadable);
    // The sizes are asserted first so that the loop can index both lists. Comparing by index also
    // checks the order of the listing.
    ASSERT_EQ(listing->photos.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i)
        ASSERT_EQ(listing->photos[i], expected[i]) << "got      " << describe(listing->photos[i]) << "\nexpected "
                                                   << describe(expected[i]);

    // The cases spelled out, by the generator's tags.
    const json cases = manifest_of(*catalog_)["cases"];
    // The pointers refer into listing->photos, which must not change or be moved while the map is
    // in use.
    std::map<std::int64_t, const lr::LrcatPhoto*> by_id;
    for (const auto& p : listing->photos) by_id[p.id_local] = &p;
    // A tag maps to a list of local ids, of which the first is taken. An unknown tag throws from
    // at and fails the test.
    auto photo = [&](const std::string& tag) -> const lr::LrcatPhoto& {
        return *by_id.at(cases.at(tag)[0].get<std::int64_t>());
    };
    EXPECT_TRUE(photo("pick_rejected").rejected);
    EXPECT_FALSE(photo("pick_one").rejected);
    EXPECT_FALSE(photo("pick_null").rejected);
    EXPECT_EQ(photo("rating_three").rating, 3);
    EXPECT_EQ(photo("rating_zero").rating, std::nullopt);
    EXPECT_EQ(photo("gps_off").gps_lat, std::nullopt);
    EXPECT_EQ(photo("gps_null").gps_lon, std::nullopt);
    EXPECT_EQ(photo("iso_100_4").iso, "100");
    EXPECT_EQ(photo("iso_zero").iso, std::nullopt);
    // expected_record calls the shared formatting functions, so these literals are what pins down
    // the text itself.
    EXPECT_EQ(photo("apex_av_5").aperture, "f/5.7");
    EXPECT_EQ(photo("apex_av_4").aperture, "f/4.0");
    EXPECT_EQ(photo("apex_av_7").aperture, "f/11");
    EXPECT_EQ(photo("apex_tv_8").shutter, "1/256 s");
    EXPECT_EQ(photo("apex_tv_-1").shutter, "2 s");
    EXPECT_EQ(photo("apex_tv_-0.4").shutter, "1.3 s");
    EXPECT_EQ(photo("path_full").path, "/Volumes/Disk/2024/May/IMG_1.CR3");
    EXPECT_EQ(photo("path_null_folder").path, "/Volumes/Disk/IMG_1.CR3");
    EXPECT_EQ(photo("no_file").path, std::nullopt);
    EXPECT_EQ(photo("label_rouge").color_label, "red");
    EXPECT_EQ(photo("label_grun").color_label, "green");
    EXPECT_EQ(photo("label_review").color_label, std::nullopt);
    EXPECT_EQ(photo("label_empty").color_label, std::nullopt);
    // The two checks on one photo show that a blank city is dropped without losing the country
    // beside it.
    EXPECT_EQ(photo("city_blank").place.city, std::nullopt);
    EXPECT_EQ(photo("city_blank").place.country, "France");
    EXPECT_EQ(photo("city_leading_blank").place.city, " Arles");
    EXPECT_EQ(photo("capture_empty").capture_time, std::nullopt);
    EXPECT_EQ(photo("focal_integer").focal_mm, 600.0);

    // The count covers all rows, including the four unreadable ones, so it is larger than the
    // number of listed photos.
    auto count = lr::count_photos(conn->get());
    ASSERT_TRUE(count);
    EXPECT_EQ(*count, static_cast<std::int64_t>(rows.size()));
    // Releases the connection before the folder is compared, so that files changed or left behind
    // by closing are caught too.
    conn = {};
    EXPECT_EQ(folder_state(catalog_->parent_path()), before) << "the read changed the catalog folder";
}

TEST_F(LrcatOracle, IdSetsFoldersAndFramesEqualTheTool) {
    auto conn = lr::open_catalog(*catalog_);
    ASSERT_TRUE(conn);
    auto ids = lr::all_photo_ids(conn->get());
    ASSERT_TRUE(ids) << ids.error().to_string();
    const auto globals = all_globals(*catalog_);
    EXPECT_EQ(ids->ids, std::unordered_set<std::string>(globals.begin(), globals.end()));
    EXPECT_EQ(ids->skipped, 2u);  // an integer and a blob id

    // Every seventh photo: its local ids and its folders, grouped by the tool.
    std::unordered_set<std::string> some;
    // Takes indexes 0, 7, 14 and so on, a subset spread over the catalog, so the readers must
    // honour the filter instead of returning everything.
    for (std::size_t i = 0; i < globals.size(); i += 7) some.insert(globals[i]);
    std::string in;
    for (const auto& g : some) in += (in.empty() ? "'" : ",'") + g + "'";
    std::unordered_set<std::int64_t> locals;
    for (const auto& r : cli_rows(*catalog_, "SELECT id_local FROM Adobe_images WHERE id_global IN (" + in + ")"))
        locals.insert(r["id_local"].get<std::int64_t>());
    auto known = lr::known_locals(conn->get(), some);
    ASSERT_TRUE(known);
    EXPECT_EQ(*known, locals);
    std::vector<std::string> folders;
    // Each folder becomes a key of root id and path: root 3 with "2024/May/" gives
    // "f:3:2024/May/", and a null path gives "f:3:". Ordering by the blob cast sorts by bytes, and
    // since the vectors are compared in order, folders_holding has to sort the same way.
    for (const auto& r : cli_rows(*catalog_,
                                  "SELECT 'f:' || CAST(fo.rootFolder AS INTEGER) || ':' || COALESCE(fo.pathFromRoot,'') AS n "
                                  "FROM Adobe_images i JOIN AgLibraryFile f ON f.id_local = i.rootFile "
                                  "JOIN AgLibraryFolder fo ON fo.id_local = f.folder WHERE i.id_global IN (" +
                                      in + ") GROUP BY n ORDER BY CAST(n AS BLOB)"))
        folders.push_back(r["n"].get<std::string>());
    auto holding = lr::folders_holding(conn->get(), some);
    ASSERT_TRUE(holding);
    EXPECT_EQ(*holding, folders);
    EXPECT_LT(folders.size(), some.size());  // folders shared by several photos appear once

    // Frame facts of every photo the tool reads a positive size for.
    std::size_t with_facts = 0;
    // Samples the photos whose local id is a multiple of 50, as frame_facts is called once per
    // photo. A null orientation is expected to read as "AB".
    for (const auto& r : cli_rows(*catalog_,
                                  "SELECT id_global, COALESCE(orientation, 'AB') AS o, fileWidth AS w, fileHeight AS h "
                                  "FROM Adobe_images WHERE typeof(id_global) = 'text' AND id_local % 50 = 0")) {
        const auto f = lr::frame_facts(conn->get(), r["id_global"].get<std::string>());
        // Both sides must be numbers above zero. A null, text or zero size means that frame_facts
        // must return nothing at all, not a partial result.
        const bool sized = r["w"].is_number() && r["h"].is_number() && r["w"].get<double>() > 0 &&
                           r["h"].get<double>() > 0;
        ASSERT_EQ(f.has_value(), sized) << r.dump();
        if (!f) continue;
        ++with_facts;
        EXPECT_EQ(f->orientation, r["o"].get<std::string>());
        EXPECT_EQ(f->width, r["w"].get<double>());
        EXPECT_EQ(f->height, r["h"].get<double>());
    }
    // Guards against a sample in which no photo has a size, where the comparisons above would
    // prove nothing.
    EXPECT_GT(with_facts, 10u);
}

TEST_F(LrcatOracle, BatchedPlacesTimesAndMakersEqualTheToolAndExiftool) {
    auto conn = lr::open_catalog(*catalog_);
    ASSERT_TRUE(conn);
    const auto globals = all_globals(*catalog_);

    auto places = lr::read_places(conn->get(), globals);
    ASSERT_TRUE(places) << places.error().to_string();
    std::unordered_map<std::string, lr::IptcPlace> want_places;
    // The aliases ico, iiso, icity, iloc and ist are defined by kIptcJoins, so the select list has
    // to follow any renaming there.
    std::string sql = "SELECT i.id_global AS g, ico.value AS a, iiso.value AS b, icity.value AS c, iloc.value AS d, "
                      "ist.value AS e FROM Adobe_images i";
    sql += lr::kIptcJoins;
    sql += " WHERE typeof(i.id_global) = 'text'";
    // Each photo with a text id gets an entry, even when all five fields are empty, so read_places
    // is expected to return such photos too.
    for (const auto& r : cli_rows(*catalog_, sql))
        want_places[r["g"].get<std::string>()] =
            lr::IptcPlace{place_of(r["a"]), place_of(r["b"]), place_of(r["c"]), place_of(r["d"]), place_of(r["e"])};
    EXPECT_EQ(*places, want_places);

    auto times = lr::read_capture_times(conn->get(), globals);
    ASSERT_TRUE(times);
    std::unordered_map<std::string, std::string> want_times;
    // Photos with a blank or non-text time have no key in the map, so the reader must omit them
    // and not return an empty string.
    for (const auto& r : cli_rows(*catalog_, "SELECT id_global, captureTime FROM Adobe_images WHERE "
                                             "typeof(id_global) = 'text' AND typeof(captureTime) = 'text'"))
        if (non_blank(r["captureTime"].get<std::string>()))
            want_times[r["id_global"].get<std::string>()] = r["captureTime"].get<std::string>();
    EXPECT_EQ(*times, want_times);

    // Makers: exiftool reads each packet file; the manifest says which photo
    // holds which.
    std::map<std::string, std::optional<std::string>> by_file;
    for (const auto& e : fs::directory_iterator(dir_->path() / "xmp")) {
        auto v = quillo_test::command_output({"exiftool", "-s3", "-XMP-tiff:Make", e.path().string()});
        ASSERT_TRUE(v);
        // Strips the line end that exiftool prints and any blanks around the value. If nothing
        // remains, the packet has no maker, which covers both a blank tag and an absent one.
        const auto b = v->find_first_not_of(" \t\r\n"), end = v->find_last_not_of(" \t\r\n");
        by_file[e.path().filename().string()] =
            b == std::string::npos ? std::nullopt : std::optional(v->substr(b, end - b + 1));
    }
    // Checks the oracle itself before it is used: the entity must be decoded and the rewritten
    // shorthand packet must still parse.
    EXPECT_EQ(by_file.at("a_element.xmp"), "AT&T");
    EXPECT_EQ(by_file.at("b_shorthand.xmp"), "Canon");
    EXPECT_EQ(by_file.at("d_blank.xmp"), std::nullopt);
    std::unordered_map<std::int64_t, std::string> want_makes;
    std::vector<std::int64_t> locals;
    // Makers are looked up by local id, so photos with an unusable global id are included here.
    for (const auto& r : cli_rows(*catalog_, "SELECT id_local FROM Adobe_images")) locals.push_back(r["id_local"]);
    const json manifest = manifest_of(*catalog_);
    // JSON object keys are strings, so the local id is parsed back to a number. Photos whose
    // packet names no maker get no entry.
    for (const auto& [id, file] : manifest["xmp"].items())
        if (auto make = by_file.at(file.get<std::string>())) want_makes[std::stoll(id)] = *make;
    auto makes = lr::read_camera_makes(conn->get(), locals);
    ASSERT_TRUE(makes) << makes.error().to_string();
    EXPECT_EQ(*makes, want_makes);
    EXPECT_GT(want_makes.size(), 2000u);
}

// The keyword path of each link, from the tool's recursive walk: one row per
// keyword looked up, the assigned keyword at depth 0.
TEST_F(LrcatOracle, KeywordPathsEqualTheToolsRecursiveWalk) {
    auto conn = lr::open_catalog(*catalog_);
    ASSERT_TRUE(conn);
    const auto globals = all_globals(*catalog_);
    auto paths = lr::read_keyword_paths(conn->get(), globals);
    ASSERT_TRUE(paths) << paths.error().to_string();

    // links has one row per assignment, keyed by rowid, and walk climbs from each assigned keyword
    // to its parent. The limit allows depths 0 to 63, which ends a parent loop after 64 names.
    // Sorting by descending depth puts the root first, and the casts let ids match whatever their
    // storage class.
    const json walk = cli_rows(*catalog_, R"(
        WITH RECURSIVE links(n, g, tag) AS (
          SELECT ki.rowid, i.id_global, CAST(ki.tag AS INTEGER) FROM AgLibraryKeywordImage ki
          JOIN Adobe_images i ON CAST(i.id_local AS INTEGER) = CAST(ki.image AS INTEGER)
          WHERE typeof(i.id_global) = 'text'),
        walk(n, g, at, depth, name) AS (
          SELECT l.n, l.g, CAST(k.parent AS INTEGER), 0, trim(k.name, char(32, 9, 10, 13, 12, 11))
            FROM links l JOIN AgLibraryKeyword k ON CAST(k.id_local AS INTEGER) = l.tag
          UNION ALL
          SELECT w.n, w.g, CAST(k.parent AS INTEGER), w.depth + 1, trim(k.name, char(32, 9, 10, 13, 12, 11))
            FROM walk w JOIN AgLibraryKeyword k ON CAST(k.id_local AS INTEGER) = w.at WHERE w.depth + 1 < 64)
        SELECT n, g, depth, name FROM walk ORDER BY n, depth DESC)");
    ASSERT_TRUE(walk.is_array());
    std::map<std::int64_t, std::pair<std::string, std::vector<std::string>>> per_link;
    for (const auto& r : walk) {
        // Rows of one link arrive root first, so appending gives the path in reading order: depths
        // 2, 1 and 0 yield Birds, Raptors, Osprey.
        auto& [g, names] = per_link[r["n"].get<std::int64_t>()];
        g = r["g"].get<std::string>();
        // A keyword with a null or empty name is skipped and the rest of the path closes up around
        // it.
        if (!r["name"].is_null() && !r["name"].get<std::string>().empty()) names.push_back(r["name"]);
    }
    // A multiset ignores the order of a photo's paths but still counts repeats, so a path returned
    // twice for one link would fail. Links left without any name are not expected at all.
    std::map<std::string, std::multiset<std::vector<std::string>>> want;
    for (auto& [n, link] : per_link)
        if (!link.second.empty()) want[link.first].insert(link.second);
    std::map<std::string, std::multiset<std::vector<std::string>>> got;
    for (const auto& [g, list] : *paths) got[g].insert(list.begin(), list.end());
    EXPECT_EQ(got, want);

    const json cases = manifest_of(*catalog_)["cases"];
    // Edge-case photos have global ids made from the local id padded to four digits, so 12 becomes
    // EDGE-0012.
    auto gid = [&](const std::string& tag) { return "EDGE-" + fmt::format("{:04d}", cases.at(tag)[0].get<int>()); };
    using Paths = std::vector<std::vector<std::string>>;
    const auto& one = paths->at(gid("pick_one"));
    EXPECT_TRUE(std::find(one.begin(), one.end(), std::vector<std::string>{"Birds"}) != one.end());
    EXPECT_TRUE(std::find(one.begin(), one.end(), std::vector<std::string>{"Birds", "Raptors", "Osprey"}) != one.end());
    // A keyword whose parents form a loop is cut at 64 names, the same limit as in the walk above.
    EXPECT_EQ(paths->at(gid("pick_null")), Paths{std::vector<std::string>(64, "Loop")});
    EXPECT_EQ(paths->at(gid("rating_three")), (Paths{{"Birds", "Heron"}}));
    // A photo without keywords has no entry, rather than an empty list.
    EXPECT_FALSE(paths->contains(gid("gps_off")));
}

TEST_F(LrcatOracle, PreviewIndexAndAuditEqualTheTool) {
    const fs::path companion = *lr::lrdata_dir(*catalog_);
    auto pdb = lr::open_sqlite_immutable(companion / "previews.db");
    ASSERT_TRUE(pdb);
    auto index = lr::preview_index(pdb->get());
    ASSERT_TRUE(index) << index.error().to_string();
    lr::PreviewIndex want;
    // Row order matters: assigning to the map lets a later row of the same photo replace an
    // earlier one.
    for (const auto& r : cli_rows(companion / "previews.db",
                                  "SELECT CAST(imageId AS INTEGER) AS id, uuid, digest, orientation FROM ImageCacheEntry "
                                  "ORDER BY rowid")) {
        const std::string uuid = r["uuid"], digest = r["digest"];
        // Entries whose uuid or digest cannot name a file inside the cache
        // are no preview (and an empty uuid is none either).
        const bool file_safe = uuid.size() >= 4 && uuid.find_first_not_of("0123456789abcdefABCDEF-") == std::string::npos &&
                               !digest.empty() &&
                               digest.find_first_not_of("0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ-") ==
                                   std::string::npos;
        // Skipping happens before the assignment, so an unusable later row leaves an earlier good
        // entry of that photo in place.
        if (!file_safe) continue;
        want[r["id"].get<std::int64_t>()] = lr::PreviewEntry{uuid, digest, opt_text(r["orientation"])};
    }
    EXPECT_EQ(*index, want);
    EXPECT_EQ(index->at(1).uuid, "0000AAAA-1111");  // the later row of a photo wins
    for (const auto& [id, e] : *index) {
        EXPECT_NE(e.uuid, "../../etc");  // never a file name
        EXPECT_NE(e.digest, "../x");
    }

    auto conn = lr::open_catalog(*catalog_);
    ASSERT_TRUE(conn);
    auto listing = lr::enumerate_photos(conn->get());
    ASSERT_TRUE(listing);
    const auto audit = lr::audit_catalog(conn->get(), companion, listing->photos, *index);

    // A photo counts as edited from its second history step on; a single step still counts as
    // unedited.
    std::unordered_set<std::int64_t> edited;
    for (const auto& r : cli_rows(*catalog_, "SELECT image FROM Adobe_libraryImageDevelopHistoryStep GROUP BY image "
                                             "HAVING count(*) > 1"))
        edited.insert(r["image"].get<std::int64_t>());
    // Root pixels are keyed by global id, whereas the preview index and the history steps use the
    // local id.
    std::unordered_set<std::string> roots;
    for (const auto& r : cli_rows(companion / "root-pixels.db", "SELECT uuid FROM RootPixels")) roots.insert(r["uuid"]);
    // An independent tally of what audit_catalog should return. Each photo adds to edited or
    // unedited, and to exactly one source, tried in order: preview, original file on disk, root
    // pixels, skip. A photo with both a preview and an original therefore counts only as preview.
    lr::CatalogAudit a;
    std::unordered_set<std::int64_t> seen;
    for (const auto& p : listing->photos) {
        ++a.photos;
        seen.insert(p.id_local);
        edited.contains(p.id_local) ? ++a.edited : ++a.unedited;
        if (want.contains(p.id_local) && !want.at(p.id_local).uuid.empty())
            ++a.preview;
        else if (p.path && fs::exists(*p.path))
            ++a.original_decode;
        else if (roots.contains(p.id_global))
            ++a.root_pixels;
        else
            ++a.skip;
    }
    // Adds 1 for each preview whose photo is not in the listing. Since seen is filled from
    // readable records, a preview of a skipped photo counts as an orphan too.
    for (const auto& [id, e] : want) a.orphan_previews += !seen.contains(id);
    EXPECT_EQ(audit, a);
    EXPECT_GT(audit.root_pixels, 0u);
    EXPECT_GE(audit.orphan_previews, 1u);  // the entry of a photo the catalog never held
    EXPECT_GT(audit.edited, 0u);
}

}  // namespace
