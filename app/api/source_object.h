// One source as the external API's source list shows it.
#pragma once

#include <map>
#include <string>

#include <nlohmann/json.hpp>

#include "core/store/catalogs.h"

namespace quillo_tauri::server::v1 {

// Who declared each source, its links and whether its scans are armed, by
// source name (a source without a row has no entry).
using DeclarationFacts = std::map<std::string, quillo_core::store::DeclaredSource>;

// The ten members {"active","declaredBy","id","kind","label","links","path",
// "photoCount","reachable","scanArmed"} of one source-list entry (its
// "name", "kind", "path", "images", "reachable" and "active"), in that
// order. A member the entry lacks gives null, a name that is not text the
// empty id; links that do not parse give an empty array.
nlohmann::json source_object(const nlohmann::json& entry, const DeclarationFacts& facts);

}  // namespace quillo_tauri::server::v1
