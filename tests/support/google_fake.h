// A stand-in for Google's sign-in, token endpoint and Photos Picker API on
// 127.0.0.1, for tests of the program's Google source.
//
//   GET  /o/oauth2/v2/auth   the browser's sign-in: answers 302 to the
//                            redirect_uri with a new code and the state,
//                            remembering the code's S256 challenge
//   POST /token              authorization_code (checks the verifier against
//                            the challenge, the client and the redirect_uri)
//                            and refresh_token grants; scripted answers first
//   POST /v1/sessions        a new session; mediaItemsSet after N polls
//   GET  /v1/sessions/{id}   one poll
//   DELETE /v1/sessions/{id}
//   GET  /v1/mediaItems      the picked items, `page_size` a page, tokens
//   GET  /media/{name}=w800-h800  the bytes set for `name`
//
// Every /v1 and /media request must carry a Bearer token this stand-in
// issued and that is still valid (401 otherwise). Requests are recorded.
#pragma once

#include <openssl/sha.h>
#include <poll.h>

#include <cctype>
#include <chrono>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "support/loopback_listener.h"

namespace quillo_test {

// Reads requests one after another on each connection, records each, and sends back the answer
// route() picks. The sign-in and token paths have their own handlers, which lock mu_ themselves;
// every other request must pass the bearer check and is then answered by api() under the lock
// route() took. State moves along the client's flow: authorize() stores a code with its challenge,
// token() trades that code for tokens, and an access token opens the session, listing and media
// paths. Scripted replies come before the normal ones. The public option fields are not guarded by
// mu_, so they are to be set while no request is being served.
class GoogleFake {
public:
    using Json = nlohmann::json;

    // One scripted answer. api() sends all three fields, while token() uses just the status and
    // the body, so headers queued through script_token() are not sent.
    struct Reply {
        int status = 200;
        std::string body;
        std::vector<std::string> headers = {};  // extra "Name: value" lines
    };
    // `target` keeps the query and `path` ends before the '?': "/v1/mediaItems?pageSize=100" has
    // the path "/v1/mediaItems". `authorization` is empty when the request had no such header.
    struct Recorded {
        std::string method, target, path, authorization, body;
    };

    // The handler captures `this` and uses the other members, which all exist by the time
    // listener_, declared last, is built.
    GoogleFake() : listener_([this](int c) { serve(c); }) {}

    // Has no trailing slash, because the paths appended to it start with one.
    std::string base() const { return fmt::format("http://127.0.0.1:{}", listener_.port()); }
    std::string token_url() const { return base() + "/token"; }
    std::string picker_api() const { return base() + "/v1"; }
    // The address a picked item's bytes are served at (its baseUrl).
    std::string media_url(const std::string& name) const { return base() + "/media/" + name; }

    // The client the token endpoint accepts.
    std::string client_id = "fake-client.apps";
    std::string client_secret = "fake-secret-0123456789abcdefghijklm";
    // Lifetime of the access tokens issued; negative: no "expires_in".
    std::int64_t expires_in = 3600;
    // Whether an authorization_code answer carries a refresh token.
    bool issue_refresh_token = true;
    // The session's polling config as served (none: no pollingConfig).
    std::optional<std::string> poll_interval = "1s";
    // Each of the two fields is left out by itself when unset; pollingConfig disappears only when
    // both are.
    std::optional<std::string> timeout_in = "60s";
    // The polls a new session answers before its mediaItemsSet is true.
    int polls_before_set = 0;
    // Whether new sessions carry a pickerUri.
    bool with_picker_uri = true;
    // Items a page of the listing holds.
    std::size_t page_size = 100;
    // Every page names the same next token (a service that loops).
    bool repeat_page_token = false;
    // Refresh grants honoured before the grant reads as revoked (none: all).
    std::optional<int> refreshes_allowed;

