// POST /identify driven by a simulated Lightroom Classic plug-in over real
// HTTP on 127.0.0.1: the form rules, the refusals, the control word, the
// photo and its boxes as stored by the identify task, the thumbnail rules,
// the refresh skip, the catalog note and many photos in flight at once.
#include "tests/app/bridge/heartbeat_now.h"
#include "app/analysis/identify_route.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <fstream>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "app/lightroom/registry.h"
#include "app/batch/batch_state.h"
#include "app/batch/plugin_link.h"
#include "app/runtime/events.h"
#include "app/images/thumb_cache.h"
#include "app/analysis/identify_session.h"
#include "app/analysis/stall_watchdog.h"
#include "app/models/detector_slot.h"
#include "app/http/multipart.h"
#include "app/wiring/routes.h"
#include "app/http/server.h"
#include "core/inference/detector.h"
#include "core/places/country_index.h"
#include "core/sources/vantor_link.h"
#include "tests/app/classify/classify_support.h"
#include "tests/app/analysis/ingest_support.h"
#include "tests/app/analysis/plugin_client.h"
#include "tests/app/http/test_server.h"
#include "tests/support/eventually.h"

using namespace quillo_tauri::server;
using namespace std::chrono_literals;
using nlohmann::json;
namespace fs = std::filesystem;
namespace inference = quillo_core::inference;

namespace {

// Read before any test moves HOME away.
const fs::path kFixtures = quillo_test::fixtures_dir();

std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// A uniform JPEG (white: the tiny detector finds a bird and a mammal).
std::string uniform_jpeg(std::uint32_t w, std::uint32_t h, std::uint8_t level = 255) {
    std::vector<std::uint8_t> rgb(std::size_t{w} * h * 3, level);
    auto jpeg = inference::encode_jpeg_rgb(rgb, w, h, 85);
    if (!jpeg) throw std::runtime_error("encode");
    return std::string(jpeg->begin(), jpeg->end());
}

struct StoredBox {
    std::string cls;
    double x, y, w, h, conf;
};

struct IdentifyRoute : ::testing::Test {
    quillo_test::IsolatedHome home;
    quillo_test::TempDir tmp;
    ServerState state;
    quillo_test::TestServer served;
    std::unique_ptr<quillo_test::Client> client;
    std::uint16_t port = 0;

    void SetUp() override {
        state = quillo_test::open_ingest_state(tmp.path());
        quillo_test::load_tiny_detector(state);
        served = quillo_test::serve_routes(state);
        ASSERT_NE(served.port, 0);
        port = served.port;
        client = std::make_unique<quillo_test::Client>(port);
    }
    void TearDown() override {
        settle();
        client.reset();
        served.server.reset();
    }

    // Every identify task has ended (each holds an ingest permit to its end).
    void settle() {
        auto& t = *state.ingest_tasks;
        ASSERT_TRUE(quillo_test::eventually([&] { return t.ingest_permits.available() == t.ingest_capacity; }));
    }

    json post(const quillo_test::PluginForm& form, long want = 200) {
        auto r = form.post(*client);
        EXPECT_EQ(r.status, want) << r.body << r.error;
        return r.body.empty() ? json() : json::parse(r.body);
    }

    std::int64_t count(const std::string& sql, const quillo_core::db::Params& p = {}) {
        auto r = state.read_pool->lock();
        auto v = r->query_i64(sql, p);
        EXPECT_TRUE(v) << sql;
        return v && *v ? **v : -1;
    }
    std::optional<std::string> text(const std::string& sql, const quillo_core::db::Params& p = {}) {
        auto r = state.read_pool->lock();
        auto v = r->query_str(sql, p);
        EXPECT_TRUE(v) << sql;
        return v ? *v : std::nullopt;
    }
    std::vector<StoredBox> stored_boxes(const std::string& lr_id) {
        std::vector<StoredBox> out;
        auto r = state.read_pool->lock();
        auto rows = r->query("SELECT d.animal_class, d.bbox_x, d.bbox_y, d.bbox_w, d.bbox_h, d.rtdetr_confidence "
                             "FROM detections d JOIN images i ON i.id = d.image_id WHERE i.lr_id = ? "
                             "ORDER BY d.rtdetr_confidence DESC",
                             quillo_core::db::params(lr_id));
        EXPECT_TRUE(rows);
        if (rows)
            (void)rows->for_each([&](const quillo_core::db::Row& row) {
                out.push_back({row.str(0), row.f64(1), row.f64(2), row.f64(3), row.f64(4), row.f64(5)});
                return true;
            });
        return out;
    }
    // The reply's boxes are the stored boxes at or above the threshold.
    void expect_reply_matches_store(const json& reply, const std::string& lr_id, float threshold = 0.5f) {
        std::vector<StoredBox> shown;
        for (const auto& b : stored_boxes(lr_id))
            if (static_cast<float>(b.conf) >= threshold) shown.push_back(b);
        ASSERT_EQ(reply["count"], shown.size()) << reply.dump();
        ASSERT_EQ(reply["detections"].size(), shown.size());
        for (std::size_t i = 0; i < shown.size(); ++i) {
            const auto& d = reply["detections"][i];
            EXPECT_EQ(d["className"], shown[i].cls);
            EXPECT_FLOAT_EQ(d["confidence"].get<float>(), static_cast<float>(shown[i].conf));
            EXPECT_FLOAT_EQ(d["x1"].get<float>(), static_cast<float>(shown[i].x));
            EXPECT_FLOAT_EQ(d["y1"].get<float>(), static_cast<float>(shown[i].y));
            EXPECT_NEAR(d["x2"].get<double>() - d["x1"].get<double>(), shown[i].w, 1e-6);
            EXPECT_NEAR(d["y2"].get<double>() - d["y1"].get<double>(), shown[i].h, 1e-6);
        }
    }
    void set_batch(std::string kind, BatchStatus status, BatchControl control = BatchControl::run) {
        state.batches->batch.with([&](BatchState& b) {
            b = BatchState{};
            b.kind = std::move(kind);
            b.status = status;
            b.control = control;
            b.seq = 7;
        });
    }
    std::optional<std::pair<std::uint32_t, std::uint32_t>> thumb_dims(const std::string& lr_id) {
        auto bytes = images::read_cache_file(images::thumb_path_for(state.thumbnails_dir, images::cache_key(lr_id), false));
        if (!bytes) return std::nullopt;
        return images::jpeg_header_dims(*bytes);
    }
};

// Events of one kind received so far.
template <class T>
std::vector<T> drain(EventReceiver& rx) {
    std::vector<T> out;
    for (;;) {
        auto r = rx.try_recv();
        if (r.status != Received::Status::Event) break;
        if (auto* e = std::get_if<T>(&r.event->value)) out.push_back(*e);
    }
    return out;
}

// ---------------------------------------------------------------- the form

TEST(IdentifyForm, FieldsAsThePluginWritesThem) {
    quillo_test::PluginForm form;
    form.field("lr_id", "A-1")
        .field("index", "+5")
        .field("total", "-1")
        .field("rating", "-1")
        .field("edited", "yes")
        .field("color_label", " Grey ")
        .field("catalog", "")
        .field("catalog", "Cat")  // sent twice: the later value
        .field("focal_length", "400 mm")
        .field("lat", "48.85")
        .field("export_ms", "12.5")
        .field("lr_crop", " 0.1 : 0.2:0.9 :0.8: 1e0 ")
        .field("refresh", "1")
        .field("force", "TRUE")
        .field("unknown", "x");
    form.image = "JPEGBYTES";
    const std::string body = form.body();
    MultipartReader reader(body, quillo_test::PluginForm::kBoundary);
    auto [f, error] = read_identify_form(reader);
    EXPECT_FALSE(error);
    EXPECT_EQ(f.lr_id, "A-1");
    EXPECT_EQ(f.index, 5u);
    EXPECT_FALSE(f.total);
    EXPECT_EQ(f.rating, -1);
    EXPECT_EQ(f.edited, false);
    EXPECT_FALSE(f.color_label);
    EXPECT_EQ(f.catalog, "Cat");
    ASSERT_TRUE(f.gear.focal_mm);
    EXPECT_DOUBLE_EQ(*f.gear.focal_mm, 400.0);
    EXPECT_EQ(f.lat, 48.85);
    EXPECT_FALSE(f.lon);
    EXPECT_EQ(f.export_ms, 12.5);
    ASSERT_TRUE(f.lr_crop);
    EXPECT_EQ((*f.lr_crop)[4], 1.0);
    EXPECT_TRUE(f.refresh);
    EXPECT_FALSE(f.force);  // only "true" or "1"
    ASSERT_TRUE(f.image);
    EXPECT_EQ(std::string(f.image->begin(), f.image->end()), "JPEGBYTES");

    struct Case {
        const char* text;
        std::optional<std::uint64_t> u64;
        std::optional<std::int32_t> i32;
    };
    const Case cases[] = {
        {"5", 5, 5},      {"+5", 5, 5},      {"-1", std::nullopt, -1},     {"+", std::nullopt, std::nullopt},
        {"", std::nullopt, std::nullopt},   {"1x", std::nullopt, std::nullopt}, {" 1", std::nullopt, std::nullopt},
        {"18446744073709551616", std::nullopt, std::nullopt}, {"2147483648", 2147483648u, std::nullopt},
        {"-2147483648", std::nullopt, INT32_MIN},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parse_form_u64(c.text), c.u64) << c.text;
        EXPECT_EQ(parse_form_i32(c.text), c.i32) << c.text;
    }
    EXPECT_EQ(parse_form_f64("-12.5e1"), -125.0);
    EXPECT_FALSE(parse_form_f64("0x10"));
    EXPECT_FALSE(parse_form_f64(" 1"));
    EXPECT_FALSE(quillo_tauri::lrcat::parse_lr_crop("0:0:1:1"));
    EXPECT_FALSE(quillo_tauri::lrcat::parse_lr_crop("0:0:1:1:0:0"));
    EXPECT_FALSE(quillo_tauri::lrcat::parse_lr_crop("0:0:1:x:0"));
}

