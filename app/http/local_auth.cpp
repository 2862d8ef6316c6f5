/*
 * Keeps the local API token and decides, per request, whether it must be shown and whether it was.
 * The token is read from its file or created there once per process, then handed to the guard and
 * the header check as the expected value. Both of these rest on check_token, so the decision taken
 * before a body is read agrees with the one taken in the middleware chain. The guard alone answers
 * and logs refusals; the header check just returns a verdict.
 */
#include "app/http/local_auth.h"

#include <sys/stat.h>

#include <array>
#include <cctype>
#include <mutex>

#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <fmt/format.h>

#include "core/support/applog.h"
#include "core/support/atomic_file.h"
#include "core/support/config.h"
#include "core/text/text.h"

namespace quillo_tauri::server::local_auth {

namespace fs = std::filesystem;
namespace applog = quillo_core::applog;
using quillo_core::Result;
using quillo_core::taxonomy::trim_ascii;

namespace {

constexpr std::size_t kTokenBytes = 32;

// Accepts 32 to 256 visible ASCII characters without spaces. A generated token, 32 bytes written
// as 64 hex digits, fits well inside; an empty or cut-off file does not and gets replaced.
bool usable_token(std::string_view t) {
    if (t.size() < 32 || t.size() > 256) return false;
    for (char c : t) {
        if (!std::isgraph(static_cast<unsigned char>(c))) return false;
    }
    return true;
}

// The value of one cookie in a Cookie header.
std::optional<std::string_view> cookie_value(std::string_view header, std::string_view name) {
    // Takes one item per turn up to the next semicolon. For `a=1; quillo_token="xyz"` the first
    // turn skips a, and the second trims the space, matches the name and returns xyz without its
    // quotes. The first match wins, and items without an equals sign are passed over.
    while (!header.empty()) {
        auto semi = header.find(';');
        std::string_view item = trim_ascii(header.substr(0, semi));
        header = semi == std::string_view::npos ? std::string_view() : header.substr(semi + 1);
        auto eq = item.find('=');
        if (eq == std::string_view::npos) continue;
        if (trim_ascii(item.substr(0, eq)) == name) {
            std::string_view v = trim_ascii(item.substr(eq + 1));
            if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
            return v;
        }
    }
    return std::nullopt;
}

// Paths that change or wipe the installation: never reachable without the
// token, whatever the route declares.
constexpr std::array<std::string_view, 6> kAlwaysGuarded = {
    "/admin/reset",         "/backup/restore",       "/storage/data-dir",
    "/storage/backup-dir",  "/debug/factory-reset",  "/storage/resources-dir",
};

}  // namespace

std::string generate_token() {
    std::array<unsigned char, kTokenBytes> bytes{};
    if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
        // The system RNG failing is not recoverable in any safe way.
        applog::durable("local token: the random generator failed");
        std::abort();
    }
    std::string out;
    out.reserve(bytes.size() * 2);
    for (unsigned char b : bytes) out += fmt::format("{:02x}", b);
    return out;
}

Result<std::string> load_or_create(const fs::path& dir) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return quillo_core::fail("create {}: {}", dir.string(), ec.message());
    fs::path file = dir / std::string(kTokenFile);
    auto existing = quillo_core::read_file(file);
    if (existing) {
        std::string_view t = trim_ascii(*existing);
        if (usable_token(t)) {
            struct stat st{};
            // Any group or other bit triggers the narrowing: 0644 & 077 is 044, so the file goes
            // to 0600, while 0600 & 077 is 0 and is left alone. If the mode cannot be narrowed the
            // token is not returned.
            if (::stat(file.c_str(), &st) == 0 && (st.st_mode & 077) != 0) {
                if (::chmod(file.c_str(), 0600) != 0)
                    return quillo_core::fail("narrow the permissions of {}", file.string());
            }
            return std::string(t);
        }
        applog::durable(fmt::format("local token file {} is unusable; writing a new one", file.string()));
    } else if (existing.error().code() != "not_found") {
        // Only a missing file leads to a new token. Any other read error is passed up, since
        // writing here would replace a token that other programs may still be using.
        return std::unexpected(std::move(existing).error().context("read the local token"));
    }
    std::string token = generate_token();
    // The trailing newline is harmless: loading trims the text before checking it. The atomic
    // write is given the 0600 mode directly.
    TRY_CTX("write the local token",
            quillo_core::write_file_atomic(file, token + "\n", fs::perms::owner_read | fs::perms::owner_write));
    return token;
}

