// The small catalog services the batch machinery asks of the Lightroom
// Classic side: the photo list of a request and the photos a catalog
// already holds.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/db/gate.h"
#include "core/support/guarded.h"

namespace quillo_tauri::lrcat {

// The photo identifiers of a request body's "lr_ids": each string trimmed
// of surrounding white space; non-strings and strings left empty ignored;
// duplicates dropped (first occurrence kept); in array order. Empty when the
// key is absent or not an array.
std::vector<std::string> rerun_lr_ids(const nlohmann::json& body);

// The photo identifiers of the source `catalog`; empty when the read fails.
std::set<std::string> known_lr_ids(quillo_core::db::ReadPool& pool, const std::string& catalog);

}  // namespace quillo_tauri::lrcat
