/*
 * Fetches over HTTP with libcurl, either one response streamed to callbacks or several small ones
 * at once into memory. Every address passes the same check before a transfer starts, and both ways
 * share one set of protocol, redirect and proxy options. In a streamed transfer the head is shown
 * to the caller before the first byte, and either callback can end it. Flags set in the callbacks
 * are read afterwards, because libcurl reports such an end as an ordinary error. Size caps are
 * enforced while bytes arrive, so an oversized answer is never held whole.
 */
#include "app/models/http_get.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <mutex>

#include "core/text/text.h"
#include "core/text/url_http.h"

namespace quillo_tauri::server {

using quillo_core::fail;
using quillo_core::Result;

namespace {

// Handlers may fetch from several threads, and the global set-up must run once before other
// libcurl calls; each entry point that uses libcurl comes through here first.
void global_init() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string lower(std::string s) {
    // The cast matters: `tolower` is undefined for the negative values a plain char can hold.
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

struct UrlParts {
    std::string scheme;
    std::string host;
};

// Uses libcurl's own parser, so the host that gets checked is the host the transfer will contact.
// An address without a scheme is refused here, since no default scheme is allowed.
Result<UrlParts> split_url(std::string_view url) {
    global_init();
    std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), &curl_url_cleanup);
    if (!u) return fail("out of memory");
    const std::string text(url);
    if (curl_url_set(u.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK) return fail("not a URL: {}", text);
    UrlParts parts;
    char* part = nullptr;
    if (curl_url_get(u.get(), CURLUPART_SCHEME, &part, 0) == CURLUE_OK) {
        // The text belongs to libcurl: it is copied, then released with `curl_free`.
        parts.scheme = lower(part);
        curl_free(part);
    }
    if (curl_url_get(u.get(), CURLUPART_HOST, &part, 0) == CURLUE_OK) {
        parts.host = part;
        curl_free(part);
    }
    return parts;
}

std::string curl_text(CURLcode code, const char* detail) {
    std::string s = curl_easy_strerror(code);
    // `detail` is the transfer's error buffer, which stays empty when libcurl has nothing to add
    // to the general message.
    if (detail && *detail) s += std::string(" (") + detail + ")";
    return s;
}

// Collects the headers of the response being received; a new status line
// (a redirect's target, a 100 Continue) starts over.
struct Transfer {
    CURL* curl = nullptr;
    const std::function<BodyAction(const ResponseHead&)>* on_head = nullptr;
    const std::function<bool(std::span<const char>)>* on_chunk = nullptr;
    std::optional<std::string> content_range;
    bool head_seen = false;
    bool stopped = false;  // a callback asked to stop
    bool stalled = false;  // nothing arrived within the stall limit
    std::chrono::milliseconds stall_limit{0};
    // Starts at construction, so time spent connecting without any answer counts towards the stall
    // limit too.
    std::chrono::steady_clock::time_point last_data = std::chrono::steady_clock::now();

    ResponseHead head() const {
        ResponseHead h;
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &h.status);
        curl_off_t len = -1;
        // libcurl gives -1 when the length is not announced, as with a chunked answer; the field
        // then stays empty instead of becoming a huge unsigned number.
        if (curl_easy_getinfo(curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &len) == CURLE_OK && len >= 0)
            h.content_length = static_cast<std::uint64_t>(len);
        h.content_range = content_range;
        return h;
    }

