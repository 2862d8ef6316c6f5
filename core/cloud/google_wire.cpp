/*
 * Turns the JSON answers of the token endpoint and the Picker into typed records, and reads the
 * durations, times and ids those records carry as text. A body goes through parse_object first,
 * then a record builder pulls out each field with the typed readers, and nested objects get a
 * builder of their own. Each builder hands the first error straight up, so a caller holds either a
 * complete record or an error. The polling helpers work later on the PollingConfig kept in a
 * session and fall back to defaults instead of failing. Nothing here keeps state between calls.
 */
#include "core/cloud/google_wire.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "core/cloud/wire.h"
#include "core/text/text.h"

namespace quillo_core::google {

using Json = nlohmann::json;

namespace {

// Wording for the "invalid type" messages. The default branch covers the signed, unsigned and
// floating number types alike.
const char* kind_of(const Json& v) {
    switch (v.type()) {
        case Json::value_t::null: return "null";
        case Json::value_t::boolean: return "a boolean";
        case Json::value_t::string: return "a string";
        case Json::value_t::array: return "a sequence";
        case Json::value_t::object: return "a map";
        default: return "a number";
    }
}

// The field readers: absent and null are none; any other type than the
// one asked for is an error naming the field.
Result<const Json*> member(const Json& j, const char* key) {
    // The returned pointer looks into `j`, so it is valid only while that document lives. Null
    // stands for both an absent key and a JSON null, which is why the readers below test the
    // pointer once and nothing more.
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return static_cast<const Json*>(nullptr);
    return &*it;
}

Result<std::optional<std::string>> text_field(const Json& j, const char* key) {
    const Json* v = TRY(member(j, key));
    if (!v) return std::optional<std::string>();
    if (!v->is_string()) return fail("{}: invalid type: {}, expected a string", key, kind_of(*v));
    return std::optional<std::string>(v->get<std::string>());
}

Result<std::optional<double>> number_field(const Json& j, const char* key) {
    const Json* v = TRY(member(j, key));
    if (!v) return std::optional<double>();
    if (!v->is_number()) return fail("{}: invalid type: {}, expected a number", key, kind_of(*v));
    return std::optional<double>(v->get<double>());
}

// Takes a JSON integer or a decimal text, so 3599 and "3599" give the same value. A number with a
// fraction or exponent, such as 3599.0, is stored as floating point and refused.
Result<std::optional<std::int64_t>> integer_field(const Json& j, const char* key) {
    const Json* v = TRY(member(j, key));
    if (!v) return std::optional<std::int64_t>();
    if (v->is_number_integer()) return std::optional<std::int64_t>(v->get<std::int64_t>());
    if (v->is_number_unsigned() && v->get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX))
        return std::optional<std::int64_t>(static_cast<std::int64_t>(v->get<std::uint64_t>()));
    // The API writes 64-bit integers as decimal texts.
    if (v->is_string()) {
        const std::string s = v->get<std::string>();
        std::int64_t out = 0;
        auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
        // The whole text has to be consumed: "12px" stops at "p" and falls through to the error,
        // as do an empty text and one too large for 64 bits.
        if (ec == std::errc() && p == s.data() + s.size() && !s.empty()) return std::optional<std::int64_t>(out);
    }
    return fail("{}: invalid type: {}, expected an integer", key, kind_of(*v));
}

// Unlike the other readers this one has no "none": absent and null both read as false.
Result<bool> bool_field(const Json& j, const char* key) {
    const Json* v = TRY(member(j, key));
    if (!v) return false;
    if (!v->is_boolean()) return fail("{}: invalid type: {}, expected a boolean", key, kind_of(*v));
    return v->get<bool>();
}

Result<const Json*> object_field(const Json& j, const char* key) {
    const Json* v = TRY(member(j, key));
    if (v && !v->is_object()) return fail("{}: invalid type: {}, expected a map", key, kind_of(*v));
    return v;
}

// An absent and a null id give the same missing-field error, because text_field folds the two
// together.
Result<std::string> required_id(const Json& j) {
    auto id = TRY(text_field(j, "id"));
    if (!id) return fail("missing field `id`");
    return std::move(*id);
}

Result<Json> parse_object(std::string_view body) {
    // The third argument turns exceptions off, so a syntax error comes back as a discarded value.
    // That has to be tested before the object check, since kind_of would call a discarded value a
    // number.
    Json j = Json::parse(body, nullptr, false);
    if (j.is_discarded()) return fail("the answer is not JSON");
    if (!j.is_object()) return fail("invalid type: {}, expected a map", kind_of(j));
    return j;
}

Result<PhotoMetadata> photo_metadata_from_json(const Json& j) {
    PhotoMetadata m;
    m.camera_make = TRY(text_field(j, "cameraMake"));
    m.camera_model = TRY(text_field(j, "cameraModel"));
    m.focal_length = TRY(number_field(j, "focalLength"));
    m.aperture_f_number = TRY(number_field(j, "apertureFNumber"));
    m.iso_equivalent = TRY(integer_field(j, "isoEquivalent"));
    m.exposure_time = TRY(text_field(j, "exposureTime"));
    return m;
}

// Camera make and model can appear both here and inside photoMetadata. The two levels are read
// independently and neither fills in for the other.
Result<MediaFileMetadata> media_file_metadata_from_json(const Json& j) {
    MediaFileMetadata m;
    m.width = TRY(integer_field(j, "width"));
    m.height = TRY(integer_field(j, "height"));
    m.camera_make = TRY(text_field(j, "cameraMake"));
    m.camera_model = TRY(text_field(j, "cameraModel"));
    if (const Json* p = TRY(object_field(j, "photoMetadata")))
        m.photo_metadata = TRY_CTX("photoMetadata", photo_metadata_from_json(*p));
    return m;
}

Result<MediaFile> media_file_from_json(const Json& j) {
    MediaFile f;
    f.base_url = TRY(text_field(j, "baseUrl"));
    f.mime_type = TRY(text_field(j, "mimeType"));
    f.filename = TRY(text_field(j, "filename"));
    if (const Json* m = TRY(object_field(j, "mediaFileMetadata")))
        f.media_file_metadata = TRY_CTX("mediaFileMetadata", media_file_metadata_from_json(*m));
    return f;
}

}  // namespace