    // The next `n` token requests are read and their connection closed
    // without an answer, as a dropped network would.
    void drop_token_requests(int n) {
        std::lock_guard lock(mu_);
        // Adds to the drops still pending. serve() takes these before calling route(), so a
        // dropped request uses up no scripted token answer.
        token_drops_ += n;
    }
    // Answers the next token requests get before the normal ones.
    void script_token(std::vector<Reply> replies) {
        // One reply is used per request, before the client and the grant are looked at, so a
        // scripted answer neither consumes a code nor issues a token.
        std::lock_guard lock(mu_);
        for (auto& r : replies) token_script_.push_back(std::move(r));
    }
    // Answers the next requests of "METHOD /path" get, before the normal ones.
    void script(const std::string& method_path, std::vector<Reply> replies) {
        // The key must equal the method and path exactly, without the query, as in "GET
        // /v1/mediaItems". Scripts are looked up after the bearer check, so a request answered 401
        // leaves its queue untouched.
        std::lock_guard lock(mu_);
        for (auto& r : replies) scripts_[method_path].push_back(std::move(r));
    }
    // The picked items every session lists.
    void set_items(std::vector<Json> items) {
        // Replaces the whole list. Pages are cut from it by index at each request, so a change
        // between two pages affects what the next one holds.
        std::lock_guard lock(mu_);
        items_ = std::move(items);
    }
    void set_media(const std::string& name, std::string bytes, int status = 200) {
        // The name is matched undecoded against the path between "/media/" and the first '=', so
        // it must not contain '='. The bytes are sent whatever the status is.
        std::lock_guard lock(mu_);
        media_[name] = {status, std::move(bytes)};
    }
    // A refresh token the endpoint honours, as if a sign-in had issued it.
    void accept_refresh_token(const std::string& rt) {
        std::lock_guard lock(mu_);
        refresh_tokens_.insert(rt);
    }
    // Every access token issued so far stops serving.
    void expire_access_tokens() {
        // Refresh tokens, codes and sessions stay, so a client that gets a 401 can still use a
        // refresh grant and go on with the same session.
        std::lock_guard lock(mu_);
        access_tokens_.clear();
    }

    std::vector<Recorded> requests() const {
        std::lock_guard lock(mu_);
        return requests_;
    }
    // Compares the prefix with the path without its query. Requests are recorded before routing,
    // so dropped and refused ones count too; ("GET", "/v1/sessions") counts the polls but not the
    // creation, which is a POST.
    std::size_t count(std::string_view method, std::string_view path_prefix) const {
        std::lock_guard lock(mu_);
        std::size_t n = 0;
        for (const auto& r : requests_)
            if (r.method == method && r.path.starts_with(path_prefix)) ++n;
        return n;
    }
    // The tokens and codes issued, and the verifiers received: what no log
    // line may show.
    std::vector<std::string> secrets() const {
        std::lock_guard lock(mu_);
        return secrets_;
    }
    // Holds the ids that existed when their DELETE came; a DELETE for an unknown id is answered
    // 404 and not added.
    std::set<std::string> deleted_sessions() const {
        std::lock_guard lock(mu_);
        return deleted_;
    }
    std::string last_verifier() const {
        std::lock_guard lock(mu_);
        return last_verifier_;
    }
    std::string last_challenge() const {
        std::lock_guard lock(mu_);
        return last_challenge_;
    }

    // The SHA-256 digest in the URL-safe base64 alphabet without padding. The 32 bytes are 256
    // bits, which make 42 full six-bit groups with 4 bits left over, so the result has 43
    // characters.
    static std::string s256(const std::string& verifier) {
        unsigned char d[SHA256_DIGEST_LENGTH];
        SHA256(reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size(), d);
        static const char* a = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
        std::string out;
        // The low `bits` bits of acc are the ones not yet written, 12 at most. Older bits above
        // them are not cleared; the mask with 63 keeps them out of the output.
        int bits = 0, acc = 0;
        for (unsigned char b : d) {
            acc = (acc << 8) | b;
            bits += 8;
            while (bits >= 6) {
                out += a[(acc >> (bits - 6)) & 63];
                bits -= 6;
            }
        }
        // The 4 leftover bits are moved up by 2 and filled with zeros to make the last character.
        if (bits > 0) out += a[(acc << (6 - bits)) & 63];
        return out;
    }

    // application/x-www-form-urlencoded, decoded apart from the client's code.
    static std::map<std::string, std::string> form(std::string_view q) {
        std::map<std::string, std::string> out;
        auto dec = [](std::string_view s) {
            std::string o;
            for (std::size_t i = 0; i < s.size(); ++i) {
                // A '%' without two hex digits after it is kept as it stands, so "%4" stays "%4"
                // while "%41" becomes "A".
                if (s[i] == '+') o += ' ';
                else if (s[i] == '%' && i + 2 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
                         std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
                    o += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
                    i += 2;
                } else o += s[i];
            }
            return o;
        };
        std::size_t start = 0;
        // `<=` lets an empty query or a trailing '&' yield one empty piece, which is skipped. The
        // last piece sets start to q.size() + 1, and that ends the loop.
        while (start <= q.size()) {
            auto amp = q.find('&', start);
            if (amp == std::string_view::npos) amp = q.size();
            auto piece = q.substr(start, amp - start);
            auto eq = piece.find('=');
            // Splitting comes before decoding, so an encoded '&' or '=' stays inside its value. A
            // piece without '=' becomes a key with an empty value, and a repeated key keeps its
            // last value.
            if (!piece.empty())
                out[dec(piece.substr(0, eq))] = eq == std::string_view::npos ? "" : dec(piece.substr(eq + 1));
            start = amp + 1;
        }
        return out;
    }

private:
    struct Session {
        int polls = 0;
    };

