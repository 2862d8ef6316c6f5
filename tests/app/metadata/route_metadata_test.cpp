// Routing a photo's metadata: by source (plug-in writes for Lightroom
// Classic photos, nothing into files for Photos-library photos, the file
// destination for the others), under the switches, written once and not
// again when nothing changed, a batch worker's deferred keyword edits
// folded into that one write, and the backlog for a photo whose file cannot
// be written or whose facts cannot be read.
#include "app/metadata/route_metadata.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>

#include "app/runtime/plugin_state.h"
#include "app/metadata/file_sync.h"
#include "app/metadata/file_target.h"
#include "app/photos/photos_state.h"
#include "app/platform/photos_library.h"
#include "app/runtime/settings_mirrors.h"
#include "core/metadata/metadata_sync/deferred_lineages.h"
#include "core/metadata/xmp/container.h"
#include "core/metadata/xmp/own_records.h"
#include "core/metadata/xmp/packet.h"
#include "core/support/applog.h"
#include "tests/app/metadata/metadata_state.h"
#include "tests/core/decode/image_source/fixtures.h"
#include "tests/core/metadata/xmp/xmp_test_util.h"
#include "tests/support/eventually.h"

namespace {

namespace srv = quillo_tauri::server;
namespace ms = quillo_core::metadata_sync;
namespace xmp = quillo_core::xmp;
using V = std::vector<std::string>;

// Settings built in memory and handed to the routing by pointer, so most tests here need no rows
// in the settings table. The two fields share one template but differ in mode: the title is
// written only where none stands, while keywords are added to those already present.
ms::MetaSettings title_and_keywords() {
    ms::MetaSettings s;
    for (auto [name, tpl, mode] : {std::tuple{"title", "{specie}", "fillIfEmpty"},
                                   std::tuple{"keywords", "{specie}", "append"}}) {
        ms::FieldConfig c = ms::FieldConfig::defaults(name);
        c.template_text = tpl;
        c.mode = xmp::WriteMode::known_from_text(mode);
        c.enabled = true;
        s.fields.push_back({name, c});
    }
    s.analysis_block = false;
    return s;
}

// Modification time and inode are compared together: a rewrite in place moves the first, and a new
// file renamed over the old one changes the second. Equal stamps therefore mean that neither kind
// of write took place.
struct Stamp {
    std::int64_t mtime_ns = 0, ino = 0;
    bool operator==(const Stamp&) const = default;
};
// Seconds and nanoseconds are joined into one 64-bit count: 2 s and 5 ns give 2000000005. A path
// that cannot be read gives the zero stamp, so two stamps of a missing file compare equal; take a
// stamp only of a file known to exist.
Stamp stamp_of(const std::filesystem::path& p) {
    struct ::stat st {};
    if (::stat(p.c_str(), &st) != 0) return {};
    return {st.st_mtim.tv_sec * 1'000'000'000LL + st.st_mtim.tv_nsec, static_cast<std::int64_t>(st.st_ino)};
}

// Member order matters: the context is built from the state inside `s`, so `s` has to be declared
// first. GoogleTest makes a new fixture for each test, so rows, switches in the state and
// temporary files start afresh.
struct RouteMetadata : ::testing::Test {
    quillo_test::MetadataState s;
    srv::MetadataContext ctx{*s.state};
    ms::MetaSettings settings = title_and_keywords();

    RouteMetadata() {
        s.add_catalog("F", "folder");
        s.add_catalog("A", "apple");
        s.add_catalog("L", "lightroom");
    }
    // A photo with one validated heron.
    void photo(const std::string& lr_id, const std::string& catalog, const std::string& path) {
        s.add_photo(lr_id, catalog, path);
        // The detection finds its photo through the SELECT, so the image row has to be in place
        // first. With no matching row this statement would insert nothing and still succeed.
        s.exec("INSERT INTO detections (image_id, state, validated_species, candidates) "
               "SELECT id, 'validated', 'Ardea cinerea', '[]' FROM images WHERE lr_id = ?",
               quillo_core::db::params(lr_id));
    }
    // A JPEG carries its packet inside itself, so this has to be a real encoded image. The
    // one-byte file from touch() serves only where the metadata goes to a sidecar.
    std::string jpeg(const std::string& name) {
        auto p = s.tmp / name;
        const auto bytes = ::fixtures::encode_jpeg_solid(16, 16);
        quillo_test::xmp_util::write_text(p, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
        return p.string();
    }
    // Copies the plug-in's queue under its mutex, so callers can inspect the result without
    // holding the lock. Nothing is removed: a later call still shows the earlier actions.
    std::vector<nlohmann::json> queued() {
        std::lock_guard lock(ctx.plugin->queue_mu);
        return {ctx.plugin->pending_actions.begin(), ctx.plugin->pending_actions.end()};
    }
    bool pending(const std::string& lr_id) { return srv::file_sync_is_pending(ctx, lr_id); }
};

}  // namespace

// One photo goes through four routings in turn, each relying on the sidecar the previous one left,
// so the order of the steps is part of the test.
TEST_F(RouteMetadata, SwitchesDecideWhetherTheFileIsWritten) {
    const auto raw = s.touch("shot.CR2");
    photo("fp:1", "F", raw);
    const auto sidecar = xmp::sidecar_path(raw);
    ctx.mirrors->auto_write_keywords.set(false);
    // The result is true although no file appears: a write that the switches rule out is not a
    // failure.
    EXPECT_TRUE(srv::route_metadata_with(ctx, "fp:1", false, &settings));
    EXPECT_FALSE(std::filesystem::exists(sidecar)) << "automatic writing off, nothing asked for";

    // The third argument asks for the write outright and so overrides the switch, which is still
    // off.
    EXPECT_TRUE(srv::route_metadata_with(ctx, "fp:1", true, &settings));
    const auto packet = xmp::read_sidecar_text(sidecar);
    ASSERT_TRUE(packet);
    EXPECT_EQ(xmp::read_lang_alt_in_packet(*packet, "dc:title", "x-default"), "Ardea cinerea");
    EXPECT_EQ(xmp::parse_keywords_in_packet(*packet), V{"Ardea cinerea"});

    const Stamp before = stamp_of(sidecar);
    // The switch goes on before the repeat, so that an untouched sidecar can only be due to equal
    // content and not to writing being off.
    ctx.mirrors->auto_write_keywords.set(true);
    EXPECT_TRUE(srv::route_metadata_with(ctx, "fp:1", false, &settings));
    EXPECT_EQ(stamp_of(sidecar), before) << "nothing changed, nothing written";

    // Settings loaded from the table: the keywords default template names
    // the species by its common name, here its scientific one again.
    s.exec("INSERT INTO settings (key, value) VALUES ('sync.headline.enabled', '1'), "
           "('sync.headline.template', 'Seen: {specie}')");
    // A null settings pointer makes the routing load its settings from the table, which is how the
    // headline enabled just above comes into play.
    EXPECT_TRUE(srv::route_metadata_with(ctx, "fp:1", false, nullptr));
    EXPECT_EQ(xmp::parse_field_str(*xmp::read_sidecar_text(sidecar), "photoshop:Headline"), "Seen: Ardea cinerea");
}

TEST_F(RouteMetadata, LightroomPhotosGetPluginWritesAndTheirSidecarOnlyWhenAsked) {
    const auto raw = s.touch("lr.CR2");
    photo("lr:1", "", raw);  // no catalog: the plug-in takes it live
    s.exec("UPDATE images SET lat = 1, lon = 2, location_manual = TRUE, country = 'France' WHERE lr_id = 'lr:1'");
    ctx.mirrors->auto_write_location.set(true);
    EXPECT_TRUE(srv::route_metadata_with(ctx, "lr:1", false, &settings));
    const auto actions = queued();
    // One action for the location and one for the fields. The fields travel in a single action,
    // with the title as one of its keys.
    ASSERT_EQ(actions.size(), 2u);
    EXPECT_EQ(actions[0]["type"], "write_location") << "the place before the fields";
    EXPECT_EQ(actions[1]["type"], "write_fields");
    EXPECT_EQ(actions[1]["title"], "Ardea cinerea");
    EXPECT_FALSE(std::filesystem::exists(xmp::sidecar_path(raw)));

    ctx.mirrors->lr_write_xmp_sidecar.set(true);
    EXPECT_TRUE(srv::route_metadata_with(ctx, "lr:1", false, &settings));
    const auto packet = xmp::read_sidecar_text(xmp::sidecar_path(raw));
    ASSERT_TRUE(packet);
    EXPECT_EQ(xmp::parse_field_str(*packet, "photoshop:Country"), "France");
    // The queue was never emptied, so the second routing's two actions would have made four had
    // equal ones been added again.
    EXPECT_EQ(queued().size(), 2u) << "equal writes are not queued twice";
}

TEST_F(RouteMetadata, PhotosLibraryPhotosGetTheirKeywordsInPhotosAndNeverAFileWrite) {
    auto lib = std::make_shared<quillo_tauri::platform::FakePhotosLibrary>();
    s.state->photos->library.set(lib);
    // With no gathering time the keyword batch is not held back while the test polls for it.
    s.state->photos->keywords.gathering_ms = 0;
    const auto heic = s.touch("apple.heic");
    photo("ap:1", "A", heic);
    using Kind = quillo_tauri::platform::PhotosCall::Kind;

    // Asking outright does not override the Photos switch, which is still off. This first call
    // must leave no trace, and the single batch counted below confirms it.
    EXPECT_TRUE(srv::route_metadata_with(ctx, "ap:1", true, &settings));
    ctx.mirrors->apple_write_keywords.set(true);
    EXPECT_TRUE(srv::route_metadata_with(ctx, "ap:1", true, &settings));
    // The batch reaches the library some time after the routing returns, so the test polls for it
    // before counting.
    ASSERT_TRUE(quillo_test::eventually([&] { return !lib->calls_of(Kind::keyword_batch).empty(); }));
    const auto batches = lib->calls_of(Kind::keyword_batch);
    ASSERT_EQ(batches.size(), 1u) << "nothing while the switch was off";
    ASSERT_EQ(batches[0].edits.size(), 1u);
    EXPECT_EQ(batches[0].edits[0].add, V{"Ardea cinerea"});
    EXPECT_FALSE(std::filesystem::exists(xmp::sidecar_path(heic)));
    EXPECT_FALSE(pending("ap:1"));
}

TEST_F(RouteMetadata, DeferredKeywordEditsJoinTheOneRewrite) {
    // JPEGs have a switch of their own, apart from the one that governs sidecars in the first
    // test.
    ctx.mirrors->auto_write_keywords_jpeg.set(true);
    const auto path = jpeg("IMG_1.JPG");
    photo("fp:j", "F", path);
    // Deferring has to be started before lineages are handed over; a true result from
    // defer_lineage means the edit was kept for later.
    ms::start_deferring();
    ASSERT_TRUE(ms::defer_lineage(path, {"Quillo", "Birds", "Ardea cinerea"}, true, ""));
    ASSERT_TRUE(ms::defer_lineage(path, {"Quillo", "Birds", "Egretta garzetta"}, true, ""));
    ASSERT_TRUE(ms::defer_lineage(s.tmp / "other.JPG", {"Quillo", "X"}, true, ""));
    EXPECT_TRUE(srv::route_metadata_with(ctx, "fp:j", false, &settings));
    const auto packet = xmp::read_packet_jpeg(path);
    ASSERT_TRUE(packet);
    // Each lineage becomes one hierarchical keyword with its levels joined by a bar, and both land
    // in the same packet as the title from the settings.
    EXPECT_EQ(xmp::bag_items(*packet, "lr:hierarchicalSubject"),
              (V{"Quillo|Birds|Ardea cinerea", "Quillo|Birds|Egretta garzetta"}));
    EXPECT_EQ(xmp::read_lang_alt_in_packet(*packet, "dc:title", "x-default"), "Ardea cinerea");
    // take_deferred removes what it returns, so an empty result here shows that the routing had
    // already collected this path's edits.
    EXPECT_TRUE(ms::take_deferred(path).empty()) << "the photo's entries were taken";
    EXPECT_EQ(ms::take_deferred(s.tmp / "other.JPG").size(), 1u) << "another file's stay";
}

TEST_F(RouteMetadata, AFileThatCannotBeWrittenStaysInTheBacklog) {
    // Each case sets up its own obstacle when `make` is called inside the loop, and returns the
    // path to store for the photo.
    struct Case {
        const char* name;
        std::function<std::string()> make;  // the photo's path
    };
    const Case cases[] = {
        {"file missing", [&] { return (s.tmp / "gone.CR2").string(); }},
        {"sidecar that is not text", [&] {
             const auto raw = s.touch("bad.CR2");
             // The length is explicit because the third byte is null and would otherwise end the
             // string after two bytes. The 14 bytes are the 13 written out plus the literal's
             // closing null. The byte 0xff never occurs in UTF-8, so this cannot pass as text.
             quillo_test::xmp_util::write_text(xmp::sidecar_path(raw), std::string("\xff\xfe\x00<x:xmpmeta", 14));
             return raw;
         }},
        {"sidecar path taken by a folder", [&] {
             const auto raw = s.touch("dir.CR2");
             std::filesystem::create_directory(xmp::sidecar_path(raw));
             return raw;
         }},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string id = "fp:bad" + std::to_string(n++);
        const std::string path = c.make();
        photo(id, "F", path);
        // A missing sidecar and a folder in its place both read as empty, so for those cases the
        // comparison shows that no regular file has appeared; for the bad sidecar it compares the
        // actual bytes.
        auto content = [&] {
            const auto sc = xmp::sidecar_path(path);
            return std::filesystem::is_regular_file(sc) ? quillo_test::xmp_util::read_bytes(sc)
                                                        : std::vector<std::uint8_t>{};
        };
        const auto before = content();
        // The write is asked for outright, so a false result comes from the obstacle and not from
        // a switch.
        EXPECT_FALSE(srv::route_metadata_with(ctx, id, true, &settings));
        EXPECT_TRUE(pending(id));
        EXPECT_EQ(content(), before) << "left as it was";
    }
}

TEST_F(RouteMetadata, AnUnknownPhotoIsLeftAlone) {
    // An id with no image row counts as done: there is no file to owe a write to, so listing it
    // would leave an entry that no replay could settle.
    EXPECT_TRUE(srv::route_metadata_with(ctx, "fp:nobody", true, &settings));
    EXPECT_FALSE(pending("fp:nobody"));
    EXPECT_TRUE(queued().empty());
}

// A photo whose facts cannot be read is never written from nothing: its file
// keeps what it says (the program's earlier write and the photographer's
// keyword), it owes its write, and the log says why. The replay, once the
// facts read again, writes what was decided meanwhile.
TEST_F(RouteMetadata, APhotoWhoseFactsCannotBeReadKeepsItsFileAndOwesItsWrite) {
    // The replay reads the settings from the table: the same as the routing's.
    s.exec("INSERT INTO settings (key, value) VALUES ('sync.title.enabled', '1'), "
           "('sync.title.template', '{specie}'), ('sync.title.mode', 'fillIfEmpty'), "
           "('sync.keywords.enabled', '1'), ('sync.keywords.template', '{specie}'), "
           "('sync.keywords.mode', 'append'), ('sync_analysis_block', '0')");
    const auto raw = s.touch("facts.CR2");
    photo("fp:f", "F", raw);
    const auto sidecar = xmp::sidecar_path(raw);
    // The photographer's keyword is in the sidecar before the first routing; append mode must keep
    // it in front of the species.
    quillo_test::xmp_util::write_text(sidecar, xmp::set_keywords_in_packet(xmp::empty_packet(), V{"Sunset"}));
    ASSERT_TRUE(srv::route_metadata_with(ctx, "fp:f", true, &settings));
    ASSERT_EQ(xmp::parse_keywords_in_packet(*xmp::read_sidecar_text(sidecar)), (V{"Sunset", "Ardea cinerea"}));
    const auto before = quillo_test::xmp_util::read_bytes(sidecar);

    // A second species is decided, then the one statement that reads the
    // photo's facts fails (the settings it reads with them are away).
    s.exec("INSERT INTO detections (image_id, state, validated_species, candidates) "
           "SELECT id, 'validated', 'Egretta garzetta', '[]' FROM images WHERE lr_id = 'fp:f'");
    // Renaming the table makes the facts query fail while the photo and its detections stay
    // intact. The routing gets its field settings by pointer, so loading those is not what fails.
    s.exec("ALTER TABLE settings RENAME TO settings_away");
    EXPECT_FALSE(srv::route_metadata_with(ctx, "fp:f", true, &settings));
    EXPECT_EQ(quillo_test::xmp_util::read_bytes(sidecar), before) << "left exactly as it was";
    const auto mark = srv::file_sync_pending_mark(ctx, "fp:f");
    ASSERT_TRUE(mark);
    EXPECT_TRUE(mark->listed);
    EXPECT_TRUE(mark->mark.has_value()) << "a marking with its number";
    // Each matching line adds one. Without a log file the count stays zero and the check fails,
    // and a repeated message would fail it as well.
    std::size_t logged = 0;
    if (const auto log = quillo_core::applog::log_path()) {
        std::ifstream in(*log);
        for (std::string line; std::getline(in, line);)
            logged += line.find("[file-sync] fp:f: the photo's facts cannot be read: ") != std::string::npos;
    }
    EXPECT_EQ(logged, 1u);

    // The table has to be back before the replay, which takes no settings argument and reads them
    // from there.
    s.exec("ALTER TABLE settings_away RENAME TO settings");
    EXPECT_TRUE(srv::resync_photo_files(ctx, "fp:f"));
    EXPECT_FALSE(pending("fp:f"));
    const auto packet = xmp::read_sidecar_text(sidecar);
    ASSERT_TRUE(packet);
    // The replay adds only what is new: the first species is not doubled, and the second, decided
    // while the write was owed, comes last.
    EXPECT_EQ(xmp::parse_keywords_in_packet(*packet), (V{"Sunset", "Ardea cinerea", "Egretta garzetta"}));
}
