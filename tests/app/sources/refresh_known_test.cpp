// Re-reading a known folder photo from its files: place, rating and label
// from the sidecar, a new analysis only when the pixels or the DxO rendering
// it is analysed from changed, and the file facts stored only when every
// update before them reached the database.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "app/runtime/events.h"
#include "app/sources/refresh_known.h"
#include "app/sources/sources_context.h"
#include "core/decode/pixel_sig.h"
#include "core/decode/raw_read.h"
#include "tests/app/analysis/ingest_support.h"
#include "tests/app/metadata/metadata_state.h"

namespace {

namespace fs = std::filesystem;
using quillo_core::db::params;
using quillo_core::source_scan::RefreshItem;
using quillo_tauri::server::DxoAnswer;
using quillo_tauri::server::DxoLookupFn;
using quillo_tauri::server::RefreshRendering;
using quillo_tauri::server::refresh_known_photo_with;
using quillo_tauri::server::SourcesContext;
using quillo_tauri::server::UIEvent;

// Read before any fixture's isolated home replaces HOME.
const fs::path kFixtures = quillo_test::fixtures_dir();

// A sidecar with the given attributes on one rdf:Description.
std::string sidecar_text(const std::string& attributes) {
    // The attributes go in unescaped, so they must be valid XML and use the xmp or exif prefix
    // declared here.
    return "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"><rdf:RDF "
           "xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\"><rdf:Description rdf:about=\"\" "
           "xmlns:xmp=\"http://ns.adobe.com/xap/1.0/\" xmlns:exif=\"http://ns.adobe.com/exif/1.0/\" " +
           attributes + "/></rdf:RDF></x:xmpmeta>";
}

// A scripted DxO lookup: the same answer every time, the pixels only when asked.
DxoLookupFn scripted(DxoAnswer::Kind kind, std::string sig = "render-1") {
    // Kind and signature are captured by value, so the lookup can be used after the arguments are
    // gone. The path is ignored: any photo gets the same answer.
    return [kind, sig](std::string_view, bool decode) {
        DxoAnswer a{kind, std::nullopt};
        // The other kinds carry no rendering at all, just the kind.
        if (kind != DxoAnswer::Kind::Rendering) return a;
        RefreshRendering r;
        // Size, variant and crop are the same as those the DxO test writes into the row, so there
        // the signature is the one thing that can differ from the stored rendering.
        r.width = 1000;
        r.height = 800;
        r.frame_w = 1000;
        r.frame_h = 800;
        r.variant = "v1";
        r.preview_sig = sig;
        r.geometry = quillo_core::vantor_link::Geometry{0.1f, 0.1f, 0.8f, 0.8f, 0, 0};
        if (decode) {
            r.rgba.resize(std::size_t{1000} * 800 * 4);
            // A fixed pattern of varied bytes below 251 (byte 1 is 7919 mod 251, or 138), so every
            // decode gives the same pixels and the picture is not flat.
            for (std::size_t i = 0; i < r.rgba.size(); ++i) r.rgba[i] = static_cast<std::uint8_t>((i * 7919) % 251);
        }
        a.rendering = std::move(r);
        return a;
    };
}

// Holds one known photo whose stored signature matches its real pixels but whose stored file facts
// are out of date, so each test decides by its flags and sidecar what the refresh has to do.
struct RefreshFixture : ::testing::Test {
    quillo_test::MetadataState m;
    fs::path photo;
    fs::path sidecar;
    std::string eagle_sig;
    std::int64_t id = 0;

    void SetUp() override {
        const fs::path eagle = kFixtures / "darknet" / "eagle.jpg";
        QUILLO_NEED_FIXTURES(quillo_test::missing_fixture({eagle}));
        photo = m.tmp / "eagle.jpg";
        sidecar = m.tmp / "eagle.xmp";
        fs::copy_file(eagle, photo);
        // Read and signed with the same functions the application code offers for analysis, so
        // that an untouched file compares equal to the stored signature.
        auto bytes = quillo_core::raw_read::read_for_analysis(photo);
        ASSERT_TRUE(bytes);
        eagle_sig = quillo_core::pixel_sig::pixel_sig(bytes->bytes).value_or("");
        m.post_settings({{"skip_small_images", false}});
        // A photo analysed again is stored only once a detector has looked at it.
        quillo_test::load_tiny_detector(*m.state);
        m.add_catalog("Birds", "folder");
        id = m.add_photo("fp:eagle", "Birds", photo.string());
        // Easily recognised old values: a time and size of 1, a rating of 2 and a blue label. A
        // test that still finds them knows the refresh did not write that column.
        m.exec("UPDATE images SET pixel_sig = ?, file_mtime = 1, file_size = 1, rating = 2, color_label = 'blue' "
               "WHERE id = ?",
               params(eagle_sig, id));
        // The '[1]' marks a verdict already worked out; a refresh that invalidates it sets the
        // column to NULL.
        m.exec("INSERT INTO detections (image_id, state, candidates_geo) VALUES (?, 'to_review', '[1]')", params(id));
    }

