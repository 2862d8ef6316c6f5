/*
 * Matches photos described by another application to the rows held here. decode_match_body parses
 * the request, match_search turns a candidate into ids, paths and file names to look up, and
 * match_one grades the rows found and keeps the best. The search only narrows the field; vl::grade
 * decides whether a row matches and how surely. Answers follow the order of the candidates and
 * repeat each one's ref, so the caller can pair them up.
 */
#include "app/api/photo_match.h"

#include <exception>

#include <fmt/format.h>

#include "app/api/api_error.h"
#include "app/api/install_id.h"
#include "app/api/photo_links.h"
#include "app/http/extract.h"
#include "core/support/applog.h"

namespace quillo_tauri::server::v1 {

using nlohmann::json;
namespace vl = quillo_core::vantor_link;
namespace store = quillo_core::store;

namespace {

std::string_view last_component(std::string_view path) {
    // Both separators count, whatever the platform. "/a/b.jpg" gives "b.jpg", and "/a/" gives an
    // empty name, which match_search skips.
    const auto cut = path.find_last_of("/\\");
    return cut == std::string_view::npos ? path : path.substr(cut + 1);
}

json no_match(const vl::MatchCandidate& c) { return json{{"level", nullptr}, {"ref", c.ref}}; }

json match_one(quillo_core::db::Connection& conn, const vl::MatchCandidate& c, std::string_view install_id) {
    const store::MatchSearch search = match_search(c);
    if (search.empty()) return no_match(c);
    auto rows = store::match_rows(conn, search, kMatchRowsPerCandidate);
    if (!rows) {
        quillo_core::applog::durable(fmt::format("[quillo] /v1/photos/match: {}", rows.error().to_string()));
        // A database error costs this candidate its match but not the rest of the batch.
        return no_match(c);
    }
    // The first row of the highest level wins.
    const store::MatchRow* best = nullptr;
    // best points into rows, so rows must stay unchanged until the answer is built. best and
    // best_grade are set together, and best_grade holds a value whenever best is not null.
    std::optional<std::pair<vl::MatchLevel, std::string>> best_grade;
    for (const auto& row : *rows) {
        auto g = vl::grade(c, install_id, row.known);
        if (!g) continue;
        // This relies on MatchLevel ordering a surer match higher. Between rows of equal level the
        // order from match_rows decides, because only a strictly higher level replaces the best.
        if (!best_grade || g->first > best_grade->first) {
            best = &row;
            best_grade = std::move(g);
        }
    }
    if (!best) return no_match(c);
    json sigs = json::object();
    // render_sigs_of gives an empty map on a database error, so the match is still answered, with
    // an empty renderSigs.
    for (auto& [kind, sig] : render_sigs_of(conn, best->known.lr_id)) sigs[kind] = std::move(sig);
    return json{{"analyzedAt", best->analyzed_at ? json(*best->analyzed_at) : json(nullptr)},
                {"catalog", best->catalog ? json(*best->catalog) : json(nullptr)},
                {"level", vl::to_string(best_grade->first)},
                {"photoId", best->known.lr_id},
                {"proof", best_grade->second},
                {"ref", c.ref},
                {"renderSigs", std::move(sigs)},
                {"rev", best->rev}};
}

}  // namespace

quillo_core::Result<MatchBody> decode_match_body(const json& body) {
    if (!body.is_object())
        return quillo_core::fail("invalid type: {}, expected struct MatchBody", extract::detail::json_kind(body));
    const auto it = body.find("candidates");
    if (it == body.end()) return quillo_core::fail("missing field `candidates`");
    if (!it->is_array())
        return quillo_core::fail("candidates: invalid type: {}, expected a sequence", extract::detail::json_kind(*it));
    MatchBody out;
    out.candidates.reserve(it->size());
    for (const auto& e : *it) {
        auto c = vl::match_candidate_from_value(e);
        // One candidate that does not decode refuses the whole body.
        if (!c) return std::unexpected(std::move(c).error().context("candidates"));
        out.candidates.push_back(std::move(*c));
    }
    return out;
}

store::MatchSearch match_search(const vl::MatchCandidate& c) {
    store::MatchSearch s;
    if (c.quillo) s.ids.push_back(c.quillo->photo_id);
    if (c.host && c.host->external_id && !c.host->external_id->empty()) {
        // Photos library photos carry their asset id behind "ap:" here.
        const bool apple = c.host->kind == vl::HostKind::apple;
        s.ids.push_back(apple ? "ap:" + *c.host->external_id : *c.host->external_id);
    }
    s.paths = c.paths;
    std::vector<std::string> names;
    if (c.file && c.file->name && !c.file->name->empty()) names.push_back(*c.file->name);
    for (const auto& p : c.paths)
        if (const auto name = last_component(p); !name.empty()) names.emplace_back(name);
    // The candidate's own file name was added first, so it survives the cut. Repeats use up places
    // too: name a.jpg with paths /x/a.jpg, /y/b.jpg and /z/c.jpg leaves a.jpg, a.jpg, b.jpg. The
    // paths themselves are not cut.
    if (names.size() > kMatchNamePatterns) names.resize(kMatchNamePatterns);
    s.names = std::move(names);
    return s;
}

Response match_photos(const ApiContext& ctx, const MatchBody& body) {
    if (body.candidates.size() > kMaxMatchCandidates)
        return api_error_details(400, errors::kTooManyCandidates,
                                 fmt::format("at most {} candidates per call", kMaxMatchCandidates),
                                 json{{"max", kMaxMatchCandidates}});
    json matches = json::array();
    try {
        const std::string install = install_id_of(ctx);
        auto reader = ctx.read_pool->lock();
        for (const auto& c : body.candidates) matches.push_back(match_one(*reader, c, install));
    } catch (const std::exception& e) {
        quillo_core::applog::durable(fmt::format("[quillo] /v1/photos/match: {}", e.what()));
        // Matches graded before the exception are dropped too, so the caller gets an empty list
        // and not one that stops partway.
        matches = json::array();
    }
    return Response::json(json{{"matches", std::move(matches)}});
}

}  // namespace quillo_tauri::server::v1