// ---------------------------------------------------------------- refusals

TEST_F(IdentifyRoute, RefusalsAndABodyCutAfterTheImage) {
    const std::string jpeg = uniform_jpeg(64, 48);
    quillo_test::PluginForm no_id;
    no_id.image = jpeg;
    auto r = post(no_id, 400);
    EXPECT_EQ(r, json({{"error", "missing lr_id"}, {"detail", nullptr}}));

    quillo_test::PluginForm no_image;
    no_image.field("lr_id", "P1");
    r = post(no_image, 400);
    EXPECT_EQ(r["error"], "missing image");

    // Cut inside the closing delimiter: lr_id and image were read whole.
    quillo_test::PluginForm cut;
    cut.field("lr_id", "P1");
    cut.image = jpeg;
    const std::string full = cut.body();
    auto reply = cut.post(*client, full.size() - 4);
    ASSERT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(json::parse(reply.body)["lr_id"], "P1");

    // Cut inside the image: the image is missing and the reader's error is the detail.
    auto broken = cut.post(*client, full.size() - 200);
    ASSERT_EQ(broken.status, 400);
    auto b = json::parse(broken.body);
    EXPECT_EQ(b["error"], "missing image");
    EXPECT_TRUE(b["detail"].is_string());

    // A path or catalog path holding a control character is refused: a NUL
    // would cut it short where the file is opened.
    for (const auto& [field, value] : {std::pair{"path", std::string("/photos/a\0/b.jpg", 16)},
                                       std::pair{"catalog_path", std::string("/cat/x.lrcat\n")},
                                       std::pair{"path", std::string("/photos/\x7f.jpg")}}) {
        quillo_test::PluginForm hostile;
        hostile.field("lr_id", "P3");
        hostile.field(field, value);
        hostile.image = jpeg;
        r = post(hostile, 400);
        EXPECT_EQ(r["error"], "invalid path") << field;
        EXPECT_NE(r["detail"].get<std::string>().find(std::string(field) + ": a path may not hold a control"),
                  std::string::npos)
            << r.dump();
    }

    // Not multipart at all: the reader's own rejection, before the handler.
    auto plain = client->request("POST", "/identify", {"Content-Type: text/plain"}, "lr_id=P2");
    EXPECT_EQ(plain.status / 100, 4);
    settle();
    EXPECT_EQ(count("SELECT COUNT(*) FROM images WHERE lr_id = 'P2'"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM images WHERE lr_id = 'P3'"), 0);
}

// ---------------------------------------------------------------- control word

TEST_F(IdentifyRoute, ControlWordAndBatchCounters) {
    const std::string jpeg = uniform_jpeg(64, 48);
    auto form = [&](std::string id, std::vector<std::pair<std::string, std::string>> extra) {
        quillo_test::PluginForm f;
        f.field("lr_id", std::move(id));
        for (auto& [k, v] : extra) f.field(k, v);
        f.image = jpeg;
        return f;
    };

    // No plug-in batch while the plug-in sends positions: cancel, nothing stored.
    auto r = post(form("C1", {{"index", "2"}, {"total", "9"}}));
    EXPECT_EQ(r, json({{"lr_id", "C1"}, {"detections", json::array()}, {"count", 0}, {"control", "cancel"}}));
    EXPECT_GE(state.batches->echo_window_until.get(), unix_secs_now() + 20);
    // The same photo picked by hand is analysed.
    r = post(form("C1", {{"index", "2"}, {"total", "9"}, {"manual_select", "true"}}));
    EXPECT_EQ(r["control"], "run");
    // Without positions: run.
    r = post(form("C2", {}));
    EXPECT_EQ(r["control"], "run");

    // A paused plug-in batch: every reply says pause, the counters still move.
    set_batch("lr", BatchStatus::paused, BatchControl::pause);
    r = post(form("C3", {{"index", "4"}, {"total", "10"}, {"thumb_source", "Preview"}, {"filename", "c3.jpg"}}));
    EXPECT_EQ(r["control"], "pause");
    r = post(form("C4", {{"index", "3"}, {"total", "11"}, {"thumb_source", "preview"}}));
    EXPECT_EQ(r["control"], "pause");
    auto b = state.batches->batch.get();
    EXPECT_EQ(b.total, 11u);
    EXPECT_EQ(b.done, 4u);
    EXPECT_EQ(b.master_reads, 1u);  // "Preview" is not "preview"
    EXPECT_EQ(b.processed_ids, (std::unordered_set<std::string>{"C3", "C4"}));
    auto progress = state.identify->processing_progress.get();
    EXPECT_EQ(progress.max_index, 4u);
    EXPECT_EQ(progress.total, 11u);
    EXPECT_FALSE(progress.label);  // the last photo carried no file name
    // Posting photos is no heartbeat: only the heartbeat connects the plug-in.
    EXPECT_FALSE(lr_is_connected(state));

    // A cancelled batch of another kind does not count as a plug-in batch.
    set_batch("folder", BatchStatus::running);
    r = post(form("C5", {{"index", "1"}, {"total", "2"}}));
    EXPECT_EQ(r["control"], "cancel");

    settle();
    EXPECT_EQ(count("SELECT COUNT(*) FROM images WHERE lr_id IN ('C1', 'C2', 'C3', 'C4')"), 4);
    EXPECT_EQ(count("SELECT COUNT(*) FROM images WHERE lr_id = 'C5'"), 0);
}

// ---------------------------------------------------------------- a real photo

TEST_F(IdentifyRoute, RealPhotoIsStoredAsReplied) {
    const fs::path eagle = kFixtures / "darknet" / "eagle.jpg";
    QUILLO_NEED_FIXTURES(quillo_test::missing_fixture({eagle}, "run tools/fetch_detector_data"));
    const fs::path model = kFixtures / "detector" / "centernet-animals.onnx";
    if (fs::exists(model)) {
        auto s = inference::load_rtdetr_from_file(model, false);
        ASSERT_TRUE(s) << s.error().to_string();
        std::lock_guard lock(state.detector_slot->mu);
        state.detector_slot->session = std::make_shared<inference::ModelSession>(std::move(*s));
    }
    state.mirrors->rtdetr_min_confidence.set(0.3f);
    auto rx = state.events->subscribe();

    quillo_test::PluginForm form;
    form.field("lr_id", "5B2F-EAGLE")
        .field("catalog", "Wildlife")
        .field("catalog_path", (tmp / "missing.lrcat").string())
        .field("path", "/photos/eagle.NEF")
        .field("rating", "4")
        .field("color_label", "Red")
        .field("edited", "true")
        .field("captured_at", "2023-05-01 10:20:30")
        .field("camera_make", "PENTAX")
        .field("iso", "200")
        .field("lat", "0")
        .field("lon", "0")
        .field("location", "Shore")
        .field("thumb_source", "master");
    form.image = read_file(eagle);
    auto reply = post(form);
    settle();

    EXPECT_EQ(reply["lr_id"], "5B2F-EAGLE");
    EXPECT_EQ(reply["control"], "run");
    EXPECT_GE(reply["count"].get<int>(), 1);
    expect_reply_matches_store(reply, "5B2F-EAGLE", 0.3f);
    EXPECT_EQ(text("SELECT catalog FROM images WHERE lr_id = '5B2F-EAGLE'"), "Wildlife");
    EXPECT_EQ(text("SELECT color_label FROM images WHERE lr_id = '5B2F-EAGLE'"), "red");
    EXPECT_EQ(text("SELECT frame_basis FROM images WHERE lr_id = '5B2F-EAGLE'"), "lr_plugin");
    EXPECT_EQ(text("SELECT location FROM images WHERE lr_id = '5B2F-EAGLE'"), "Shore");
    EXPECT_EQ(count("SELECT rating FROM images WHERE lr_id = '5B2F-EAGLE'"), 4);
    EXPECT_EQ(count("SELECT frame_w FROM images WHERE lr_id = '5B2F-EAGLE'"), 773);
    EXPECT_EQ(count("SELECT COUNT(*) FROM images WHERE lr_id = '5B2F-EAGLE' AND lat = 0 AND lon = 0"), 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM sessions s JOIN images i ON i.session_id = s.id "
                    "WHERE i.lr_id = '5B2F-EAGLE' AND s.source = 'lr_plugin' AND s.image_count = 1"),
              1);
    // The path was not a catalog file: it is not kept.
    EXPECT_FALSE(lr_catalog_path(state));
    EXPECT_EQ(lr_catalog_name(state), "Wildlife");
    // Stored as sent: its shorter side is already under 800.
    EXPECT_EQ(thumb_dims("5B2F-EAGLE"), (std::pair<std::uint32_t, std::uint32_t>{773, 512}));

    auto changed = drain<UIEvent::DetectionsChanged>(rx);
    ASSERT_EQ(changed.size(), 1u);
    EXPECT_EQ(changed[0].detections, reply["detections"]);
}

// Every column a send sets holds what its request carried, whether the
// photo is new (its row written at once) or sent again (its row updated):
// the place text is the location, else the city, else (without
// coordinates) the state; the country index names the coordinates' country
// and code (a sent country name wins); an IPTC country code, upper-cased,
// stands where no code is known; columns the plug-in does not carry stay
// empty.
TEST_F(IdentifyRoute, EveryColumnASendSetsHoldsWhatTheRequestCarried) {
    const std::vector<std::string> kColumns = {
        "catalog", "lr_path", "rating", "color_label", "edited", "captured_at", "camera_make", "camera_model",
        "lens", "iso", "aperture", "shutter_speed", "focal_mm", "lat", "lon", "country", "country_code",
        "location", "develop_sig", "frame_basis", "frame_edited", "frame_w", "frame_h", "frame_geometry",
        "display_version", "thumb_version > 0", "analyzed_at IS NOT NULL", "location_manual", "trip_id",
        "content_hash", "file_mtime", "file_size", "rel_dir", "file_ino", "sidecar_sig", "pixel_sig", "dop_sig",
        "preview_path", "preview_orient", "frame_phash", "master_w", "master_h", "master_name"};
    // The fields not sent are empty columns.
    const std::string kEmpty = "NULL|NULL|NULL|NULL|NULL|NULL|NULL|NULL|NULL|NULL|NULL|NULL|NULL|NULL";
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::string>> fields;
        std::string want;  // kColumns in order, "|" between them
    } cases[] = {
        // First, while no catalog is known.
        {"a bare send",
         {},
         std::string(kPlaceholderCatalog) +
             "|NULL|NULL|NULL|NULL|NULL|NULL|NULL|NULL|NULL|NULL|NULL|NULL|NULL|NULL|NULL|NULL|NULL|NULL|lr_plugin|"
             "NULL|64|48|NULL|0|true|true|false|NULL|" + kEmpty},
        {"every field, coordinates far out at sea",
         {{"catalog", "Cat"}, {"path", "/photos/n1.NEF"}, {"rating", "3"}, {"color_label", "Red"},
          {"edited", "true"}, {"captured_at", "2024-06-01 07:30:00"}, {"camera_make", "NIKON"},
          {"camera_model", "Z 9"}, {"lens", "600mm f/4"}, {"iso", "800"}, {"aperture", "f/4.0"},
          {"shutter_speed", "1/2000 s"}, {"focal_length", "600 mm"}, {"lat", "-45.5"}, {"lon", "-140.5"},
          {"country", "Atlantis"}, {"iso_country_code", "xa"}, {"location", "Reef"}, {"city", "Port"},
          {"state", "Deep"}, {"develop_sig", "dev-1"}},
         "Cat|/photos/n1.NEF|3|red|true|2024-06-01 07:30:00|NIKON|Z 9|600mm f/4|800|f/4.0|1/2000 s|600.0|-45.5|-140.5|"
         "Atlantis|@code|Reef|dev-1|lr_plugin|true|64|48|NULL|0|true|true|false|NULL|" + kEmpty},
        {"no coordinates: the state names the place",
         {{"catalog", "Cat"}, {"edited", "false"}, {"state", "Vaud"}, {"iso_country_code", "ch"}},
         "Cat|NULL|NULL|NULL|false|NULL|NULL|NULL|NULL|NULL|NULL|NULL|NULL|NULL|NULL|NULL|CH|Vaud|NULL|lr_plugin|"
         "false|64|48|NULL|0|true|true|false|NULL|" + kEmpty},
        {"coordinates: the city names the place, never the state",
         {{"catalog", "Cat"}, {"lat", "-45.5"}, {"lon", "-140.5"}, {"city", "Port"}, {"state", "Deep"}},
         "Cat|NULL|NULL|NULL|NULL|NULL|NULL|NULL|NULL|NULL|NULL|NULL|NULL|-45.5|-140.5|@name|@code|Port|NULL|lr_plugin|"
         "NULL|64|48|NULL|0|true|true|false|NULL|" + kEmpty},
    };
    std::string sql;
    for (const auto& c : kColumns) sql += fmt::format("{}COALESCE(CAST({} AS VARCHAR), 'NULL')", sql.empty() ? "" : " || '|' || ", c);
    sql = "SELECT " + sql + " FROM images WHERE lr_id = ?";
    // What the country index says of the point the cases send.
    ASSERT_TRUE(state.geo_index);
    const auto at = state.geo_index->lookup(-45.5f, -140.5f);
    ASSERT_FALSE(at.code.empty());
    auto with_place = [&](std::string want) {
        const std::pair<std::string, std::string> marks[] = {{"@name", at.name}, {"@code", at.code}};
        for (const auto& [mark, value] : marks)
            for (auto p = want.find(mark); p != std::string::npos; p = want.find(mark)) want.replace(p, 5, value);
        return want;
    };
    int n = 0;
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        const std::string lr_id = fmt::format("COL-{}", n++);
        for (const char* road : {"new", "sent again"}) {
            SCOPED_TRACE(road);
            quillo_test::PluginForm f;
            f.field("lr_id", lr_id).field("force", "true");
            for (const auto& [k, v] : tc.fields) f.field(k, v);
            f.image = uniform_jpeg(64, 48);
            auto reply = post(f);
            settle();
            EXPECT_EQ(text(sql, quillo_core::db::params(lr_id)), with_place(tc.want));
            EXPECT_EQ(text("SELECT thumbnail_path FROM images WHERE lr_id = ?", quillo_core::db::params(lr_id)),
                      images::thumb_path_for(state.thumbnails_dir, images::cache_key(lr_id), false).string());
            // The boxes replied are stored, fresh and unscored, under the
            // photo's session.
            expect_reply_matches_store(reply, lr_id);
            EXPECT_EQ(count("SELECT COUNT(*) FROM detections d JOIN images i ON i.id = d.image_id "
                            "WHERE i.lr_id = ? AND d.session_id = i.session_id AND d.state = 'to_review' "
                            "AND d.focus_label = 'unknown' AND d.aesthetics_score IS NULL",
                            quillo_core::db::params(lr_id)),
                      static_cast<std::int64_t>(stored_boxes(lr_id).size()));
            // One analysis journaled per send, at the revision it left.
            const bool again = std::string_view(road) == "sent again";
            EXPECT_EQ(text("SELECT string_agg(kind || ':' || rev || ':' || catalog, ',' ORDER BY seq) FROM changes "
                           "WHERE lr_id = ?",
                           quillo_core::db::params(lr_id)),
                      again ? fmt::format("analysis_done:1:{0},analysis_done:2:{0}", tc.want.substr(0, tc.want.find('|')))
                            : fmt::format("analysis_done:1:{}", tc.want.substr(0, tc.want.find('|'))));
            EXPECT_EQ(count("SELECT rev FROM images WHERE lr_id = ?", quillo_core::db::params(lr_id)), again ? 2 : 1);
            EXPECT_EQ(count("SELECT COUNT(*) FROM images i JOIN sessions s ON s.id = i.session_id "
                            "WHERE i.lr_id = ? AND s.catalog = i.catalog",
                            quillo_core::db::params(lr_id)),
                      1);
        }
    }
}

