/*
 * Serves the yearly recap, the list of shareable photos, the share presets, history and
 * thumbnails, and the rating answer. Recap and top list read through a pooled reader under a read
 * permit; presets, history and thumbnails go through the writer's lock, which is released before
 * the reply is sent. Handlers check their input before taking a lock, and a refused request ends
 * with its reply at once. register_routes binds them all to one ShareState.
 */
#include "app/share/routes.h"

#include <nlohmann/json.hpp>

#include "app/review/species_numbers.h"
#include "app/http/extract.h"
#include "app/share/rating_signal.h"
#include "app/share/share_export.h"
#include "app/share/share_subject.h"
#include "app/runtime/gates.h"
#include <charconv>

#include "app/images/thumb_cache.h"
#include "core/migrations/settings.h"
#include "core/share/recap.h"
#include "core/share/share_store.h"
#include "core/share/top_shareable.h"

namespace quillo_tauri::server::share_routes {

namespace share = quillo_core::share;
using nlohmann::json;

namespace {

// A missing species makes the whole value null; a species without a number keeps its object and
// has a null speciesNum.
json species_json(const std::optional<share::SpeciesCount>& s, const detections::SpeciesNumberMap& numbers) {
    if (!s) return nullptr;
    const auto it = numbers.find(s->sci);
    return {{"sci", s->sci},
            {"name", s->name},
            {"count", s->count},
            {"speciesNum", it == numbers.end() ? json(nullptr) : json(it->second)}};
}

json opt_text(const std::optional<std::string>& s) { return s ? json(*s) : json(nullptr); }

// A decimal integer with an optional sign ("-" only where T is signed);
// none for anything else, out-of-range values included.
template <class T>
std::optional<T> parse_decimal(std::optional<std::string_view> text) {
    if (!text || text->empty()) return std::nullopt;
    std::string_view t = *text;
    // std::from_chars accepts no leading plus, so one is removed first: "+5" gives 5, "++5" gives
    // none.
    if (t.front() == '+') t.remove_prefix(1);
    if (t.empty() || t.front() == '+' || (t.front() == '-' && !std::is_signed_v<T>)) return std::nullopt;
    T v{};
    const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
    // from_chars stops at the first character it cannot use and still reports success: for "12abc"
    // it yields 12, and only the end check refuses it.
    if (ec != std::errc() || end != t.data() + t.size()) return std::nullopt;
    return v;
}

constexpr std::size_t kTopDefault = 12;
constexpr std::size_t kTopMax = 200;

}  // namespace

void handle_recap(const ShareState& state, Request& req, Responder res) {
    const auto year_text = req.query_value("year");
    if (!year_text) {
        res.send(Response::json({{"error", "missing year"}}, 400));
        return;
    }
    const auto year = share::parse_recap_year(*year_text);
    // A valid result may still carry no year; recap_stats then receives none.
    if (!year.valid) {
        res.send(Response::json({{"error", "bad year"}}, 400));
        return;
    }

    // A reader, not the writer: the recap reads every box of the range, and
    // no write of the program has to wait for it.
    auto permit = state.gates->read_permits.acquire();
    // The permit is taken before the reader, and as the later local the reader is given back
    // first.
    auto reader = state.read_pool->lock();
    auto stats = share::recap_stats(*reader, year.year);
    if (!stats) {
        res.send(Response::json({{"error", stats.error().to_string()}}, 500));
        return;
    }
    if (!*stats) {
        // No stats is a normal answer with status 200; the year asked for is repeated, or 0 when
        // none was named.
        res.send(Response::json({{"stats", nullptr}, {"year", year.year.value_or(0)}}));
        return;
    }
    const auto& s = **stats;
    // Starts as an array so that a recap without categories sends [] and not null.
    json categories = json::array();
    for (const auto& c : s.category_counts) categories.push_back({{"label", c.label}, {"count", c.count}});
    // Kept until the function ends, since species_json looks numbers up in the map it gives access
    // to.
    auto numbers = state.species_numbers->lock(*state.species);
    json body = {{"captures", s.captures},
                 {"species", s.species},
                 {"countries", s.countries},
                 {"topCategory", opt_text(s.top_category)},
                 {"categoryCounts", std::move(categories)},
                 {"topSpecies", species_json(s.top_species, numbers.map())},
                 {"rarestSpecies", species_json(s.rarest_species, numbers.map())},
                 {"favouriteSpot", opt_text(s.favourite_spot)}};
    // The year comes from the stats here, not from the query, which may have named none.
    res.send(Response::json({{"stats", std::move(body)}, {"year", s.year}}));
}

void handle_top(const ShareState& state, Request& req, Responder res) {
    // A missing or malformed session is passed on as none and is not an error.
    const auto session = parse_decimal<std::int64_t>(req.query_value("session"));
    std::size_t limit = parse_decimal<std::uint64_t>(req.query_value("limit")).value_or(kTopDefault);
    // A limit is corrected, not refused: absent, "abc" or "-3" gives 12, "0" gives 1 and "5000"
    // gives 200.
    limit = std::clamp<std::size_t>(limit, 1, kTopMax);
    std::vector<share::ShareShot> shots;
    {
        auto permit = state.gates->read_permits.acquire();
        auto reader = state.read_pool->lock();
        auto got = share::top_shareable(*reader, session, limit);
        if (!got) {
            res.send(Response::json({{"error", got.error().to_string()}}, 500));
            return;
        }
        // Moved out of the block so that reader and permit are free again before the thumbnail
        // versions are looked up shot by shot.
        shots = std::move(*got);
    }
    json list = json::array();
    auto numbers = state.species_numbers->lock(*state.species);
    for (const auto& s : shots) {
        const auto versions = images::thumb_versions(state.thumbnails_dir, s.photo_id);
        // Stays null when the shot has no scientific name or that name has no number.
        json num = nullptr;
        if (s.sci)
            if (auto it = numbers.map().find(*s.sci); it != numbers.map().end()) num = it->second;
        list.push_back({{"capturedAt", opt_text(s.captured_at)},
                        {"country", opt_text(s.country)},
                        {"displayVersion", versions.display},
                        {"lrId", s.photo_id},
                        {"sci", opt_text(s.sci)},
                        {"shareScore", s.share_score},
                        {"species", opt_text(s.species)},
                        {"speciesNum", std::move(num)},
                        {"thumbVersion", versions.thumb}});
    }
    // Braced initialisers are evaluated from left to right, so the size is read before the list is
    // moved; in the other order count would be 0.
    res.send(Response::json({{"count", list.size()}, {"shots", std::move(list)}}));
}

// Presets and history: one JSON object each, read and written under the
// writer's lock so a read always sees the latest write.
void handle_object_get(const ShareState& state, Responder res, const char* member,
                       json (*read)(quillo_core::db::Connection&)) {
    // Declared outside the block so the value survives the lock, and a slow client does not hold
    // up the writer.
    json value;
    {
        auto w = state.writer->lock();
        value = read(*w);
    }
    res.send(Response::json({{member, std::move(value)}}));
}

// `write` returns none on success and otherwise an error code, which is sent to the client as it
// is.
void handle_object_put(const ShareState& state, Request& req, Responder res,
                       std::optional<std::string> (*write)(quillo_core::db::Connection&, const json&)) {
    std::optional<std::string> code;
    {
        auto w = state.writer->lock();
        // A request without a body hands `write` a JSON null, so judging it is left to that
        // function.
        code = write(*w, req.json ? *req.json : json());
    }
    if (!code) {
        res.send(Response::json({{"ok", true}}));
        return;
    }
    // "write_failed" is the one code that blames the server with a 500; other codes blame the body
    // with a 400.
    res.send(Response::json({{"error", *code}}, *code == "write_failed" ? 500 : 400));
}

void handle_thumb_get(const ShareState& state, Request& req, Responder res) {
    const std::string id(req.param("id"));
    // Checked before the id becomes part of a settings key, so a malformed id does not reach the
    // database.
    if (!share::valid_share_thumb_id(id)) {
        res.send(Response::empty(400));
        return;
    }
    std::string stored;
    {
        auto w = state.writer->lock();
        stored = quillo_core::database_migrations::get_setting(*w, share::share_thumb_key(id), "");
    }
    // Decoded after the lock is released, from the copy in `stored`.
    auto thumb = share::share_thumb_bytes(stored);
    if (!thumb) {
        res.send(Response::empty(404));
        return;
    }
    Response r;
    r.body.assign(thumb->bytes.begin(), thumb->bytes.end());
    r.set_header("Content-Type", thumb->media_type);
    // The same id can be overwritten by a later PUT: no-cache lets a client keep the image but
    // makes it ask again before reuse.
    r.set_header("Cache-Control", "no-cache");
    res.send(std::move(r));
}

void handle_thumb_put(const ShareState& state, Request& req, Responder res) {
    const std::string id(req.param("id"));
    if (!share::valid_share_thumb_id(id)) {
        res.send(Response::empty(400));
        return;
    }
    // Stays empty when the body is no object or its "url" is missing or not a string; the check
    // below then decides on it. That check compares the size first, so an oversized text is
    // refused without being decoded.
    std::string url;
    if (req.json && req.json->is_object()) {
        const auto it = req.json->find("url");
        if (it != req.json->end() && it->is_string()) url = it->get<std::string>();
    }
    // The decoding only checks the image; the data URL is stored as sent.
    if (url.size() > share::kShareThumbUrlMax || !share::share_thumb_bytes(url)) {
        res.send(Response::json({{"error", "not_an_image"}}, 400));
        return;
    }
    bool ok = false;
    {
        // The image has been checked by now, so the writer is locked for the store alone.
        auto w = state.writer->lock();
        ok = quillo_core::database_migrations::set_setting(*w, share::share_thumb_key(id), url).has_value();
    }
    res.send(ok ? Response::json({{"ok", true}}) : Response::json({{"error", "write_failed"}}, 500));
}

void handle_thumb_delete(const ShareState& state, Request& req, Responder res) {
    const std::string id(req.param("id"));
    if (!share::valid_share_thumb_id(id)) {
        res.send(Response::empty(400));
        return;
    }
    const std::string key = share::share_thumb_key(id);
    // The view points into `key`, which therefore has to be a named local: a view of a temporary
    // would dangle before the delete.
    const std::string_view keys[] = {key};
    bool ok = false;
    {
        auto w = state.writer->lock();
        ok = quillo_core::database_migrations::delete_settings(*w, keys).has_value();
    }
    // 204 says that the delete ran without error; whether a thumbnail was stored is not looked up.
    res.send(Response::empty(ok ? 204 : 500));
}

// The decoded body of a rating request, before the rating itself has been judged.
struct ReviewRatingBody {
    std::string rating;
    std::optional<std::string> lang;
};

quillo_core::Result<ReviewRatingBody> decode_rating(const json& body) {
    ReviewRatingBody b;
    // TRY leaves with the error when the field cannot be read. Only the shape is settled here;
    // whether "9" is a rating is decided by rating_signal::payload.
    b.rating = TRY(extract::field<std::string>(body, "rating"));
    b.lang = TRY(extract::optional_field<std::string>(body, "lang"));
    return b;
}

void handle_rating(const ShareState& state, const ReviewRatingBody& body, Responder res) {
    auto p = rating_signal::payload(body.rating, body.lang);
    if (!p) {
        res.send(Response::empty(400));
        return;
    }
    // The configuration is asked for with every answer, and the endpoint is chosen here, before
    // anything goes to the pool.
    rating_signal::send(*p, rating_signal::target(rating_signal::configured_base()), *state.blocking);
    // Says that the answer was understood, not that it was delivered: a skipped, refused or later
    // failing post gets the same 204.
    res.send(Response::empty(204));
}

// Each handler captures its own copy of `state`, so the reference passed in need not outlive this
// call.
void register_routes(Router& router, const ShareState& state) {
    router.get("/recap", [state](Request& req, Responder res) { handle_recap(state, req, res); });
    router.get("/share/top", [state](Request& req, Responder res) { handle_top(state, req, res); });
    const auto json_body = RouteOptions().json();
    router.get("/share/presets", [state](Request&, Responder res) {
        // Presets and history share both handlers; the member name and the read or write function
        // passed in are all that differ.
        handle_object_get(state, res, "presets", share::share_presets_read);
    }, RouteOptions().light());
    router.put("/share/presets", [state](Request& req, Responder res) {
        handle_object_put(state, req, res, share::share_presets_write);
    }, json_body);
    router.get("/share/history", [state](Request&, Responder res) {
        handle_object_get(state, res, "history", share::share_history_read);
    }, RouteOptions().light());
    router.put("/share/history", [state](Request& req, Responder res) {
        handle_object_put(state, req, res, share::share_history_write);
    }, json_body);
    router.get("/share/thumbs/{id}", [state](Request& req, Responder res) { handle_thumb_get(state, req, res); },
               RouteOptions().light());
    router.put("/share/thumbs/{id}", [state](Request& req, Responder res) { handle_thumb_put(state, req, res); },
               json_body);
    router.del("/share/thumbs/{id}", [state](Request& req, Responder res) { handle_thumb_delete(state, req, res); });
    router.get("/export-image/{lr_id}",
               [state](Request& req, Responder res) { share_export::handle_export(state, req, res); },
               RouteOptions().image());
    // with_json runs decode_rating first, so handle_rating receives a body that is already
    // decoded.
    router.post("/review/rating",
                extract::with_json<ReviewRatingBody>(decode_rating,
                                                     [state](Request&, ReviewRatingBody body, Responder res) {
                                                         handle_rating(state, body, res);
                                                     }),
                RouteOptions().json());
    share_subject::register_routes(router, state);
}

}  // namespace quillo_tauri::server::share_routes