    // Content-Length is taken from the body, which lets the client find the end of the answer
    // while the connection stays open for its next request. Extra headers are given without their
    // line ends.
    static std::string answer(int status, const std::string& body, const std::string& type = "application/json",
                              const std::vector<std::string>& headers = {}) {
        std::string out = fmt::format("HTTP/1.1 {} X\r\nContent-Type: {}\r\nContent-Length: {}\r\n", status, type,
                                      body.size());
        for (const auto& h : headers) out += h + "\r\n";
        return out + "\r\n" + body;
    }
    static std::string error_body(const std::string& text) { return Json{{"error", text}}.dump(); }

    // Called with mu_ held.
    std::string issue_access_token() {
        // The serial keeps tokens distinct even if std::rand() repeats a number.
        std::string at = fmt::format("ya29.fake-access-{}-{}", ++serial_, std::rand());
        access_tokens_.insert(at);
        secrets_.push_back(at);
        return at;
    }
    // A lifetime of 0 is still sent; only a negative one leaves the field out. Refresh grants pass
    // no `rt`, so the client has to keep the refresh token it used.
    std::string token_answer_locked(const std::string& at, const std::optional<std::string>& rt) {
        Json j{{"access_token", at}, {"token_type", "Bearer"}, {"scope", "picker"}};
        if (rt) j["refresh_token"] = *rt;
        if (expires_in >= 0) j["expires_in"] = expires_in;
        return j.dump();
    }

    std::string token(const std::string& body) {
        auto f = form(body);
        std::lock_guard lock(mu_);
        if (!token_script_.empty()) {
            Reply r = std::move(token_script_.front());
            token_script_.pop_front();
            return answer(r.status, r.body);
        }
        // Indexing the map reads an absent field as an empty string, so a request that lacks a
        // field fails the comparison like one with a wrong value.
        if (f["client_id"] != client_id || f["client_secret"] != client_secret)
            return answer(401, error_body("invalid_client"));
        if (f["grant_type"] == "authorization_code") {
            // Stored before the code is checked, so last_verifier() and secrets() also show the
            // verifier of a refused exchange.
            last_verifier_ = f["code_verifier"];
            secrets_.push_back(last_verifier_);
            auto it = codes_.find(f["code"]);
            // A sign-in without a challenge stored an empty one, which cannot equal the 43
            // characters of s256(). A refused exchange leaves the code usable; success erases it,
            // so it works once.
            if (it == codes_.end() || it->second.first != s256(f["code_verifier"]) ||
                it->second.second != f["redirect_uri"])
                return answer(400, error_body("invalid_grant"));
            codes_.erase(it);
            std::optional<std::string> rt;
            if (issue_refresh_token) {
                rt = fmt::format("1//fake-refresh-{}-{}", ++serial_, std::rand());
                refresh_tokens_.insert(*rt);
                secrets_.push_back(*rt);
            }
            const std::string at = issue_access_token();
            return answer(200, token_answer_locked(at, rt));
        }
        if (f["grant_type"] == "refresh_token") {
            if (!refresh_tokens_.contains(f["refresh_token"])) return answer(400, error_body("invalid_grant"));
            // Unknown tokens are refused above without using up the allowance. With 2 allowed, two
            // grants succeed and the third gets invalid_grant, although the token itself stays in
            // refresh_tokens_.
            if (refreshes_allowed) {
                if (*refreshes_allowed <= 0) return answer(400, error_body("invalid_grant"));
                --*refreshes_allowed;
            }
            const std::string at = issue_access_token();
            return answer(200, token_answer_locked(at, std::nullopt));
        }
        return answer(400, error_body("unsupported_grant_type"));
    }