TEST_F(IdentifyRoute, AnalysisDumpTellsWhatThePluginSent) {
    state.mirrors->diag_dump.set(true);
    quillo_test::PluginForm f;
    f.field("lr_id", "D:1").field("path", "/photos/d1.NEF").field("thumb_source", "preview");
    f.image = uniform_jpeg(64, 48);
    post(f);
    quillo_test::PluginForm bare;
    bare.field("lr_id", "D2");
    bare.image = uniform_jpeg(64, 48);
    post(bare);
    settle();

    std::ifstream csv(tmp / "analysis_diag" / "analysis_diag.csv");
    std::vector<std::string> lines;
    for (std::string l; std::getline(csv, l);) lines.push_back(l);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_TRUE(lines[1].starts_with("plugin,\"D:1\",\"d1.NEF\",preview,\"lr_export:preview\",,,64,48,")) << lines[1];
    EXPECT_NE(lines[1].find("Lightroom EXPORTED a fresh ~800px JPEG thumbnail (from its own cached preview)"),
              std::string::npos);
    // Without a render kind or a path: "plugin", "lr_export:?" and the id as file name.
    EXPECT_TRUE(lines[2].starts_with("plugin,\"D2\",\"D2\",plugin,\"lr_export:?\",,,64,48,")) << lines[2];
    EXPECT_TRUE(fs::exists(tmp / "analysis_diag" / "plugin_frame_D_1.png"));
    EXPECT_TRUE(fs::exists(tmp / "analysis_diag" / "plugin_rtdetr_D_1.png"));
}

