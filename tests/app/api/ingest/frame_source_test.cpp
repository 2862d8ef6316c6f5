// The source and photo id of a pushed frame: named and declared sources,
// kind checks, and the photo-id forms of each kind of source.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "app/api/ingest/frame_source.h"
#include "tests/app/api/v1_fixture.h"

namespace {

using namespace quillo_test::v1api;
using namespace quillo_tauri::server;
using namespace quillo_tauri::server::v1_ingest;
using nlohmann::json;

// Runs frame_catalog and frame_photo_id against the fixture's database. Each helper takes the
// writer lock and holds it until its call returns, so a test can call them one after another, with
// exec or query_i64 in between, without carrying a lock itself.
struct FrameSource : V1Fixture {
    std::expected<FrameCatalog, Response> catalog_of(const FrameMeta& m) {
        auto w = state.writer->lock();
        // The predicate answers from the real disk. The error_code overload keeps exists from
        // throwing on a file system error, so a path that cannot be examined counts as absent.
        return frame_catalog(*w, *state.journal_writes, m, [](std::string_view p) {
            std::error_code ec;
            return std::filesystem::exists(std::string(p), ec);
        });
    }
    // The kind is passed as text, apart from m, whose host.kind these tests leave unset; the form
    // of the id has to follow this argument.
    std::expected<std::string, Response> id_of(const FrameMeta& m, std::string_view kind,
                                               std::optional<std::string> root = std::nullopt) {
        auto w = state.writer->lock();
        return frame_photo_id(*w, m, kind, root);
    }
    static FrameMeta host(std::optional<HostKind> kind) {
        FrameMeta m;
        m.host.kind = kind;
        return m;
    }
};

// Status, code, message and details of a refusal.
void expect_refusal(const Response& r, unsigned status, const std::string& code, const std::string& message,
                    const json& details = nullptr) {
    EXPECT_EQ(r.status, status) << r.body;
    // j is const, so indexing adds no missing key: the body must carry details even when there are
    // none, and then as null, which is what the default argument expects.
    const auto j = json::parse(r.body);
    EXPECT_EQ(j["error"]["code"], code);
    EXPECT_EQ(j["error"]["message"], message);
    EXPECT_EQ(j["error"]["details"], details);
}

TEST_F(FrameSource, NamedCatalogsAndTheirKinds) {
    exec("INSERT INTO catalogs (name, path, kind) VALUES ('Shots', '/photos', 'folder'), ('Old', '/x.lrcat', NULL)");
    {
        // Neither a kind nor a catalog name is given here, and the missing kind is what gets
        // reported.
        auto r = catalog_of(host(std::nullopt));
        ASSERT_FALSE(r);
        expect_refusal(r.error(), 400, "host_kind_required", "host.kind is required");
    }
    {
        auto m = host(HostKind::apple);
        m.host.catalog = "Shots";
        auto r = catalog_of(m);
        ASSERT_FALSE(r);
        // The details name the stored kind, folder, and not the apple that the frame sent.
        expect_refusal(r.error(), 409, "host_kind_mismatch", "the frame's host kind is not the catalog's kind",
                       {{"catalogKind", "folder"}});
    }
    {
        auto m = host(HostKind::folder);
        m.host.catalog = "Shots";
        // An expected equals a plain value only when it holds one, so a refusal fails this line
        // without a separate check.
        EXPECT_EQ(catalog_of(m), (FrameCatalog{"Shots", "folder", "/photos"}));
    }
    {
        // A row without a kind is a Lightroom Classic catalog.
        auto m = host(HostKind::lightroom);
        m.host.catalog = "Old";
        EXPECT_EQ(catalog_of(m), (FrameCatalog{"Old", "lightroom", "/x.lrcat"}));
        // Only the kind changes, to show that the NULL row is compared as lightroom too: the reply
        // gives that kind and not null.
        m.host.kind = HostKind::folder;
        auto r = catalog_of(m);
        ASSERT_FALSE(r);
        expect_refusal(r.error(), 409, "host_kind_mismatch", "the frame's host kind is not the catalog's kind",
                       {{"catalogKind", "lightroom"}});
    }
    {
        auto m = host(HostKind::folder);
        m.host.catalog = "Nowhere";
        auto r = catalog_of(m);
        ASSERT_FALSE(r);
        // A name that matches no row is refused even with a kind given; it is not declared on the
        // fly as an unnamed source is.
        expect_refusal(r.error(), 404, "source_not_found", "declare the source first (POST /v1/sources/declare)");
    }
}

TEST_F(FrameSource, AnUnnamedSourceIsDeclaredOnce) {
    const auto root = tmp / "trip";
    // The folder has to be on disk, since the predicate in catalog_of looks there.
    std::filesystem::create_directories(root);
    auto m = host(HostKind::folder);
    m.host.catalog = "";  // empty: not a name
    m.host.catalog_path = root.string();
    m.host.label = "Trip";
    auto first = catalog_of(m);
    ASSERT_TRUE(first) << first.error().body;
    EXPECT_EQ(first->kind, "folder");
    EXPECT_EQ(first->path, root.string());
    // The same host a second time has to find the row made by the first call: the name matches and
    // the count stays at 1.
    auto again = catalog_of(m);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->name, first->name);
    EXPECT_EQ(query_i64("SELECT count(*) FROM catalogs"), 1);

