/*
 * Builds a client for the GBIF API, asks it for the species facet of an area, and turns species
 * keys into names with one request per key. Both queries go through http_get_all, so the same body
 * cap and the caller's deadline apply to each. A failure ends the area query with an error,
 * whereas the name look-up drops the key concerned and goes on.
 */
#include "app/taxonomy/gbif.h"

#include <nlohmann/json.hpp>

#include "app/http/reason_phrase.h"

namespace quillo_tauri::server::gbif {

namespace sl = quillo_core::species_lists;
using nlohmann::json;
using quillo_core::fail;
using quillo_core::Result;

quillo_core::Result<HttpClient> gbif_client(std::string_view base) {
    auto client = TRY(HttpClient::build(std::string(base), kTimeout));
    client.user_agent = std::string(kUserAgent);
    return client;
}

Result<std::vector<sl::FacetPair>> gbif_species_in_area(const HttpClient& client, const sl::Area& area,
                                                        std::chrono::steady_clock::time_point deadline) {
    // The client's base ends with '/', the facet address is built without one.
    std::string base = client.base;
    while (!base.empty() && base.back() == '/') base.pop_back();
    const std::string url = sl::gbif_facet_url(base, area, sl::kGbifFacetLimit);
    auto answers = http_get_all(client, std::span(&url, 1), kMaxGbifBody, deadline);
    auto answer = TRY(std::move(answers.front()));
    // Checked before parsing, so that a 404 with an HTML page is reported by its status and not as
    // a JSON error.
    if (answer.status < 200 || answer.status > 299)
        return fail("GBIF HTTP {} {}", answer.status, reason_phrase(static_cast<unsigned>(answer.status)));
    json parsed;
    try {
        // This form of parse throws on malformed text; the catch turns that into a failed Result.
        parsed = json::parse(answer.body);
    } catch (const json::exception& e) {
        return fail("{}", e.what());
    }
    return sl::parse_gbif_species_facet(parsed);
}

std::vector<std::pair<std::string, std::uint64_t>> gbif_names(const HttpClient& client,
                                                              std::span<const sl::FacetPair> pairs,
                                                              std::chrono::steady_clock::time_point deadline) {
    // Keys are integers by the time they get here, so the path cannot be
    // steered by the text of an answer.
    std::vector<std::string> urls;
    urls.reserve(pairs.size());
    for (const auto& [key, count] : pairs) urls.push_back(client.base + "v1/species/" + std::to_string(key));
    auto answers = http_get_all(client, urls, kMaxGbifBody, deadline);
    std::vector<std::pair<std::string, std::uint64_t>> names;
    // answers[i] is matched with pairs[i] by position, so a skipped answer must still advance the
    // index or later names would get another key's count.
    for (std::size_t i = 0; i < answers.size(); ++i) {
        if (!answers[i]) continue;
        // The record is read whatever the status: an error page names nothing.
        const json record = json::parse(answers[i]->body, nullptr, false);
        // With exceptions off, malformed text gives a discarded value, which is not an object and
        // is skipped here.
        if (!record.is_object()) continue;
        // The pointer reaches into record and is good for this iteration only. A null or numeric
        // value counts as missing, so "species" can still stand in.
        auto text = [&](const char* key) -> const std::string* {
            auto it = record.find(key);
            return it != record.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
        };
        const std::string* name = text("canonicalName");
        if (!name) name = text("species");
        if (name) names.emplace_back(*name, pairs[i].second);
    }
    return names;
}

}  // namespace quillo_tauri::server::gbif
