/*
 * Sends one multipart form to the help desk and decides from the status and the Location header
 * whether the case was taken. The configured address is checked and reduced to its origin, from
 * which the endpoint, Referer and Origin are all built. A header callback keeps the Location while
 * the transfer runs, and the verdict is reached after it ends. Problems before or during the
 * transfer become "unreachable"; an answer that does not count as acceptance becomes "refused"
 * with its status.
 */
#include "app/diagnostics/webtocase_post.h"

#include <curl/curl.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "app/models/http_get.h"
#include "core/support/applog.h"
#include "core/text/text.h"

namespace quillo_tauri::server {

namespace dg = quillo_core::diagnostics;
namespace tx = quillo_core::taxonomy;
using dg::WebToCaseError;

namespace {

void global_init() {
    // libcurl's global set-up must not run twice at once; call_once makes concurrent first posts
    // wait for a single run.
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// "scheme://host[:port]" of a configured address, or none when it is not a URL.
std::optional<std::string> origin_of(const std::string& url) {
    std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), &curl_url_cleanup);
    if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return std::nullopt;
    // Copies the component out and frees libcurl's own string. None also stands for a component
    // the address lacks, which is normal for the port.
    auto part = [&](CURLUPart which) -> std::optional<std::string> {
        char* p = nullptr;
        if (curl_url_get(u.get(), which, &p, 0) != CURLUE_OK || !p) return std::nullopt;
        std::string s(p);
        curl_free(p);
        return s;
    };
    auto scheme = part(CURLUPART_SCHEME);
    auto host = part(CURLUPART_HOST);
    if (!scheme || !host) return std::nullopt;
    std::string origin = tx::ascii_lower(*scheme) + "://" + *host;
    if (auto port = part(CURLUPART_PORT)) origin += ":" + *port;
    return origin;
}

// The Location of the final answer (a new status line starts over).
size_t on_header(char* data, size_t size, size_t n, void* user) {
    // libcurl passes one complete header line per call. An interim answer such as 100 has its own
    // status line, so the reset keeps a header of an earlier answer from being taken for the final
    // one's.
    auto* location = static_cast<std::optional<std::string>*>(user);
    const std::string_view line(data, size * n);
    if (line.starts_with("HTTP/")) location->reset();
    else if (line.size() > 9 && tx::iequals_ascii(line.substr(0, 9), "location:"))
        *location = std::string(tx::trim_ascii(line.substr(9)));
    // Any other count would make libcurl abort the transfer.
    return size * n;
}

// The answer's body is of no interest.
size_t discard(char*, size_t size, size_t n, void*) { return size * n; }

struct CurlDeleter {
    void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct MimeDeleter {
    void operator()(curl_mime* m) const { curl_mime_free(m); }
};
struct SlistDeleter {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

}  // namespace

std::expected<void, WebToCaseError> post_webtocase(const dg::MultipartForm& form,
                                                   const quillo_core::config::HelpDeskConfig& desk,
                                                   std::chrono::milliseconds timeout) {
    if (!desk.url) return std::unexpected(WebToCaseError::unreachable(std::string(kNoHelpDeskAddress)));
    if (auto ok = check_fetch_url(*desk.url); !ok)
        return std::unexpected(WebToCaseError::unreachable(ok.error().to_string()));
    global_init();
    const auto origin = origin_of(*desk.url);
    if (!origin) return std::unexpected(WebToCaseError::unreachable("not a URL: " + *desk.url));

    std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
    if (!curl) return std::unexpected(WebToCaseError::unreachable("could not build the HTTP client"));
    CURL* c = curl.get();
    // The handle refers to this form and to the header list during the transfer without owning
    // them, so both owners must live past curl_easy_perform.
    std::unique_ptr<curl_mime, MimeDeleter> mime(curl_mime_init(c));
    if (!mime) return std::unexpected(WebToCaseError::unreachable("could not build the HTTP client"));
    for (const auto& p : form.parts) {
        curl_mimepart* part = curl_mime_addpart(mime.get());
        curl_mime_name(part, p.name.c_str());
        // The explicit length lets binary data with zero bytes, such as a zip, go through whole;
        // libcurl keeps its own copy.
        curl_mime_data(part, p.data.data(), p.data.size());
        if (p.file_name) curl_mime_filename(part, p.file_name->c_str());
        if (p.content_type) curl_mime_type(part, p.content_type->c_str());
    }
    const std::string endpoint = *origin + "/support/WebToCase";
    const std::string referer = *origin + "/";
    const std::string origin_header = "Origin: " + *origin;
    curl_slist* headers = curl_slist_append(nullptr, origin_header.c_str());
    // No "Expect: 100-continue" wait before a large body.
    headers = curl_slist_append(headers, "Expect:");
    std::unique_ptr<curl_slist, SlistDeleter> header_list(headers);

    char errbuf[CURL_ERROR_SIZE] = {};
    std::optional<std::string> location;
    curl_easy_setopt(c, CURLOPT_URL, endpoint.c_str());
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
    // Keeps libcurl from using signals for its time-outs, which would be unsafe in a program with
    // several threads.
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    // The redirect itself is the answer to judge: following it would replace the 3xx status and
    // Location examined below.
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
    if (origin->starts_with("http://")) curl_easy_setopt(c, CURLOPT_PROXY, "");
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
    curl_easy_setopt(c, CURLOPT_USERAGENT, "Mozilla/5.0 (Quillo bug reporter)");
    curl_easy_setopt(c, CURLOPT_REFERER, referer.c_str());
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, header_list.get());
    curl_easy_setopt(c, CURLOPT_MIMEPOST, mime.get());
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &on_header);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &location);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &discard);

    const CURLcode rc = curl_easy_perform(c);
    // Covers transport failures, the time-out included. A 404 or 500 still gives CURLE_OK here and
    // is sorted by status further down.
    if (rc != CURLE_OK) {
        std::string text = curl_easy_strerror(rc);
        if (*errbuf) text += std::string(" (") + errbuf + ")";
        return std::unexpected(WebToCaseError::unreachable(std::move(text)));
    }
    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    const auto code = static_cast<std::uint16_t>(std::clamp(status, 0L, 65535L));
    if (status >= 200 && status <= 299) return {};
    if (status >= 300 && status <= 399) {
        // The match is exact, character for character. A 302 to the thank-you page succeeds; a 302
        // elsewhere, without a Location, or with no such page configured is logged and falls
        // through to refused(302).
        if (location && desk.thanks_url && *location == *desk.thanks_url) return {};
        quillo_core::applog::durable(fmt::format("[report-bug] help desk answered {} towards {}", status,
                                                 dg::without_controls(location.value_or("(no Location)"), 500)));
    }
    return std::unexpected(WebToCaseError::refused(code));
}

}  // namespace quillo_tauri::server