    // A declaration that cannot be made answers with its own code.
    auto bare = host(HostKind::folder);
    auto r = catalog_of(bare);
    ASSERT_FALSE(r);
    // The message is the same for both failed declarations below, so a caller tells them apart by
    // the code.
    expect_refusal(r.error(), 400, "path_required", "the frame's host cannot be declared");
    auto vantor = host(HostKind::vantor);
    r = catalog_of(vantor);
    ASSERT_FALSE(r);
    expect_refusal(r.error(), 400, "vantor_source_uuid_required", "the frame's host cannot be declared");
    // Still the one row of the trip folder: neither refused declaration left anything behind in
    // catalogs.
    EXPECT_EQ(query_i64("SELECT count(*) FROM catalogs"), 1);
}

TEST_F(FrameSource, PhotoIdsByKind) {
    const std::string uuid = "0F8FAD5B-D9CB-469F-A165-70867728950E";
    // A row with a code expects a refusal and its id is not looked at; a row without one expects
    // the id.
    struct Case {
        const char* name;
        std::string kind;
        std::function<void(FrameMeta&)> set;
        std::string id;             // expected id, or
        const char* code = nullptr; // the refusal's code
    };
    // An empty external id or master path is treated like none. Lightroom ids keep their spaces,
    // apple ids gain ap:, and a vantor reference is lower-cased behind vt:. substr(1) drops one of
    // the 36 characters, which makes the reference invalid. The lambdas that use uuid capture it
    // by reference, so it has to outlive the table.
    const std::vector<Case> cases = {
        {"named id wins over a missing path", "folder", [](FrameMeta& m) { m.photo_id = "fp:given"; }, "fp:given"},
        {"lightroom id as it stands", "lightroom", [](FrameMeta& m) { m.host.external_id = "  12345 "; }, "  12345 "},
        {"apple id prefixed", "apple", [](FrameMeta& m) { m.host.external_id = "A1/L0/001"; }, "ap:A1/L0/001"},
        {"empty external id", "apple", [](FrameMeta& m) { m.host.external_id = ""; }, "", "external_id_required"},
        {"lightroom without id", "lightroom", [](FrameMeta&) {}, "", "external_id_required"},
        {"vantor in capitals", "vantor", [&](FrameMeta& m) { m.vantor_ref = uuid; },
         "vt:0f8fad5b-d9cb-469f-a165-70867728950e"},
        {"vantor of 35 characters", "vantor", [&](FrameMeta& m) { m.vantor_ref = uuid.substr(1); }, "",
         "vantor_ref_invalid"},
        {"vantor without ref", "vantor", [](FrameMeta&) {}, "", "vantor_ref_invalid"},
        {"folder without path", "folder", [](FrameMeta& m) { m.master.path = ""; }, "", "master_path_required"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FrameMeta m;
        c.set(m);
        // The root is the same for each row, so the folder row without a path fails for its path
        // and not for lack of a root.
        auto r = id_of(m, c.kind, "/photos/trip");
        if (c.code) {
            ASSERT_FALSE(r);
            EXPECT_EQ(json::parse(r.error().body)["error"]["code"], c.code);
        } else {
            ASSERT_TRUE(r) << r.error().body;
            EXPECT_EQ(*r, c.id);
        }
    }
}

TEST_F(FrameSource, FolderPhotoIds) {
    exec("INSERT INTO images (lr_id, catalog, lr_path) VALUES ('fp:known', 'Shots', '/elsewhere/k.jpg')");
    // ino, mtime and size are fixed, so the new ids below can differ only through path and root.
    auto folder = [](std::string path) {
        FrameMeta m;
        m.master.path = std::move(path);
        m.master.ino = 7;
        m.master.mtime = 1700000000;
        m.master.size = 12345;
        return m;
    };
    // The ids b3sum gives over rel_dir 0 path 0 ino 0 mtime 0 size (64-bit
    // little-endian numbers), laid out by Python.
    EXPECT_EQ(id_of(folder("/photos/trip/a.jpg"), "folder", "/photos/trip/"),
              "fp:55cc8d0382d75623e5bd3e13e23b221f14c51899504f387f87b048b8c143c985");
    // Here rel_dir is "day 1/x", where the file above has an empty one. The backslash ending the
    // root must not stop the file from counting as under it.
    EXPECT_EQ(id_of(folder("/photos/trip/day 1/x/b.jpg"), "folder", "/photos/trip\\"),
              "fp:ad4b3663fe7cb111daafc5d340338258b51ae57aca91385e1e7edb48ee6e996b");
    // A file the scan already knows keeps its id, wherever the root is.
    EXPECT_EQ(id_of(folder("/elsewhere/k.jpg"), "folder", "/photos/trip"), "fp:known");

    // /photos/trips begins with the letters of /photos/trip but is another component, and the
    // dot-dot path is refused although resolving it would lead back into the root. None of these
    // paths is in images, so no known id can answer first.
    const std::pair<const char*, std::string> outside[] = {
        {"sibling folder sharing a prefix", "/photos/trips/a.jpg"},
        {"above the root", "/photos/a.jpg"},
        {"dot-dot back into the root", "/photos/other/../trip/a.jpg"},
        {"dot component", "/photos/trip/./a.jpg"},
        {"relative path", "photos/trip/a.jpg"},
        {"control character", "/photos/trip/a\nb.jpg"},
    };
    for (const auto& [name, path] : outside) {
        SCOPED_TRACE(name);
        auto r = id_of(folder(path), "folder", "/photos/trip");
        ASSERT_FALSE(r);
        expect_refusal(r.error(), 422, "path_outside_source", "master.path is not under the folder source");
    }
}

TEST(RelativeFolder, ComponentByComponent) {
    // An empty rel means the file lies directly in the root; nullopt means it is not under it.
    // Whole components are compared and empty ones skipped: /photos//trip/d//a.jpg under
    // /photos/trip leaves d. With an empty root, /x/y/a.jpg gives x/y. A bare / names no file, so
    // it gives nullopt even under itself.
    const struct {
        const char* path;
        const char* root;
        std::optional<std::string> rel;
    } cases[] = {
        {"/photos/trip/a.jpg", "/photos/trip", ""},
        {"/photos/trip/a.jpg", "/photos/trip///", ""},
        {"/photos/trip/d/e/a.jpg", "/photos/trip", "d/e"},
        {"/photos//trip/d//a.jpg", "/photos/trip", "d"},
        {"/photos/trips/a.jpg", "/photos/trip", std::nullopt},
        {"/photos/a.jpg", "/photos/trip", std::nullopt},
        {"/a.jpg", "", ""},
        {"/x/y/a.jpg", "", "x/y"},
        {"/", "/", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.path) + " under " + c.root);
        EXPECT_EQ(relative_folder(c.path, c.root), c.rel);
    }
}

}  // namespace