// ---------------------------------------------------------------- thumbnails

TEST_F(IdentifyRoute, ASmallerResendKeepsTheLargerThumbnailUnlessForced) {
    auto rx = state.events->subscribe();
    auto send = [&](std::uint32_t w, std::uint32_t h, bool force) {
        quillo_test::PluginForm f;
        f.field("lr_id", "T1");
        if (force) f.field("force", "true");
        f.image = uniform_jpeg(w, h);
        post(f);
        settle();
        return drain<UIEvent::ImageUpdated>(rx).size();
    };
    EXPECT_EQ(send(1600, 1067, false), 1u);
    EXPECT_EQ(thumb_dims("T1"), (std::pair<std::uint32_t, std::uint32_t>{1200, 800}));
    EXPECT_EQ(send(600, 400, false), 0u);
    EXPECT_EQ(thumb_dims("T1"), (std::pair<std::uint32_t, std::uint32_t>{1200, 800}));
    EXPECT_EQ(send(600, 400, true), 1u);
    EXPECT_EQ(thumb_dims("T1"), (std::pair<std::uint32_t, std::uint32_t>{600, 400}));
    EXPECT_EQ(count("SELECT COUNT(*) FROM images WHERE lr_id = 'T1'"), 1);
}

// ---------------------------------------------------------------- refresh