    // False when the callback stopped the transfer.
    bool ensure_head() {
        // The head callback runs once per transfer; later calls repeat its verdict.
        if (head_seen) return !stopped;
        head_seen = true;
        if ((*on_head)(head()) == BodyAction::stop) stopped = true;
        return !stopped;
    }
};

// libcurl passes one header line per call. Returning anything but the full size would abort the
// transfer, so lines of no interest are accepted as well.
size_t header_cb(char* data, size_t size, size_t n, void* user) {
    auto* t = static_cast<Transfer*>(user);
    t->last_data = std::chrono::steady_clock::now();
    const std::string_view line(data, size * n);
    if (line.rfind("HTTP/", 0) == 0) {
        // A range given by a redirect or an interim response must not be taken for one of the
        // final response.
        t->content_range.reset();
    } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
        // Header names are compared without regard to case. The value is trimmed at both ends: "
        // bytes 0-9/100\r\n" becomes "bytes 0-9/100".
        if (lower(std::string(line.substr(0, colon))) == "content-range") {
            std::string v(line.substr(colon + 1));
            while (!v.empty() && std::isspace(static_cast<unsigned char>(v.back()))) v.pop_back();
            std::size_t b = 0;
            while (b < v.size() && std::isspace(static_cast<unsigned char>(v[b]))) ++b;
            t->content_range = v.substr(b);
        }
    }
    return size * n;
}

// Aborts a transfer that has received nothing for the stall limit; libcurl
// calls it about once a second even while no byte arrives.
int progress_cb(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto* t = static_cast<Transfer*>(user);
    if (std::chrono::steady_clock::now() - t->last_data >= t->stall_limit) {
        t->stalled = true;
        // A non-zero result makes libcurl abort; the flag tells this end apart from a network
        // failure.
        return 1;
    }
    return 0;
}

size_t write_cb(char* data, size_t size, size_t n, void* user) {
    auto* t = static_cast<Transfer*>(user);
    t->last_data = std::chrono::steady_clock::now();
    // The head is judged before the first byte is handed on. Returning 0 for a non-empty piece
    // makes libcurl end the transfer with a write error.
    if (!t->ensure_head()) return 0;
    if (!(*t->on_chunk)(std::span<const char>(data, size * n))) {
        t->stopped = true;
        return 0;
    }
    return size * n;
}

// The options every request shares: the address, the protocols allowed
// (plain http to a loopback host only), redirects to https only, no proxy
// for the loopback server, and the client's user agent.
void configure(CURL* c, const HttpClient& client, const std::string& url, bool loopback, char* errbuf) {
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    // libcurl keeps this pointer, so the buffer must outlive the transfer; the address, by
    // contrast, is copied.
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
    // Keeps libcurl from using signals for its time-outs, which would not be safe in a program
    // with several threads.
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, loopback ? "http,https" : "https");
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
    // Applies to the loopback server too: its redirects must lead to https, even those to itself.
    curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    // An empty proxy also overrides the proxy environment variables, which could otherwise send a
    // loopback request elsewhere.
    if (loopback) curl_easy_setopt(c, CURLOPT_PROXY, "");
    if (!client.user_agent.empty()) curl_easy_setopt(c, CURLOPT_USERAGENT, client.user_agent.c_str());
}

// One transfer of http_get_all: its body so far, and whether it grew past
// the cap.
struct Whole {
    std::string body;
    std::size_t cap = 0;
    bool over = false;
    char errbuf[CURL_ERROR_SIZE] = {0};
};

size_t whole_cb(char* data, size_t size, size_t n, void* user) {
    auto* w = static_cast<Whole*>(user);
    const size_t len = size * n;
    // The cap itself is allowed: with a cap of 100 and 60 bytes held, a piece of 40 fits and one
    // of 41 ends the transfer.
    if (w->body.size() + len > w->cap) {
        w->over = true;
        return 0;
    }
    w->body.append(data, len);
    return len;
}

}  // namespace

// https passes for any host and http for a loopback host alone. Redirect targets do not come
// through here; the redirect option in `configure` limits those.
Result<> check_fetch_url(std::string_view url) {
    auto parts = TRY(split_url(url));
    if (parts.scheme == "https") return {};
    if (parts.scheme == "http" && quillo_core::url_http::is_loopback_host(parts.host)) return {};
    if (parts.scheme == "http") return fail("plain http is refused for {}: only https is used", parts.host);
    return fail("unsupported scheme \"{}\" in {}", parts.scheme, std::string(url));
}

