// Dashboard query strings as any bytes a client may send: the router's
// decoding into a map, then every option the dashboard routes read from it
// and the response cache's key. Nothing may crash; each option gives one of
// its fixed choices or its documented range; the feed's failure reply keeps
// the cursor it was given; the key reads back as exactly the route, the pairs and
// the suffix it was built from, so two different requests never share an
// answer.
//
// Input: the raw query string (the bytes after "?").
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/home_index/dashboard_options.h"
#include "app/home_index/response_cache.h"
#include "app/http/extract.h"
#include "app/http/http.h"
#include "core/review/collections/sections.h"
#include "core/text/text.h"

namespace {

namespace srv = quillo_tauri::server;
namespace dash = quillo_tauri::server::dashboard;

void check(bool ok) {
    if (!ok) __builtin_trap();
}

std::optional<std::string_view> value(const srv::QueryMap& q, std::string_view key) {
    auto it = q.find(key);
    if (it == q.end()) return std::nullopt;
    return std::string_view(it->second);
}

// One "<decimal length>:<bytes>" part of a key at `at`, moving past it.
std::optional<std::string_view> part(std::string_view key, std::size_t& at) {
    std::size_t n = 0, digits = 0;
    while (at < key.size() && key[at] >= '0' && key[at] <= '9') {
        n = n * 10 + static_cast<std::size_t>(key[at] - '0');
        ++at, ++digits;
        if (digits > 12) return std::nullopt;
    }
    if (digits == 0 || at >= key.size() || key[at] != ':' || key.size() - at - 1 < n) return std::nullopt;
    std::string_view out = key.substr(at + 1, n);
    at += 1 + n;
    return out;
}

// The key read back: it must give the route, every pair in order and the
// suffix, and nothing after.
void reads_back(std::string_view key, std::string_view route, const srv::QueryMap& q, std::string_view suffix) {
    std::size_t at = 0;
    check(part(key, at) == route);
    for (const auto& [k, v] : q) {
        check(at < key.size() && key[at] == '\x01');
        ++at;
        check(part(key, at) == std::string_view(k));
        check(at < key.size() && key[at] == '=');
        ++at;
        check(part(key, at) == std::string_view(v));
    }
    check(at < key.size() && key[at] == '\x02');
    ++at;
    check(part(key, at) == suffix);
    check(at == key.size());
}

void split_rules(const srv::QueryMap& q, std::string_view key, char sep) {
    const auto text = value(q, key);
    const auto pieces = dash::split_kept(text, sep);
    if (!text) {
        check(pieces.empty());
        return;
    }
    std::size_t seps = 0;
    for (char c : *text) seps += c == sep;
    check(pieces.size() == seps + 1);
    for (const auto& p : pieces) check(quillo_core::taxonomy::trim_unicode(p) == p);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view raw(reinterpret_cast<const char*>(data), size);
    auto parsed = srv::extract::parse_query(raw);
    if (!parsed) {
        check(parsed.error().status == 400);
        return 0;
    }
    const srv::QueryMap& q = *parsed;

    check(dash::hourly(value(q, "res")) == (value(q, "res") == std::optional<std::string_view>("hour")));
    check(dash::by_camera(value(q, "axis")) == (value(q, "axis") == std::optional<std::string_view>("cameraModel")));
    check(dash::as_cells(value(q, "shape")) == (value(q, "shape") == std::optional<std::string_view>("cells")));

    const auto catalog = dash::catalog_option(value(q, "catalog"));
    if (const auto given = value(q, "catalog"); given && !given->empty()) check(catalog == *given);
    else check(!catalog);

    split_rules(q, "ids", ',');
    split_rules(q, "sci", '|');

    std::optional<std::string> limit_text;
    if (auto given = value(q, "limit")) limit_text = std::string(*given);
    const std::int64_t limit = dash::places_photos_limit(limit_text);
    check(limit >= 1 && limit <= 50000);

    if (const auto groups = value(q, "groups")) {
        const auto strict = quillo_core::collections::GearGroupMap::parse(*groups);
        const auto lenient = quillo_core::collections::GearGroupMap::from_json(*groups);
        if (!strict) check(!lenient.other && lenient.cls.empty() && lenient.fam.empty() && lenient.raw.empty());
        else check(lenient.cls == strict->cls && lenient.fam == strict->fam && lenient.raw == strict->raw);
        (void)lenient.group_of(value(q, "cls").value_or(""), value(q, "fam").value_or(""), "Other");
    }

    // The feed's page size, the families' total groups and the feed's
    // cursor as its failure reply echoes it.
    const std::int64_t page = dash::recent_limit(value(q, "limit"));
    check(page >= 1 && page <= 60);
    if (const auto given = value(q, "limit"); given && given->size() == 2 && (*given)[0] >= '1' &&
                                              (*given)[0] <= '5' && (*given)[1] >= '0' && (*given)[1] <= '9')
        check(page == ((*given)[0] - '0') * 10 + ((*given)[1] - '0'));
    const auto totals = dash::total_groups_of(value(q, "tot_groups"));
    if (const auto given = value(q, "tot_groups"); !given || given->empty()) {
        check(!totals);
    } else if (totals) {
        std::size_t commas = 0;
        for (char c : *given) commas += c == ',';
        check(totals->size() <= commas + 1);
        for (const auto& g : *totals) check(!g.empty() && quillo_core::taxonomy::trim_unicode(g) == g);
    }
    {
        const std::string since(value(q, "since").value_or(""));
        const auto reply = srv::Response::json({{"cursor", since}, {"photos", nlohmann::json::array()}});
        const auto back = nlohmann::json::parse(reply.body, nullptr, false);
        check(back.is_object() && back["cursor"].is_string() && back["photos"] == nlohmann::json::array());
        if (quillo_core::taxonomy::valid_utf8(since)) check(back["cursor"] == since);
    }

    // The species page's typed keys: "min_conf" a number or a 400 that names
    // it; the texts as given.
    {
        srv::Request req;
        req.query = q;
        const auto typed = dash::species_cards_query(req);
        if (!typed) {
            check(typed.error().status == 400 && value(q, "min_conf"));
            check(typed.error().text.starts_with("Failed to deserialize query string: min_conf: "));
        } else {
            check(typed->min_conf.has_value() == value(q, "min_conf").has_value());
            auto same = [&](const std::optional<std::string>& got, std::string_view key) {
                const auto want = value(q, key);
                check(got.has_value() == want.has_value() && (!got || *got == *want));
            };
            same(typed->catalog, "catalog");
            same(typed->from, "from");
            same(typed->to, "to");
            same(typed->places, "places");
            same(typed->lens, "lens");
            same(typed->camera, "camera");
        }
    }

    // The suffix is a text the route makes; the fuzzer's own bytes stand in.
    const std::string suffix(value(q, "suffix").value_or("0.5|true"));
    for (std::string_view route :
         {"/stats", "/travel", "/places", "/timeline/days", "/gear/rows", "/species-cards", "/families/summary"}) {
        const std::string key = srv::cache_key(route, q, suffix);
        reads_back(key, route, q, suffix);
        if (!q.empty()) {
            srv::QueryMap fewer = q;
            fewer.erase(fewer.begin());
            check(srv::cache_key(route, fewer, suffix) != key);
        }
    }
    return 0;
}
