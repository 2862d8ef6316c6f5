#include "app/models/http_get.h"

#include <curl/curl.h>

#include <cctype>
#include <memory>
#include <mutex>

#include "core/text/text.h"

namespace quillo_tauri::server {

using quillo_core::fail;
using quillo_core::Result;

namespace {

void global_init() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string lower(std::string s) {
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

bool loopback_host(std::string host) {
    host = lower(std::move(host));
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    if (host == "localhost" || host == "::1") return true;
    // 127.0.0.0/8, written as a dotted quad.
    if (host.rfind("127.", 0) != 0) return false;
    int dots = 0;
    for (char c : host) {
        if (c == '.') ++dots;
        else if (!std::isdigit(static_cast<unsigned char>(c))) return false;
    }
    return dots == 3;
}

struct UrlParts {
    std::string scheme;
    std::string host;
};

Result<UrlParts> split_url(std::string_view url) {
    global_init();
    std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), &curl_url_cleanup);
    if (!u) return fail("out of memory");
    const std::string text(url);
    if (curl_url_set(u.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK) return fail("not a URL: {}", text);
    UrlParts parts;
    char* part = nullptr;
    if (curl_url_get(u.get(), CURLUPART_SCHEME, &part, 0) == CURLUE_OK) {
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

    ResponseHead head() const {
        ResponseHead h;
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &h.status);
        curl_off_t len = -1;
        if (curl_easy_getinfo(curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &len) == CURLE_OK && len >= 0)
            h.content_length = static_cast<std::uint64_t>(len);
        h.content_range = content_range;
        return h;
    }

    // False when the callback stopped the transfer.
    bool ensure_head() {
        if (head_seen) return !stopped;
        head_seen = true;
        if ((*on_head)(head()) == BodyAction::stop) stopped = true;
        return !stopped;
    }
};

size_t header_cb(char* data, size_t size, size_t n, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const std::string_view line(data, size * n);
    if (line.rfind("HTTP/", 0) == 0) {
        t->content_range.reset();
    } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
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

size_t write_cb(char* data, size_t size, size_t n, void* user) {
    auto* t = static_cast<Transfer*>(user);
    if (!t->ensure_head()) return 0;
    if (!(*t->on_chunk)(std::span<const char>(data, size * n))) {
        t->stopped = true;
        return 0;
    }
    return size * n;
}

}  // namespace

Result<> check_fetch_url(std::string_view url) {
    auto parts = TRY(split_url(url));
    if (parts.scheme == "https") return {};
    if (parts.scheme == "http" && loopback_host(parts.host)) return {};
    if (parts.scheme == "http") return fail("plain http is refused for {}: model downloads use https", parts.host);
    return fail("unsupported scheme \"{}\" in {}", parts.scheme, std::string(url));
}

Result<HttpClient> HttpClient::build(const std::optional<std::string>& base, std::chrono::seconds timeout) {
    if (!base || base->empty()) return fail("{}", kNoDownloadAddress);
    HttpClient c;
    c.base = *base;
    if (c.base.back() != '/') c.base += '/';
    TRY(check_fetch_url(c.base));
    c.timeout = timeout;
    return c;
}

Result<> http_get_streaming(const HttpClient& client, const std::string& url, std::optional<std::uint64_t> range_from,
                            const std::function<BodyAction(const ResponseHead&)>& on_head,
                            const std::function<bool(std::span<const char>)>& on_chunk) {
    TRY(check_fetch_url(url));
    const bool loopback = loopback_host(TRY(split_url(url)).host);
    global_init();
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), &curl_easy_cleanup);
    if (!curl) return fail("curl_easy_init failed");
    CURL* c = curl.get();
    Transfer t;
    t.curl = c;
    t.on_head = &on_head;
    t.on_chunk = &on_chunk;
    char errbuf[CURL_ERROR_SIZE] = {0};
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, loopback ? "http,https" : "https");
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl_easy_setopt(c, CURLOPT_TIMEOUT, static_cast<long>(client.timeout.count()));
    // The loopback server is never reached through a proxy.
    if (loopback) curl_easy_setopt(c, CURLOPT_PROXY, "");
    const std::string range = range_from ? "bytes=" + std::to_string(*range_from) + "-" : std::string();
    if (range_from) curl_easy_setopt(c, CURLOPT_RANGE, range.c_str() + 6);
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, header_cb);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, write_cb);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
    const CURLcode rc = curl_easy_perform(c);
    if (t.stopped) return {};
    if (rc != CURLE_OK) return fail("{}", curl_text(rc, errbuf));
    // A response without a body still has its headers looked at.
    t.ensure_head();
    return {};
}

Result<std::string> http_get_text(const HttpClient& client, const std::string& url) {
    std::string body;
    long status = 0;
    TRY(http_get_streaming(
        client, url, std::nullopt,
        [&](const ResponseHead& h) {
            status = h.status;
            return h.status >= 400 ? BodyAction::stop : BodyAction::take;
        },
        [&](std::span<const char> piece) {
            body.append(piece.data(), piece.size());
            return true;
        }));
    if (status >= 400) return fail("HTTP status {} for {}", status, url);
    return quillo_core::taxonomy::utf8_lossy(body);
}

}  // namespace quillo_tauri::server