Result<GoogleTokenResponse> parse_google_token_response(std::string_view body) {
    const Json j = TRY(parse_object(body));
    GoogleTokenResponse t;
    auto access = TRY(text_field(j, "access_token"));
    if (!access) return fail("missing field `access_token`");
    t.access_token = std::move(*access);
    t.refresh_token = TRY(text_field(j, "refresh_token"));
    if (t.refresh_token && t.refresh_token->empty()) t.refresh_token.reset();
    t.expires_in = TRY(integer_field(j, "expires_in"));
    return t;
}

std::int64_t token_expiry(std::int64_t now, std::optional<std::int64_t> expires_in) {
    // Without a lifetime from the server an hour is assumed: `now` 1000 gives 4600. A negative
    // lifetime is accepted and gives a moment before `now`.
    const std::int64_t life = expires_in.value_or(3600);
    // The limit is compared with `life` moved to the other side, because computing now + life
    // first would already be the signed overflow this test has to prevent. The next line mirrors
    // it for negative lifetimes.
    if (life > 0 && now > std::numeric_limits<std::int64_t>::max() - life) return std::numeric_limits<std::int64_t>::max();
    if (life < 0 && now < std::numeric_limits<std::int64_t>::min() - life) return std::numeric_limits<std::int64_t>::min();
    return now + life;
}

std::string safe_error_text(std::string_view body, const std::vector<std::string>& secrets) {
    return lrcloud::redact_secrets(body, secrets, kErrorTextCap);
}

std::string form_body(const std::vector<std::pair<std::string, std::string>>& pairs) {
    std::string body;
    for (const auto& [k, v] : pairs) {
        // Even a pair of two empty texts leaves "=" in the body, so an empty body reliably means
        // that no pair has been written yet.
        if (!body.empty()) body += '&';
        body += lrcloud::form_escape(k) + "=" + lrcloud::form_escape(v);
    }
    return body;
}

Result<PickerSession> picker_session_from_json(const Json& j) {
    // parse_picker_session has checked this already, but the function is also public and may be
    // handed any JSON value.
    if (!j.is_object()) return fail("invalid type: {}, expected a map", kind_of(j));
    PickerSession s;
    s.id = TRY(required_id(j));
    s.picker_uri = TRY(text_field(j, "pickerUri"));
    // A pollingConfig object sets polling_config even when both of its fields are absent. The
    // helpers that read it therefore test the inner fields as well as the config itself.
    if (const Json* p = TRY(object_field(j, "pollingConfig"))) {
        PollingConfig c;
        c.poll_interval = TRY_CTX("pollingConfig", text_field(*p, "pollInterval"));
        c.timeout_in = TRY_CTX("pollingConfig", text_field(*p, "timeoutIn"));
        s.polling_config = std::move(c);
    }
    s.media_items_set = TRY(bool_field(j, "mediaItemsSet"));
    s.expire_time = TRY(text_field(j, "expireTime"));
    return s;
}

Result<PickerSession> parse_picker_session(std::string_view body) {
    const Json j = TRY(parse_object(body));
    return picker_session_from_json(j);
}

Result<MediaItem> media_item_from_json(const Json& j) {
    // Array elements can be of any type. Without this test a number or text in the list would be
    // reported as a missing id, because a lookup in a non-object finds nothing.
    if (!j.is_object()) return fail("invalid type: {}, expected a map", kind_of(j));
    MediaItem m;
    m.id = TRY(required_id(j));
    m.create_time = TRY(text_field(j, "createTime"));
    m.type = TRY(text_field(j, "type"));
    if (const Json* f = TRY(object_field(j, "mediaFile"))) m.media_file = TRY_CTX("mediaFile", media_file_from_json(*f));
    return m;
}

