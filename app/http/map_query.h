// Routes whose handler reads its query as a map of texts: a repeated key
// keeps its last value there, where every other route refuses it before
// the handler runs. A route says so by registering its handler wrapped in
// `map_query`; the request's preparation looks for the wrapper.
#pragma once

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "app/http/extract.h"
#include "app/http/http.h"

namespace quillo_tauri::server {

struct RouteEntry;

namespace extract {

// The handler of a map-query route, unchanged.
struct MapQueryHandler {
    Handler inner;
    void operator()(Request& req, Responder res) const { inner(req, std::move(res)); }
};

inline Handler map_query(Handler h) { return MapQueryHandler{std::move(h)}; }

// Whether `route` was registered through `map_query`.
bool reads_query_as_map(const RouteEntry& route);

// parse_query's decoding, a repeated key keeping the last value given.
Extracted<QueryMap> parse_query_last_wins(std::string_view raw);

// The first of `keys` that the query text gives more than once, decoded;
// none when each comes at most once (or the text does not decode).
std::optional<std::string> repeated_query_key(std::string_view raw, std::initializer_list<std::string_view> keys);

}  // namespace extract
}  // namespace quillo_tauri::server