TEST_F(IdentifyRoute, RefreshSkipsAnUnchangedPhotoAndRefreshesItsMetadata) {
    auto form = [&](std::vector<std::pair<std::string, std::string>> extra) {
        quillo_test::PluginForm f;
        f.field("lr_id", "R1").field("develop_sig", "sig-1");
        for (auto& [k, v] : extra) f.field(k, v);
        f.image = uniform_jpeg(300, 200);
        return f;
    };
    auto first = post(form({{"rating", "1"}}));
    settle();
    ASSERT_EQ(first["count"], 2);
    const auto boxes = stored_boxes("R1").size();

    auto rx = state.events->subscribe();
    auto skip = post(form({{"refresh", "true"}, {"rating", "5"}, {"camera_model", "K-5"}}));
    settle();
    EXPECT_EQ(skip["count"], 0);
    EXPECT_EQ(skip["control"], "run");
    EXPECT_EQ(count("SELECT rating FROM images WHERE lr_id = 'R1'"), 5);
    EXPECT_EQ(text("SELECT camera_model FROM images WHERE lr_id = 'R1'"), "K-5");
    EXPECT_TRUE(drain<UIEvent::DetectionsChanged>(rx).empty());

    // A new develop signature, or force, analyses again.
    auto changed = post(form({{"refresh", "true"}}));
    EXPECT_EQ(changed["count"], 0);  // same signature: still skipped
    quillo_test::PluginForm edited = form({{"refresh", "true"}});
    edited.fields[1].second = "sig-2";
    EXPECT_EQ(post(edited)["count"], 2);
    // The reply comes before the store: let this one land before the next,
    // whose signature must be the one left.
    settle();
    EXPECT_EQ(post(form({{"refresh", "true"}, {"force", "true"}}))["count"], 2);
    settle();
    EXPECT_EQ(stored_boxes("R1").size(), boxes);
    EXPECT_EQ(text("SELECT develop_sig FROM images WHERE lr_id = 'R1'"), "sig-1");
}

// ---------------------------------------------------------------- failures

TEST_F(IdentifyRoute, SpeciesAreNamedOnlyForAStoredPhoto) {
    install_engine(*state.species, quillo_test::test_engine(tmp / "engine", false));
    auto rx = state.events->subscribe();
    auto send = [&](const std::string& id) {
        quillo_test::PluginForm f;
        f.field("lr_id", id).field("catalog", "Cat").field("develop_sig", "s");
        f.image = uniform_jpeg(120, 80);
        auto r = post(f);
        settle();
        EXPECT_EQ(r["count"], 2);  // the reply never waits for the store
        std::vector<std::string> named;
        for (const auto& e : drain<UIEvent::SpeciesIdentified>(rx)) named.push_back(e.lr_id);
        return named;
    };
    EXPECT_EQ(send("S1"), std::vector<std::string>{"S1"});
    EXPECT_GE(count("SELECT COUNT(*) FROM detections d JOIN images i ON i.id = d.image_id WHERE i.lr_id = 'S1'"), 2);

    // The change journal is written inside the transaction: without it the
    // store fails half-way, nothing of the photo may remain and no species
    // step runs for it.
    {
        auto w = state.writer->lock();
        ASSERT_TRUE(w->exec("DROP TABLE changes"));
    }
    EXPECT_TRUE(send("F1").empty());
    EXPECT_EQ(count("SELECT COUNT(*) FROM images WHERE lr_id = 'F1'"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM sessions WHERE image_count = 0"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM detections d JOIN images i ON i.id = d.image_id WHERE i.lr_id <> 'S1'"),
              0);
}

// A send whose store fails leaves the thumbnail the photo had (and a new
// photo none), with no staged bytes beside it; the next good send
// publishes its own.
TEST_F(IdentifyRoute, AThumbnailIsPublishedOnlyWhenItsStoreCommits) {
    auto send = [&](const std::string& id, std::uint32_t w, std::uint32_t h) {
        quillo_test::PluginForm f;
        f.field("lr_id", id).field("force", "true");
        f.image = uniform_jpeg(w, h);
        post(f);
        settle();
    };
    auto staged_left = [&] {
        std::size_t n = 0;
        std::error_code ec;
        for (fs::recursive_directory_iterator it(state.thumbnails_dir, ec), end; !ec && it != end; it.increment(ec))
            if (it->path().filename().string().starts_with(".")) ++n;
        return n;
    };
    using Dims = std::pair<std::uint32_t, std::uint32_t>;
    send("P1", 300, 200);
    ASSERT_EQ(thumb_dims("P1"), (Dims{300, 200}));

    std::string changes_ddl;
    {
        auto w = state.writer->lock();
        auto ddl = w->query_str("SELECT sql FROM duckdb_tables() WHERE table_name = 'changes'");
        ASSERT_TRUE(ddl && *ddl);
        changes_ddl = **ddl;
        ASSERT_TRUE(w->exec("DROP TABLE changes"));
    }
    send("P1", 450, 300);
    send("P2", 450, 300);
    EXPECT_EQ(thumb_dims("P1"), (Dims{300, 200})) << "thumbnail replaced by a send that was not stored";
    EXPECT_FALSE(thumb_dims("P2")) << "thumbnail published for a photo that was not stored";
    EXPECT_EQ(count("SELECT COUNT(*) FROM images WHERE lr_id = 'P2'"), 0);
    EXPECT_EQ(staged_left(), 0u);

    {
        auto w = state.writer->lock();
        ASSERT_TRUE(w->exec(changes_ddl));
    }
    send("P1", 450, 300);
    send("P2", 450, 300);
    EXPECT_EQ(thumb_dims("P1"), (Dims{450, 300}));
    EXPECT_EQ(thumb_dims("P2"), (Dims{450, 300}));
    EXPECT_EQ(staged_left(), 0u);
}

