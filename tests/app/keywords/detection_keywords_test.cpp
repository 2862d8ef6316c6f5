// POST /detections/{id}/keywords over HTTP: the lineage chosen (computed
// for the species, the interface's list when none can be), and what became
// of it by the photo's destination: a sidecar written, left pending or
// failed, the plug-in's queue or backlog, the Photos queue, a missing
// consent, nothing.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "app/keywords/delivery_state.h"
#include "app/photos/photos_state.h"
#include "app/platform/photos_library.h"
#include "app/runtime/settings_mirrors.h"
#include "core/store/file_sync_pending.h"
#include "core/support/atomic_file.h"
#include "tests/app/analysis/plugin_client.h"
#include "tests/app/bridge/plugin_fixture.h"
#include "tests/app/http/test_client.h"
#include "tests/app/http/test_server.h"
#include "tests/core/metadata/xmp/xmp_test_util.h"
#include "tests/support/eventually.h"
#include "app/photos/apple_photos.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using quillo_core::db::params;

const std::string kRoot = "Quillo Tree Of Life";

// A bald eagle named with its taxonomy, so its lineage needs no taxonomy database.
const char* kEagle =
    R"([{"label":"Haliaeetus leucocephalus","commonName":"Bald Eagle","confidence":0.9,)"
    R"("taxonomy":{"kingdom":"Animalia","phylum":"Chordata","class":"Aves","order":"Accipitriformes",)"
    R"("family":"Accipitridae","genus":"Haliaeetus","species":"leucocephalus"}}])";

// Photos of every destination, one box each (the box's id is given with
// the photo). Folder photos live in `walks`.
struct KeywordsRoute : quillo_test::PluginFixture {
    fs::path walks = tmp / "walks";
    quillo_test::TestServer server = quillo_test::serve_routes(*state);
    quillo_test::Client client{server.port};

    KeywordsRoute() {
        fs::create_directories(walks);
        state->mirrors->auto_write_hierarchical.set(true);
        exec("INSERT INTO catalogs (name, kind) VALUES ('Walks', 'folder'), ('Photos', 'apple'), ('Cloud', 'google')");
        photo(1, "fp:raw", "Walks", walks / "shot.cr2");
        photo(2, "fp:jpg", "Walks", walks / "IMG_1.JPG");
        photo(3, "ph:1", "Photos", {});
        photo(4, "g:1", "Cloud", {});
        box(11, "P");  // Birds: a Lightroom Classic catalog
    }
    void exec(const std::string& sql, const quillo_core::db::Params& p = {}) {
        auto w = state->writer->lock();
        auto r = w->execute(sql, p);
        ASSERT_TRUE(r) << sql << ": " << r.error().to_string();
    }
    // Photo `lr_id` with box `id`; a file is made at `file` when one is given.
    void photo(std::int64_t id, const std::string& lr_id, const std::string& catalog, const fs::path& file) {
        if (!file.empty()) std::ofstream(file) << "raw";
        exec("INSERT INTO images (lr_id, catalog, lr_path) VALUES (?, ?, ?)",
             params(lr_id, catalog, file.empty() ? std::optional<std::string>() : file.string()));
        box(id, lr_id);
    }
    void box(std::int64_t id, const std::string& lr_id) {
        exec("INSERT INTO detections (id, image_id, state, validated_species, candidates, keywords_written) "
             "SELECT ?, id, 'validated', 'Haliaeetus leucocephalus', ?, FALSE FROM images WHERE lr_id = ?",
             params(id, std::string(kEagle), lr_id));
    }
    quillo_test::Reply post(std::int64_t id, const json& body) {
        return client.request("POST", fmt::format("/detections/{}/keywords", id), {"Content-Type: application/json"},
                              body.dump());
    }
    json file_sync(std::int64_t id, const json& body) {
        auto r = post(id, body);
        EXPECT_EQ(r.status, 200) << r.body;
        auto j = json::parse(r.body, nullptr, false);
        return j.is_object() && j.contains("fileSync") ? j["fileSync"] : j;
    }
    bool written(std::int64_t id) {
        auto r = state->read_pool->lock();
        return r->query_i64("SELECT COUNT(*) FROM detections WHERE id = ? AND keywords_written", params(id))
                   ->value_or(0) == 1;
    }
    bool pending(const std::string& lr_id) {
        auto w = state->writer->lock();
        return quillo_core::store::file_sync_is_pending(*w, lr_id).value_or(false);
    }
    std::string sidecar(const std::string& stem) {
        return quillo_core::read_file(walks / (stem + ".xmp")).value_or("");
    }
};

