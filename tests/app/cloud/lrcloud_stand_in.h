// A stand-in for Adobe's sign-in service and the Lightroom cloud API on
// 127.0.0.1, for the tests of the cloud client.
//
// Sign-in: GET /ims/authorize/v2 answers 302 to the redirect URI with a
// fresh code and the state; POST /ims/token/v3 exchanges a code only for
// the verifier whose S256 digest is the challenge the authorize page saw,
// and renews a refresh token it issued (rotating it when told to).
// API routes play scripted answers: statuses, headers (Retry-After), bodies
// with or without the "while (1) {}" prefix, stalls, cut bodies and dropped
// connections. Every request is recorded with its head and body.
// Catalog: GET /v2/catalogs/{catalog_id}/assets lists `assets` in pages,
// the images alone without "updated_since", else everything updated after
// it; a page can be made to fail.
// Renditions: GET /v2/catalogs/{catalog_id}/assets/{asset_id}/renditions/{kind}
// serves the bytes set for that asset and kind, 404 otherwise.
#pragma once

#include <openssl/sha.h>
#include <poll.h>

#include <chrono>
#include <cstdlib>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "support/loopback_listener.h"

namespace quillo_test {

// One object plays the sign-in service, the catalog and any scripted route. The listener calls
// serve() for a connection; serve() records each request, then tries sign-in, the served catalog,
// renditions and finally the scripts. Tests change the answers through the setters while
// connections are open, so shared data is guarded by one mutex, and the getters return copies.
class LrCloudStandIn {
public:
    struct Reply {
        // Only normal sends a complete answer. Cut promises a full body and sends half of it,
        // while stall and drop end the connection's handler without sending a byte.
        enum class Kind { normal, stall, cut, drop };
        // The factories below fill these fields by position, so a field added or moved here must
        // be changed in each of them too.
        int status = 200;
        std::string body;
        std::vector<std::string> headers;  // whole lines
        Kind kind = Kind::normal;
        // stall: how long before answering (the connection stays open).
        std::chrono::milliseconds stall{0};

        static Reply ok(std::string body) { return Reply{200, std::move(body), {}, Kind::normal, {}}; }
        static Reply status_of(int s, std::string body = {}, std::vector<std::string> headers = {}) {
            return Reply{s, std::move(body), std::move(headers), Kind::normal, {}};
        }
        static Reply stalled(std::chrono::milliseconds d) { return Reply{200, "{}", {}, Kind::stall, d}; }
        // The length matters: the header announces 4000 bytes and serve() sends 2000, so the
        // client sees the body end early.
        static Reply cut_body() { return Reply{200, std::string(4000, 'x'), {}, Kind::cut, {}}; }
        // The status 0 is never sent, because serve() returns before building an answer for this
        // kind.
        static Reply dropped() { return Reply{0, {}, {}, Kind::drop, {}}; }
    };

    struct Recorded {
        std::string method;
        std::string target;
        std::string head;
        std::string body;
        // Looks a header up without regard to case and returns the first match, or an empty string
        // when there is none. Leading spaces of the value are dropped, trailing ones kept.
        std::string header(std::string_view name) const {
            const std::string lname = lower(std::string(name));
            std::size_t at = 0;
            // The search starts at the first line break, which skips the request line. It also
            // needs a break after the last header, which is why serve() keeps that one in the
            // head.
            while ((at = head.find("\r\n", at)) != std::string::npos) {
                at += 2;
                const auto colon = head.find(':', at);
                const auto eol = head.find("\r\n", at);
                // A line without a colon is passed over: the next colon then belongs to a later
                // line and lies beyond this line's end.
                if (colon == std::string::npos || eol == std::string::npos || colon > eol) continue;
                if (lower(head.substr(at, colon - at)) == lname) {
                    std::string v = head.substr(colon + 1, eol - colon - 1);
                    while (!v.empty() && v.front() == ' ') v.erase(0, 1);
                    return v;
                }
            }
            return {};
        }
    };

    // The listener is the last member, so everything serve() touches has been built before the
    // first connection can reach it.
    LrCloudStandIn() : listener_([this](int c) { serve(c); }) {}

    std::string base() const { return fmt::format("http://127.0.0.1:{}", listener_.port()); }
    std::uint16_t port() const { return listener_.port(); }

