// The metadata refresh batch against files whose facts exiftool changed:
// the stored columns must equal what `exiftool -n -j` reads back.
#include "app/batch/metadata_refresh.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

#include "app/batch/dispatch.h"
#include "core/migrations/settings.h"
#include "core/support/applog.h"
#include "core/support/atomic_file.h"
#include "tests/app/batch/batch_fixture.h"
#include "tests/support/eventually.h"

using namespace quillo_tauri::server;
using nlohmann::json;
using quillo_test::eventually;
namespace fs = std::filesystem;

namespace {

// Read before a fixture moves HOME.
const fs::path kFixtures = quillo_test::fixtures_dir();

// Reads the four tags back with exiftool itself, as the reference the stored columns are compared
// with. With -n the coordinates come as signed decimal numbers, so west and south are negative. A
// command that cannot be started, output that is not JSON and an empty list all give a null value,
// which the caller rejects with is_object.
json exiftool_json(const fs::path& file) {
    std::string out;
    FILE* p = ::popen(("exiftool -n -j -LensModel -DateTimeOriginal -GPSLatitude -GPSLongitude '" + file.string() + "'")
                          .c_str(),
                      "r");
    if (!p) return json();
    char buf[4096];
    while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    ::pclose(p);
    // With exceptions switched off, bad output parses to a discarded value. That is not an array,
    // so it ends as null on the next line instead of throwing.
    json j = json::parse(out, nullptr, false);
    return j.is_array() && !j.empty() ? j[0] : json();
}

// A folder source F with three real photos carrying known tags and a fourth row whose file does
// not exist. The rows start with a lens text that no file holds, so a changed lens proves that the
// row was refreshed.
struct MetadataRefresh : quillo_test::batch::BatchFixture {
    fs::path root;

