// Pushed frames over HTTP, their forms laid out as `curl -F` lays them:
// the verdict that spares unchanged frames, what an analysed frame leaves
// behind, and every refusal in the order it is tried.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/api/ingest/frame_ingest.h"
#include "app/api/ingest/frame_looks.h"
#include "app/models/detector_slot.h"
#include "core/inference/detector.h"
#include "tests/app/analysis/ingest_support.h"
#include "tests/app/api/v1_fixture.h"

namespace {

using nlohmann::json;
using quillo_test::v1api::expect_api_error;
using quillo_test::v1api::V1Fixture;

const std::string kBoundary = "------------------------3f1c0e5b9a7d2e64";
const std::string kUuid = "0f8fad5b-d9cb-469f-a165-70867728950e";
const std::string kSource = "6ba7b810-9dad-11d1-80b4-00c04fd430c8";
const std::string kPhoto = "vt:" + kUuid;

// A uniform JPEG of one grey level (the test detector finds animals in a
// white frame and nothing in a black one).
std::string jpeg(std::uint32_t w, std::uint32_t h, std::uint8_t level) {
    std::vector<std::uint8_t> rgba(std::size_t{w} * h * 4, level);
    auto bytes = quillo_core::inference::encode_jpeg_rgba(rgba, w, h, 90);
    EXPECT_TRUE(bytes);
    return bytes ? std::string(bytes->begin(), bytes->end()) : std::string();
}

// The form `curl -F 'meta=<m.json;type=application/json' -F image=@f.jpg` sends.
std::string form(const std::optional<json>& meta, const std::optional<std::string>& image) {
    std::string b;
    if (meta) {
        b += "--" + kBoundary + "\r\nContent-Disposition: form-data; name=\"meta\"\r\n";
        b += "Content-Type: application/json\r\n\r\n" + meta->dump() + "\r\n";
    }
    if (image) {
        b += "--" + kBoundary + "\r\nContent-Disposition: form-data; name=\"image\"; filename=\"f.jpg\"\r\n";
        b += "Content-Type: image/jpeg\r\n\r\n" + *image + "\r\n";
    }
    return b + "--" + kBoundary + "--\r\n";
}

// A frame of the vantor photo kUuid from the source kSource.
json vantor_meta(json more = json::object()) {
    json m{{"host", {{"kind", "vantor"}, {"vantor_source_uuid", kSource}, {"label", "Vantor library"}}},
           {"vantor_ref", kUuid},
           {"master", {{"path", "/Users/ann/Pictures/2024/fox.jpg"}, {"width", 6000}, {"height", 4000}}}};
    m.merge_patch(more);
    return m;
}

struct FrameIngest : V1Fixture {
    void SetUp() override {
        V1Fixture::SetUp();
        quillo_test::load_tiny_detector(state);
    }
    quillo_test::Reply push(const std::string& body, const std::string& method = "POST",
                            const std::string& path = "/v1/frames") {
        quillo_test::Client c(port);
        return c.request(method, path, auth({"Content-Type: multipart/form-data; boundary=" + kBoundary}), body);
    }
    quillo_test::Reply push(const json& meta, const std::string& image) { return push(form(meta, image)); }
    std::string open_run() {
        quillo_test::Client c(port);
        auto r = c.request("POST", "/v1/analysis/runs", auth(), "");
        EXPECT_EQ(r.status, 201) << r.body;
        return body_of(r).value("runId", "");
    }
    std::int64_t count(const std::string& sql) { return query_i64(sql); }
    // The server again over an empty library.
    void fresh_library() {
        close_state();
        for (const char* f : {"q.duckdb", "q.duckdb.wal"}) std::filesystem::remove(tmp / f);
        open_state();
        quillo_test::load_tiny_detector(state);
    }
};

TEST_F(FrameIngest, UnchangedFramesAreAcknowledgedWithoutAnalysis) {
    const std::string run = open_run();
    const std::string white = jpeg(1000, 800, 255);
    struct Step {
        const char* name;
        json meta;
        long status;
        const char* verdict;
        bool created;
    };
    const Step steps[] = {
        {"a new photo is analysed whatever its stamp", {{"render_sig_kind", "vt_edit"}, {"render_sig", "s1"}}, 202,
         "analyse", true},
        {"the same stamp again", {{"render_sig_kind", "vt_edit"}, {"render_sig", "s1"}}, 200, "same_render_sig", false},
        {"a new stamp, the same pixels", {{"render_sig_kind", "vt_edit"}, {"render_sig", "s2"}}, 200, "same_pixels",
         false},
        {"no stamp, the same pixels", json::object(), 200, "same_pixels", false},
        {"forced", {{"force", true}}, 202, "analyse", false},
    };
    int done = 0;
    for (const auto& s : steps) {
        SCOPED_TRACE(s.name);
        json more = s.meta;
        more["run_id"] = run;
        auto r = push(vantor_meta(more), white);
        ASSERT_EQ(r.status, s.status) << r.body;
        const auto j = body_of(r);
        EXPECT_EQ(j["photoId"], kPhoto);
        EXPECT_EQ(j["verdict"], s.verdict);
        EXPECT_EQ(j["created"], s.created);
        EXPECT_EQ(j["analysed"], s.status == 202);
        EXPECT_EQ(j["control"], "run");
        EXPECT_EQ(j.contains("catalog"), s.status == 202);
        EXPECT_EQ(j["rev"], count("SELECT rev FROM images WHERE lr_id = '" + kPhoto + "'"));
        EXPECT_EQ(count("SELECT done FROM api_runs WHERE id = '" + run + "'"), ++done);
    }
    // One stamp of the nature, the last one sent; one reference. Each of
    // the two analyses is journalled twice (the road's store, then the
    // frame's own bookkeeping); the frames acknowledged journal nothing.
    EXPECT_EQ(query_str("SELECT string_agg(sig, ',') FROM image_render_sigs WHERE lr_id = '" + kPhoto + "'"), "s2");
    EXPECT_EQ(query_str("SELECT ref FROM external_refs WHERE app = 'vantor' AND lr_id = '" + kPhoto + "'"), kUuid);
    EXPECT_EQ(count("SELECT COUNT(*) FROM external_refs"), 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM changes WHERE kind = 'analysis_done' AND lr_id = '" + kPhoto + "'"), 4);
    EXPECT_EQ(count("SELECT COUNT(*) FROM changes WHERE lr_id = '" + kPhoto + "'"), 4);
    EXPECT_EQ(count("SELECT COUNT(*) FROM sessions WHERE source = 'vantor'"), 1);
    EXPECT_GE(count("SELECT COUNT(*) FROM detections d JOIN images i ON i.id = d.image_id WHERE i.lr_id = '" +
                    kPhoto + "'"),
              1);
}

// Outside a run an unchanged frame stores nothing, and is answered without
// the writer; what a frame does change (its stamp, its source's label) is
// still stored, and the reply carries the photo's stored revision.
TEST_F(FrameIngest, FramesOutsideARunStoreWhatChangedAndNothingElse) {
    const std::string white = jpeg(1000, 800, 255);
    const std::string where = " WHERE lr_id = '" + kPhoto + "'";
    struct Step {
        const char* name;
        json meta;
        const char* sql;  // run before the frame
        long status;
        const char* verdict;
        const char* stored_sig;
        const char* stored_label;
    };
    const Step steps[] = {
        {"a new photo", {{"render_sig_kind", "vt_edit"}, {"render_sig", "s1"}}, nullptr, 202, "analyse", "s1",
         "Vantor library"},
        {"the same stamp", {{"render_sig_kind", "vt_edit"}, {"render_sig", "s1"}}, nullptr, 200, "same_render_sig",
         "s1", "Vantor library"},
        {"a new stamp, the same pixels", {{"render_sig_kind", "vt_edit"}, {"render_sig", "s2"}}, nullptr, 200,
         "same_pixels", "s2", "Vantor library"},
        {"no stamp, after the photo changed elsewhere", json::object(), "UPDATE images SET rev = rev + 5", 200,
         "same_pixels", "s2", "Vantor library"},
        {"the source renamed by the host", {{"host", {{"label", "Fox library"}}}}, nullptr, 200, "same_pixels", "s2",
         "Fox library"},
        {"the same again", {{"host", {{"label", "Fox library"}}}}, nullptr, 200, "same_pixels", "s2",
         "Fox library"},
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(s.name);
        if (s.sql) exec(s.sql);
        const std::int64_t changes_before = count("SELECT COUNT(*) FROM changes");
        auto r = push(vantor_meta(s.meta), white);
        ASSERT_EQ(r.status, s.status) << r.body;
        const auto j = body_of(r);
        EXPECT_EQ(j["verdict"], s.verdict);
        EXPECT_EQ(j["created"], s.status == 202);
        EXPECT_EQ(j["rev"], count("SELECT rev FROM images" + where));
        EXPECT_EQ(query_str("SELECT string_agg(sig, ',') FROM image_render_sigs" + where), s.stored_sig);
        EXPECT_EQ(query_str("SELECT string_agg(json_extract_string(l, '$.label'), ',') FROM "
                            "(SELECT unnest(CAST(links AS JSON[])) AS l FROM catalogs WHERE kind = 'vantor')"),
                  s.stored_label);
        EXPECT_EQ(count("SELECT COUNT(*) FROM catalogs WHERE kind = 'vantor'"), 1);
        // Only the analysis and the renaming journal anything.
        const bool journals = s.status == 202 || std::string(s.name) == "the source renamed by the host";
        EXPECT_EQ(count("SELECT COUNT(*) FROM changes") > changes_before, journals);
    }
    EXPECT_EQ(query_str("SELECT ref FROM external_refs" + where), kUuid);
    EXPECT_EQ(count("SELECT COUNT(*) FROM external_refs"), 1);
}

TEST_F(FrameIngest, AnAnalysedFrameLeavesItsFacts) {
    json meta = vantor_meta({{"basis", "host_preview"},
                             {"edited", false},
                             {"geometry", {{"crop", "0.1:0.1:0.5:0.5"}, {"rotation", 90}}},
                             {"master", {{"path", "C:\\Photos\\2024\\owl.NEF"}, {"width", 6000}, {"height", 4000}}},
                             {"metadata", {{"rating", 4}, {"captured_at", "2024-05-01T10:00:00"}}}});
    auto r = push(meta, jpeg(1200, 800, 255));
    ASSERT_EQ(r.status, 202) << r.body;
    auto w = state.read_pool->lock();
    auto row = w->query_row(
        "SELECT frame_basis, frame_edited, frame_w, frame_h, frame_geometry, frame_phash, master_w, master_h, "
        "master_name, lr_path, rating, catalog FROM images WHERE lr_id = ?",
        quillo_core::db::params(kPhoto));
    ASSERT_TRUE(row && *row);
    const auto& f = **row;
    EXPECT_EQ(f.opt_str(0), "host_preview");
    EXPECT_EQ(f.opt_bool(1), false);
    EXPECT_EQ(f.opt_i64(2), 1200);
    EXPECT_EQ(f.opt_i64(3), 800);
    // Not edited: the geometry sent is ignored, the whole master stands.
    const auto g = json::parse(f.str(4));
    EXPECT_EQ(g["rotation"], 0);
    EXPECT_EQ(g["straighten"], 0);
    EXPECT_EQ(g["crop"], "0:0:1:1");
    EXPECT_TRUE(std::regex_match(f.str(5), std::regex("[0-9a-f]{16}"))) << f.str(5);
    EXPECT_EQ(f.opt_i64(6), 6000);
    EXPECT_EQ(f.opt_i64(7), 4000);
    // The last component at a backslash; a path that is not an absolute
    // POSIX one never becomes the photo's file path.
    EXPECT_EQ(f.opt_str(8), "owl.NEF");
    EXPECT_FALSE(f.opt_str(9));
    EXPECT_EQ(f.opt_i64(10), 4);
    EXPECT_EQ(f.opt_str(11), body_of(r)["catalog"].get<std::string>());
}

// A frame's bytes sent before are not decoded again to be judged; when they
// must be analysed all the same (another photo, a forced frame) the
// analysis gets their pixels, and the facts stored are those a first
// decode gives.
TEST_F(FrameIngest, BytesSentBeforeAreAnalysedFromTheirPixels) {
    const std::string white = jpeg(1000, 800, 255);
    const std::string other = "1b4e28ba-2fa1-11d2-883f-0016d3cca427";
    const auto boxes_of = [&](const std::string& id) {
        return count("SELECT COUNT(*) FROM detections d JOIN images i ON i.id = d.image_id WHERE i.lr_id = '" + id +
                     "'");
    };
    const auto facts_of = [&](const std::string& id) {
        return query_str("SELECT frame_w || 'x' || frame_h || ' ' || frame_phash FROM images WHERE lr_id = '" + id +
                         "'");
    };
    auto first = push(vantor_meta(), white);
    ASSERT_EQ(first.status, 202) << first.body;
    auto again = push(vantor_meta(), white);
    ASSERT_EQ(again.status, 200) << again.body;
    EXPECT_EQ(body_of(again)["verdict"], "same_pixels");

    auto second = push(vantor_meta({{"vantor_ref", other}}), white);
    ASSERT_EQ(second.status, 202) << second.body;
    EXPECT_EQ(body_of(second)["created"], true);
    EXPECT_GE(boxes_of("vt:" + other), 1);
    EXPECT_EQ(facts_of("vt:" + other), facts_of(kPhoto));
    EXPECT_EQ(facts_of(kPhoto).value_or("").substr(0, 8), "1000x800");

    auto forced = push(vantor_meta({{"vantor_ref", other}, {"force", true}}), white);
    ASSERT_EQ(forced.status, 202) << forced.body;
    EXPECT_GE(boxes_of("vt:" + other), 1);

    // A frame too small or undecodable is refused however often it comes.
    const std::string small = jpeg(799, 600, 255);
    for (int i = 0; i < 2; ++i) {
        for (const auto& [image, code] : {std::pair{small, "frame_too_small"}, std::pair{white.substr(0, 200),
                                                                                     "frame_undecodable"}}) {
            auto r = push(vantor_meta(), image);
            EXPECT_EQ(r.status, 422) << r.body;
            EXPECT_EQ(body_of(r)["error"]["code"], code);
        }
    }
}

// The bookkeeping of an analysed frame commits at once; a statement of it
// that fails (here the reference, its table gone) undoes only that one
// commit, and the rest is still written on its own.
TEST_F(FrameIngest, AFailedReferenceLeavesTheRestOfTheBookkeeping) {
    const std::string run = open_run();
    exec("DROP TABLE external_refs");
    auto r = push(vantor_meta({{"run_id", run}, {"render_sig_kind", "vt_edit"}, {"render_sig", "s1"}}),
                  jpeg(1000, 800, 255));
    ASSERT_EQ(r.status, 202) << r.body;
    const std::string where = " WHERE lr_id = '" + kPhoto + "'";
    EXPECT_TRUE(std::regex_match(query_str("SELECT frame_phash FROM images" + where).value_or(""), std::regex("[0-9a-f]{16}")));
    EXPECT_EQ(query_str("SELECT sig FROM image_render_sigs" + where), "s1");
    EXPECT_EQ(count("SELECT done FROM api_runs WHERE id = '" + run + "'"), 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM changes WHERE kind = 'analysis_done' AND lr_id = '" + kPhoto + "'"), 2);
    EXPECT_EQ(body_of(r)["rev"], count("SELECT rev FROM images" + where));
}

// A photo never seen opens its own session in the commit that stores it:
// one session per new photo, counting it once, also when the first write
// failed and the photo was written again; none when no photo was stored.
TEST_F(FrameIngest, ANewPhotosSessionCommitsWithThePhoto) {
    struct Case {
        const char* name;
        const char* sabotage;  // SQL run before the frame
        bool stored;
    };
    const Case cases[] = {
        {"stored with its bookkeeping", nullptr, true},
        {"its bookkeeping failing, the photo written again alone", "DROP TABLE external_refs", true},
        {"the photo's write failing", "DROP TABLE detection_refusals", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fresh_library();
        if (c.sabotage) exec(c.sabotage);
        auto r = push(vantor_meta(), jpeg(1000, 800, 255));
        const std::string where = " WHERE lr_id = '" + kPhoto + "'";
        if (!c.stored) {
            EXPECT_NE(r.status, 202) << r.body;
            EXPECT_NE(r.status, 200) << r.body;
            EXPECT_EQ(count("SELECT COUNT(*) FROM images" + where), 0);
            EXPECT_EQ(count("SELECT COUNT(*) FROM sessions"), 0);
            continue;
        }
        ASSERT_EQ(r.status, 202) << r.body;
        EXPECT_EQ(count("SELECT COUNT(*) FROM sessions"), 1);
        EXPECT_EQ(count("SELECT COUNT(*) FROM sessions s JOIN images i ON i.session_id = s.id"
                        " WHERE s.source = 'vantor' AND s.image_count = 1 AND s.catalog = i.catalog"
                        " AND i.lr_id = '" + kPhoto + "'"),
                  1);
        EXPECT_EQ(count("SELECT COUNT(*) FROM detections d JOIN images i ON i.id = d.image_id"
                        " WHERE d.session_id IS DISTINCT FROM i.session_id"),
                  0);
        EXPECT_EQ(body_of(r)["rev"], count("SELECT rev FROM images" + where));
    }
    // Another new photo, another session; the photo seen before opens none,
    // its analysis counted again in its own.
    fresh_library();
    ASSERT_EQ(push(vantor_meta(), jpeg(1000, 800, 255)).status, 202);
    ASSERT_EQ(push(form(vantor_meta(), jpeg(900, 900, 255)), "PUT", "/v1/photos/vt:second/frame").status, 202);
    ASSERT_EQ(push(vantor_meta({{"force", true}}), jpeg(1000, 800, 255)).status, 202);
    EXPECT_EQ(count("SELECT COUNT(*) FROM sessions"), 2);
    EXPECT_EQ(count("SELECT COUNT(DISTINCT session_id) FROM images"), 2);
    EXPECT_EQ(count("SELECT s.image_count FROM sessions s JOIN images i ON i.session_id = s.id WHERE i.lr_id = '" +
                    kPhoto + "'"),
              2);
    EXPECT_EQ(count("SELECT s.image_count FROM sessions s JOIN images i ON i.session_id = s.id"
                    " WHERE i.lr_id = 'vt:second'"),
              1);
}

TEST_F(FrameIngest, APhotoIdInThePathNamesThePhoto) {
    auto r = push(form(vantor_meta(), jpeg(900, 900, 255)), "PUT", "/v1/photos/vt:own-id/frame");
    ASSERT_EQ(r.status, 202) << r.body;
    EXPECT_EQ(body_of(r)["photoId"], "vt:own-id");
    EXPECT_EQ(body_of(r)["created"], true);
    EXPECT_EQ(count("SELECT COUNT(*) FROM images WHERE lr_id = 'vt:own-id'"), 1);
    // The description must still name a source.
    r = push(form(json{{"master", {{"path", "/a.jpg"}}}}, jpeg(900, 900, 255)), "PUT", "/v1/photos/vt:x/frame");
    expect_api_error(r, 400, "host_kind_required", "host.kind is required");
}

TEST_F(FrameIngest, RefusalsInTheirOrder) {
    const std::string run = open_run();
    const std::string white = jpeg(1000, 800, 255);
    quillo_test::Client c(port);
    ASSERT_EQ(c.request("POST", "/v1/analysis/runs/" + run + "/pause", auth(), "").status, 200);
    // A JPEG whose header declares 65,535 x 65,535 pixels.
    std::string bomb = jpeg(16, 16, 128);
    const auto sof = bomb.find("\xFF\xC0");
    ASSERT_NE(sof, std::string::npos);
    bomb.replace(sof + 5, 4, "\xFF\xFF\xFF\xFF");

    struct Case {
        const char* name;
        json meta;
        std::string image;
        long status;
        const char* code;
        json details;
    };
    const Case cases[] = {
        {"unknown basis, before the run", vantor_meta({{"basis", "raw"}, {"run_id", "nope"}}), white, 400,
         "unknown_basis",
         {{"allowed", {"host_preview", "vantor_thumbnail", "embedded_preview", "c1_hq_preview", "master"}}}},
        {"no such run, before decoding", vantor_meta({{"run_id", "0000000000000000"}}), "not a jpeg", 404,
         "run_not_found", nullptr},
        {"a paused run", vantor_meta({{"run_id", run}}), white, 409, "run_not_active",
         {{"control", "pause"}, {"state", "paused"}}},
        {"not an image", vantor_meta(), "not a jpeg", 422, "frame_undecodable", nullptr},
        {"a header declaring 65535 x 65535", vantor_meta(), bomb, 422, "frame_undecodable", nullptr},
        {"799 x 600", vantor_meta(), jpeg(799, 600, 255), 422, "frame_too_small",
         {{"height", 600}, {"minLongEdge", 800}, {"width", 799}}},
        {"no host kind, after decoding", json{{"vantor_ref", kUuid}}, white, 400, "host_kind_required", nullptr},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        auto r = push(k.meta, k.image);
        EXPECT_EQ(r.status, k.status) << r.body;
        const auto j = json::parse(r.body, nullptr, false);
        ASSERT_TRUE(j.is_object()) << r.body;
        EXPECT_EQ(j["error"]["code"], k.code);
        EXPECT_EQ(j["error"]["details"], k.details);
    }
    // 800 x 10 passes the size check.
    EXPECT_EQ(push(vantor_meta(), jpeg(800, 10, 255)).status, 202);
    // Nothing of the refused frames was stored, and the paused run counted nothing.
    EXPECT_EQ(count("SELECT COUNT(*) FROM images"), 1);
    EXPECT_EQ(count("SELECT done FROM api_runs WHERE id = '" + run + "'"), 0);
}

TEST_F(FrameIngest, APhotoOfAnotherCatalogIsNotRefiled) {
    exec("INSERT INTO catalogs (name, path, kind) VALUES ('Shots', '/srv/shots', 'folder')");
    exec("INSERT INTO images (lr_id, catalog, lr_path) VALUES ('fp:abc', 'Shots', '/srv/shots/a.jpg')");
    auto r = push(form(vantor_meta(), jpeg(1000, 800, 255)), "PUT", "/v1/photos/fp:abc/frame");
    expect_api_error(r, 409, "photo_in_another_catalog", "this photo belongs to another catalog");
    EXPECT_EQ(body_of(r)["error"]["details"], (json{{"catalog", "Shots"}, {"photoId", "fp:abc"}}));
    EXPECT_EQ(query_str("SELECT catalog || ' ' || lr_path FROM images WHERE lr_id = 'fp:abc'"),
              "Shots /srv/shots/a.jpg");
    EXPECT_EQ(count("SELECT COUNT(*) FROM sessions"), 0);
}

TEST_F(FrameIngest, WithoutTheDetectorAFrameToAnalyseWaits) {
    {
        std::lock_guard lock(state.detector_slot->mu);
        state.detector_slot->session.reset();
    }
    auto r = push(vantor_meta(), jpeg(1000, 800, 255));
    expect_api_error(r, 503, "models_not_ready", "Quillo's models are not loaded yet");
    EXPECT_TRUE(body_of(r)["error"]["details"].is_null());
    EXPECT_EQ(count("SELECT COUNT(*) FROM images"), 0);
}

TEST_F(FrameIngest, AnImageCutAtTheFormsSizeLimitIsTooLarge) {
    const std::size_t limit = quillo_tauri::server::v1_ingest::kFrameFormBytes;
    struct Case {
        const char* name;
        std::size_t image_bytes;
        long status;
    };
    // An image part still being read when the form reaches 2 MiB is too
    // large (a 3 MB one among them); a body over the route's own limit is
    // refused by the server itself.
    const Case cases[] = {
        {"just over the form's size", limit, 413},
        {"a 3 MB image", 3'000'000, 413},
        {"over the route's limit", quillo_tauri::server::v1_ingest::kFrameRouteBodyLimit + 1, 413},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        std::string image = jpeg(1000, 800, 255);
        image.resize(k.image_bytes, '\0');
        auto r = push(vantor_meta(), image);
        EXPECT_EQ(r.status, k.status) << r.body.substr(0, 200);
        if (k.image_bytes < quillo_tauri::server::v1_ingest::kFrameRouteBodyLimit)
            expect_api_error(r, 413, "image_too_large",
                             "the `image` part is larger than a frame's form may be (2 MiB)");
    }
    EXPECT_EQ(count("SELECT COUNT(*) FROM images"), 0);
}

// A decided box follows the frame: it is moved from the stored geometry
// into the new one, once, even when two frames of the photo with different
// geometries arrive together.
TEST_F(FrameIngest, DecidedBoxesFollowTheFrameOnce) {
    const std::string white = jpeg(1000, 800, 255);
    ASSERT_EQ(push(vantor_meta(), white).status, 202);
    // One decided box at (0.1, 0.1, 0.2, 0.2) of the whole master.
    exec("UPDATE detections SET state = 'validated', validated_species = 'Vulpes vulpes', bbox_x = 0.1, "
         "bbox_y = 0.1, bbox_w = 0.2, bbox_h = 0.2 WHERE id = (SELECT MIN(id) FROM detections)");
    const auto box_id = count("SELECT id FROM detections WHERE state = 'validated'");
    // The box in each frame, as fractions of that frame.
    struct Frame {
        const char* crop;
        double x, y, w, h;
    };
    const Frame left{"0:0:0.5:1", 0.2, 0.1, 0.4, 0.2};   // the left half of the master
    const Frame top{"0:0:1:0.5", 0.1, 0.2, 0.2, 0.4};    // its top half
    auto meta_of = [](const Frame& f) {
        return vantor_meta({{"edited", true}, {"force", true}, {"geometry", {{"crop", f.crop}}}});
    };
    auto expect_box_in = [&](const Frame& f) {
        auto r = state.read_pool->lock();
        auto row = r->query_row("SELECT bbox_x, bbox_y, bbox_w, bbox_h FROM detections WHERE id = ?",
                                quillo_core::db::params(box_id));
        ASSERT_TRUE(row && *row);
        EXPECT_NEAR((*row)->f64(0), f.x, 1e-4);
        EXPECT_NEAR((*row)->f64(1), f.y, 1e-4);
        EXPECT_NEAR((*row)->f64(2), f.w, 1e-4);
        EXPECT_NEAR((*row)->f64(3), f.h, 1e-4);
    };
    ASSERT_EQ(push(meta_of(left), white).status, 202);
    expect_box_in(left);
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE(round);
        quillo_test::Reply a, b;
        std::thread ta([&] { a = push(meta_of(left), white); });
        std::thread tb([&] { b = push(meta_of(top), white); });
        ta.join();
        tb.join();
        ASSERT_EQ(a.status, 202) << a.body;
        ASSERT_EQ(b.status, 202) << b.body;
        // Whichever came last, the stored geometry and the box agree.
        const auto stored = json::parse(query_str("SELECT frame_geometry FROM images WHERE lr_id = '" + kPhoto + "'")
                                            .value_or("{}"));
        const Frame& last = stored.value("crop", "") == std::string(left.crop) ? left : top;
        EXPECT_EQ(stored.value("crop", ""), last.crop);
        expect_box_in(last);
    }
}

}  // namespace

// The digest is BLAKE3 as `b3sum` prints it; the memo keeps the newest
// entries and forgets the oldest first.
TEST(FrameLooks, DigestAndBound) {
    namespace vi = quillo_tauri::server::v1_ingest;
    const std::string abc = "abc";
    const auto d = vi::frame_digest({reinterpret_cast<const std::uint8_t*>(abc.data()), abc.size()});
    std::string hex;
    for (const auto b : d) hex += fmt::format("{:02x}", b);
    EXPECT_EQ(hex, "6437b3ac38465133ffb63b75273a8db548c558465d79db03fd359c6cd5bd9d85");

    vi::FrameLooks looks(2);
    const auto key = [](std::uint8_t n) {
        vi::FrameDigest k{};
        k[31] = n;  // the same first bytes: the lookup must compare whole digests
        return k;
    };
    looks.remember(key(1), {1, 1, 1});
    looks.remember(key(2), {2, 2, 2});
    looks.remember(key(1), {1, 1, 11});  // already there: refreshed, not added twice
    looks.remember(key(3), {3, 3, 3});
    EXPECT_EQ(looks.size(), 2u);
    EXPECT_FALSE(looks.find(key(1)));
    ASSERT_TRUE(looks.find(key(2)));
    EXPECT_EQ(looks.find(key(2))->hash, 2u);
    ASSERT_TRUE(looks.find(key(3)));
    EXPECT_FALSE(looks.find(key(4)));
}
