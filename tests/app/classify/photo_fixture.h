// A stored photo for the classification tests: a frame of three vertical
// stripes (red, green, blue), its photo row, boxes over the stripes, and
// the tiny test engine in the state's engine slot. With the test encoder a
// red crop is the fox, a green crop the wolf (a dog label, so breeds run)
// and a blue crop matches nothing (the engine rejects it).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "app/classify/bounded.h"
#include "app/classify/classify_hooks.h"
#include "app/classify/classify_image.h"
#include "app/images/thumb_cache.h"
#include "classify_support.h"

namespace quillo_test {

inline constexpr std::uint32_t kPhotoW = 300;
inline constexpr std::uint32_t kPhotoH = 200;

inline std::vector<std::uint8_t> stripes(std::uint32_t w = kPhotoW, std::uint32_t h = kPhotoH) {
    std::vector<std::uint8_t> f(std::size_t{w} * h * 4, 0);
    for (std::uint32_t y = 0; y < h; ++y)
        for (std::uint32_t x = 0; x < w; ++x) {
            auto* p = &f[(std::size_t{y} * w + x) * 4];
            p[x * 3 / w] = 255;
            p[3] = 255;
        }
    return f;
}

// Boxes inside each stripe, as stored corners (x, y, w, h).
struct StoredBox {
    std::int64_t id;
    float x, y, w, h;
    const char* cls = "mammal";
};
inline constexpr StoredBox kRedBox{1, 0.05f, 0.1f, 0.23f, 0.8f};
inline constexpr StoredBox kGreenBox{2, 0.38f, 0.1f, 0.23f, 0.8f};
inline constexpr StoredBox kBlueBox{3, 0.72f, 0.1f, 0.23f, 0.8f};

struct PhotoFixture : StateFixture {
    std::shared_ptr<quillo_core::bioclip::BioclipEngine> engine;
    std::vector<std::uint8_t> frame = stripes();

    explicit PhotoFixture(bool load_engine = true) {
        if (load_engine) {
            engine = test_engine(tmp / "engine", true);
            quillo_tauri::server::install_engine(*state.species, engine);
        }
    }
    ~PhotoFixture() { quillo_tauri::server::detail::set_classify_write_probe({}); }

    void add_photo(const std::string& lr_id, std::int64_t image_id, const std::string& catalog = "cat",
                   bool thumbnail = true) {
        exec(fmt::format("INSERT INTO images (id, lr_id, catalog, thumbnail_path, rev) VALUES ({}, '{}', '{}', {}, 0)",
                         image_id, lr_id, catalog, thumbnail ? "'thumb.jpg'" : "NULL"));
    }
    void add_box(std::int64_t image_id, const StoredBox& b, const std::string& extra_cols = "",
                 const std::string& extra_vals = "") {
        exec(fmt::format("INSERT INTO detections (id, image_id, bbox_x, bbox_y, bbox_w, bbox_h, animal_class, "
                         "rtdetr_confidence, state{}) VALUES ({}, {}, {}, {}, {}, {}, '{}', 0.9, 'to_review'{})",
                         extra_cols, b.id, image_id, b.x, b.y, b.w, b.h, b.cls, extra_vals));
    }
    // Writes the frame as the photo's cached thumbnail.
    void write_thumbnail(const std::string& lr_id) {
        auto jpeg = quillo_tauri::server::images::encode_thumb_from_rgba(frame, kPhotoW, kPhotoH, 800);
        ASSERT_TRUE(jpeg);
        auto path = quillo_tauri::server::images::thumb_path_for(
            state.thumbnails_dir, quillo_tauri::server::images::cache_key(lr_id), false);
        ASSERT_TRUE(quillo_tauri::server::images::write_cache_file(path, *jpeg));
    }
    void setting(const std::string& key, const std::string& value) {
        exec(fmt::format("INSERT OR REPLACE INTO settings (key, value) VALUES ('{}', '{}')", key, value));
    }

    quillo_tauri::server::ClassifyOutcome classify(const std::string& lr_id) {
        return quillo_tauri::server::classify_image_rgba_outcome(state, lr_id, frame, kPhotoW, kPhotoH, std::nullopt,
                                                                 0.0, std::nullopt);
    }

    std::optional<std::string> str(const std::string& sql) {
        auto r = rows(sql);
        if (r.empty()) return std::nullopt;
        return r[0].opt_str(0);
    }
    std::int64_t count(const std::string& sql) {
        auto r = rows(sql);
        return r.empty() ? -1 : r[0].i64(0);
    }
    // The label of the first stored candidate of a box.
    std::string top_label(std::int64_t id) {
        auto c = str(fmt::format("SELECT candidates FROM detections WHERE id = {}", id));
        if (!c) return "<null>";
        auto j = nlohmann::json::parse(*c, nullptr, false);
        if (!j.is_array() || j.empty()) return "<" + *c + ">";
        return j[0].value("label", "");
    }
};

}  // namespace quillo_test