    std::string authorize(const std::string& target) {
        auto q = form(target.substr(target.find('?') + 1));
        std::lock_guard lock(mu_);
        std::string code = fmt::format("4/fake-code-{}-{}", ++serial_, std::rand());
        // Both values are kept for token(), which requires the verifier to hash to this challenge
        // and the same redirect_uri to be sent again.
        codes_[code] = {q["code_challenge"], q["redirect_uri"]};
        last_challenge_ = q["code_challenge"];
        secrets_.push_back(code);
        std::string loc = q["redirect_uri"] + "?state=" + q["state"] + "&code=" + code +
                          "&scope=" + "https%3A%2F%2Fwww.googleapis.com%2Fauth%2Fphotospicker.mediaitems.readonly";
        return answer(302, "", "text/html", {"Location: " + loc});
    }

    std::string session_json(const std::string& id, bool set) const {
        Json j{{"id", id}, {"mediaItemsSet", set}, {"expireTime", "2099-01-01T00:00:00Z"}};
        if (with_picker_uri) j["pickerUri"] = "https://photos.google.com/picker/" + id;
        if (poll_interval || timeout_in) {
            Json p = Json::object();
            if (poll_interval) p["pollInterval"] = *poll_interval;
            if (timeout_in) p["timeoutIn"] = *timeout_in;
            j["pollingConfig"] = std::move(p);
        }
        return j.dump();
    }

    // Called with mu_ held.
    std::string api(const Recorded& r) {
        const std::string key = r.method + " " + r.path;
        // An emptied queue stays in the map and is passed over, so normal answers resume. The
        // queue is popped through scripts_ because the loop's reference is const, and returning at
        // once ends the iteration.
        for (const auto& [prefix, replies] : scripts_) {
            if (!replies.empty() && key == prefix) {
                Reply rep = std::move(scripts_[prefix].front());
                scripts_[prefix].pop_front();
                return answer(rep.status, rep.body, "application/json", rep.headers);
            }
        }
        if (r.method == "POST" && r.path == "/v1/sessions") {
            // The serial is shared with codes and tokens, so ids need not start at 1: after one
            // sign-in with a code, a refresh token and an access token, the first session is
            // "sess-4".
            const std::string id = fmt::format("sess-{}", ++serial_);
            sessions_[id] = {};
            return answer(200, session_json(id, false));
        }
        if (r.path.starts_with("/v1/sessions/")) {
            const std::string id = r.path.substr(13);
            auto it = sessions_.find(id);
            if (it == sessions_.end()) return answer(404, error_body("NOT_FOUND"));
            if (r.method == "DELETE") {
                deleted_.insert(id);
                sessions_.erase(it);
                return answer(200, "{}");
            }
            // Compares the count before this poll. With polls_before_set at 2 the first two polls
            // answer false and the third true; with 0 the first is already true.
            const bool set = it->second.polls++ >= polls_before_set;
            return answer(200, session_json(id, set));
        }
        if (r.method == "GET" && r.path == "/v1/mediaItems") {
            auto q = form(r.target.substr(r.target.find('?') + 1));
            // The client must ask for 100 whatever page_size is, so a test can serve shorter pages
            // than requested. The session has to exist, but its mediaItemsSet need not be true
            // yet.
            if (!sessions_.contains(q["sessionId"]) || q["pageSize"] != "100")
                return answer(400, error_body("INVALID_ARGUMENT"));
            std::size_t from = 0;
            // A token is "page-" and the index of the first item to send, so the digits start at
            // offset 5. "page-again" has no digits to parse, hence the fixed start when the token
            // repeats.
            if (!q["pageToken"].empty()) from = repeat_page_token ? page_size : std::stoul(q["pageToken"].substr(5));
            Json page{{"mediaItems", Json::array()}};
            for (std::size_t i = from; i < items_.size() && i < from + page_size; ++i)
                page["mediaItems"].push_back(items_[i]);
            // With 250 items and a page size of 100, the pages name "page-100", then "page-200",
            // then no token, which ends the listing.
            if (repeat_page_token) page["nextPageToken"] = "page-again";
            else if (from + page_size < items_.size()) page["nextPageToken"] = fmt::format("page-{}", from + page_size);
            return answer(200, page.dump());
        }
        if (r.method == "GET" && r.path.starts_with("/media/")) {
            const std::string rest = r.path.substr(7);
            const auto eq = rest.find('=');
            if (eq == std::string::npos || rest.substr(eq) != "=w800-h800") return answer(400, "bad size");
            auto it = media_.find(rest.substr(0, eq));
            if (it == media_.end()) return answer(404, "no such media");
            return answer(it->second.first, it->second.second, "image/jpeg");
        }
        return answer(404, error_body("no route"));
    }

