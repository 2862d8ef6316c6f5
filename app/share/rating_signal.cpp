/*
 * Checks an answer to the rating question and posts it once in the background. payload normalises
 * the rating and language, target picks the endpoint, and send joins them: it runs the skip checks
 * on the calling thread, then leaves the delivery to the pool. The caller gets no result; skips
 * and failures go to the durable log, and a success leaves no line.
 */
#include "app/share/rating_signal.h"

#include <array>
#include <cstdlib>
#include <filesystem>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/batch/import_switches.h"
#include "app/http/port.h"
#include "app/models/http_get.h"
#include "app/runtime/blocking_pool.h"
#include "core/support/applog.h"
#include "core/support/atomic_file.h"
#include "core/support/config.h"
#include "core/text/text.h"
#include "core/text/url_http.h"

namespace quillo_tauri::server::rating_signal {

namespace tx = quillo_core::taxonomy;

namespace {

void log_line(std::string_view rating, std::string_view what) {
    quillo_core::applog::durable(fmt::format("[rating-signal] {} {}", rating, what));
}

}  // namespace

std::string payload_json(const Payload& p) {
    // ordered_json keeps the order of insertion; plain nlohmann::json would sort the keys and put
    // "lang" second.
    nlohmann::ordered_json j;
    j["ev"] = p.ev;
    j["rating"] = p.rating;
    j["ver"] = p.ver;
    j["os"] = p.os;
    j["lang"] = p.lang;
    return j.dump();
}

std::optional<Payload> payload(std::string_view rating, std::optional<std::string_view> lang) {
    static constexpr std::array<std::string_view, 7> kRatings = {"1", "2", "3", "4", "5", "later", "never"};
    const std::string_view r = tx::trim_ascii(rating);
    // The match is exact after trimming: " 5 " is taken as "5", while "05" and "Later" give none.
    if (std::find(kRatings.begin(), kRatings.end(), r) == kRatings.end()) return std::nullopt;
    Payload p;
    p.rating = std::string(r);
    p.lang = "en";
    if (lang) {
        // " FR-ca " becomes "fr-ca", whose first two bytes are known, so the language is "fr";
        // "pt-BR" matches nothing and stays "en".
        const std::string l = tx::ascii_lower(tx::trim_ascii(*lang));
        // Two ASCII bytes are two whole characters; anything else is "en".
        if (l.size() >= 2 && static_cast<unsigned char>(l[0]) < 0x80 && static_cast<unsigned char>(l[1]) < 0x80) {
            const std::string_view head(l.data(), 2);
            for (std::string_view known : {"en", "fr", "de", "es", "it", "ja"})
                if (head == known) p.lang = std::string(known);
        }
    }
    return p;
}

std::optional<std::string> skip_reason(std::optional<std::uint16_t> fixed_port, std::string_view channel) {
    // No fixed port, or one equal to the default, passes on to the channel check.
    if (fixed_port && *fixed_port != port::kDefaultPort) return fmt::format("isolated instance on port {}", *fixed_port);
    if (channel != "prod" && channel != "beta") return fmt::format("{} channel", channel);
    return std::nullopt;
}

Target target(std::optional<std::string_view> configured) {
    std::string base;
    // An empty variable counts as unset. A non-empty one wins outright: if it is refused below,
    // `configured` is not tried instead.
    if (const char* env = std::getenv("QUILLO_RATING_URL"); env && *env) base = env;
    else if (configured) base = std::string(tx::trim_ascii(*configured));
    if (base.empty()) return {};
    // Only https, or plain http to this machine: the transport's own rule,
    // so an endpoint taken here is one it will send to.
    if (!check_fetch_url(base)) return {std::nullopt, std::string(kRefused)};
    while (!base.empty() && base.back() == '/') base.pop_back();
    // kPath starts with a slash, so the base must have lost its own: one ending in "//" still
    // joins with a single slash.
    return {base + std::string(kPath), std::nullopt};
}

std::optional<std::string> endpoint(std::optional<std::string_view> configured) { return target(configured).url; }

std::optional<std::string> configured_base() {
    // An unreadable configuration names no endpoint: nothing is sent.
    auto cfg = quillo_core::config::load_config();
    if (!cfg) return std::nullopt;
    return cfg->rating_endpoint_url;
}

lrcloud::HttpRequest request(const Payload& p, const std::string& url) {
    lrcloud::HttpRequest r;
    r.method = "POST";
    r.url = url;
    r.headers = {fmt::format("User-Agent: Quillo/{} ({})", kVersion, p.os), "Content-Type: application/json"};
    r.body = payload_json(p);
    r.timeout = kTimeout;
    r.connect_timeout = kTimeout;
    // The reply is not read: its status is the whole answer.
    r.drop_body = true;
    return r;
}

std::optional<std::string> deliver(const lrcloud::HttpRequest& req) {
    lrcloud::HttpPool client;
    auto reply = client.perform(req);
    if (!reply) return reply.error().text;
    // Statuses from 400 to 599 are failures; a 204 or a 302 counts as delivered.
    if (reply->status >= 400 && reply->status <= 599) return fmt::format("HTTP status {}", reply->status);
    return std::nullopt;
}

void send(const Payload& p, const Target& to, BlockingPool& pool) {
    if (auto why = skip_reason(port::PORT.get(), update_channel())) {
        log_line(p.rating, fmt::format("not sent: {}", *why));
        return;
    }
    // Tested before the missing url, because a refused target has no url either and would be
    // logged as not configured.
    if (to.refused) {
        log_line(p.rating, fmt::format("not sent: {}", *to.refused));
        return;
    }
    if (!to.url) {
        log_line(p.rating, "not sent: no rating endpoint configured");
        return;
    }
    // The task may run after `p` and `to` are gone, so it owns the finished request and a copy of
    // the rating.
    pool.spawn([req = request(p, *to.url), rating = p.rating] {
        // Nothing waits for this task, so an exception is turned into a log line here instead of
        // leaving it.
        try {
            if (auto failed = deliver(req)) log_line(rating, fmt::format("failed: {}", *failed));
        } catch (const std::exception& e) {
            log_line(rating, fmt::format("failed: {}", e.what()));
        } catch (...) {
            log_line(rating, "failed: unknown error");
        }
    });
}

}  // namespace quillo_tauri::server::rating_signal