// ---------------------------------------------------------------- catalog

TEST_F(IdentifyRoute, TheCatalogPathIsKeptOnlyForAnExistingCatalogFile) {
    fs::create_directories(tmp / "dir.lrcat");
    { std::ofstream(tmp / "Cat.LRCAT") << "x"; }
    { std::ofstream(tmp / "notes.txt") << "x"; }
    { std::ofstream(tmp / ".lrcat") << "x"; }
    struct Case {
        std::string name;
        std::string path;
        bool accepted;
        bool kept;
    };
    const std::string good = (tmp / "Cat.LRCAT").string();
    const Case cases[] = {
        {"unknown", good, false, false},
        {"", good, false, false},
        {"Cat", (tmp / "missing.lrcat").string(), true, false},
        {"Cat", (tmp / "notes.txt").string(), true, false},
        {"Cat", (tmp / "dir.lrcat").string(), true, false},
        {"Cat", (tmp / ".lrcat").string(), true, false},
        {"Cat", good + "\n", true, false},
        {"Cat", " " + good + " ", true, true},
        {"Cat", good, true, true},
    };
    for (const auto& c : cases) {
        quillo_test::set_reported_path(state, std::nullopt);
        quillo_test::set_reported_name(state, std::nullopt);
        EXPECT_EQ(quillo_tauri::lrcat::note_open_catalog(state, c.name, c.path), c.accepted) << c.path;
        EXPECT_EQ(lr_catalog_path(state).has_value(), c.kept) << c.path;
        EXPECT_EQ(lr_catalog_name(state).has_value(), c.accepted) << c.path;
    }
    EXPECT_EQ(text("SELECT path FROM catalogs WHERE name = 'Cat' AND kind = 'lightroom'"), good);

    // Photos filed under the placeholder move to the catalog once it is named.
    quillo_test::set_reported_name(state, std::nullopt);
    quillo_test::PluginForm f;
    f.field("lr_id", "U1");
    f.image = uniform_jpeg(64, 48);
    post(f);
    settle();
    EXPECT_EQ(text("SELECT catalog FROM images WHERE lr_id = 'U1'"), std::string(kPlaceholderCatalog));
    f.field("catalog", "Cat");
    post(f);
    settle();
    EXPECT_EQ(text("SELECT catalog FROM images WHERE lr_id = 'U1'"), "Cat");
}

// A request naming a catalog first records it as open, which waits for the
// writer when the catalog is new. A heartbeat naming another catalog in
// that wait must not file the request's photo under the heartbeat's.
TEST_F(IdentifyRoute, AHeartbeatDuringTheCatalogNoteLeavesThePhotoUnderItsRequestsCatalog) {
    quillo_test::PluginPoller plugin{*client};
    ASSERT_EQ(plugin.heartbeat("Birds").status, 200);
    std::thread sender;
    {
        auto w = state.writer->lock();
        sender = std::thread([&] {
            quillo_test::PluginForm f;
            f.field("lr_id", "M1").field("catalog", "Mammals");
            f.image = uniform_jpeg(64, 48);
            quillo_test::Client own(port);
            auto r = f.post(own);
            EXPECT_EQ(r.status, 200) << r.body;
        });
        ASSERT_TRUE(quillo_test::eventually([&] { return lr_catalog_name(state) == "Mammals"; }));
        ASSERT_EQ(plugin.heartbeat("Birds").status, 200);
    }
    sender.join();
    settle();
    EXPECT_EQ(text("SELECT catalog FROM images WHERE lr_id = 'M1'"), "Mammals");
    EXPECT_EQ(text("SELECT s.catalog FROM sessions s JOIN images i ON i.session_id = s.id WHERE i.lr_id = 'M1'"),
              "Mammals");
}