    // Answers for a target: the exact target (path and query) first, else
    // the path alone. Replies are used in order; the last one repeats.
    void on(const std::string& method, const std::string& target, std::vector<Reply> replies) {
        // Setting a target again throws away what was left of its old replies. The list must hold
        // at least one reply, since next_reply() takes the front without checking.
        std::lock_guard lock(mu_);
        routes_[method + " " + target] = std::deque<Reply>(replies.begin(), replies.end());
    }

    // One asset of the served catalog.
    struct CatalogAsset {
        std::string id;
        std::string subtype = "image";
        std::string updated;  // "2024-05-01T10:20:30Z"; empty: none
        std::string capture;  // empty: none
        std::string file_name;
        nlohmann::json develop;  // null: none

        // Unset fields are left out instead of being sent as null or empty text, so a client can
        // be tested against assets that lack them. The payload object itself is present even when
        // nothing is in it.
        nlohmann::json to_json() const {
            nlohmann::json payload = nlohmann::json::object();
            if (!capture.empty()) payload["captureDate"] = capture;
            if (!file_name.empty()) payload["importSource"] = {{"fileName", file_name}};
            if (!develop.is_null()) payload["develop"] = develop;
            nlohmann::json j{{"id", id}, {"subtype", subtype}, {"payload", payload}};
            if (!updated.empty()) j["updated"] = updated;
            return j;
        }
    };
    // The served catalog; replaced or edited between listings.
    void set_catalog(std::string id, std::vector<CatalogAsset> assets, std::size_t page_size = 500) {
        // One lock covers all three values, so a listing never mixes the old id with the new
        // assets. The page size must be above zero because catalog_page() divides by it.
        std::lock_guard lock(mu_);
        catalog_id_ = std::move(id);
        assets_ = std::move(assets);
        page_size_ = page_size;
    }
    // Listing pages from this one on (1 = the first) answer 500.
    void fail_asset_pages_from(std::optional<int> page) {
        // Counts pages by their start offset: with 500 per page, start=1000 is page 3. Passing no
        // value turns the failure off.
        std::lock_guard lock(mu_);
        fail_page_ = page;
    }

    // The bytes served as rendition `kind` ("1280", "2048", …) of an asset.
    void set_rendition(const std::string& asset_id, const std::string& kind, std::string bytes) {
        std::lock_guard lock(mu_);
        // Replaces earlier bytes for the same pair. The key uses the decoded asset id, the same
        // form rendition_answer() looks up.
        renditions_[asset_id + "/" + kind] = std::move(bytes);
    }
    // Called with the asset id and the kind of every rendition request,
    // before it is answered (on the connection's thread, no lock held).
    void on_rendition_request(std::function<void(const std::string&, const std::string&)> hook) {
        std::lock_guard lock(mu_);
        rendition_hook_ = std::move(hook);
    }
    // Every rendition request answers this status instead (none: served).
    void fail_renditions_with(std::optional<int> status) {
        std::lock_guard lock(mu_);
        rendition_status_ = status;
    }
    // The rendition requests seen, as "asset_id/kind", in order.
    std::vector<std::string> rendition_requests() const {
        // Built from the recorded requests, so it includes those that were refused or not found.
        std::vector<std::string> out;
        for (auto& r : requests()) {
            auto at = r.target.find("/renditions/");
            auto assets = r.target.find("/assets/");
            if (at == std::string::npos || assets == std::string::npos) continue;
            // The offsets 8 and 12 are the lengths of "/assets/" and "/renditions/". Passing the
            // id through form() as the value of x undoes its URL encoding:
            // "/assets/a%201/renditions/1280" gives "a 1/1280".
            const std::string id = form("x=" + r.target.substr(assets + 8, at - assets - 8))["x"];
            out.push_back(id + "/" + r.target.substr(at + 12));
        }
        return out;
    }

    // Sign-in settings.
    std::string client_id = "standin-client";
    // These settings are plain fields read on the connection threads and written without the
    // mutex, so set them before the client starts sending.
    bool rotate_refresh_tokens = false;
    int expires_in = 3600;
    // The token endpoint refuses every request, quoting it back (long).
    bool echo_token_requests = false;
    // How long a token answer waits before it is sent.
    std::chrono::milliseconds token_delay{0};

