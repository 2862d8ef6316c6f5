// The wire rules of the Lightroom cloud sign-in and API: the error type of
// every operation, the configuration read at each use, form escaping and
// query decoding, the token answer and error bodies, Retry-After, the
// resolution of pagination links and the PKCE pair.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace quillo_core::lrcloud {

using Json = nlohmann::json;

// The error of every Lightroom cloud operation; the kinds keep this order.
struct ApiError {
    enum class Kind : std::uint8_t {
        SignInRequired,
        NotEntitled,
        CatalogChanged,
        NotFound,
        Cancelled,
        RateLimited,
        AlreadyExists,
        Http,
        Network,
        Unexpected,
    };
    Kind kind = Kind::Unexpected;
    // Http only.
    std::uint16_t status = 0;
    std::optional<std::string> code;
    std::optional<std::string> message;
    // Network and Unexpected.
    std::string text;

    std::string to_string() const;

    static ApiError of(Kind k) {
        ApiError e;
        e.kind = k;
        return e;
    }
    static ApiError http(std::uint16_t status, std::optional<std::string> code, std::optional<std::string> message) {
        ApiError e = of(Kind::Http);
        e.status = status;
        e.code = std::move(code);
        e.message = std::move(message);
        return e;
    }
    static ApiError network(std::string text) {
        ApiError e = of(Kind::Network);
        e.text = std::move(text);
        return e;
    }
    static ApiError unexpected(std::string text) {
        ApiError e = of(Kind::Unexpected);
        e.text = std::move(text);
        return e;
    }
};

template <class T = void>
using ApiResult = std::expected<T, ApiError>;

inline std::unexpected<ApiError> api_fail(ApiError e) { return std::unexpected(std::move(e)); }

// ---- configuration, read at each use ----

// The variable trimmed when set and not blank, else the default trimmed;
// none when that is blank too.
std::optional<std::string> env_or(const char* name, std::string_view fallback);

// The build's registration with Adobe (empty when the build has none).
std::string_view default_client_id();
// "adobe+" + the registered scheme + "://adobeid/" + the default client
// id; empty when the build carries either value empty.
std::string default_redirect_uri();

std::optional<std::string> client_id();     // QUILLO_ADOBE_CLIENT_ID
std::optional<std::string> redirect_uri();  // QUILLO_ADOBE_REDIRECT_URI
// QUILLO_ADOBE_IMS_URL and QUILLO_LRCLOUD_API_URL, without trailing "/".
std::string ims_base_url();
std::string api_base_url();

// ---- forms and queries ----

// application/x-www-form-urlencoded escaping: letters, digits and "*-._"
// kept, a space as "+", every other byte as "%XX".
std::string form_escape(std::string_view s);
// The reverse for one name or value: "+" is a space, "%XX" a byte (a "%"
// not followed by two hex digits stays); invalid UTF-8 replaced.
std::string form_decode(std::string_view s);

// Another server's text as an error may show it: invalid UTF-8 replaced,
// every secret that was sent (as sent and form-escaped, since an endpoint
// may echo the form back) replaced by "…", then cut to `cap` bytes on a
// character boundary.
std::string redact_secrets(std::string_view body, const std::vector<std::string>& secrets, std::size_t cap);

// Whether the path of `url` (after its host, before "?" or "#") holds a
// "." or ".." segment, written plainly or percent-escaped. HTTP clients and
// servers resolve such segments, so the request would reach another address
// of the service than the one built (an asset id ".." names its catalog).
bool path_has_dot_segment(std::string_view url);
// The pairs of a query ("a=1&b"), decoded, in order; empty pieces skipped.
std::vector<std::pair<std::string, std::string>> query_pairs(std::string_view query);

// ---- URLs (RFC 3986) ----

struct UrlRef {
    std::optional<std::string> scheme;
    std::optional<std::string> authority;
    std::string path;
    std::optional<std::string> query;
    std::optional<std::string> fragment;

    std::string text() const;
};

// Splits a reference into its five components; fails on white space,
// control bytes or a malformed scheme.
std::expected<UrlRef, std::string> parse_url_ref(std::string_view s);
// `s` in double quotes, its quotes and backslashes escaped.
std::string quote_debug(std::string_view s);

// The target of `ref` resolved against the absolute URL `base`.
std::expected<std::string, std::string> resolve_url(std::string_view base, std::string_view ref);

// Scheme, host (lower case) and port (the scheme's default when none).
struct Origin {
    std::string scheme;
    std::string host;
    std::string port;
    bool operator==(const Origin&) const = default;
};
std::optional<Origin> origin_of(std::string_view absolute_url);

// The page after `current` of a listing of the API at `api_base`: `link`
// resolved against the page's "base" (the current URL when it has none).
// Fails with the text of "bad next link …" when the link does not resolve,
// or resolves to another scheme, host or port than the API's: the
// credentials go nowhere else.
std::expected<std::string, std::string> resolve_next_link(std::string_view api_base, std::string_view current,
                                                          const std::optional<std::string>& page_base,
                                                          std::string_view link);

// ---- tokens ----

struct Tokens {
    std::string access_token;
    std::optional<std::string> refresh_token;  // never empty
    std::int64_t expires_at = 0;               // Unix seconds
    bool operator==(const Tokens&) const = default;
};

// The JSON answer of a successful token request.
struct TokenResponse {
    std::string access_token;
    std::optional<std::string> refresh_token;
    std::optional<Json> expires_in;
};

// Tokens from a token answer; the lifetime defaults to 86,400 s, and
// `expires_at` saturates rather than overflow.
ApiResult<Tokens> parse_token_response(std::string_view body, std::int64_t now);

// Whether a refused token request means the grant is gone for good.
bool is_dead_grant(long status, std::string_view body);

// ---- API answers ----

struct ErrorBody {
    std::optional<std::string> code;
    std::optional<std::string> message;
};
ErrorBody parse_error_body(std::string_view body);

// The body after the anti-hijacking prefix, parsed as JSON.
ApiResult<Json> decode_json(std::string_view body);

// The raw text of a listing page's top-level "resources", "links" and "base"
// values (the last of each when a key repeats, as the parsed page keeps),
// found without building the page, so the next page can be asked for while
// this one is read. None when the body is not an object whose members can be
// told apart this way, a key written with an escape among them: such a page
// is parsed whole. The values themselves are not checked: only parsing the
// page says whether it is JSON.
struct PageOutline {
    std::optional<std::string_view> resources, links, base;
};
std::optional<PageOutline> outline_page(std::string_view body);

// A Retry-After value as whole seconds; none for a date or anything else.
std::optional<std::uint64_t> retry_after_seconds(std::optional<std::string_view> header);

// The time text an "updated_since" query takes: trimmed, with "Z" appended
// unless it ends with "Z" or carries a zone offset at or after byte 19.
std::string xml_datetime(std::string_view text);

// ---- PKCE ----

struct Pkce {
    std::string verifier;
    std::string challenge;
};

std::string base64url_nopad(const unsigned char* data, std::size_t n);
// The S256 challenge of a verifier.
std::string pkce_challenge(std::string_view verifier);
// 32 random bytes as the verifier; none when the system's generator fails.
std::optional<Pkce> new_pkce();
// 16 random bytes for the OAuth state; none when the generator fails.
std::optional<std::string> random_state();

// The browser's sign-in address.
std::string authorize_url(std::string_view client_id, std::string_view redirect_uri, std::string_view state,
                          std::string_view challenge);

// The OAuth scope asked for.
inline constexpr std::string_view kScope = "openid,AdobeID,lr_partner_apis,offline_access";

}  // namespace quillo_core::lrcloud
