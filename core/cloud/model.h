// Lightroom cloud records: tolerant readers over the service's JSON answers,
// the rendition kinds, the canonical JSON form whose hash signs an asset's
// development settings, the normalised date-time text and the removal of
// the anti-hijacking prefix the service puts before its JSON bodies.
//
// Nothing here fails on a malformed member: a member that cannot be read is
// absent, and only a missing id makes a whole record unreadable.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace quillo_core::lrcloud::model {

using Json = nlohmann::json;

// Readers of one looked-up member (none when it is missing).
// A number's JSON text, or a text trimmed of white space; none otherwise
// or when the trimmed text is empty.
std::optional<std::string> string(const Json* v);
// An integer; a fraction or a larger unsigned number goes through double
// precision, truncated toward zero and saturated; a text is trimmed and
// read as a signed decimal integer.
// (Named `int_`: `int` is a keyword of the language.)
std::optional<std::int64_t> int_(const Json* v);

// Member `key` of `v` when `v` is an object holding it.
const Json* member(const Json* v, std::string_view key);

// A rendition size of an asset, in sort order.
enum class RenditionKind : std::uint8_t { thumbnail2x = 0, r640 = 1, r1280 = 2, r2048 = 3 };

inline constexpr RenditionKind kRenditionKinds[] = {RenditionKind::thumbnail2x, RenditionKind::r640,
                                                    RenditionKind::r1280, RenditionKind::r2048};

// The name the API's paths and link relations use ("thumbnail2x", "640", …).
std::string_view url_name(RenditionKind k);
std::uint32_t pixels(RenditionKind k);
std::optional<RenditionKind> rendition_from_url_name(std::string_view name);

// The kinds at least `min_size` pixels wide, smallest first; "2048" alone
// when none is.
std::vector<RenditionKind> ladder(std::uint32_t min_size);

struct Account {
    std::string id;
    std::optional<std::string> full_name;
    std::optional<std::string> email;
    std::optional<std::string> entitlement_status;
    bool entitled = false;
};

struct Album {
    std::string id;
    bool is_set = false;
    std::string name;
    std::optional<std::string> parent_id;
    std::optional<std::string> updated;
};

struct Asset {
    std::string id;
    bool deleted = false;
    bool is_image = false;
    std::optional<std::string> updated;
    std::optional<std::string> capture_date;
    std::optional<std::string> file_name;
    std::optional<std::int64_t> file_size;
    std::optional<std::uint32_t> width;
    std::optional<std::uint32_t> height;
    std::optional<double> latitude;
    std::optional<double> longitude;
    std::optional<std::string> city;
    std::optional<std::string> country;
    std::optional<std::string> iso_country;
    std::optional<std::string> camera_make;
    std::optional<std::string> camera_model;
    std::optional<std::string> lens;
    std::optional<std::int32_t> rating;
    std::optional<std::string> develop_sig;
    std::vector<RenditionKind> renditions;

    bool operator==(const Asset&) const = default;
};

std::optional<Account> parse_account(const Json& v);
// None without an id, or when the element is neither a collection nor a
// collection set.
std::optional<Album> parse_album(const Json& v);
std::optional<Asset> parse_asset(const Json& v);

// Appends the canonical form of `v` to `out`: members sorted by key bytes,
// no white space, numbers in their shortest round-trip text, strings with
// only the quotation mark, the backslash and control characters escaped.
void canonical_json(const Json& v, std::string& out);
// BLAKE3 of the canonical form, 64 lower-case hexadecimal characters.
std::string canonical_hash(const Json& v);

// "YYYY-MM-DDTHH:MM:SS" from the service's date-time texts; none when the
// text does not start with a date (or the year is 0000) or carries a
// malformed time.
std::optional<std::string> normalize_date(std::string_view text);

// The bytes after a leading "while (1) {}" and the white space after it;
// the bytes unchanged when they do not start with that form.
std::string_view strip_json_prefix(std::string_view bytes);

}  // namespace quillo_core::lrcloud::model
