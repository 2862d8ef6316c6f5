/*
 * Builds the layers that a request crosses before its handler: the browser check, cross-origin
 * headers, compression, request logging and the token guard. Each factory returns a closure that
 * either answers through the Responder or calls `next`, handing on a mapped Responder when it
 * wants to edit the reply later. Because mapped edits run newest first, the layer nearest the
 * handler touches the reply first. Requests flow one way through the list and replies flow back
 * the other.
 */
#include "app/http/middleware.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>

#include <fmt/format.h>

#include "app/http/gzip.h"
#include "app/http/local_auth.h"
#include "core/text/text.h"

namespace quillo_tauri::server {

using quillo_core::taxonomy::ascii_lower;
using quillo_core::taxonomy::trim_ascii;

namespace {

// "https://host:1/path?q" → "https://host:1".
std::string origin_of_url(std::string_view url) {
    auto scheme_end = url.find("://");
    if (scheme_end == std::string_view::npos) return {};
    // The search starts past the "://", or it would stop at the scheme's own slashes. In the
    // example above the scheme ends at 5, the search starts at 8 and finds the slash at 14. With
    // no path, the whole text is kept.
    auto path_start = url.find_first_of("/?#", scheme_end + 3);
    return std::string(url.substr(0, path_start));
}

// Whether a comma-separated Accept-Encoding list accepts gzip.
bool accepts_gzip(std::string_view header) {
    // Offers and refusals are kept apart so that the order of the list does not matter.
    bool star = false, gzip = false, gzip_refused = false, star_refused = false;
    while (!header.empty()) {
        auto comma = header.find(',');
        std::string_view item = trim_ascii(header.substr(0, comma));
        header = comma == std::string_view::npos ? std::string_view() : header.substr(comma + 1);
        auto semi = item.find(';');
        std::string coding = ascii_lower(trim_ascii(item.substr(0, semi)));
        bool zero = false;
        if (semi != std::string_view::npos) {
            std::string params = ascii_lower(item.substr(semi + 1));
            params.erase(std::remove_if(params.begin(), params.end(), ::isspace), params.end());
            if (params.starts_with("q=")) {
                // Just a zero or negative weight counts, as a refusal; other weights are not
                // ranked. "gzip;q=0.5" accepts, "gzip; q=0" refuses.
                double q = std::strtod(params.c_str() + 2, nullptr);
                zero = q <= 0.0;
            }
        }
        if (coding == "gzip" || coding == "x-gzip") (zero ? gzip_refused : gzip) = true;
        if (coding == "*") (zero ? star_refused : star) = true;
    }
    // A refusal by name beats the wildcard: "gzip;q=0, *" gives false, while "*" alone gives true.
    if (gzip_refused) return false;
    return gzip || (star && !star_refused);
}

// Interim replies, 204 and 304 carry no body, and a reply with a content-encoding is already
// encoded. SVG is the one image type let through, being text.
bool compressible(const Response& r) {
    if (r.status < 200 || r.status == 204 || r.status == 304) return false;
    if (r.header("content-encoding")) return false;
    std::string ct = ascii_lower(r.header("content-type").value_or(""));
    // Already-compressed media gain nothing; event streams must not be buffered.
    if (ct.starts_with("image/") && !ct.starts_with("image/svg+xml")) return false;
    if (ct.starts_with("text/event-stream")) return false;
    return true;
}

}  // namespace

ShellOrigins::ShellOrigins(bool dev)
    : origins_{"tauri://localhost", "http://tauri.localhost", "https://tauri.localhost"} {
    if (dev) {
        origins_.push_back("http://localhost:1420");
        origins_.push_back("http://127.0.0.1:1420");
    }
}

// The variable's presence is what counts; even an empty value turns the development origins on.
ShellOrigins ShellOrigins::from_env() { return ShellOrigins(std::getenv("QUILLO_DEV") != nullptr); }

// Compares the whole origin, port included, after trimming and lowering; the stored list must
// therefore stay in lower case.
bool ShellOrigins::contains(std::string_view origin) const {
    std::string o = ascii_lower(trim_ascii(origin));
    return std::find(origins_.begin(), origins_.end(), o) != origins_.end();
}

// Reduces a Host value to a bare lower-case name: "LocalHost:8080" gives "localhost" and
// "[::1]:8080" gives "::1". A bare "::1" has more than one colon, so its last part is not mistaken
// for a port. A suffix that is not all digits stays, which makes the later comparison fail.
std::string normalize_host(std::string_view host) {
    std::string h = ascii_lower(trim_ascii(host));
    if (!h.empty() && h.front() == '[') {
        auto close = h.find(']');
        if (close == std::string::npos) return h;
        return h.substr(1, close - 1);
    }
    auto colon = h.find(':');
    if (colon != std::string::npos && h.find(':', colon + 1) == std::string::npos) {
        std::string_view port = std::string_view(h).substr(colon + 1);
        if (!port.empty() && std::all_of(port.begin(), port.end(), ::isdigit)) h.resize(colon);
    }
    return h;
}

// Judges what the headers say, and an absent header is no ground for refusal: a client that sends
// neither Host, Origin nor Sec-Fetch-Site is admitted. A Host that is present must name the
// loopback, which stops a foreign name resolved to this machine.
bool appel_admis(const Request& req, const ShellOrigins& origins) {
    if (auto host = req.header("host")) {
        std::string h = normalize_host(*host);
        if (h != "127.0.0.1" && h != "localhost" && h != "::1") return false;
    }
    auto origin = req.header("origin");
    if (origin && !origins.contains(*origin)) return false;
    // A page of another site (an <img>, a link, a form) must not reach the
    // server: only the shell's own pages may make cross-site requests.
    if (auto site = req.header("sec-fetch-site"); site && ascii_lower(trim_ascii(*site)) == "cross-site") {
        if (origin) return true;  // already checked to be a shell origin
        auto referer = req.header("referer");
        // A cross-site request without an Origin must prove its page through the Referer; when
        // that is missing too, it is refused.
        return referer && origins.contains(origin_of_url(*referer));
    }
    return true;
}

Middleware garde_navigateur(ShellOrigins origins, std::shared_ptr<RefusalLog> refusals) {
    if (!refusals) refusals = std::make_shared<RefusalLog>();
    return [origins = std::move(origins), refusals](Request& req, Responder res, const Next& next) {
        if (appel_admis(req, origins)) {
            next(req, std::move(res));
            return;
        }
        refusals->note("browser guard",
                       fmt::format("browser guard refused {} {} host={} origin={}", req.method, req.path,
                                   req.header("host").value_or("-"), req.header("origin").value_or("-")));
        res.send(Response::text(403, "forbidden"));
    };
}

Middleware cross_origin(ShellOrigins origins) {
    return [origins = std::move(origins)](Request& req, Responder res, const Next& next) {
        auto origin = req.header("origin");
        if (!origin || !origins.contains(*origin)) {
            next(req, std::move(res));
            return;
        }
        std::string allowed(trim_ascii(*origin));
        // A preflight is answered here and goes no further. Browsers send it without the custom
        // headers of the real request, so the token guard further down would refuse it on a
        // guarded route.
        if (req.method == "OPTIONS" && req.header("access-control-request-method")) {
            Response pre = Response::empty(200);
            pre.set_header("access-control-allow-origin", allowed);
            pre.set_header("access-control-allow-methods", "GET,HEAD,POST,PUT,PATCH,DELETE");
            if (auto h = req.header("access-control-request-headers"))
                pre.set_header("access-control-allow-headers", std::string(*h));
            pre.set_header("access-control-max-age", "600");
            pre.add_header("vary", "origin, access-control-request-method, access-control-request-headers");
            res.send(std::move(pre));
            return;
        }
        next(req, res.map([allowed](Response& r) {
            r.set_header("access-control-allow-origin", allowed);
            r.set_header("access-control-expose-headers", "x-quillo-stale");
            // Added rather than set, because the compression layer puts its own Vary value on the
            // same reply.
            r.add_header("vary", "origin");
        }));
    };
}

Middleware compression(std::size_t above) {
    return [above](Request& req, Responder res, const Next& next) {
        auto ae = req.header("accept-encoding");
        if (!ae || !accepts_gzip(*ae)) {
            next(req, std::move(res));
            return;
        }
        next(req, res.map([above](Response& r) {
            if (!compressible(r)) return;
            // Marked before the size test, so a reply left plain for being small still says that
            // it depends on Accept-Encoding.
            r.add_header("vary", "accept-encoding");
            if (r.body_size() <= above) return;
            // Compression needs the whole text at once, so a streamed body is first read into
            // memory here.
            r.gather_body();
            auto z = gzip::compress(r.body);
            // The encoding header is set after this point, so a failed compression leaves the
            // plain body correctly labelled.
            if (!z) return;  // send it as it is
            r.body = std::move(*z);
            r.set_header("content-encoding", "gzip");
        }));
    };
}

Middleware request_log(RequestLogHook hook) {
    return [hook = std::move(hook)](Request& req, Responder res, const Next& next) {
        if (!hook) {
            next(req, std::move(res));
            return;
        }
        // The steady clock measures the duration, since the wall clock can be adjusted midway; the
        // wall clock gives just the start stamp.
        auto t0 = std::chrono::steady_clock::now();
        auto started = std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count();
        // Method and path are copied because the edit runs when the reply is sent, which may be
        // long after this call returns.
        next(req, res.map([hook, t0, started, method = req.method, path = req.path](Response& r) {
            RequestRecord rec;
            rec.method = method;
            rec.path = path;
            rec.status = r.status;
            rec.millis = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
            rec.started_unix_ms = started;
            hook(rec);
        }));
    };
}

// The order carries meaning when the list runs from first to last. Foreign pages are refused
// before anything else, and cross-origin sits outside the token guard so that a 401 still gets its
// headers and the shell can read it. Logging sits outside the guard too, so its refusals are
// recorded, but inside compression, so the hook runs before the body is packed. The browser
// check's 403 and preflight replies do not reach the hook.
std::vector<Middleware> standard_middleware(MiddlewareConfig config) {
    // Created here so that both guards share one log; left null, each would make its own.
    if (!config.refusals) config.refusals = std::make_shared<RefusalLog>();
    std::vector<Middleware> chain;
    chain.push_back(garde_navigateur(config.origins, config.refusals));
    chain.push_back(cross_origin(config.origins));
    chain.push_back(compression(config.gzip_above));
    chain.push_back(request_log(std::move(config.on_request)));
    chain.push_back(local_auth::guard(std::move(config.token), config.refusals));
    return chain;
}

}  // namespace quillo_tauri::server