    std::string route(const Recorded& r) {
        if (r.method == "GET" && r.path == "/o/oauth2/v2/auth") return authorize(r.target);
        if (r.method == "POST" && r.path == "/token") return token(r.body);
        // Taken after the two calls above because authorize() and token() lock mu_ themselves and
        // a std::mutex cannot be locked twice by one thread; api() relies on it being held.
        std::lock_guard lock(mu_);
        const std::string bearer = r.authorization.starts_with("Bearer ") ? r.authorization.substr(7) : "";
        if (!access_tokens_.contains(bearer)) return answer(401, error_body("UNAUTHENTICATED"));
        return api(r);
    }

    // `name` must be given in lower case, since only the header's own name is lowered. The first
    // match wins, and an absent header reads as an empty string.
    static std::string header(const std::string& head, std::string_view name) {
        std::size_t at = 0;
        while ((at = head.find("\r\n", at)) != std::string::npos) {
            at += 2;
            const auto colon = head.find(':', at);
            const auto eol = head.find("\r\n", at);
            // A colon past the line's end belongs to a later line, so this line has none and is
            // skipped.
            if (colon == std::string::npos || colon > eol) continue;
            std::string n = head.substr(at, colon - at);
            for (auto& ch : n) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
            if (n == name) {
                std::string v = head.substr(colon + 1, eol - colon - 1);
                while (!v.empty() && v.front() == ' ') v.erase(0, 1);
                return v;
            }
        }
        return "";
    }

    // Waits in slices of 100 ms so that a stopping server is noticed on an idle connection.
    // Stopping and a failed poll return 0, as a closed peer does, so callers need a single `n <=
    // 0` test.
    ssize_t recv_some(int c, char* buf, std::size_t n) {
        for (;;) {
            if (listener_.stopping()) return 0;
            pollfd p{c, POLLIN, 0};
            const int ready = ::poll(&p, 1, 100);
            if (ready < 0) return 0;
            if (ready == 0) continue;
            return ::recv(c, buf, n, 0);
        }
    }

    void serve(int c) {
        // Lives across requests: bytes received past the end of one request are the start of the
        // next.
        std::string buf;
        char chunk[16384];
        for (;;) {
            std::size_t end;
            while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
                const ssize_t n = recv_some(c, chunk, sizeof chunk);
                if (n <= 0) return;
                buf.append(chunk, static_cast<std::size_t>(n));
            }
            Recorded rec;
            // Keeps the line end of the last header, which header() needs to find where that value
            // stops.
            const std::string head = buf.substr(0, end + 2);
            // In "POST /token HTTP/1.1" the spaces are at 4 and 11, so the target is the 6
            // characters from 5.
            const auto sp1 = head.find(' ');
            const auto sp2 = head.find(' ', sp1 + 1);
            rec.method = head.substr(0, sp1);
            rec.target = head.substr(sp1 + 1, sp2 - sp1 - 1);
            rec.path = rec.target.substr(0, rec.target.find('?'));
            rec.authorization = header(head, "authorization");
            std::size_t len = 0;
            if (auto cl = header(head, "content-length"); !cl.empty()) len = std::stoul(cl);
            buf.erase(0, end + 4);
            while (buf.size() < len) {
                const ssize_t n = recv_some(c, chunk, sizeof chunk);
                if (n <= 0) return;
                buf.append(chunk, static_cast<std::size_t>(n));
            }
            rec.body = buf.substr(0, len);
            buf.erase(0, len);
            {
                // This block ends before route() is called, because route() and the handlers below
                // it lock mu_ again.
                std::lock_guard lock(mu_);
                requests_.push_back(rec);
                if (rec.path == "/token" && token_drops_ > 0) {
                    --token_drops_;
                    return;
                }
            }
            if (!LoopbackListener::send_all(c, route(rec))) return;
        }
    }

    // Mutable so that the const readers can lock it; they return copies, which stay valid while
    // handlers go on recording.
    mutable std::mutex mu_;
    std::deque<Reply> token_script_;
    std::map<std::string, std::deque<Reply>> scripts_;
    std::vector<Json> items_;
    // Name → (status, bytes).
    std::map<std::string, std::pair<int, std::string>> media_;
    std::map<std::string, std::pair<std::string, std::string>> codes_;  // code → (challenge, redirect_uri)
    std::set<std::string> refresh_tokens_, access_tokens_, deleted_;
    std::map<std::string, Session> sessions_;
    std::vector<Recorded> requests_;
    std::vector<std::string> secrets_;
    std::string last_verifier_, last_challenge_;
    int serial_ = 0;
    int token_drops_ = 0;
    // Last: destroyed first, so no handler runs over members already gone.
    LoopbackListener listener_;
};

}  // namespace quillo_test