const json kBodyEagle = {{"keywords", {"Aves", "Eagles"}}, {"species", "Haliaeetus leucocephalus"}};

TEST(DetectionKeywords, EmptyListsUnknownBoxesAndBadRequests) {
    KeywordsRoute f;
    struct Case {
        const char* name;
        std::string path;
        std::vector<std::string> headers;
        std::string body;
        int status;
        std::string reply;  // the exact reply; empty: any
    };
    const std::vector<std::string> js{"Content-Type: application/json"};
    const Case cases[] = {
        {"empty list, known box", "/detections/1/keywords", js, R"({"keywords":[]})", 200, R"({"ok":true,"skipped":true})"},
        {"empty list, unknown box", "/detections/999/keywords", js, R"({"keywords":[],"species":"X"})", 200,
         R"({"ok":true,"skipped":true})"},
        {"unknown box", "/detections/999/keywords", js, R"({"keywords":["Aves"]})", 404,
         R"({"error":"detection not found"})"},
        {"id not a number", "/detections/x/keywords", js, R"({"keywords":["Aves"]})", 400, ""},
        {"no keywords", "/detections/1/keywords", js, R"({"species":"X"})", 422, ""},
        {"keywords not texts", "/detections/1/keywords", js, R"({"keywords":[1]})", 422, ""},
        {"repeated key", "/detections/1/keywords", js, R"({"keywords":[],"keywords":["Aves"]})", 422, ""},
        {"not JSON content", "/detections/1/keywords", {}, R"({"keywords":["Aves"]})", 415, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = f.client.request("POST", c.path, c.headers, c.body);
        EXPECT_EQ(r.status, c.status) << r.body;
        if (!c.reply.empty()) {
            EXPECT_EQ(r.body, c.reply);
        }
    }
    EXPECT_FALSE(f.written(1));
    EXPECT_TRUE(f.sidecar("shot").empty()) << "nothing was written";
}

const std::string kEaglePath = kRoot + "|Animalia|Chordata|Aves|Accipitriformes|Accipitridae|Haliaeetus|"
                                        "Haliaeetus leucocephalus|Bald Eagle";

std::vector<std::string> texts(const json& v) {
    if (v.is_string()) return {v.get<std::string>()};
    std::vector<std::string> out;
    if (v.is_array())
        for (const auto& x : v) out.push_back(x.is_string() ? x.get<std::string>() : x.dump());
    return out;
}
bool has(const std::vector<std::string>& v, const std::string& s) { return std::find(v.begin(), v.end(), s) != v.end(); }

// With automatic writing off the forced write still reaches the sidecar,
// the photographer's own keyword stays, and the computed lineage is
// written rather than the interface's list; a species with no lineage
// writes the list.
TEST(DetectionKeywords, TheSidecarGetsTheComputedLineageOrTheInterfacesList) {
    const fs::path exiftool = "/usr/bin/exiftool";
    QUILLO_NEED_FIXTURES(quillo_test::missing_fixture({exiftool}, "apt-get install libimage-exiftool-perl"));
    KeywordsRoute f;
    const fs::path xmp = f.walks / "shot.xmp";
    ASSERT_TRUE(quillo_test::xmp_util::exiftool_write(xmp, {"-XMP-dc:Subject=Own keyword"}));
    f.state->mirrors->auto_write_keywords.set(false);

    EXPECT_EQ(f.file_sync(1, kBodyEagle), (json{{"status", "written"}, {"target", "sidecar"}}));
    EXPECT_TRUE(f.written(1));
    EXPECT_FALSE(f.pending("fp:raw"));
    auto read = quillo_test::xmp_util::exiftool_json(xmp);
    ASSERT_TRUE(read.is_object());
    auto paths = texts(read["XMP-lr:HierarchicalSubject"]);
    auto subjects = texts(read["XMP-dc:Subject"]);
    EXPECT_EQ(paths, std::vector<std::string>{kEaglePath});
    EXPECT_TRUE(has(subjects, "Own keyword")) << read.dump();
    EXPECT_TRUE(has(subjects, "Bald Eagle")) << read.dump();
    EXPECT_FALSE(has(subjects, "Eagles")) << "the interface's list stands in only without a lineage";

    for (const json& species : {json("Nothing known"), json(nullptr), json("   ")}) {
        SCOPED_TRACE(species.dump());
        EXPECT_EQ(f.file_sync(1, {{"keywords", {"Body", species.is_string() ? species.get<std::string>() : "none"}},
                                  {"species", species}}),
                  (json{{"status", "written"}, {"target", "sidecar"}}));
    }
    read = quillo_test::xmp_util::exiftool_json(xmp);
    paths = texts(read["XMP-lr:HierarchicalSubject"]);
    EXPECT_TRUE(has(paths, kEaglePath));
    EXPECT_TRUE(has(paths, kRoot + "|Body|Nothing known")) << read.dump();
    EXPECT_TRUE(has(paths, kRoot + "|Body|none")) << "no species: the list";
    EXPECT_TRUE(has(paths, kRoot + "|Body|   ")) << "a blank species counts as none";
    EXPECT_TRUE(has(texts(read["XMP-dc:Subject"]), "Own keyword"));
}

// A JPEG the user allowed to be written takes the keywords in the photo
// itself.
TEST(DetectionKeywords, AJpegWithConsentIsWrittenInPlace) {
    const fs::path eagle = quillo_test::fixtures_dir() / "darknet" / "eagle.jpg";
    QUILLO_NEED_FIXTURES(quillo_test::missing_fixture({eagle, "/usr/bin/exiftool"}));
    KeywordsRoute f;
    const fs::path copy = f.walks / "eagle.jpg";
    fs::copy_file(eagle, copy);
    f.exec("INSERT INTO images (lr_id, catalog, lr_path) VALUES ('fp:eagle', 'Walks', ?)", params(copy.string()));
    f.box(6, "fp:eagle");
    f.state->mirrors->auto_write_keywords.set(false);
    f.state->mirrors->auto_write_keywords_jpeg.set(true);

    EXPECT_EQ(f.file_sync(6, kBodyEagle), (json{{"status", "written"}, {"target", "image"}}));
    EXPECT_TRUE(f.written(6));
    const auto read = quillo_test::xmp_util::exiftool_json(copy);
    ASSERT_TRUE(read.is_object());
    EXPECT_EQ(texts(read["XMP-lr:HierarchicalSubject"]), std::vector<std::string>{kEaglePath});
    EXPECT_FALSE(fs::exists(f.walks / "eagle.xmp"));
}

// A sidecar that cannot be written (a folder stands in its place): pending
// while the catch-up will retry it, failed otherwise, and the owed-write
// mark is only left where something retries it or an earlier write owes it
// (a successful write leaves an earlier mark too: it carried only this box).
TEST(DetectionKeywords, AFailedSidecarWriteIsPendingOrFailed) {
    KeywordsRoute f;
    f.photo(5, "fp:bad", "Walks", f.walks / "bad.cr2");
    fs::create_directories(f.walks / "bad.xmp");
    struct Case {
        const char* name;
        std::int64_t box;
        const char* lr_id;
        bool auto_write;
        bool owed_before;
        const char* status;
        bool owed_after;
    };
    const Case cases[] = {
        {"writable, automatic writing on", 1, "fp:raw", true, false, "written", false},
        {"writable, automatic writing off", 1, "fp:raw", false, false, "written", false},
        // An earlier owed write covers other decisions: it stays owed.
        {"writable, on, owed before", 1, "fp:raw", true, true, "written", true},
        {"writable, off, owed before", 1, "fp:raw", false, true, "written", true},
        {"unwritable, on", 5, "fp:bad", true, false, "pending", true},
        {"unwritable, on, owed before", 5, "fp:bad", true, true, "pending", true},
        {"unwritable, off", 5, "fp:bad", false, false, "failed", false},
        {"unwritable, off, owed before", 5, "fp:bad", false, true, "failed", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        f.state->mirrors->auto_write_keywords.set(c.auto_write);
        f.exec("UPDATE detections SET keywords_written = FALSE");
        f.exec("DELETE FROM file_sync_pending");
        if (c.owed_before) {
            auto w = f.state->writer->lock();
            ASSERT_TRUE(quillo_core::store::mark_file_sync_pending(*w, c.lr_id));
        }
        EXPECT_EQ(f.file_sync(c.box, kBodyEagle), (json{{"status", c.status}, {"target", "sidecar"}}));
        EXPECT_EQ(f.pending(c.lr_id), c.owed_after);
        EXPECT_EQ(f.written(c.box), std::string_view(c.status) == "written");
    }
    EXPECT_NE(f.sidecar("shot").find(kEaglePath), std::string::npos);
}

// A Lightroom Classic photo: sent to the plug-in heartbeating on its
// catalog, else parked in the catalog's backlog; the box counts as written
// either way.
TEST(DetectionKeywords, LightroomPhotosAreSentOrWaitForThePlugIn) {
    struct Case {
        const char* name;
        std::optional<std::string> heartbeat;
        const char* status;
    };
    const Case cases[] = {
        {"no plug-in", std::nullopt, "pending"},
        {"plug-in on another catalog", "Mammals", "pending"},
        {"plug-in on the photo's catalog", "Birds", "sent"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        KeywordsRoute f;
        quillo_test::PluginPoller plugin{f.client};
        if (c.heartbeat) {
            ASSERT_EQ(plugin.heartbeat(*c.heartbeat).status, 200);
        }
        EXPECT_EQ(f.file_sync(11, kBodyEagle), (json{{"status", c.status}, {"target", "lightroom"}}));
        EXPECT_TRUE(f.written(11));
        const json eagle = json::parse(R"(["Quillo Tree Of Life","Animalia","Chordata","Aves","Accipitriformes",)"
                                       R"("Accipitridae","Haliaeetus","Haliaeetus leucocephalus","Bald Eagle"])");
        // The keyword rows of the backlog (the templated fields park beside them).
        std::vector<quillo_core::store::PendingRow> parked;
        for (auto& p : f.rows("Birds"))
            if (p.op != "fields") parked.push_back(p);
        if (std::string_view(c.status) == "sent") {
            EXPECT_TRUE(parked.empty());
            bool handed = false;
            for (const auto& a : plugin.poll(false))
                handed |= a["type"] == "write_keywords" && a["lr_id"] == "P" && a["keywords"] == eagle;
            EXPECT_TRUE(handed);
        } else {
            ASSERT_EQ(parked.size(), 1u);
            EXPECT_EQ(parked[0].lr_id, "P");
            EXPECT_EQ(parked[0].op, "write");
            EXPECT_EQ(json::parse(parked[0].keywords), eagle);
        }
    }
}

// Photos without a file destination: a Photos-library photo's keywords go
// to the library's queue, a JPEG the user has not allowed to be written
// asks for consent, a cloud photo gets nothing.
TEST(DetectionKeywords, PhotosWithoutAFileDestination) {
    KeywordsRoute f;
    auto library = std::make_shared<quillo_tauri::platform::FakePhotosLibrary>();
    f.state->photos->library.set(library);
    f.state->photos->keywords.gathering_ms = 0;
    f.state->mirrors->apple_write_keywords.set(true);
    struct Case {
        const char* name;
        std::int64_t box;
        json file_sync;
        bool written;
    };
    const Case cases[] = {
        {"Photos library", 3, {{"status", "none"}, {"target", "none"}}, true},
        {"JPEG without consent", 2, {{"status", "consent"}, {"target", "image"}}, false},
        {"Google Photos", 4, {{"status", "none"}, {"target", "none"}}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(f.file_sync(c.box, kBodyEagle), c.file_sync);
        EXPECT_EQ(f.written(c.box), c.written);
    }
    using Kind = quillo_tauri::platform::PhotosCall::Kind;
    ASSERT_TRUE(quillo_test::eventually([&] { return !library->calls_of(Kind::keyword_batch).empty(); }));
    const auto batch = library->calls_of(Kind::keyword_batch).front();
    ASSERT_EQ(batch.edits.size(), 1u);
    EXPECT_EQ(batch.edits[0].asset, quillo_tauri::server::apple_photos::asset_id("ph:1"));
    EXPECT_TRUE(has(batch.edits[0].add, "Bald Eagle")) << to_string(batch.edits[0]);
    EXPECT_EQ(quillo_core::read_file(f.walks / "IMG_1.JPG").value_or(""), "raw") << "the JPEG is left alone";
}

}  // namespace