    void SetUp() override {
        BatchFixture::SetUp();
        const fs::path eagle = kFixtures / "darknet" / "eagle.jpg";
        QUILLO_NEED_FIXTURES(quillo_test::missing_fixture({eagle}));
        QUILLO_NEED_FIXTURES(
            quillo_test::missing_fixture({"/usr/bin/exiftool"}, "apt-get install libimage-exiftool-perl"));
        root = tmp / "F";
        fs::create_directories(root / "sub");
        struct Photo {
            const char* rel;
            const char* lens;
            const char* date;
            double lat, lon;
        };
        // The signs cover different hemispheres: a.jpg is north and west, b.jpg south and east,
        // sub/c.jpg north and east. A refresh that dropped a reference tag would store the wrong
        // sign for one of the first two.
        const Photo photos[] = {{"a.jpg", "Lens A 100mm", "2021:06:01 10:11:12", 45.5, -73.25},
                                {"b.jpg", "Lens B 24mm", "2022:07:02 08:09:10", -33.875, 151.5},
                                {"sub/c.jpg", "Lens C 400mm", "2023:08:03 05:06:07", 1.25, 36.75}};
        exec(fmt::format("INSERT INTO catalogs (name, path, kind) VALUES ('F', '{}', 'folder')", root.string()));
        int id = 1;
        for (const auto& p : photos) {
            const fs::path file = root / p.rel;
            fs::copy_file(eagle, file);
            // EXIF keeps a coordinate as a magnitude plus a reference letter, so the sign is split
            // off here: -33.875 is written as 33.875 with S, and -73.25 as 73.25 with W.
            const std::string cmd = fmt::format(
                "exiftool -q -overwrite_original -LensModel='{}' -DateTimeOriginal='{}' -GPSLatitude={} "
                "-GPSLatitudeRef={} -GPSLongitude={} -GPSLongitudeRef={} '{}'",
                p.lens, p.date, std::abs(p.lat), p.lat < 0 ? "S" : "N", std::abs(p.lon), p.lon < 0 ? "W" : "E",
                file.string());
            ASSERT_EQ(std::system(cmd.c_str()), 0);
            // rel_dir is the parent of the relative path: empty for a.jpg and b.jpg, "sub" for
            // sub/c.jpg. The selection "d:sub" depends on that value.
            exec(fmt::format("INSERT INTO images (id, lr_id, catalog, lr_path, rel_dir, lens) VALUES ({}, 'fp:{}', "
                             "'F', '{}', '{}', 'old lens')",
                             id, id, file.string(), fs::path(p.rel).parent_path().string()));
            ++id;
        }
        // A photo whose file is gone is left as it is.
        exec(fmt::format("INSERT INTO images (id, lr_id, catalog, lr_path, rel_dir, lens) VALUES (9, 'fp:9', 'F', "
                         "'{}', '', 'kept lens')",
                         (root / "gone.jpg").string()));
    }
    void run(std::vector<std::string> selection, std::string kind = "folder") {
        // The work type is written with its full namespace because the fixture has the same name,
        // which hides it inside this class.
        enqueue_batch_in_chain(state, "metadata", "F", quillo_tauri::server::MetadataRefresh{"F", kind, selection},
                               std::nullopt);
        try_dispatch_next(state);
        // Returns once a metadata batch is no longer active, whether it refreshed photos or gave
        // up. Callers tell these apart by halted and the stored rows.
        ASSERT_TRUE(eventually([&] { return batch().kind == "metadata" && !batch().active(); }));
    }
    // A failed query and a missing value both come back as nullopt, so a comparison with an
    // expected text fails instead of dereferencing nothing.
    std::optional<std::string> text(const std::string& sql) {
        auto r = state.read_pool->lock();
        auto v = r->query_str(sql);
        if (!v || !*v) return std::nullopt;
        return **v;
    }
    // An absent mark is read as the empty default and turned into nullopt, so tests can state
    // plainly that the source was not marked.
    std::optional<std::string> meta_rev() {
        auto r = state.read_pool->lock();
        auto v = quillo_core::database_migrations::get_setting(*r, "meta_rev:F", "");
        if (v.empty()) return std::nullopt;
        return v;
    }
};

TEST_F(MetadataRefresh, StoredFactsEqualWhatExiftoolReads) {
    run({});
    auto b = batch();
    EXPECT_EQ(b.status, BatchStatus::done);
    // F has four rows, but the one whose file is gone is not counted, neither in the total nor as
    // done.
    EXPECT_EQ(b.total, 3u);
    EXPECT_EQ(b.done, 3u);
    EXPECT_TRUE(b.halted.empty());
    for (int id = 1; id <= 3; ++id) {
        SCOPED_TRACE(id);
        const auto path = text(fmt::format("SELECT lr_path FROM images WHERE id = {}", id));
        ASSERT_TRUE(path);
        const json want = exiftool_json(*path);
        ASSERT_TRUE(want.is_object());
        EXPECT_EQ(text(fmt::format("SELECT lens FROM images WHERE id = {}", id)), want["LensModel"].get<std::string>());
        std::string date = want["DateTimeOriginal"].get<std::string>();
        // Turns the EXIF form into the form the query prints: "2021:06:01 10:11:12" becomes
        // "2021-06-01T10:11:12".
        date[4] = date[7] = '-';
        date[10] = 'T';
        EXPECT_EQ(text(fmt::format("SELECT strftime(CAST(captured_at AS TIMESTAMP), '%Y-%m-%dT%H:%M:%S') FROM images "
                                   "WHERE id = {}",
                                   id)),
                  date);
        // Both sides are rounded to four decimals, so tiny differences from the way EXIF stores
        // degrees do not matter.
        EXPECT_EQ(text(fmt::format("SELECT CAST(round(lat, 4) AS VARCHAR) FROM images WHERE id = {}", id)),
                  fmt::format("{}", std::round(want["GPSLatitude"].get<double>() * 1e4) / 1e4));
        EXPECT_EQ(text(fmt::format("SELECT CAST(round(lon, 4) AS VARCHAR) FROM images WHERE id = {}", id)),
                  fmt::format("{}", std::round(want["GPSLongitude"].get<double>() * 1e4) / 1e4));
    }
    EXPECT_EQ(text("SELECT lens FROM images WHERE id = 9"), "kept lens");
    EXPECT_EQ(meta_rev(), "2");
}

TEST_F(MetadataRefresh, ASelectionRefreshesOnlyItsFolderAndLeavesTheRevision) {
    run({"d:sub"});
    EXPECT_EQ(batch().total, 1u);
    EXPECT_EQ(text("SELECT lens FROM images WHERE id = 3"), "Lens C 400mm");
    EXPECT_EQ(text("SELECT lens FROM images WHERE id = 1"), "old lens");
    // Photos outside the selection still hold old facts, so a partial refresh must not mark the
    // whole source as current.
    EXPECT_EQ(meta_rev(), std::nullopt);
}

TEST_F(MetadataRefresh, AFailedSliceLeavesNoRevisionMark) {
    // A statement of the slice fails: the slice is rolled back, the batch
    // still ends, and the source is not marked current.
    exec("ALTER TABLE images RENAME COLUMN color_label TO color_label_gone");
    run({});
    EXPECT_EQ(batch().status, BatchStatus::done);
    EXPECT_EQ(text("SELECT lens FROM images WHERE id = 1"), "old lens");
    EXPECT_EQ(meta_rev(), std::nullopt);
}

// The stored photos of a selection could not be read: the refresh ends with
// the reason instead of refreshing none and being reported done.
TEST_F(MetadataRefresh, ASelectionWhosePhotosCannotBeReadEndsWithTheReason) {
    // The folder selection is resolved through rel_dir, so without that column the photos to
    // refresh cannot be listed.
    exec("ALTER TABLE images RENAME COLUMN rel_dir TO rel_dir_gone");
    run({"d:sub"});
    EXPECT_EQ(batch().status, BatchStatus::done);
    EXPECT_EQ(batch().halted, "database_error");
    EXPECT_EQ(text("SELECT lens FROM images WHERE id = 3"), "old lens");
    EXPECT_EQ(meta_rev(), std::nullopt);
}

TEST_F(MetadataRefresh, SourcesThatCannotBeReadEndAtOnce) {
    struct Case {
        const char* kind;
        const char* reason;
    };
    // The catalog row stays a folder in both rounds; the kind carried by the queued work decides
    // the reason.
    for (const Case c : {Case{"apple", "photos_db_unreadable"}, Case{"lightroom", "not_a_local_source"}}) {
        run({}, c.kind);
        EXPECT_EQ(batch().status, BatchStatus::done) << c.kind;
        EXPECT_EQ(batch().halted, c.reason) << c.kind;
        EXPECT_EQ(text("SELECT lens FROM images WHERE id = 1"), "old lens");
        // Renames the finished batch. Otherwise the wait in run would find a settled metadata
        // batch at once in the next round and the checks could read the old result.
        state.batches->batch.with([](BatchState& b) { b.kind = "settled"; });
    }
    EXPECT_EQ(meta_rev(), std::nullopt);
}

}  // namespace
