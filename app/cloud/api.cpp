/*
 * Reads and edits the cloud catalog over HTTP. Every request goes through Client::send_req, which
 * adds the credentials, retries, renews the token once and turns statuses into ApiError kinds.
 * paginate follows next links for the album listings, while assets has a loop of its own that
 * parses pages on other threads and still delivers them in order. Both accept a next link only
 * through resolve_next_link and stop on an address already visited. Cancellation is polled before
 * each attempt and during each wait.
 */
#include "app/cloud/api.h"

#include <openssl/rand.h>

#include <algorithm>
#include <deque>
#include <future>
#include <random>
#include <set>
#include <thread>
#include <unordered_set>

#include "core/support/applog.h"

namespace quillo_tauri::lrcloud::api {

namespace lc = quillo_core::lrcloud;
namespace model = quillo_core::lrcloud::model;
using Kind = ApiError::Kind;

namespace {

constexpr auto kJsonTimeout = std::chrono::seconds(60);
constexpr auto kRenditionTimeout = std::chrono::seconds(120);
// Milliseconds slept between two looks at the cancel check, hence about the longest a cancelled
// wait goes on.
constexpr std::uint64_t kSlice = 200;
// In seconds; a longer Retry-After from the service is cut to this.
constexpr std::uint64_t kMaxRetryAfter = 60;

std::string esc(std::string_view s) { return lc::form_escape(s); }

bool retryable_status(long s) { return s == 429 || s == 500 || s == 502 || s == 503 || s == 504; }

const Json* pointer(const Json& v, std::initializer_list<std::string_view> keys) {
    const Json* p = &v;
    for (auto k : keys) p = model::member(p, k);
    return p;
}

// Gives nothing both for a missing value and for one that is not a string, so callers need no type
// check of their own.
std::optional<std::string> text_at(const Json& v, std::initializer_list<std::string_view> keys) {
    const Json* p = pointer(v, keys);
    if (p && p->is_string()) return p->get<std::string>();
    return std::nullopt;
}

// Records read from a page into `out` in listing order; an id listed again
// (on this page or an earlier one) keeps its last entry where it was first
// listed. `at` holds each id's place in `out`.
template <class Parse, class T>
void keep_last(const std::vector<Json>& page, Parse parse, std::vector<T>& out,
               std::unordered_map<std::string, std::size_t>& at) {
    // Records the parser rejects are skipped. Ids A, B, A leave two entries: the second A in place
    // 0, then B.
    for (const auto& v : page) {
        auto a = parse(v);
        if (!a) continue;
        if (auto it = at.find(a->id); it != at.end()) {
            out[it->second] = std::move(*a);
        } else {
            // The place must be noted before the push: out.size() is still the index the record
            // will get, and its id has not been moved away yet.
            at.emplace(a->id, out.size());
            out.push_back(std::move(*a));
        }
    }
}

}  // namespace

CancelCheck never() {
    return [] { return false; };
}

// Trailing slashes are stripped because every address is built as base_url plus a path that begins
// with one.
Client Client::new_(std::string_view base_url, std::string client_id, std::shared_ptr<TokenSource> tokens) {
    while (!base_url.empty() && base_url.back() == '/') base_url.remove_suffix(1);
    Client c;
    c.base_url = std::string(base_url);
    c.client_id = std::move(client_id);
    // Four pauses allow five attempts in all. Without a Retry-After they add up to 15 seconds of
    // waiting.
    c.retry_delays_ms = {1000, 2000, 4000, 8000};
    c.http = std::make_shared<HttpPool>();
    c.tokens = std::move(tokens);
    c.sleeper = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
    return c;
}

ApiResult<> Client::wait(const CancelCheck& cancel, std::uint64_t ms) const {
    // A wait of 500 ms sleeps 200, 200 and 100, asking for cancellation before each slice and once
    // more after the last. A wait of 0 still asks once.
    std::uint64_t remaining = ms;
    for (;;) {
        if (cancel()) return lc::api_fail(ApiError::of(Kind::Cancelled));
        if (remaining == 0) return {};
        const std::uint64_t slice = std::min(remaining, kSlice);
        sleeper(std::chrono::milliseconds(slice));
        remaining -= slice;
    }
}

ApiResult<std::string> Client::send_req(std::string_view method, const std::string& url,
                                        std::chrono::milliseconds timeout, const std::optional<Json>& body,
                                        const CancelCheck& cancel, std::size_t max_body) const {
    // A dot segment in the path would be resolved on the way: the request
    // would reach another address of the service (an asset id ".." names
    // its catalog), with the user's credentials.
    if (lc::path_has_dot_segment(url))
        return lc::api_fail(ApiError::unexpected("refused to request an address with a dot segment: " + url));
    // Counts the pauses taken, over transport failures and retryable statuses together. The token
    // renewal below does not use one up.
    std::size_t attempt = 0;
    bool refreshed = false;
    bool force = false;
    for (;;) {
        if (cancel()) return lc::api_fail(ApiError::of(Kind::Cancelled));
        // Asked for on each turn, so that an attempt after a long pause does not reuse the token
        // fetched before it.
        auto token = tokens->access_token(force);
        if (!token) return std::unexpected(std::move(token).error());
        // A forced renewal holds for one turn only; later retries take the token as the source
        // gives it.
        force = false;

        HttpRequest req;
        req.method = std::string(method);
        req.url = url;
        req.headers = {"Authorization: Bearer " + *token, "X-API-Key: " + client_id};
        if (body) {
            req.headers.emplace_back("Content-Type: application/json");
            req.body = body->dump();
        }
        req.timeout = timeout;
        req.max_body = max_body;
        // The transport gets the check as well, so a transfer under way can end as cancelled and
        // not just the pauses between attempts.
        req.cancel = cancel;
        auto resp = http->perform(req);
        if (!resp) {
            const auto& e = resp.error();
            if (e.kind == TransportError::Kind::cancelled) return lc::api_fail(ApiError::of(Kind::Cancelled));
            // Once the pauses are used up, even a retryable transport failure is returned as a
            // network error.
            if (e.kind == TransportError::Kind::retryable && attempt < retry_delays_ms.size()) {
                if (auto w = wait(cancel, retry_delays_ms[attempt]); !w) return std::unexpected(std::move(w).error());
                ++attempt;
                continue;
            }
            return lc::api_fail(ApiError::network(e.text));
        }
        const auto retry_after = lc::retry_after_seconds(resp->retry_after);
        const long status = resp->status;
        if (status >= 200 && status <= 299) return std::move(resp->body);

        auto eb = parse_error_body(resp->body);
        // Must come before the token branch, which also handles a 403. add_to_album takes this
        // kind as success.
        if (status == 403 &&
            (eb.code == "1002" || resp->body.find("ResourceExistsError") != std::string::npos))
            return lc::api_fail(ApiError::of(Kind::AlreadyExists));
        if (retryable_status(status)) {
            if (attempt < retry_delays_ms.size()) {
                // A Retry-After of 5 waits 5000 ms and one of 300 waits 60000 ms; without one, the
                // step for this attempt applies.
                const std::uint64_t ms =
                    retry_after ? std::min(*retry_after, kMaxRetryAfter) * 1000 : retry_delays_ms[attempt];
                if (auto w = wait(cancel, ms); !w) return std::unexpected(std::move(w).error());
                ++attempt;
                continue;
            }
            // Reached only with no retries left; a 429 then has a kind of its own, while the 5xx
            // ones keep their status and error text.
            if (status == 429) return lc::api_fail(ApiError::of(Kind::RateLimited));
            return lc::api_fail(ApiError::http(static_cast<std::uint16_t>(status), eb.code, eb.message));
        }
        if (status == 401 || (status == 403 && eb.code == "4300")) {
            // The first refusal asks for a fresh token and repeats the request at once. A second
            // refusal in the same call means the renewed token was refused too, so the user must
            // sign in.
            if (!refreshed) {
                refreshed = true;
                force = true;
                continue;
            }
            return lc::api_fail(ApiError::of(Kind::SignInRequired));
        }
        // The error code separates a catalog that changed from a resource that is just absent;
        // best_rendition goes on to another size only for the latter.
        if (status == 404)
            return lc::api_fail(ApiError::of(eb.code == "1000" ? Kind::CatalogChanged : Kind::NotFound));
        return lc::api_fail(ApiError::http(static_cast<std::uint16_t>(status), eb.code, eb.message));
    }
}

ApiResult<std::string> Client::send(const std::string& url, std::chrono::milliseconds timeout,
                                    const CancelCheck& cancel) const {
    return send_req("GET", url, timeout, std::nullopt, cancel);
}

ApiResult<Json> Client::get_json(const std::string& url, const CancelCheck& cancel) const {
    auto body = send(url, kJsonTimeout, cancel);
    if (!body) return std::unexpected(std::move(body).error());
    return decode_json(*body);
}

ApiResult<> Client::paginate(const std::string& first_url, const CancelCheck& cancel,
                             const std::function<void(std::vector<Json>)>& on_page) const {
    // A next link leading back to any of these addresses would page forever, so it ends the
    // listing with an error.
    std::set<std::string> visited;
    std::string current = first_url;
    for (;;) {
        visited.insert(current);
        auto page = get_json(current, cancel);
        if (!page) return std::unexpected(std::move(page).error());
        // A page that is no object, or whose list is absent, null or empty, ends the listing as a
        // success. Only a list of the wrong type is an error.
        auto found = page->is_object() ? page->find("resources") : page->end();
        if (found == page->end() || found->is_null()) return {};
        if (!found->is_array()) return lc::api_fail(ApiError::unexpected("`resources` is not an array"));
        if (found->empty()) return {};
        // The handler owns the page's list; nothing below reads it again.
        on_page(std::move(found->get_ref<Json::array_t&>()));

        const auto link = text_at(*page, {"links", "next", "href"});
        if (!link) return {};
        // The credentials go to the API's own origin only.
        auto next = lc::resolve_next_link(base_url, current, text_at(*page, {"base"}), *link);
        if (!next) return lc::api_fail(ApiError::unexpected(next.error()));
        if (visited.contains(*next)) return lc::api_fail(ApiError::unexpected("pagination loops on " + *next));
        current = std::move(*next);
    }
}

ApiResult<std::string> Client::catalog_id(const CancelCheck& cancel) const {
    auto j = get_json(base_url + "/catalog", cancel);
    if (!j) return std::unexpected(std::move(j).error());
    // An empty id is refused because it would leave a blank segment in every address built from
    // it.
    if (auto id = text_at(*j, {"id"}); id && !id->empty()) return *id;
    return lc::api_fail(ApiError::unexpected("catalog without id"));
}

ApiResult<Account> Client::account(const CancelCheck& cancel) const {
    auto j = get_json(base_url + "/account", cancel);
    if (!j) return std::unexpected(std::move(j).error());
    if (auto a = model::parse_account(*j)) return std::move(*a);
    return lc::api_fail(ApiError::unexpected("account without id"));
}

ApiResult<std::vector<Album>> Client::albums(std::string_view catalog_id, const CancelCheck& cancel) const {
    std::vector<Album> out;
    // Lives across the pages, so an album repeated on a later page replaces its earlier entry
    // instead of appearing twice.
    std::unordered_map<std::string, std::size_t> at;
    auto r = paginate(base_url + "/catalogs/" + esc(catalog_id) + "/albums?subtype=collection%3Bcollection_set&limit=" +
                          std::to_string(kPageSize),
                      cancel, [&](std::vector<Json> page) { keep_last(page, model::parse_album, out, at); });
    if (!r) return std::unexpected(std::move(r).error());
    return out;
}

namespace {

// A page's assets in listing order; an id listed twice keeps its last entry
// where it was first listed.
std::vector<Asset> page_assets(const std::vector<Json>& page) {
    std::vector<Asset> assets;
    assets.reserve(page.size());
    // Local to one page: an asset listed on two pages is handed on twice, and the receiver of the
    // pages must allow for that.
    std::unordered_map<std::string, std::size_t> at;
    keep_last(page, model::parse_asset, assets, at);
    return assets;
}

// What a page says of its resources, read from the parsed page.
enum class PageEnd { more, last, bad };
// `items` is set only for `more`, and points into `page`, which must outlive its use.
PageEnd resources_of(Json& page, Json::array_t*& items) {
    auto found = page.is_object() ? page.find("resources") : page.end();
    if (found == page.end() || found->is_null()) return PageEnd::last;
    if (!found->is_array()) return PageEnd::bad;
    if (found->empty()) return PageEnd::last;
    items = &found->get_ref<Json::array_t&>();
    return PageEnd::more;
}

// Pages parsed at once while the next is fetched.
std::size_t pages_ahead() {
    // hardware_concurrency may answer 0, and the test keeps the unsigned subtraction from
    // wrapping: 0 to 2 give 1 page, 4 give 2, and 8 or more give 6.
    const unsigned n = std::thread::hardware_concurrency();
    return std::clamp<std::size_t>(n > 2 ? n - 2 : 1, 1, 6);
}

}  // namespace

ApiResult<> Client::assets(std::string_view catalog_id, const std::optional<std::string>& updated_since,
                           const CancelCheck& cancel, const std::function<void(std::vector<Asset>)>& on_page) const {
    // A full listing asks for images only. One limited by updated_since leaves the subtype filter
    // out, so its receiver can get other subtypes as well.
    std::string url = base_url + "/catalogs/" + esc(catalog_id) + "/assets?limit=" + std::to_string(kPageSize) +
                      "&exclude=incomplete";
    if (updated_since)
        url += "&updated_since=" + esc(xml_datetime(*updated_since));
    else
        url += "&subtype=image";

    // A listing of many pages is bound by reading them, not by fetching
    // them: a page whose outline shows more to come and its next link is
    // parsed on a thread of its own while the next one is fetched, and the
    // pages are handed on in the listing's order. A page that fails to parse
    // ends the listing where it stands, as if read in turn: no page after it
    // is handed on. Any other page (the last, an odd one) is read whole here
    // once those before it are handed on.
    using Parsed = ApiResult<std::vector<Asset>>;
    // Oldest page at the front; taking results only from there keeps the listing's order whichever
    // parse ends first. On an early return the futures' destructors wait for parses still running.
    std::deque<std::future<Parsed>> ahead;
    const std::size_t depth = pages_ahead();
    const auto hand_on_front = [&]() -> ApiResult<> {
        // Blocks until the page is parsed, or parses it here if it was deferred.
        Parsed p = ahead.front().get();
        ahead.pop_front();
        if (!p) return std::unexpected(std::move(p).error());
        on_page(std::move(*p));
        return {};
    };
    // Called before this function reports an end or an error of its own, so that earlier pages are
    // delivered first and a parse error in one of them is the error returned.
    const auto hand_on_all = [&]() -> ApiResult<> {
        while (!ahead.empty())
            if (auto r = hand_on_front(); !r) return r;
        return {};
    };

    std::set<std::string> visited;
    std::string current = std::move(url);
    for (;;) {
        visited.insert(current);
        auto body = send(current, kJsonTimeout, cancel);
        if (!body) {
            // The pages fetched before the failure still reach on_page.
            if (auto r = hand_on_all(); !r) return r;
            return std::unexpected(std::move(body).error());
        }
        // Kept as strings of their own, because the body they are read from is moved into the
        // parsing task.
        std::optional<std::string> link, base;
        bool outlined = false;
        if (auto o = lc::outline_page(*body);
            o && o->resources && o->resources->starts_with('[') && o->links) {
            // An empty list ends the listing: that page is read whole below.
            const std::size_t first = o->resources->find_first_not_of(" \t\r\n", 1);
            // For "[ ]" the first character after the blanks is the closing bracket, so the page
            // goes the whole way below; for "[ {" it stays with the outline.
            if (first != std::string_view::npos && (*o->resources)[first] != ']') {
                auto links = lc::decode_json(*o->links);
                // A page without a base counts as null and leaves `base` unset. A links or base
                // value that does not decode sends the page to the full reading instead.
                auto base_value = o->base ? lc::decode_json(*o->base) : ApiResult<Json>(Json());
                if (links && base_value) {
                    outlined = true;
                    link = text_at(*links, {"next", "href"});
                    if (base_value->is_string()) base = base_value->get<std::string>();
                }
            }
        }
        if (outlined) {
            // The task is copied when handed to std::async, and again for the deferred fallback;
            // the shared pointer makes the copies share one text instead of duplicating a whole
            // page.
            auto task = [text = std::make_shared<std::string>(std::move(*body)), link, base]() -> Parsed {
                auto page = lc::decode_json(*text);
                // Frees the raw text before the assets are built, since several pages may be in
                // memory at once.
                text->clear();
                text->shrink_to_fit();
                if (!page) return std::unexpected(std::move(page).error());
                Json::array_t* items = nullptr;
                // The outline read the same text, so a page parsed whole says
                // the same; anything else is not a listing to go on with.
                if (resources_of(*page, items) != PageEnd::more || text_at(*page, {"links", "next", "href"}) != link ||
                    text_at(*page, {"base"}) != base)
                    return lc::api_fail(ApiError::unexpected("listing page read two ways differs"));
                return page_assets(*items);
            };
            try {
                ahead.push_back(std::async(std::launch::async, task));
            } catch (const std::system_error&) {
                // No thread to spare: the page is read when it is handed on.
                ahead.push_back(std::async(std::launch::deferred, task));
            }
            // A full queue waits for its oldest page, while a queue with room gives up only pages
            // already parsed. With a depth of 6, at most five pages stay queued during the next
            // fetch; with a depth of 1, each page is finished before the next is fetched. A
            // deferred page never reports ready, so it waits for a full queue or the final drain.
            while (!ahead.empty() &&
                   (ahead.size() >= depth ||
                    ahead.front().wait_for(std::chrono::seconds(0)) == std::future_status::ready))
                if (auto r = hand_on_front(); !r) return r;
        } else {
            // This page is handed on directly, so the queue must be emptied first to keep the
            // order.
            if (auto r = hand_on_all(); !r) return r;
            auto page = lc::decode_json(*body);
            if (!page) return std::unexpected(std::move(page).error());
            Json::array_t* items = nullptr;
            const PageEnd end = resources_of(*page, items);
            if (end == PageEnd::bad) return lc::api_fail(ApiError::unexpected("`resources` is not an array"));
            // Nothing is left behind here: the queue was drained before the page was read.
            if (end == PageEnd::last) return {};
            on_page(page_assets(*items));
            link = text_at(*page, {"links", "next", "href"});
            base = text_at(*page, {"base"});
        }

        // An outlined page without a next link is the last one, and it may still be in the queue.
        if (!link) return hand_on_all();
        // The credentials go to the API's own origin only.
        auto next = lc::resolve_next_link(base_url, current, base, *link);
        if (!next) {
            // The bad link came with a page that is itself valid, so that page and those before it
            // are delivered before the error.
            if (auto r = hand_on_all(); !r) return r;
            return lc::api_fail(ApiError::unexpected(next.error()));
        }
        if (visited.contains(*next)) {
            if (auto r = hand_on_all(); !r) return r;
            return lc::api_fail(ApiError::unexpected("pagination loops on " + *next));
        }
        current = std::move(*next);
    }
}

ApiResult<std::vector<std::string>> Client::album_asset_ids(std::string_view catalog_id, std::string_view album_id,
                                                            const CancelCheck& cancel) const {
    std::vector<std::string> out;
    // Ids keep the order of their first listing, and repeats are dropped, so the size that
    // count_albums stores is a number of distinct assets. Entries without an asset id are skipped.
    std::unordered_set<std::string> seen;
    auto r = paginate(base_url + "/catalogs/" + esc(catalog_id) + "/albums/" + esc(album_id) +
                          "/assets?limit=" + std::to_string(kPageSize),
                      cancel, [&](std::vector<Json> page) {
                          for (const auto& v : page)
                              if (auto id = text_at(v, {"asset", "id"}); id && seen.insert(*id).second)
                                  out.push_back(std::move(*id));
                      });
    if (!r) return std::unexpected(std::move(r).error());
    return out;
}

ApiResult<std::string> Client::rendition(std::string_view catalog_id, std::string_view asset_id, RenditionKind kind,
                                         const CancelCheck& cancel) const {
    auto body = send(base_url + "/catalogs/" + esc(catalog_id) + "/assets/" + esc(asset_id) + "/renditions/" +
                         std::string(model::url_name(kind)),
                     kRenditionTimeout, cancel);
    if (!body) return body;
    // A success with no bytes is treated as a missing rendition, which lets best_rendition try the
    // next size.
    if (body->empty()) return lc::api_fail(ApiError::of(Kind::NotFound));
    return body;
}

ApiResult<std::pair<std::string, RenditionKind>> Client::best_rendition(std::string_view catalog_id,
                                                                        const Asset& asset, std::uint32_t min_size,
                                                                        const CancelCheck& cancel) const {
    // Keeps the ladder's order, not the asset's: with a ladder of k1, k2, k3 and an asset listing
    // k3 and k2, k2 is tried before k3.
    std::vector<RenditionKind> candidates;
    const auto ladder = model::ladder(min_size);
    for (auto k : ladder)
        if (std::find(asset.renditions.begin(), asset.renditions.end(), k) != asset.renditions.end())
            candidates.push_back(k);
    // An asset that lists none of the wanted sizes is not given up; the whole ladder is tried.
    if (candidates.empty()) candidates = ladder;
    for (auto k : candidates) {
        auto bytes = rendition(catalog_id, asset.id, k, cancel);
        if (bytes) return std::pair{std::move(*bytes), k};
        // Only a missing size leads to the next one. Cancellation, a sign-in error or a network
        // failure would meet the other sizes as well, so it ends the search.
        if (bytes.error().kind != Kind::NotFound) return std::unexpected(std::move(bytes).error());
    }
    return lc::api_fail(ApiError::of(Kind::NotFound));
}

ApiResult<std::vector<ProjectAlbum>> Client::project_albums(std::string_view catalog_id,
                                                            const CancelCheck& cancel) const {
    std::vector<ProjectAlbum> out;
    auto r = paginate(base_url + "/catalogs/" + esc(catalog_id) + "/albums?subtype=project_set%3Bproject&limit=" +
                          std::to_string(kPageSize),
                      cancel, [&](std::vector<Json> page) {
                          for (const auto& v : page) {
                              // Unlike albums(), this keeps every entry, repeats included, and a
                              // missing id, name or subtype becomes an empty string. Only the
                              // parent stays optional.
                              ProjectAlbum a;
                              a.id = text_at(v, {"id"}).value_or("");
                              a.name = text_at(v, {"payload", "name"}).value_or("");
                              a.subtype = text_at(v, {"subtype"}).value_or("");
                              a.parent_id = text_at(v, {"payload", "parent", "id"});
                              out.push_back(std::move(a));
                          }
                      });
    if (!r) return std::unexpected(std::move(r).error());
    return out;
}

ApiResult<> Client::create_album(std::string_view catalog_id, std::string_view album_id, std::string_view name,
                                 const std::optional<std::string>& parent_id, bool folder,
                                 const CancelCheck& cancel) const {
    // The caller chooses the id and it is part of the address, so a retried PUT names the same
    // album. An AlreadyExists answer is returned to the caller as an error here.
    auto r = send_req("PUT", base_url + "/catalogs/" + esc(catalog_id) + "/albums/" + esc(album_id), kJsonTimeout,
                      album_body(client_id, folder, name, parent_id), cancel);
    if (!r) return std::unexpected(std::move(r).error());
    return {};
}

ApiResult<> Client::add_to_album(std::string_view catalog_id, std::string_view album_id,
                                 const std::vector<std::string>& asset_ids, const CancelCheck& cancel) const {
    const std::string url = base_url + "/catalogs/" + esc(catalog_id) + "/albums/" + esc(album_id) + "/assets";
    // Sends at most kAlbumChunk ids per request: two full chunks and one id more make three
    // requests, the last with a single id. An empty list sends none.
    for (std::size_t i = 0; i < asset_ids.size(); i += kAlbumChunk) {
        Json resources = Json::array();
        for (std::size_t j = i; j < std::min(asset_ids.size(), i + kAlbumChunk); ++j)
            resources.push_back(Json{{"id", asset_ids[j]}});
        auto r = send_req("PUT", url, kJsonTimeout, Json{{"resources", std::move(resources)}}, cancel);
        // A chunk the service reports as already there counts as added, so the same list can be
        // sent again after a failure. Chunks sent before an error stay in the album.
        if (!r && r.error().kind != Kind::AlreadyExists) return std::unexpected(std::move(r).error());
    }
    return {};
}

Json album_body(std::string_view service_id, bool folder, std::string_view name,
                const std::optional<std::string>& parent_id) {
    // Taken once, so both timestamps of a new album are equal.
    const std::string now = quillo_core::applog::utc_timestamp();
    Json payload = {{"userCreated", now}, {"userUpdated", now}, {"name", name}};
    // Without a parent the key is left out altogether, not sent as null.
    if (parent_id) payload["parent"] = Json{{"id", *parent_id}};
    return Json{{"subtype", folder ? "project_set" : "project"}, {"serviceId", service_id}, {"payload", payload}};
}

std::string new_album_id() {
    unsigned char b[16];
    // If OpenSSL cannot supply random bytes, the id is filled from std::random_device instead.
    if (RAND_bytes(b, sizeof b) != 1) {
        std::random_device rd;
        for (auto& x : b) x = static_cast<unsigned char>(rd());
    }
    // Sets the version 4 and variant bits of a random UUID: a byte 6 of 0xFF becomes 0x4F, and a
    // byte 8 of 0xFF becomes 0xBF.
    b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
    b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    // Writes the high half of each byte first, giving 32 lowercase hex digits without the usual
    // dashes.
    for (unsigned char x : b) {
        out += kHex[x >> 4];
        out += kHex[x & 0xF];
    }
    return out;
}

}  // namespace quillo_tauri::lrcloud::api