    // Returns a copy, so a test can walk it while other connections go on adding requests.
    std::vector<Recorded> requests() const {
        std::lock_guard lock(mu_);
        return requests_;
    }
    std::vector<Recorded> requests_to(std::string_view path_prefix) const {
        std::vector<Recorded> out;
        for (auto& r : requests())
            if (r.target.starts_with(path_prefix)) out.push_back(r);
        return out;
    }
    // Every token the stand-in has handed out or accepted: none of them may
    // reach a log.
    std::vector<std::string> secrets_seen() const {
        std::lock_guard lock(mu_);
        return secrets_;
    }
    // Where the authorize page sent the browser last.
    std::string last_location() const {
        std::lock_guard lock(mu_);
        return last_location_;
    }
    // Connections accepted so far.
    int connections() const {
        std::lock_guard lock(mu_);
        return connections_;
    }
    // Tokens the refresh grant would accept now. With rotation on, a used token disappears from
    // the set and its replacement takes its place.
    std::set<std::string> live_refresh_tokens() const {
        std::lock_guard lock(mu_);
        return refresh_tokens_;
    }

    static std::string lower(std::string s) {
        // The cast to unsigned char is needed because tolower() is undefined for negative values,
        // which a plain char can hold.
        for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return s;
    }
    // application/x-www-form-urlencoded decoding, written apart from the client's.
    static std::map<std::string, std::string> form(std::string_view q) {
        // Splits at "&" and "=" first and decodes afterwards, so an encoded "%26" stays part of
        // its value. A repeated name keeps its last value, a name without "=" maps to empty text,
        // and empty pieces are skipped: "a=1&&b" gives a="1" and b="".
        std::map<std::string, std::string> out;
        auto dec = [](std::string_view s) {
            std::string o;
            for (std::size_t i = 0; i < s.size(); ++i) {
                // A percent sign that is not followed by two hex digits is copied as it stands, so
                // malformed input does not make stoi throw.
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
        // An ampersand found at the end, or assumed there, moves start one past the size, which
        // ends the loop. An empty input goes round once and adds nothing.
        while (start <= q.size()) {
            auto amp = q.find('&', start);
            if (amp == std::string_view::npos) amp = q.size();
            auto piece = q.substr(start, amp - start);
            auto eq = piece.find('=');
            if (!piece.empty()) out[dec(piece.substr(0, eq))] = eq == std::string_view::npos ? "" : dec(piece.substr(eq + 1));
            start = amp + 1;
        }
        return out;
    }
    // SHA-256 in the URL-safe base64 alphabet without padding, the form of an S256 challenge. The
    // 32 digest bytes are 256 bits: 42 full groups of six and 4 bits over, hence 43 characters.
    static std::string s256(const std::string& verifier) {
        unsigned char d[SHA256_DIGEST_LENGTH];
        SHA256(reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size(), d);
        static const char* a = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
        std::string out;
        int bits = 0, acc = 0;
        for (unsigned char b : d) {
            acc = (acc << 8) | b;
            bits += 8;
            while (bits >= 6) {
                // Bits already written stay in acc and move upwards; the mask with 63 picks out
                // just the current six.
                out += a[(acc >> (bits - 6)) & 63];
                bits -= 6;
            }
        }
        // The last 4 bits are shifted left by 2, filling the group with zero bits as base64 asks.
        if (bits > 0) out += a[(acc << (6 - bits)) & 63];
        return out;
    }

private:
    // A page of the served catalog, or none when the target is not its listing.
    std::optional<std::string> catalog_page(const std::string& method, const std::string& target) {
        // The lock is held for the whole page, since chosen points into assets_ and a replaced
        // catalog would leave those pointers dangling.
        std::lock_guard lock(mu_);
        // Without a served catalog the request falls through, so scripted routes can still play
        // the listing.
        if (catalog_id_.empty() || method != "GET") return std::nullopt;
        const std::string path = target.substr(0, target.find('?'));
        if (path != "/v2/catalogs/" + catalog_id_ + "/assets") return std::nullopt;
        auto q = form(target.find('?') == std::string::npos ? "" : target.substr(target.find('?') + 1));
        const std::size_t from = q.contains("start") ? std::stoul(q["start"]) : 0;
        // For a page size of 2, start=0 is page 1 and start=2 is page 2. The offset counts the
        // filtered assets, not the whole catalog.
        const int page_no = static_cast<int>(from / page_size_) + 1;
        if (fail_page_ && page_no >= *fail_page_) return answer(500, R"({"description":"listing failed"})");
        std::vector<const CatalogAsset*> chosen;
        for (const auto& a : assets_) {
            if (q.contains("updated_since")) {
                // Compared as text, which follows time order because the stamps share one fixed
                // layout. An asset updated exactly at the given moment is left out, and so is one
                // without a stamp. The subtype is not looked at in this branch, so other subtypes
                // are listed too.
                if (a.updated.empty() || a.updated <= q["updated_since"]) continue;
            } else if (q["subtype"] == "image" && a.subtype != "image") {
                continue;
            }
            chosen.push_back(&a);
        }
        nlohmann::json resources = nlohmann::json::array();
        for (std::size_t i = from; i < chosen.size() && i < from + page_size_; ++i) resources.push_back(chosen[i]->to_json());
        nlohmann::json page{{"resources", resources}};
        // A next link appears only if something remains: with 5 assets and pages of 2, starts 0
        // and 2 have one, while start 4 does not and ends the listing.
        if (from + page_size_ < chosen.size()) {
            // The old start and whatever follows it are cut off before the new one is added, so
            // links do not pile up offsets. The other parameters, such as updated_since, come
            // before it and carry over.
            std::string next = target.substr(0, target.find("&start=") == std::string::npos ? target.size()
                                                                                            : target.find("&start="));
            page["links"] = {{"next", {{"href", fmt::format("{}{}&start={}", base(), next, from + page_size_)}}}};
        }
        // The client has to strip the prefix before parsing, since the whole text is not valid
        // JSON.
        return answer(200, "while (1) {}\n" + page.dump());
    }

    std::optional<std::string> rendition_answer(const std::string& method, const std::string& target) {
        // A unique_lock rather than a lock_guard, because the lock must be let go and taken again
        // around the hook.
        std::unique_lock lock(mu_);
        const std::string prefix = "/v2/catalogs/" + catalog_id_ + "/assets/";
        if (catalog_id_.empty() || method != "GET" || !target.starts_with(prefix)) return std::nullopt;
        const auto at = target.find("/renditions/", prefix.size());
        if (at == std::string::npos) return std::nullopt;
        const std::string id = form("x=" + target.substr(prefix.size(), at - prefix.size()))["x"];
        if (auto hook = rendition_hook_) {
            lock.unlock();
            hook(id, target.substr(at + 12));
            lock.lock();
        }
        if (rendition_status_) return answer(*rendition_status_, R"({"description":"refused"})");
        auto it = renditions_.find(id + "/" + target.substr(at + 12));
        if (it == renditions_.end()) return answer(404, R"({"code":"1005","description":"no rendition"})");
        // Built by hand because answer() labels its body as JSON and these are image bytes. The
        // exact size in the header lets the bytes contain anything, line breaks included.
        return fmt::format("HTTP/1.1 200 OK\r\nContent-Type: image/jpeg\r\nContent-Length: {}\r\n\r\n",
                           it->second.size()) +
               it->second;
    }

    // Uses up one reply per request until one is left. Replies of 500 and then 200 therefore
    // answer 500 once and 200 from then on. No route gives nullopt, which serve() turns into a
    // 404.
    std::optional<Reply> next_reply(const std::string& method, const std::string& target) {
        std::lock_guard lock(mu_);
        auto it = routes_.find(method + " " + target);
        if (it == routes_.end()) it = routes_.find(method + " " + target.substr(0, target.find('?')));
        if (it == routes_.end()) return std::nullopt;
        Reply r = it->second.front();
        if (it->second.size() > 1) it->second.pop_front();
        return r;
    }

    std::string token_answer(const std::string& body) {
        auto f = form(body);
        // Held through issue(), so checking a code or token and replacing it is one step even when
        // two connections send the same one.
        std::lock_guard lock(mu_);
        // Tested before everything else, so the refusal quotes the body even of a request that
        // would have been valid.
        if (echo_token_requests)
            return answer(400, nlohmann::json{{"error", "invalid_request"},
                                              {"error_description", "request was " + body + " " + std::string(3000, 'z')}}
                                   .dump());
        if (f["client_id"] != client_id) return answer(400, R"({"error":"invalid_client"})");
        if (f["grant_type"] == "authorization_code") {
            auto it = codes_.find(f["code"]);
            // A wrong verifier leaves the code in place. It is erased only after a match, so it
            // can be exchanged once and a second try gets invalid_grant.
            if (it == codes_.end() || s256(f["code_verifier"]) != it->second)
                return answer(400, R"({"error":"invalid_grant","error_description":"bad code or verifier"})");
            codes_.erase(it);
            secrets_.push_back(f["code_verifier"]);
            return issue(std::nullopt);
        }
        if (f["grant_type"] == "refresh_token") {
            const std::string rt = f["refresh_token"];
            if (!refresh_tokens_.contains(rt)) return answer(400, R"({"error":"invalid_grant"})");
            return issue(rt);
        }
        return answer(400, R"({"error":"unsupported_grant_type"})");
    }

    // Called with mu_ held.
    std::string issue(std::optional<std::string> used) {
        ++serial_;
        const std::string access = fmt::format("AT-{}-{}", serial_, std::rand());
        nlohmann::json j{{"access_token", access}, {"expires_in", expires_in}, {"token_type", "bearer"}};
        secrets_.push_back(access);
        // A sign-in always gets a refresh token. A renewal without rotation gets none in its
        // answer, so the client must go on using the one it has.
        if (!used || rotate_refresh_tokens) {
            const std::string rt = fmt::format("RT-{}-{}", serial_, std::rand());
            if (used) refresh_tokens_.erase(*used);
            refresh_tokens_.insert(rt);
            secrets_.push_back(rt);
            j["refresh_token"] = rt;
        }
        return answer(200, j.dump());
    }

    // Builds a complete response, not just a body. The content length is always present, even for
    // an empty body, so the client knows where the answer ends and the connection can serve the
    // next request.
    static std::string answer(int status, const std::string& body, const std::vector<std::string>& headers = {}) {
        std::string out = fmt::format("HTTP/1.1 {} X\r\nContent-Type: application/json\r\nContent-Length: {}\r\n",
                                      status, body.size());
        for (auto& h : headers) out += h + "\r\n";
        return out + "\r\n" + body;
    }

    // Bytes from the peer; 0 once it closed or the stand-in is going away
    // (a client that keeps its connection open never holds up the end).
    ssize_t recv_some(int c, char* buf, std::size_t n) {
        for (;;) {
            if (listener_stopping()) return 0;
            pollfd p{c, POLLIN, 0};
            const int ready = ::poll(&p, 1, 100);
            if (ready < 0) return 0;
            if (ready == 0) continue;
            return ::recv(c, buf, n, 0);
        }
    }

    void serve(int c) {
        {
            std::lock_guard lock(mu_);
            ++connections_;
        }
        // Lives as long as the connection. Bytes read beyond one request stay here and begin the
        // next, so several requests can share a connection or even arrive together.
        std::string buf;
        char chunk[65536];
        for (;;) {
            std::size_t end;
            while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
                ssize_t n = recv_some(c, chunk, sizeof chunk);
                if (n <= 0) return;
                buf.append(chunk, static_cast<std::size_t>(n));
            }
            Recorded rec;
            // Keeps the line break after the last header but not the blank line, because header()
            // needs an end for each line it reads.
            rec.head = buf.substr(0, end + 2);
            const auto sp1 = rec.head.find(' ');
            const auto sp2 = rec.head.find(' ', sp1 + 1);
            rec.method = rec.head.substr(0, sp1);
            rec.target = rec.head.substr(sp1 + 1, sp2 - sp1 - 1);
            std::size_t len = 0;
            // A request without a content length is taken to have no body, so the loop below does
            // not wait for bytes.
            if (auto cl = rec.header("content-length"); !cl.empty()) len = std::stoul(cl);
            // Four bytes more than the found position, to remove the blank line as well; the
            // buffer then starts at the body.
            buf.erase(0, end + 4);
            while (buf.size() < len) {
                ssize_t n = recv_some(c, chunk, sizeof chunk);
                if (n <= 0) return;
                buf.append(chunk, static_cast<std::size_t>(n));
            }
            rec.body = buf.substr(0, len);
            buf.erase(0, len);
            {
                std::lock_guard lock(mu_);
                // Recorded before any answer goes out, so a client that has its reply can count on
                // the request being listed. Requests that are then dropped or stalled are listed
                // as well.
                requests_.push_back(rec);
            }
            const std::string path = rec.target.substr(0, rec.target.find('?'));
            if (rec.method == "GET" && path == "/ims/authorize/v2") {
                auto q = form(rec.target.substr(rec.target.find('?') + 1));
                std::string code;
                {
                    std::lock_guard lock(mu_);
                    code = fmt::format("CODE-{}-{}", ++serial_, std::rand());
                    // Only the challenge is stored with the code; token_answer() later hashes the
                    // verifier and compares the two.
                    codes_[code] = q["code_challenge"];
                    secrets_.push_back(code);
                }
                // The values from form() are already decoded and go in as they are. "?code=" is
                // appended directly, so the redirect URI must not have a query of its own.
                std::string loc = q["redirect_uri"] + "?code=" + code + "&state=" + q["state"];
                {
                    std::lock_guard lock(mu_);
                    last_location_ = loc;
                }
                if (!LoopbackListener::send_all(c, answer(302, "", {"Location: " + loc}))) return;
                continue;
            }
            if (rec.method == "POST" && path == "/ims/token/v3") {
                // The wait takes place without the mutex, so other connections are still answered,
                // and the token is checked and issued only after it.
                if (token_delay.count() > 0) std::this_thread::sleep_for(token_delay);
                if (!LoopbackListener::send_all(c, token_answer(rec.body))) return;
                continue;
            }
            // The served catalog and its renditions come before the scripts, so a script for the
            // same target is not reached once set_catalog() has been called. The plain
            // "/v2/catalog" is not a listing and still goes to the scripts.
            if (auto listing = catalog_page(rec.method, rec.target)) {
                if (!LoopbackListener::send_all(c, *listing)) return;
                continue;
            }
            if (auto r = rendition_answer(rec.method, rec.target)) {
                if (!LoopbackListener::send_all(c, *r)) return;
                continue;
            }
            auto reply = next_reply(rec.method, rec.target);
            if (!reply) {
                if (!LoopbackListener::send_all(c, answer(404, R"({"code":"9999","description":"no route"})"))) return;
                continue;
            }
            switch (reply->kind) {
                case Reply::Kind::drop: return;
                case Reply::Kind::cut: {
                    std::string head = fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\n\r\n", reply->body.size());
                    // For a body of 4000 the header says 4000 and 2000 bytes follow. The return
                    // then ends the connection's handler, so the client waits for a rest that does
                    // not come.
                    LoopbackListener::send_all(c, head + reply->body.substr(0, reply->body.size() / 2));
                    return;
                }
                case Reply::Kind::stall: {
                    const auto until = std::chrono::steady_clock::now() + reply->stall;
                    while (std::chrono::steady_clock::now() < until && !listener_stopping())
                        std::this_thread::sleep_for(std::chrono::milliseconds(20));
                    return;
                }
                case Reply::Kind::normal:
                    if (!LoopbackListener::send_all(c, answer(reply->status, reply->body, reply->headers))) return;
            }
        }
    }
    bool listener_stopping() const { return listener_.stopping(); }

    mutable std::mutex mu_;
    // Keyed by method, a space and the target, such as "GET /v2/catalog". The query is part of the
    // key only if the test gave one.
    std::map<std::string, std::deque<Reply>> routes_;
    std::vector<Recorded> requests_;
    std::map<std::string, std::string> codes_;  // code → challenge
    std::set<std::string> refresh_tokens_;
    std::vector<std::string> secrets_;
    int serial_ = 0;
    int connections_ = 0;
    std::string last_location_;
    std::string catalog_id_;
    std::vector<CatalogAsset> assets_;
    std::size_t page_size_ = 500;
    std::optional<int> fail_page_;
    std::map<std::string, std::string> renditions_;  // "asset_id/kind" -> bytes
    std::optional<int> rendition_status_;
    std::function<void(const std::string&, const std::string&)> rendition_hook_;
    // Last: destroyed first, so no handler runs over members already gone.
    LoopbackListener listener_;
};

}  // namespace quillo_test