Result<HttpClient> HttpClient::build(const std::optional<std::string>& base, std::chrono::seconds timeout) {
    if (!base || base->empty()) return fail("{}", kNoDownloadAddress);
    HttpClient c;
    c.base = *base;
    // Ends the base with a slash, so "…/models" becomes "…/models/" and a relative name can simply
    // be appended.
    if (c.base.back() != '/') c.base += '/';
    TRY(check_fetch_url(c.base));
    c.timeout = timeout;
    return c;
}

// A stop asked for by a callback returns success, so a caller that needs the reason must record it
// in the callback. An HTTP error status is no failure here either; `on_head` has to look at it.
Result<> http_get_streaming(const HttpClient& client, const std::string& url, std::optional<std::uint64_t> range_from,
                            const std::function<BodyAction(const ResponseHead&)>& on_head,
                            const std::function<bool(std::span<const char>)>& on_chunk) {
    TRY(check_fetch_url(url));
    const bool loopback = quillo_core::url_http::is_loopback_host(TRY(split_url(url)).host);
    global_init();
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), &curl_easy_cleanup);
    if (!curl) return fail("curl_easy_init failed");
    CURL* c = curl.get();
    Transfer t;
    t.curl = c;
    t.on_head = &on_head;
    t.on_chunk = &on_chunk;
    char errbuf[CURL_ERROR_SIZE] = {0};
    configure(c, client, url, loopback, errbuf);
    curl_easy_setopt(c, CURLOPT_TIMEOUT, static_cast<long>(client.timeout.count()));
    const std::string range = range_from ? "bytes=" + std::to_string(*range_from) + "-" : std::string();
    // Skips the six characters of "bytes=", which libcurl adds itself: a start of 500 is passed as
    // "500-", from byte 500 to the end.
    if (range_from) curl_easy_setopt(c, CURLOPT_RANGE, range.c_str() + 6);
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, header_cb);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, write_cb);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
    if (client.connect_timeout.count() > 0)
        curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, static_cast<long>(client.connect_timeout.count()));
    if (client.stall_limit.count() > 0) {
        t.stall_limit = client.stall_limit;
        curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, progress_cb);
        curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);
        // Progress calls are off by default; without this the stall check would never run.
        curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    }
    const CURLcode rc = curl_easy_perform(c);
    // The flags come before the result code, because a stop or a stall also leaves an error in
    // `rc`.
    if (t.stopped) return {};
    if (t.stalled)
        return std::unexpected(
            quillo_core::Error(fmt::format("no data received for {} ms", client.stall_limit.count())).with_code("stalled"));
    if (rc != CURLE_OK) return fail("{}", curl_text(rc, errbuf));
    // A response without a body still has its headers looked at.
    t.ensure_head();
    return {};
}

Result<std::string> http_get_text(const HttpClient& client, const std::string& url, std::size_t max_bytes) {
    std::string body;
    long status = 0;
    bool over = false;
    TRY(http_get_streaming(
        client, url, std::nullopt,
        [&](const ResponseHead& h) {
            status = h.status;
            // Stops before an error page is read; the status is reported after the transfer.
            if (h.status >= 400) return BodyAction::stop;
            over = h.content_length && *h.content_length > max_bytes;
            return over ? BodyAction::stop : BodyAction::take;
        },
        [&](std::span<const char> piece) {
            // Needed beside the check of the announced length, which may be absent or smaller than
            // what arrives. Exactly `max_bytes` is accepted.
            if (body.size() + piece.size() > max_bytes) {
                over = true;
                return false;
            }
            body.append(piece.data(), piece.size());
            return true;
        }));
    // Tested here because the stopped transfer above returned success.
    if (status >= 400) return fail("HTTP status {} for {}", status, url);
    if (over) return fail("answer larger than {} bytes for {}", max_bytes, url);
    return quillo_core::taxonomy::utf8_lossy(body);
}