    // Builds the scan's plan for the photo. Time, size and inode are made-up numbers that do not
    // come from the file, so finding them in the row proves they were copied from the item. The
    // two flags are what tells the refresh that the file or its .dop changed.
    RefreshItem item(bool file_changed, bool dop_changed = false) const {
        return RefreshItem{.lr_id = "fp:eagle",
                           .path = photo.string(),
                           .rel_dir = "",
                           .sidecar_sig = "7:70",
                           .dop_sig = dop_changed ? "9:90" : "",
                           .mtime = 1700000000,
                           .size = 142000,
                           .ino = 42,
                           .file_changed = file_changed,
                           .dop_changed = dop_changed};
    }
    // Opening the stream empties an earlier sidecar, so each call replaces the attributes instead
    // of adding to them.
    void write_sidecar(const std::string& attributes) const { std::ofstream(sidecar) << sidecar_text(attributes); }

    // Every column is read as text, so numbers and booleans compare as "4" or "false", and a NULL
    // comes back as no value.
    std::optional<std::string> text(const std::string& column) {
        auto w = m.state->writer->lock();
        auto r = w->query_row("SELECT CAST(" + column + " AS VARCHAR) FROM images WHERE id = ?", params(id));
        EXPECT_TRUE(r && *r);
        return (*r)->opt_str(0);
    }
    // True when the photo's box has lost its stored verdict. A failed query also gives false.
    bool verdicts_cleared() {
        auto w = m.state->writer->lock();
        auto r = w->query_row("SELECT candidates_geo IS NULL FROM detections WHERE image_id = ?", params(id));
        return r && *r && (*r)->boolean(0);
    }
};

TEST_F(RefreshFixture, SidecarRatingAloneUpdatesRowWithoutReanalysis) {
    write_sidecar("xmp:Rating=\"4\"");
    auto rx = m.state->events->subscribe();
    const auto out = refresh_known_photo_with(SourcesContext(*m.state), item(false), false,
                                              scripted(DxoAnswer::Kind::NoDop));
    // The result has three values: false when the row was updated without a new analysis, true
    // when the photo was analysed again, and none when the refresh could not be completed.
    ASSERT_EQ(out, std::optional<bool>(false));
    EXPECT_EQ(text("rating"), "4");
    EXPECT_EQ(text("color_label"), "blue") << "a label absent from the sidecar stays";
    EXPECT_EQ(text("file_mtime"), "1700000000");
    EXPECT_EQ(text("sidecar_sig"), "7:70");
    EXPECT_FALSE(verdicts_cleared());
    // The first event waiting must be the light one that reports changed data, since no analysis
    // took place.
    auto ev = rx.try_recv();
    ASSERT_TRUE(ev.event);
    EXPECT_TRUE(std::holds_alternative<UIEvent::SpeciesIdentified>(ev.event->value));
}

// The sidecar's point against the stored one: GPS "45,0.000300N" is
// 45.000005 degrees.
TEST_F(RefreshFixture, PlaceFollowsSidecarPointUnlessManualOrUnmoved) {
    struct Case {
        const char* name;
        std::optional<double> lat;
        bool manual;
        const char* sidecar;
        bool file_changed;
        std::optional<std::string> lat_after;
        bool verdicts_cleared;
    };
    // The stored longitude is 6.0 throughout, so the latitude decides. From 45.000001 to 45.000005
    // is 0.000004 degrees, under the limit of 0.00001, so point and verdict stay. A missing GPS
    // clears the point only when the file itself changed; with an unchanged file the stored point
    // remains. The verdict is cleared exactly in the cases where the place changed.
    const Case cases[] = {
        {"moved", 44.0, false, "exif:GPSLatitude=\"45,0.000300N\" exif:GPSLongitude=\"6,0.000000E\"", false,
         "45.000004", true},
        {"within a hundred-thousandth of a degree", 45.000001, false,
         "exif:GPSLatitude=\"45,0.000300N\" exif:GPSLongitude=\"6,0.000000E\"", false, "45.000000", false},
        {"placed by hand", 44.0, true, "exif:GPSLatitude=\"45,0.000300N\" exif:GPSLongitude=\"6,0.000000E\"", false,
         "44.0", false},
        {"no stored point", std::nullopt, false,
         "exif:GPSLatitude=\"45,0.000300N\" exif:GPSLongitude=\"6,0.000000E\"", false, "45.000004", true},
        {"file lost its GPS", 44.0, false, "xmp:Rating=\"1\"", true, std::nullopt, true},
        {"sidecar without GPS, file unchanged", 44.0, false, "xmp:Rating=\"1\"", false, "44.0", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases share one row, so point, manual flag, file time and verdict are all put back
        // before each.
        m.exec("UPDATE images SET lat = ?, lon = 6.0, location_manual = ?, file_mtime = 1 WHERE id = ?",
               params(c.lat, c.manual, id));
        m.exec("UPDATE detections SET candidates_geo = '[1]' WHERE image_id = ?", params(id));
        write_sidecar(c.sidecar);
        const auto out =
            refresh_known_photo_with(SourcesContext(*m.state), item(c.file_changed), false,
                                     scripted(DxoAnswer::Kind::NoDop));
        ASSERT_EQ(out, std::optional<bool>(false));
        const auto lat = text("lat");
        // Presence is compared first, because the expected value may be none and is read only when
        // the row has a latitude.
        ASSERT_EQ(lat.has_value(), c.lat_after.has_value());
        if (lat) {
            // The tolerance absorbs rounding: the expected 45.000004 stands for a sidecar point of
            // 45.000005.
            EXPECT_NEAR(std::stod(*lat), std::stod(*c.lat_after), 1e-6);
        }
        EXPECT_EQ(verdicts_cleared(), c.verdicts_cleared);
        EXPECT_EQ(text("file_mtime"), "1700000000");
    }
}

TEST_F(RefreshFixture, ResavedFileWithSamePixelsIsNotAnalysedAgain) {
    // The item says the file changed, but the signature computed from it equals the stored one, so
    // the new file facts are saved and the analysis is spared.
    const auto out =
        refresh_known_photo_with(SourcesContext(*m.state), item(true), false, scripted(DxoAnswer::Kind::NoDop));
    ASSERT_EQ(out, std::optional<bool>(false));
    EXPECT_EQ(text("pixel_sig"), eagle_sig);
    EXPECT_EQ(text("file_size"), "142000");
    EXPECT_EQ(text("file_ino"), "42");
}

TEST_F(RefreshFixture, UnknownPhotoOrUnreadableChangedFileChangesNothing) {
    RefreshItem unknown = item(true);
    unknown.lr_id = "fp:nobody";
    EXPECT_EQ(refresh_known_photo_with(SourcesContext(*m.state), unknown, false, scripted(DxoAnswer::Kind::NoDop)),
              std::nullopt);

    // The sidecar is readable and asks for a rating of 5, but the photo it belongs to is gone. The
    // rating must stay at 2: nothing from the sidecar is applied when a changed file cannot be
    // read.
    write_sidecar("xmp:Rating=\"5\"");
    fs::remove(photo);
    EXPECT_EQ(refresh_known_photo_with(SourcesContext(*m.state), item(true), false, scripted(DxoAnswer::Kind::NoDop)),
              std::nullopt);
    EXPECT_EQ(text("rating"), "2");
    EXPECT_EQ(text("file_mtime"), "1");
}

// A rating that cannot be stored keeps the old stat, so the next scan plans
// the photo again and the rating is retried.
TEST_F(RefreshFixture, FailedUpdateKeepsOldStatForTheNextScan) {
    write_sidecar("xmp:Rating=\"4\" xmp:Label=\"Red\"");
    // With the column renamed, the rating update fails while the label update can still succeed,
    // which gives a refresh that is only partly stored.
    m.exec("ALTER TABLE images RENAME COLUMN rating TO rating_gone");
    const auto out =
        refresh_known_photo_with(SourcesContext(*m.state), item(false), false, scripted(DxoAnswer::Kind::NoDop));
    EXPECT_EQ(out, std::nullopt);
    // The sidecar's "Red" is stored in lower case.
    EXPECT_EQ(text("color_label"), "red") << "the other updates still ran";
    EXPECT_EQ(text("file_mtime"), "1");
    EXPECT_EQ(text("sidecar_sig"), std::nullopt);

    // With the column back, the same item is run again and completes: the rating is stored, and
    // the file facts along with it.
    m.exec("ALTER TABLE images RENAME COLUMN rating_gone TO rating");
    ASSERT_EQ(refresh_known_photo_with(SourcesContext(*m.state), item(false), false, scripted(DxoAnswer::Kind::NoDop)),
              std::optional<bool>(false));
    EXPECT_EQ(text("rating"), "4");
    EXPECT_EQ(text("file_mtime"), "1700000000");
}

// The DxO branches, from a photo last analysed from rendering "render-1".
TEST_F(RefreshFixture, DxoRenderingDecidesTheNewAnalysis) {
    struct Case {
        const char* name;
        DxoAnswer::Kind kind;
        std::string sig;
        bool file_changed;
        bool dop_changed;
        std::optional<bool> outcome;
        std::optional<std::string> frame_basis_after;
    };
    // The rendering's signature decides, not the file: in the first case the stored pixel
    // signature is stale and the file changed, yet render-1 equals render-1 and nothing is
    // analysed. A deleted .dop clears the frame basis and analyses the file. When the .dop changed
    // but no rendering can be used, the old analysis and its basis are kept.
    const Case cases[] = {
        {"re-saved file, same rendering", DxoAnswer::Kind::Rendering, "render-1", true, false, false, "dxo"},
        {"new rendering", DxoAnswer::Kind::Rendering, "render-2", false, true, true, "dxo"},
        {".dop deleted: analysed from the file", DxoAnswer::Kind::NoDop, "", false, true, true, std::nullopt},
        {".dop changed, no usable rendering", DxoAnswer::Kind::NoRendering, "", true, true, false, "dxo"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Puts back the row as a finished DxO analysis would leave it, with the pending flag set
        // and an old .dop signature, so that a case which clears or replaces them can be told from
        // one that does not.
        m.exec("UPDATE images SET frame_basis = 'dxo', frame_w = 1000, frame_h = 800, dxo_variant = 'v1', "
               "dxo_preview_sig = 'render-1', dxo_pending = TRUE, dop_sig = 'old', "
               "frame_geometry = '{\"crop\":{\"h\":0.8,\"w\":0.8,\"x\":0.1,\"y\":0.1},\"rotation\":0,"
               "\"straighten\":0}', pixel_sig = 'stale' WHERE id = ?",
               params(id));
        // A new subscription for each case, so updates sent by an earlier one are not counted
        // here.
        auto rx = m.state->events->subscribe();
        const auto out = refresh_known_photo_with(SourcesContext(*m.state), item(c.file_changed, c.dop_changed),
                                                  false, scripted(c.kind, c.sig));
        ASSERT_EQ(out, c.outcome);
        EXPECT_EQ(text("frame_basis"), c.frame_basis_after);
        EXPECT_EQ(text("rating"), "2") << "a new analysis keeps what the sidecar does not say";
        EXPECT_EQ(text("file_mtime"), "1700000000");
        if (c.kind == DxoAnswer::Kind::Rendering && *c.outcome) {
            EXPECT_EQ(text("dxo_preview_sig"), c.sig);
        }
        // A changed .dop is settled whatever the lookup answered: its new signature is stored and
        // the pending flag cleared, even when there was no usable rendering.
        if (c.dop_changed) {
            EXPECT_EQ(text("dop_sig"), "9:90");
            EXPECT_EQ(text("dxo_pending"), "false");
        }
        // All waiting events are read, since the update may come after others. It must be there
        // exactly when the photo was analysed again.
        bool updated = false;
        while (auto ev = rx.try_recv().event)
            updated = updated || std::holds_alternative<UIEvent::ImageUpdated>(ev->value);
        EXPECT_EQ(updated, *c.outcome);
    }
}

}  // namespace
