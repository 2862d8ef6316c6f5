// The wire rules of Google's token endpoint and of the Photos Picker API:
// the token answer, error texts safe to show, the Picker's records and the
// readings of their durations and times. Pure: the transport lives in
// app/cloud.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/support/error.h"

namespace quillo_core::google {

// ---- tokens ----

// The token endpoint's answer; only `access_token` is required.
struct GoogleTokenResponse {
    std::string access_token;
    std::optional<std::string> refresh_token;
    std::optional<std::int64_t> expires_in;
};

// Fails on a body that is not a JSON object with a text `access_token`
// (an empty `refresh_token` reads as none; `expires_in` may be a number or
// a decimal text).
Result<GoogleTokenResponse> parse_google_token_response(std::string_view body);

// When a token answered at `now` stops serving: `expires_in` seconds later,
// 3600 when the answer gave none. Saturates rather than overflow.
std::int64_t token_expiry(std::int64_t now, std::optional<std::int64_t> expires_in);

// The longest endpoint text an error message carries.
inline constexpr std::size_t kErrorTextCap = 300;

// Another server's text as an error may show it: invalid UTF-8 replaced,
// every secret (as sent and form-escaped) replaced by "…", then cut to
// `kErrorTextCap` bytes on a character boundary.
std::string safe_error_text(std::string_view body, const std::vector<std::string>& secrets);

// The form body of the pairs, in order.
std::string form_body(const std::vector<std::pair<std::string, std::string>>& pairs);

// ---- Picker records ----

struct PollingConfig {
    std::optional<std::string> poll_interval;  // "pollInterval"
    std::optional<std::string> timeout_in;     // "timeoutIn"
};

struct PickerSession {
    std::string id;
    std::optional<std::string> picker_uri;
    std::optional<PollingConfig> polling_config;
    bool media_items_set = false;
    std::optional<std::string> expire_time;
};

struct PhotoMetadata {
    std::optional<std::string> camera_make;
    std::optional<std::string> camera_model;
    std::optional<double> focal_length;
    std::optional<double> aperture_f_number;
    std::optional<std::int64_t> iso_equivalent;
    std::optional<std::string> exposure_time;
};

struct MediaFileMetadata {
    std::optional<std::int64_t> width;
    std::optional<std::int64_t> height;
    std::optional<std::string> camera_make;
    std::optional<std::string> camera_model;
    std::optional<PhotoMetadata> photo_metadata;
};

struct MediaFile {
    std::optional<std::string> base_url;
    std::optional<std::string> mime_type;
    std::optional<std::string> filename;
    std::optional<MediaFileMetadata> media_file_metadata;
};

struct MediaItem {
    std::string id;
    std::optional<std::string> create_time;
    std::optional<std::string> type;
    std::optional<MediaFile> media_file;
};

struct MediaItemsPage {
    std::vector<MediaItem> media_items;
    std::optional<std::string> next_page_token;
};

// Records are read by field name; unknown fields are ignored, an absent or
// null optional field reads as none, and a field of the wrong type (or a
// missing `id`) refuses the whole record: a page is taken whole or not at all.
Result<PickerSession> picker_session_from_json(const nlohmann::json& j);
Result<PickerSession> parse_picker_session(std::string_view body);
Result<MediaItem> media_item_from_json(const nlohmann::json& j);
Result<MediaItemsPage> parse_media_items_page(std::string_view body);

// ---- readings ----

// A Picker duration ("5s", "0.5s", "1799.5s"): every trailing "s" removed,
// the rest read as a decimal number. None when it does not read as one
// (or is negative or not finite).
std::optional<double> duration_seconds(std::string_view text);

inline constexpr std::int64_t kDefaultPollSeconds = 3;
inline constexpr std::int64_t kDefaultTimeoutSeconds = 1800;

// Whole seconds between polls, at least 1: 3 when absent or unreadable.
std::int64_t poll_interval_seconds(const std::optional<PollingConfig>& config);
// Whole seconds the pick may take, at least 1: 1800 when absent, and when
// unreadable too (a shorter wait would end a pick the user is still making).
std::int64_t timeout_seconds(const std::optional<PollingConfig>& config);

// The capture time of a `createTime`: the first 19 characters
// ("2023-06-01T07:08:09") and, when the fraction holds a non-zero digit
// among its first three, "." and those digits; none when the text does not
// have that shape.
std::optional<std::string> normalize_create_time(std::string_view text);

// "f/" and the number in its shortest decimal form ("f/2.8", "f/4"); none
// for a value that is not finite.
std::optional<std::string> aperture_text(double f_number);

// Whether `lr_id` names a picked photo: "gp:" and a non-empty rest of ASCII
// letters, digits, "-" and "_".
bool is_google_lr_id(std::string_view lr_id);

}  // namespace quillo_core::google