const std::string& token() {
    // A function-local static runs its initialiser once, even when threads arrive together, so all
    // callers see the same value for the life of the process. A later change to the file is not
    // picked up.
    static const std::string value = [] {
        auto r = load_or_create(quillo_core::config::app_support_dir());
        if (r) return std::move(*r);
        applog::durable(fmt::format("local token: {}; using a token kept in memory for this run",
                                    r.error().to_string()));
        return generate_token();
    }();
    return value;
}

bool constant_time_equals(std::string_view a, std::string_view b) {
    // Comparing digests keeps the time independent of where and whether
    // the lengths differ.
    unsigned char da[SHA256_DIGEST_LENGTH], db[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(a.data()), a.size(), da);
    SHA256(reinterpret_cast<const unsigned char*>(b.data()), b.size(), db);
    return CRYPTO_memcmp(da, db, sizeof da) == 0;
}

// Trailing slashes are dropped before the comparison, so "/backup/restore/" is guarded like
// "/backup/restore"; a lone "/" is kept as it is. The match is on the whole path, not on a prefix.
bool requires_token(std::string_view path, Access access) {
    if (access != Access::open) return true;
    while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    for (auto p : kAlwaysGuarded) {
        if (path == p) return true;
    }
    return false;
}

namespace {

// What the guard reads off a request's headers.
struct TokenCheck {
    std::size_t sent = 0;  // copies of the token header
    std::optional<std::string_view> presented;
    bool valid = false;
    bool required = false;
};

// Gathers the facts and leaves the decision to its callers. Without a matched route just the
// header count is filled in, because there is no access setting to judge by.
TokenCheck check_token(const Request& req, std::string_view expected) {
    TokenCheck c;
    for (const auto& [name, value] : req.headers) {
        if (quillo_core::taxonomy::iequals_ascii(name, kTokenHeader)) ++c.sent;
    }
    if (!req.route) return c;
    const Access access = req.route->options.access;
    c.presented = req.header(kTokenHeader);
    // The cookie is a fallback for an absent header, on routes that allow it. A wrong header value
    // is not rescued by a right cookie.
    if (!c.presented && access == Access::token_or_cookie) {
        if (auto cookies = req.header("cookie")) c.presented = cookie_value(*cookies, kTokenCookie);
    }
    c.valid = c.presented && constant_time_equals(*c.presented, expected);
    c.required = requires_token(req.path, access);
    return c;
}

}  // namespace

// The order of the checks matters: the repeated header is refused before the route is looked at,
// so it gets 400 on unknown paths too. The route must then be known to be set before the token
// result means anything.
Middleware guard(std::string expected_token, std::shared_ptr<RefusalLog> refusals) {
    if (!refusals) refusals = std::make_shared<RefusalLog>();
    return [expected = std::move(expected_token), refusals](Request& req, Responder res, const Next& next) {
        const TokenCheck c = check_token(req, expected);
        // Two tokens leave it open which one a layer would check.
        if (c.sent > 1) {
            refusals->note("local token", fmt::format("local token sent {} times on {} {}: refused", c.sent,
                                                      req.method, req.path));
            res.send(Response::text(400, "bad request"));
            return;
        }
        // Unknown paths and methods carry no data: the router answers them.
        if (!req.route) {
            next(req, std::move(res));
            return;
        }
        if (c.required) {
            if (!c.valid) {
                refusals->note("local token", fmt::format("local token {} on {} {}: refused",
                                                          c.presented ? "wrong" : "missing", req.method, req.path));
                res.send(Response::text(401, "unauthorized"));
                return;
            }
        } else if (c.presented && !c.valid) {
            refusals->note("local token (open route)",
                           fmt::format("local token wrong on {} {}: accepted (open route)", req.method, req.path));
        }
        next(req, std::move(res));
    };
}

// Sends and logs nothing, so a refused request still needs the guard or the router to produce its
// answer.
HeaderCheck header_check(std::string expected_token) {
    return [expected = std::move(expected_token)](const Request& req) {
        const TokenCheck c = check_token(req, expected);
        // The guard refuses these, and the router answers an unknown path
        // or method: no answer needs the body.
        if (c.sent > 1 || !req.route || (c.required && !c.valid)) return HeaderVerdict::refused;
        // A right token counts on open routes as well, so authenticated does not imply that the
        // route required it.
        return c.valid ? HeaderVerdict::authenticated : HeaderVerdict::open;
    };
}

}  // namespace quillo_tauri::server::local_auth