Result<MediaItemsPage> parse_media_items_page(std::string_view body) {
    const Json j = TRY(parse_object(body));
    MediaItemsPage page;
    const Json* items = TRY(member(j, "mediaItems"));
    // A page without mediaItems is an empty page, not an error, and its nextPageToken is still
    // read, so paging can go on past it.
    if (items) {
        if (!items->is_array()) return fail("mediaItems: invalid type: {}, expected a sequence", kind_of(*items));
        page.media_items.reserve(items->size());
        for (const auto& it : *items) page.media_items.push_back(TRY_CTX("mediaItems", media_item_from_json(it)));
    }
    page.next_page_token = TRY(text_field(j, "nextPageToken"));
    return page;
}

std::optional<double> duration_seconds(std::string_view text) {
    while (text.ends_with('s')) text.remove_suffix(1);
    // Reached by "" and by "s" alone, and needed before front() is called below.
    if (text.empty()) return std::nullopt;
    // A leading "+" is a decimal sign too; from_chars does not take it.
    if (text.front() == '+') text.remove_prefix(1);
    // from_chars would also accept "-5", "inf" and "nan". Requiring a digit or a point first turns
    // those away, along with a second sign after the "+" removed above.
    if (text.empty() || !(std::isdigit(static_cast<unsigned char>(text.front())) || text.front() == '.'))
        return std::nullopt;
    double v = 0;
    // The fixed format takes no exponent, so "1e3" stops at "e" and fails the end-of-text test
    // below. "1799.5s" arrives here as "1799.5" and is read in full.
    auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v, std::chars_format::fixed);
    if (ec != std::errc() || p != text.data() + text.size() || !std::isfinite(v) || v < 0) return std::nullopt;
    return v;
}

namespace {
// Expects a finite value that is not negative, as duration_seconds delivers. Fractions are
// dropped, so 1799.5 becomes 1799, while 0 and 0.5 become 1 so that a polling loop always waits
// between requests.
std::int64_t whole_seconds(double v) {
    // Converting a double beyond the 64-bit range is undefined, so huge values stop here. Half the
    // maximum still leaves room to add the result to a clock time.
    if (v >= 9.0e18) return std::numeric_limits<std::int64_t>::max() / 2;
    return std::max<std::int64_t>(1, static_cast<std::int64_t>(std::floor(v)));
}
}  // namespace

std::int64_t poll_interval_seconds(const std::optional<PollingConfig>& config) {
    if (!config || !config->poll_interval) return kDefaultPollSeconds;
    const auto v = duration_seconds(*config->poll_interval);
    return v ? whole_seconds(*v) : kDefaultPollSeconds;
}

std::int64_t timeout_seconds(const std::optional<PollingConfig>& config) {
    if (!config || !config->timeout_in) return kDefaultTimeoutSeconds;
    const auto v = duration_seconds(*config->timeout_in);
    return v ? whole_seconds(*v) : kDefaultTimeoutSeconds;
}

std::optional<std::string> normalize_create_time(std::string_view text) {
    const std::string_view t = taxonomy::trim_unicode(text);
    // The length test comes first because the two index reads depend on it. The "T" at index 10
    // sets a date with a time apart from other texts.
    if (t.size() < 19 || t[4] != '-' || t[10] != 'T') return std::nullopt;
    std::string out(t.substr(0, 19));
    // Takes up to three fraction digits and ignores the rest, including any zone suffix.
    // "2023-06-01T07:08:09.120Z" keeps ".120"; ".000Z" and ".0004Z" both yield only zeros and add
    // nothing, so a whole second has a single spelling.
    if (t.size() > 19 && t[19] == '.') {
        std::string digits;
        for (std::size_t i = 20; i < t.size() && digits.size() < 3; ++i) {
            if (t[i] < '0' || t[i] > '9') break;
            digits += t[i];
        }
        if (digits.find_first_not_of('0') != std::string::npos) out += "." + digits;
    }
    return out;
}

std::optional<std::string> aperture_text(double f_number) {
    // Without this test the formatter would print "f/inf" or "f/nan".
    if (!std::isfinite(f_number)) return std::nullopt;
    return fmt::format("f/{}", f_number);
}

bool is_google_lr_id(std::string_view lr_id) {
    if (!lr_id.starts_with("gp:")) return false;
    const std::string_view rest = lr_id.substr(3);
    if (rest.empty()) return false;
    for (const char c : rest) {
        // The ranges are written out so that the result does not depend on the locale, and bytes
        // of non-ASCII characters fail.
        const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
        if (!ok) return false;
    }
    return true;
}

}  // namespace quillo_core::google
