/*
 * Talks to the Picker REST API over HTTP and turns its JSON answers and metadata into the
 * program's own types. The session and listing calls build a request with one shared helper, send
 * it through another that maps transport failures and non-2xx statuses to errors, and hand the
 * body to a parser. Downloads and deletions send their requests themselves, since one needs other
 * limits and the other ignores the outcome. Nothing is kept between calls: the caller passes the
 * token each time and carries the session id from creation to deletion.
 */
#include "app/cloud/google_picker.h"

#include <chrono>
#include <set>

#include <fmt/format.h>

#include "app/cloud/http.h"
#include "app/http/reason_phrase.h"
#include "core/cloud/wire.h"
#include "core/support/config.h"

namespace quillo_tauri::server::google_picker {

namespace gw = quillo_core::google;
namespace image_source = quillo_core::image_source;
using quillo_core::Error;
using quillo_core::fail;
using quillo_core::Result;

namespace {

// 16 MiB (16,777,216 bytes) for an API answer; photo downloads set their own, larger cap.
constexpr std::size_t kAnswerCap = 16u << 20;

std::string status_text(long status) {
    return fmt::format("{} {}", status, reason_phrase(static_cast<unsigned>(status)));
}

// A session id as one path segment: no id changes the address's shape.
std::string segment(std::string_view s) { return quillo_core::lrcloud::form_escape(s); }

// Takes the URL as finished, so ids and page tokens must be escaped before they get here.
lrcloud::HttpRequest request(std::string method, std::string url, const std::string& token) {
    lrcloud::HttpRequest req;
    req.method = std::move(method);
    req.url = std::move(url);
    req.headers = {"Authorization: Bearer " + token, "Accept: application/json"};
    req.max_body = kAnswerCap;
    return req;
}

// One API call: the answer's body on a 2xx status.
Result<std::string> call(const lrcloud::HttpRequest& req, const std::string& token, const char* no_answer,
                         const char* refused) {
    lrcloud::HttpPool fresh;
    auto resp = fresh.perform(req);
    // No usable HTTP answer came, so there is no status to report and the error carries the
    // transport's text under `no_answer`.
    if (!resp) return std::unexpected(Error(gw::safe_error_text(resp.error().text, {token})).context(no_answer));
    // `refused` is a runtime format string, filled first with the status and then with the
    // answer's text. The finished message goes through "{}" so that braces in that text, common in
    // JSON, are not read as placeholders.
    if (resp->status < 200 || resp->status > 299)
        return fail("{}", fmt::format(fmt::runtime(refused), status_text(resp->status),
                                      gw::safe_error_text(resp->body, {token})));
    return std::move(resp->body);
}

// Takes the result of `call` whole: a failed call passes through with its own message, and a parse
// failure gains the parse context.
Result<PickerSession> session_of(Result<std::string> body) {
    if (!body) return std::unexpected(std::move(body).error());
    auto s = gw::parse_picker_session(*body);
    if (!s) return std::unexpected(std::move(s).error().context("parse picker session"));
    return s;
}

}  // namespace

Result<PickerSession> create_session(const std::string& token) {
    auto req = request("POST", quillo_core::config::google_picker_api_base() + "/sessions", token);
    req.headers.push_back("Content-Type: application/json");
    req.body = "{}";
    return session_of(call(req, token, "create picker session", "picker create_session failed ({}): {}"));
}

Result<PickerSession> get_session(const std::string& token, const std::string& session_id) {
    const auto req =
        request("GET", quillo_core::config::google_picker_api_base() + "/sessions/" + segment(session_id), token);
    return session_of(call(req, token, "get picker session", "picker get_session failed ({}): {}"));
}

// Gathers pages until one comes without a next token; 250 picks in full pages take three requests,
// of 100, 100 and 50. An error on a later page drops what was gathered, so a caller gets the whole
// listing or an error, not a part of it.
Result<std::vector<MediaItem>> list_media_items(const std::string& token, const std::string& session_id) {
    std::vector<MediaItem> items;
    std::set<std::string> tokens_seen;
    std::optional<std::string> page_token;
    for (;;) {
        std::string url = quillo_core::config::google_picker_api_base() + "/mediaItems?sessionId=" +
                          quillo_core::lrcloud::form_escape(session_id) + "&pageSize=100";
        if (page_token) url += "&pageToken=" + quillo_core::lrcloud::form_escape(*page_token);
        auto body = call(request("GET", std::move(url), token), token, "list picker media items",
                         "picker list_media_items failed ({}): {}");
        if (!body) return std::unexpected(std::move(body).error());
        auto page = gw::parse_media_items_page(*body);
        if (!page) return std::unexpected(std::move(page).error().context("parse media items page"));
        for (auto& it : page->media_items) items.push_back(std::move(it));
        // An absent and an empty token both mean the last page.
        if (!page->next_page_token || page->next_page_token->empty()) return items;
        // A service that hands back a token it gave before would be listed
        // for ever; a listing that cannot end is a failed one.
        if (!tokens_seen.insert(*page->next_page_token).second)
            return std::unexpected(Error("a page token came twice").context("list picker media items"));
        // Moved only now, after the set above has taken its own copy.
        page_token = std::move(page->next_page_token);
    }
}

// `base_url` must come without a size suffix, as one is appended here: size 800 gives
// "=w800-h800".
Result<std::string> download_media(const std::string& token, const std::string& base_url, unsigned size) {
    lrcloud::HttpRequest req;
    req.method = "GET";
    req.url = fmt::format("{}=w{}-h{}", base_url, size, size);
    req.headers = {"Authorization: Bearer " + token};
    req.max_body = kMaxDownloadBytes;
    req.timeout = std::chrono::minutes(5);
    lrcloud::HttpPool fresh;
    auto resp = fresh.perform(req);
    if (!resp) {
        // Going over the cap is told apart from other transport errors so the message can name the
        // limit, 67,108,864 bytes.
        if (resp.error().kind == lrcloud::TransportError::Kind::too_large)
            return std::unexpected(
                Error(fmt::format("more than {} bytes", kMaxDownloadBytes)).context("read picker media bytes"));
        return std::unexpected(Error(gw::safe_error_text(resp.error().text, {token})).context("download picker media"));
    }
    // Unlike in `call`, the answer's body is left out of the message.
    if (resp->status < 200 || resp->status > 299) return fail("picker download failed ({})", status_text(resp->status));
    return std::move(resp->body);
}

void delete_session(const std::string& token, const std::string& session_id) {
    const auto req =
        request("DELETE", quillo_core::config::google_picker_api_base() + "/sessions/" + segment(session_id), token);
    lrcloud::HttpPool fresh;
    (void)fresh.perform(req);
}

image_source::PhotoMeta media_item_to_photo_meta(const MediaItem& item) {
    image_source::PhotoMeta m;
    if (item.create_time) m.captured_at = gw::normalize_create_time(*item.create_time);
    // Points into `item` without copying, and is null when either level is missing.
    const gw::MediaFileMetadata* fm =
        item.media_file && item.media_file->media_file_metadata ? &*item.media_file->media_file_metadata : nullptr;
    const gw::PhotoMetadata* pm = fm && fm->photo_metadata ? &*fm->photo_metadata : nullptr;
    // The file's metadata wins over the photo's. Make and model are chosen separately, so one may
    // come from each.
    if (fm && fm->camera_make) m.camera_make = fm->camera_make;
    else if (pm && pm->camera_make) m.camera_make = pm->camera_make;
    if (fm && fm->camera_model) m.camera_model = fm->camera_model;
    else if (pm && pm->camera_model) m.camera_model = pm->camera_model;
    // These four are read from the photo metadata alone. An ISO of 400 becomes the text "400", and
    // the exposure time is copied as it came.
    if (pm) {
        if (pm->focal_length) m.focal_mm = image_source::normalize_focal_mm(*pm->focal_length);
        if (pm->iso_equivalent) m.iso = std::to_string(*pm->iso_equivalent);
        if (pm->aperture_f_number) m.aperture = gw::aperture_text(*pm->aperture_f_number);
        if (pm->exposure_time) m.shutter_speed = pm->exposure_time;
    }
    return m;
}

}  // namespace quillo_tauri::server::google_picker
