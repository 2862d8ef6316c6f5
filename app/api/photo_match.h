// POST /v1/photos/match: the sibling application describes up to 100 of its
// photos by what it knows of them, and learns for each the photo held here
// that it most surely is, with the proof, and what it needs to follow it.
// Reads only.
#pragma once

#include <vector>

#include <nlohmann/json.hpp>

#include "app/api/api_context.h"
#include "app/http/http.h"
#include "core/sources/vantor_link.h"
#include "core/store/photo_docs.h"
#include "core/support/error.h"

namespace quillo_tauri::server::v1 {

inline constexpr std::size_t kMaxMatchCandidates = 100;
// Photos considered per candidate.
inline constexpr std::int64_t kMatchRowsPerCandidate = 50;
// File names a candidate is searched by.
inline constexpr std::size_t kMatchNamePatterns = 3;

struct MatchBody {
    std::vector<quillo_core::vantor_link::MatchCandidate> candidates;
};
quillo_core::Result<MatchBody> decode_match_body(const nlohmann::json& body);

// What a candidate is searched by: its photo ids (this system's id it
// carries, and its host's id in the form photos of that host have here),
// its paths, and its first three file names.
quillo_core::store::MatchSearch match_search(const quillo_core::vantor_link::MatchCandidate& c);

// The route: the bound, then every candidate graded on one reader.
Response match_photos(const ApiContext& ctx, const MatchBody& body);

}  // namespace quillo_tauri::server::v1