// Results stand at the index of their address, and one that fails leaves the others running. Any
// HTTP status counts as a result, a 404 included; the caller judges it.
std::vector<Result<WholeResponse>> http_get_all(const HttpClient& client, std::span<const std::string> urls,
                                                std::size_t max_body, std::chrono::steady_clock::time_point deadline) {
    using namespace std::chrono;
    // Preset to a failure, so a transfer cut short when the loop breaks off still has an answer.
    std::vector<Result<WholeResponse>> out(urls.size(), fail("transfer did not finish"));
    global_init();
    std::unique_ptr<CURLM, decltype(&curl_multi_cleanup)> multi(curl_multi_init(), &curl_multi_cleanup);
    if (!multi) {
        for (auto& r : out) r = fail("curl_multi_init failed");
        return out;
    }
    struct Slot {
        std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> easy{nullptr, &curl_easy_cleanup};
        Whole whole;
        bool added = false;
    };
    // Sized once and never grown: libcurl holds pointers into each slot's body and error buffer.
    std::vector<Slot> slots(urls.size());
    // Each transfer may take what is left of the client's time-out and of
    // the deadline, whichever ends first; at least one millisecond, since 0
    // means no limit to libcurl.
    const auto left = std::min(duration_cast<milliseconds>(deadline - steady_clock::now()),
                               duration_cast<milliseconds>(client.timeout));
    // A deadline that passed 300 ms ago leaves -300, which becomes 1, so the transfers end almost
    // at once.
    const long limit_ms = std::max<long>(1, static_cast<long>(left.count()));
    for (std::size_t i = 0; i < urls.size(); ++i) {
        auto checked = check_fetch_url(urls[i]);
        if (!checked) {
            out[i] = std::unexpected(checked.error());
            continue;
        }
        auto parts = split_url(urls[i]);
        if (!parts) {
            out[i] = std::unexpected(parts.error());
            continue;
        }
        auto& s = slots[i];
        s.easy.reset(curl_easy_init());
        if (!s.easy) {
            out[i] = fail("curl_easy_init failed");
            continue;
        }
        s.whole.cap = max_body;
        CURL* c = s.easy.get();
        configure(c, client, urls[i], quillo_core::url_http::is_loopback_host(parts->host), s.whole.errbuf);
        curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, limit_ms);
        curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, whole_cb);
        curl_easy_setopt(c, CURLOPT_WRITEDATA, &s.whole);
        // Carries the index itself in the pointer, to find the slot again when the transfer ends;
        // it is never dereferenced.
        curl_easy_setopt(c, CURLOPT_PRIVATE, reinterpret_cast<char*>(i));
        if (curl_multi_add_handle(multi.get(), c) != CURLM_OK) {
            out[i] = fail("curl_multi_add_handle failed");
            continue;
        }
        s.added = true;
    }
    int running = 0;
    do {
        if (curl_multi_perform(multi.get(), &running) != CURLM_OK) break;
        int queued = 0;
        while (CURLMsg* m = curl_multi_info_read(multi.get(), &queued)) {
            if (m->msg != CURLMSG_DONE) continue;
            char* priv = nullptr;
            curl_easy_getinfo(m->easy_handle, CURLINFO_PRIVATE, &priv);
            const auto i = reinterpret_cast<std::size_t>(priv);
            auto& w = slots[i].whole;
            // Asked first, because passing the cap also shows up as a write error in the result
            // code.
            if (w.over) {
                out[i] = fail("answer larger than {} bytes", max_body);
            } else if (m->data.result != CURLE_OK) {
                out[i] = fail("{}", curl_text(m->data.result, w.errbuf));
            } else {
                WholeResponse r;
                curl_easy_getinfo(m->easy_handle, CURLINFO_RESPONSE_CODE, &r.status);
                r.body = std::move(w.body);
                out[i] = std::move(r);
            }
        }
        // Sleeps until there is activity, 200 ms at most, instead of spinning. The loop ends
        // because each transfer has its own time limit.
        if (running > 0 && curl_multi_poll(multi.get(), nullptr, 0, 200, nullptr) != CURLM_OK) break;
    } while (running > 0);
    // The slots are destroyed before `multi`, so their handles must leave it first. Slots that
    // were never added are passed over.
    for (auto& s : slots)
        if (s.added) curl_multi_remove_handle(multi.get(), s.easy.get());
    return out;
}

}  // namespace quillo_tauri::server