// The catalog the plug-in's heartbeat names is the open catalog for every
// route: the identify road files a photo sent without a catalog under it,
// the keyword audit and the batch start use it, the catalog list shows it,
// and a later heartbeat naming another catalog moves them all. The path a
// request reports beside the name is the one the image routes build from.
TEST_F(IdentifyRoute, EveryRouteReadsTheCatalogTheHeartbeatReported) {
    quillo_test::PluginPoller plugin{*client};
    auto post_json = [&](const std::string& path, const json& body) {
        auto r = client->request("POST", path, {"Content-Type: application/json"}, body.dump());
        EXPECT_EQ(r.status, 200) << path << ": " << r.body;
        return json::parse(r.body, nullptr, false);
    };
    auto active = [&] { return json::parse(client->get("/catalogs").body, nullptr, false)["active"]; };
    auto identify_without_catalog = [&](const std::string& lr_id) {
        quillo_test::PluginForm f;
        f.field("lr_id", lr_id);
        f.image = uniform_jpeg(64, 48);
        post(f);
        settle();
        return text("SELECT catalog FROM images WHERE lr_id = ?", quillo_core::db::params(lr_id));
    };

    for (const std::string catalog : {"Birds", "Mammals"}) {
        SCOPED_TRACE(catalog);
        ASSERT_EQ(plugin.heartbeat(catalog).status, 200);
        EXPECT_EQ(identify_without_catalog("H-" + catalog), catalog);
        EXPECT_EQ(post_json("/audit/counts/start", json::object())["catalog"], catalog);
        EXPECT_EQ(active(), catalog);
    }
    // With the plug-in connected on "Mammals", a Lightroom batch needs no
    // catalog in its request, and bears the heartbeat's.
    const json started = post_json("/batch/control", {{"action", "start_lr"}, {"scope", "new"}});
    EXPECT_EQ(started["ok"], true) << started.dump();
    EXPECT_TRUE(quillo_test::eventually([&] {
        const BatchState b = state.batches->batch.get();
        return b.kind == "lr" && b.name == "Mammals";
    }));

    // A Lightroom Classic catalog with a 2048-pixel preview of LR-1, written
    // by the sqlite3 tool, reported with the next photo of the plug-in.
    const fs::path lrcat = tmp / "Mammals.lrcat";
    const fs::path lrdata = tmp / "Mammals Previews.lrdata";
    fs::create_directories(lrdata);
    ASSERT_TRUE(quillo_test::command_output(
        {"sqlite3", lrcat.string(),
         "CREATE TABLE Adobe_images (id_local INTEGER, id_global TEXT); INSERT INTO Adobe_images VALUES (7, 'LR-1');"}));
    ASSERT_TRUE(quillo_test::command_output(
        {"sqlite3", (lrdata / "previews.db").string(),
         "CREATE TABLE ImageCacheEntry (imageId INTEGER, uuid TEXT, digest TEXT, orientation TEXT);"
         "INSERT INTO ImageCacheEntry VALUES (7, 'ABCD-0001', 'dg', NULL);"}));
    const fs::path level = lrdata / "A" / "ABCD" / "ABCD-0001-dg_2048";
    fs::create_directories(level.parent_path());
    std::ofstream(level, std::ios::binary) << uniform_jpeg(2048, 1536);
    {
        // A photo whose own catalog has no known file.
        auto w = state.writer->lock();
        ASSERT_TRUE(w->exec("INSERT INTO images (lr_id, catalog) VALUES ('LR-1', 'Elsewhere')"));
    }
    auto local_hires = [&] {
        return json::parse(client->request("POST", "/thumbnail/LR-1/local-hires").body, nullptr, false);
    };
    EXPECT_EQ(local_hires()["ok"], false) << "no catalog path is known yet";
    // The export of a shared image builds from the same path, never from
    // the catalog's name taken for one.
    EXPECT_EQ(client->get("/export-image/LR-1?edge=1024").status, 404);
    quillo_test::PluginForm f;
    f.field("lr_id", "H-path").field("catalog", "Mammals").field("catalog_path", lrcat.string());
    f.image = uniform_jpeg(64, 48);
    post(f);
    settle();
    const json built = local_hires();
    EXPECT_EQ(built["ok"], true) << built.dump();
    EXPECT_EQ(built["longEdge"], 2048) << built.dump();
    const auto exported = client->get("/export-image/LR-1?edge=1024");
    EXPECT_EQ(exported.status, 200) << exported.body;
    EXPECT_EQ(exported.header("content-type"), "image/jpeg");
    // The preview's only level, 2048 pixels, is the smallest that covers the edge.
    EXPECT_EQ(exported.header("x-quillo-long-edge"), "2048");
    EXPECT_EQ(images::jpeg_header_dims(std::vector<std::uint8_t>(exported.body.begin(), exported.body.end())),
              (std::pair<std::uint32_t, std::uint32_t>{2048, 1536}));
    // The heartbeat that names the catalog again keeps the path it knows.
    ASSERT_EQ(plugin.heartbeat("Mammals").status, 200);
    EXPECT_EQ(lr_catalog_path(state), lrcat.string());
}

// A photo is stored on its own task after the route answered. A request
// from another catalog in between must not move it (and its later writes)
// to that catalog.
TEST_F(IdentifyRoute, APhotoIsFiledUnderTheCatalogItsRequestNamed) {
    quillo_test::PluginForm first;
    first.field("lr_id", "B0").field("catalog", "Birds");
    first.image = uniform_jpeg(64, 48);
    post(first);
    settle();
    UNCLASSIFIED_MAY_HOLD.store(false);  // no re-homing needs the writer below
    {
        // The writer held here keeps the next photo's task from storing it
        // until the plug-in has moved to another catalog.
        auto w = state.writer->lock();
        quillo_test::PluginForm f;
        f.field("lr_id", "B1").field("catalog", "Birds");
        f.image = uniform_jpeg(64, 48);
        post(f);
        quillo_test::set_reported_name(state, std::string("Mammals"));
    }
    settle();
    EXPECT_EQ(text("SELECT catalog FROM images WHERE lr_id = 'B1'"), "Birds");
    EXPECT_EQ(text("SELECT s.catalog FROM sessions s JOIN images i ON i.session_id = s.id WHERE i.lr_id = 'B1'"),
              "Birds");
}

// A new Lightroom crop moves the boxes the user decided on into the new
// frame before the fresh boxes are stored.
TEST_F(IdentifyRoute, ANewCropMovesTheDecidedBoxes) {
    const fs::path catalog = tmp / "Crops.lrcat";
    {
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(catalog.c_str(), &db), SQLITE_OK);
        ASSERT_EQ(sqlite3_exec(db,
                               "CREATE TABLE Adobe_images (id_local INTEGER, id_global TEXT, orientation TEXT, "
                               "fileWidth REAL, fileHeight REAL);"
                               "INSERT INTO Adobe_images VALUES (1, 'G1', NULL, 6000, 4000);",
                               nullptr, nullptr, nullptr),
                  SQLITE_OK);
        sqlite3_close(db);
    }
    auto send = [&](const std::string& crop) {
        quillo_test::PluginForm f;
        f.field("lr_id", "G1").field("catalog", "Crops").field("catalog_path", catalog.string()).field("lr_crop", crop);
        f.image = uniform_jpeg(600, 400);
        post(f);
        settle();
    };
    send("0:0:1:1:0");
    namespace vl = quillo_core::vantor_link;
    auto stored = vl::Geometry::from_json(text("SELECT frame_geometry FROM images WHERE lr_id = 'G1'").value_or(""));
    ASSERT_TRUE(stored);
    EXPECT_EQ(*stored, (vl::Geometry{0, 0, 1, 1, 0, 0}));

    // The user validates one box.
    auto before = stored_boxes("G1");
    ASSERT_FALSE(before.empty());
    {
        auto w = state.writer->lock();
        ASSERT_TRUE(w->exec("UPDATE detections SET state = 'validated', bbox_x = 0.3, bbox_y = 0.3, bbox_w = 0.2, "
                            "bbox_h = 0.2 WHERE id = (SELECT MIN(id) FROM detections)"));
    }
    send("0.25:0.25:0.75:0.75:0");
    const vl::Geometry cropped{0.25f, 0.25f, 0.5f, 0.5f, 0, 0};
    stored = vl::Geometry::from_json(text("SELECT frame_geometry FROM images WHERE lr_id = 'G1'").value_or(""));
    ASSERT_TRUE(stored);
    EXPECT_EQ(*stored, cropped);
    auto moved = vl::project_box({0.3f, 0.3f, 0.2f, 0.2f}, vl::Geometry{0, 0, 1, 1, 0, 0}, cropped);
    auto r = state.read_pool->lock();
    auto row = r->query_row("SELECT bbox_x, bbox_y, bbox_w, bbox_h FROM detections WHERE state = 'validated'");
    ASSERT_TRUE(row && *row);
    EXPECT_NEAR((*row)->f64(0), moved.box.x, 1e-6);
    EXPECT_NEAR((*row)->f64(1), moved.box.y, 1e-6);
    EXPECT_NEAR((*row)->f64(2), moved.box.w, 1e-6);
    EXPECT_NEAR((*row)->f64(3), moved.box.h, 1e-6);
    EXPECT_NEAR((*row)->f64(0), 0.1, 1e-6);  // (0.3 - 0.25) / 0.5
}

