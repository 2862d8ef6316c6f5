/*
 * Runs one HTTP request at a time per call on a libcurl easy handle borrowed from a small pool.
 * The callbacks write the answer into a record on the caller's stack and note there why they
 * stopped a transfer; `perform` reads those notes before libcurl's own result code. The pool's
 * mutex guards only the list of idle handles, so transfers on several threads run side by side.
 */
#include "app/cloud/http.h"

#include <curl/curl.h>

#include <string_view>

#include "app/models/http_get.h"
#include "core/text/text.h"

namespace quillo_tauri::lrcloud {

namespace {

// Handles kept for reuse, beyond which finished ones are closed.
constexpr std::size_t kMaxIdle = 16;

// What the callbacks share with `perform`. The flags are needed because libcurl reports a stopped
// callback only as a general error code, which does not tell the reason.
struct Transfer {
    const HttpRequest* req = nullptr;
    HttpResponse resp;
    bool too_large = false;
    bool cancelled = false;
    bool dropped = false;
};

std::size_t on_body(char* p, std::size_t size, std::size_t n, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const std::size_t len = size * n;
    if (t->req->drop_body) {
        t->dropped = true;
        // Taking fewer bytes than offered makes libcurl end the transfer with a write error.
        return 0;
    }
    // Checked before appending, so the body never grows past the cap. With a cap of 10 and 6 bytes
    // held, a piece of 4 fits and one of 5 ends the transfer.
    if (t->resp.body.size() + len > t->req->max_body) {
        t->too_large = true;
        return 0;
    }
    t->resp.body.append(p, len);
    return len;
}

std::size_t on_header(char* p, std::size_t size, std::size_t n, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const std::size_t len = size * n;
    // libcurl passes the line without a closing NUL, so its length must come from the sizes.
    std::string_view line(p, len);
    // A new status line (a 100 Continue before the answer) starts over.
    if (line.starts_with("HTTP/")) {
        t->resp.retry_after.reset();
        return len;
    }
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) return len;
    if (quillo_core::taxonomy::iequals_ascii(line.substr(0, colon), "retry-after")) {
        std::string_view v = line.substr(colon + 1);
        while (!v.empty() && (v.back() == '\n' || v.back() == '\r')) v.remove_suffix(1);
        t->resp.retry_after = std::string(v);
    }
    return len;
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto* t = static_cast<Transfer*>(user);
    if (t->req->cancel && t->req->cancel()) {
        t->cancelled = true;
        // Any value but 0 makes libcurl abort the transfer.
        return 1;
    }
    return 0;
}

std::string describe(CURLcode code, const char* detail) {
    std::string s = curl_easy_strerror(code);
    if (detail && *detail) s += std::string(" (") + detail + ")";
    return s;
}

// Sorts out the failures that may pass by themselves; codes not named here are fatal.
TransportError::Kind classify(CURLcode code) {
    switch (code) {
        case CURLE_OPERATION_TIMEDOUT:
        case CURLE_COULDNT_CONNECT:
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_SEND_ERROR:
        case CURLE_RECV_ERROR:
        case CURLE_PARTIAL_FILE:
        case CURLE_GOT_NOTHING:
            return TransportError::Kind::retryable;
        default:
            return TransportError::Kind::fatal;
    }
}

}  // namespace

HttpPool::HttpPool() { curl_global_init(CURL_GLOBAL_DEFAULT); }

// Closes idle handles only and takes no lock, so no `perform` may still be running.
HttpPool::~HttpPool() {
    for (void* h : idle_) curl_easy_cleanup(static_cast<CURL*>(h));
}

void* HttpPool::take() {
    {
        std::lock_guard lock(mu_);
        if (!idle_.empty()) {
            // The handle returned last goes out first, as its connection is the likeliest to be
            // still open.
            void* h = idle_.back();
            idle_.pop_back();
            // Reset drops the options and keeps the connection cache.
            curl_easy_reset(static_cast<CURL*>(h));
            return h;
        }
    }
    return curl_easy_init();
}

void HttpPool::give_back(void* handle) {
    // The cap limits idle handles, not running ones: with 20 transfers at once, 16 handles are
    // kept afterwards and 4 are closed.
    std::lock_guard lock(mu_);
    if (idle_.size() < kMaxIdle) {
        idle_.push_back(handle);
        return;
    }
    curl_easy_cleanup(static_cast<CURL*>(handle));
}

std::expected<HttpResponse, TransportError> HttpPool::perform(const HttpRequest& req) {
    // The address is checked before a handle is taken, so a refused one touches neither pool nor
    // network.
    if (auto allowed = server::check_fetch_url(req.url); !allowed)
        return std::unexpected(TransportError{TransportError::Kind::fatal, allowed.error().to_string()});
    CURL* curl = static_cast<CURL*>(take());
    if (!curl) return std::unexpected(TransportError{TransportError::Kind::fatal, "cannot start a transfer"});
    Transfer t;
    t.req = &req;
    char errbuf[CURL_ERROR_SIZE] = {};
    curl_slist* headers = nullptr;
    for (const auto& h : req.headers) headers = curl_slist_append(headers, h.c_str());
    curl_easy_setopt(curl, CURLOPT_URL, req.url.c_str());
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
    // Keeps libcurl from using signals for its time-outs, which is required in a program with
    // several threads.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(req.connect_timeout.count()));
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(req.timeout.count()));
    curl_easy_setopt(curl, CURLOPT_ACCEPT_ENCODING, "");
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &t);
    // Progress reports are off by default; without this the cancellation check would not run.
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &t);
    if (req.method == "GET") {
        curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
    } else {
        curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, req.method.c_str());
    }
    if (req.body) {
        // libcurl keeps this pointer without copying, so the body must stay unchanged until the
        // transfer ends. The explicit size lets it contain NUL bytes.
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, req.body->data());
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body->size()));
    }
    const CURLcode rc = curl_easy_perform(curl);
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    // The header list and error buffer belong to this call; the handle must forget them before it
    // goes back to the pool.
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, nullptr);
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, nullptr);
    curl_slist_free_all(headers);
    std::string detail = errbuf;
    give_back(curl);
    if (t.cancelled) return std::unexpected(TransportError{TransportError::Kind::cancelled, "cancelled"});
    if (t.too_large) return std::unexpected(TransportError{TransportError::Kind::too_large, "answer too large"});
    // A wanted stop: libcurl reports an error here, yet the status has arrived and the answer
    // counts as a success.
    if (t.dropped) {
        t.resp.status = status;
        return std::move(t.resp);
    }
    if (rc != CURLE_OK) return std::unexpected(TransportError{classify(rc), describe(rc, detail.c_str())});
    t.resp.status = status;
    return std::move(t.resp);
}

}  // namespace quillo_tauri::lrcloud
