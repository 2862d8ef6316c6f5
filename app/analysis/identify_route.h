// POST /identify: the Lightroom Classic plug-in pushes one exported JPEG
// with the photo's Lightroom facts as a multipart form.
//
// The handler keeps the plug-in's catalog, liveness, progress and batch
// counters up to date and tells the plug-in whether to go on ("run"),
// "pause" or "cancel"; in refresh mode it skips photos whose Lightroom
// rendering did not change; otherwise it runs the detector at once,
// announces the boxes, waits for an ingest permit (the back-pressure point)
// and hands the photo to the identify task, which stores it and names its
// species. The reply carries the boxes at or above the detector threshold.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/http/http.h"
#include "app/analysis/ingest_types.h"
#include "app/analysis/analysis_context.h"

namespace quillo_tauri::server {

class Router;
class MultipartReader;

// The form as read. Every field is optional on the wire; a field that
// cannot be read (not UTF-8, not a number) is absent; a field sent twice
// keeps its later value; unknown fields are ignored.
struct IdentifyForm {
    std::string lr_id;
    std::optional<std::vector<std::uint8_t>> image;
    std::optional<std::string> catalog;
    std::optional<std::string> catalog_path;
    std::optional<std::string> path;
    std::optional<std::string> filename;
    std::optional<std::uint64_t> index;
    std::optional<std::uint64_t> total;
    std::optional<std::int32_t> rating;
    std::optional<std::string> color_label;
    std::optional<bool> edited;
    std::optional<std::string> captured_at;
    std::optional<std::string> develop_sig;
    Gear gear;  // camera_make, camera_model, lens, iso, aperture, shutter_speed, focal_length
    std::optional<double> lat;
    std::optional<double> lon;
    std::optional<std::string> country;
    std::optional<std::string> city;
    std::optional<std::string> state;
    std::optional<std::string> location;
    std::optional<std::string> iso_country_code;
    std::optional<std::array<double, 5>> lr_crop;
    std::optional<std::string> thumb_source;
    std::optional<double> export_ms;
    bool refresh = false;
    bool force = false;
    bool manual_select = false;
};

struct ReadIdentifyForm {
    IdentifyForm form;
    // The multipart reader's error text when reading stopped on an error.
    std::optional<std::string> error;
};

// Reads the form part by part; on a reading error it stops there and keeps
// the fields read so far.
ReadIdentifyForm read_identify_form(MultipartReader& reader);

// Number fields as the plug-in writes them; none when malformed.
std::optional<std::uint64_t> parse_form_u64(std::string_view text);  // digits, one leading "+" allowed
std::optional<std::int32_t> parse_form_i32(std::string_view text);   // one leading "+" or "-" allowed
std::optional<double> parse_form_f64(std::string_view text);         // decimal float syntax

// The whole request; answers 400 for a form without `lr_id` or image.
Response handle_identify(const AnalysisContext& state, Request& req);

}  // namespace quillo_tauri::server

namespace quillo_tauri::server::analysis {

// POST /identify: token required, multipart, 128 MiB body limit.
void register_routes(Router& router, const AnalysisContext& state);

}  // namespace quillo_tauri::server::analysis