TEST(LrFrameGeometry, FromTheCropOfThePlugin) {
    namespace vl = quillo_core::vantor_link;
    // A centred half crop of a 3:2 master exported at 3:2, upright.
    auto g = vl::lr_frame_geometry(0.25, 0.25, 0.75, 0.75, std::nullopt, 600, 400, 0, 6000, 4000);
    ASSERT_TRUE(g);
    EXPECT_FLOAT_EQ(g->x, 0.25f);
    EXPECT_FLOAT_EQ(g->w, 0.5f);
    EXPECT_EQ(g->rotation, 0);
    // Turned a quarter: the export is 2:3.
    g = vl::lr_frame_geometry(0, 0, 1, 1, std::string("BC"), 400, 600, 0, 6000, 4000);
    ASSERT_TRUE(g);
    EXPECT_EQ(g->rotation, 90);
    // Refusals: an unknown code, an inverted crop, a shape that disagrees.
    EXPECT_FALSE(vl::lr_frame_geometry(0, 0, 1, 1, std::string("XY"), 600, 400, 0, 6000, 4000));
    EXPECT_FALSE(vl::lr_frame_geometry(0.5, 0, 0.4, 1, std::nullopt, 600, 400, 0, 6000, 4000));
    EXPECT_FALSE(vl::lr_frame_geometry(0, 0, 1, 1, std::nullopt, 400, 400, 0, 6000, 4000));
}

// ---------------------------------------------------------------- load

// 200 photos pushed with 16 in flight: each stored once, each reply's boxes
// equal to the stored ones, and nothing stalls.
TEST_F(IdentifyRoute, TwoHundredPhotosSixteenInFlight) {
    constexpr int kPhotos = 200;
    constexpr int kInFlight = 16;
    const std::string white = uniform_jpeg(96, 64);
    const std::string black = uniform_jpeg(96, 64, 0);
    std::vector<json> replies(kPhotos);
    std::atomic<int> next{0};
    std::vector<std::thread> clients;
    for (int c = 0; c < kInFlight; ++c) {
        clients.emplace_back([&] {
            quillo_test::Client mine(port);
            for (int i; (i = next.fetch_add(1)) < kPhotos;) {
                quillo_test::PluginForm f;
                f.field("lr_id", fmt::format("L{:03}", i)).field("catalog", "Load").field("filename", "x.jpg");
                f.image = i % 3 ? white : black;
                auto r = f.post(mine);
                if (r.status == 200) replies[i] = json::parse(r.body);
            }
        });
    }
    for (auto& t : clients) t.join();
    settle();
    EXPECT_EQ(count("SELECT COUNT(*) FROM images WHERE catalog = 'Load'"), kPhotos);
    EXPECT_EQ(count("SELECT COUNT(DISTINCT lr_id) FROM images WHERE catalog = 'Load'"), kPhotos);
    for (int i = 0; i < kPhotos; ++i) {
        const std::string id = fmt::format("L{:03}", i);
        ASSERT_FALSE(replies[i].is_null()) << id;
        ASSERT_EQ(replies[i]["lr_id"], id);
        expect_reply_matches_store(replies[i], id);
    }
    EXPECT_EQ(state.identify->identify_inflight->load(), 0u);
}

// Once the program quits, a photo not yet taken in is answered with the
// error a client sends again later (503 and a Retry-After, as for a busy
// server), never with a success for a photo nobody will store: neither one
// that arrives after the quit began nor one that was waiting for its turn.
TEST_F(IdentifyRoute, AfterTheQuitBeganAPhotoNotTakenInIsAnsweredSendAgainAndNotStored) {
    struct Case {
        const char* name;
        bool waiting_for_its_turn;  // else the quit began before the request
    };
    const Case cases[] = {{"sent after the quit began", false}, {"waiting for its permit when the quit began", true}};
    const std::string jpeg = uniform_jpeg(96, 64);
    auto& tasks = *state.ingest_tasks;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        tasks.closed.store(false);
        const std::string id = std::string("Q-") + (c.waiting_for_its_turn ? "wait" : "late");
        quillo_test::PluginForm form;
        form.field("lr_id", id).field("catalog", "Quit");
        form.image = jpeg;
        quillo_test::Reply r;
        if (c.waiting_for_its_turn) {
            // Every permit is taken: the request waits for its turn.
            std::vector<quillo_core::sync::Semaphore::Permit> held;
            for (std::size_t i = 0; i < tasks.ingest_capacity; ++i) held.push_back(tasks.ingest_permits.acquire());
            std::thread sender([&] {
                quillo_test::Client mine(port);
                r = form.post(mine);
            });
            ASSERT_TRUE(quillo_test::eventually([&] { return tasks.ingest_permits.waiting() == 1; }));
            tasks.closed.store(true);
            held.clear();
            sender.join();
        } else {
            tasks.closed.store(true);
            r = form.post(*client);
        }
        EXPECT_EQ(r.status, 503) << r.body << r.error;
        EXPECT_EQ(r.header("retry-after"), "1");
        const json body = json::parse(r.body, nullptr, false);
        EXPECT_EQ(body.value("error", ""), "quitting: photo not stored, send it again") << r.body;
        EXPECT_EQ(body.value("lr_id", ""), id);
        settle();
        EXPECT_EQ(count("SELECT COUNT(*) FROM images WHERE lr_id = ?", quillo_core::db::params(id)), 0);
        EXPECT_TRUE(tasks.tasks.with([](const auto& m) { return m.empty(); })) << "a task is left registered";
    }
    // A photo taken in before the quit is stored as ever.
    tasks.closed.store(false);
    quillo_test::PluginForm before;
    before.field("lr_id", "Q-before").field("catalog", "Quit");
    before.image = jpeg;
    EXPECT_EQ(post(before)["lr_id"], "Q-before");
    settle();
    EXPECT_EQ(count("SELECT COUNT(*) FROM images WHERE lr_id = 'Q-before'"), 1);
}

TEST_F(IdentifyRoute, TheRouteNeedsTheLocalToken) {
    Router router = build_router(state);
    auto found = router.match("POST", "/identify");
    ASSERT_EQ(found.kind, RouteMatch::found);
    EXPECT_EQ(found.route->options.access, Access::token);
    EXPECT_EQ(found.route->body_limit(), 134'217'728u);
    EXPECT_EQ(found.route->options.body, BodyKind::multipart);
}

}  // namespace
