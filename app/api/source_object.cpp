/*
 * Builds one source-list object by joining a listing entry with the declaration filed under the
 * same name; without a declaration, defaults fill the members that come from it.
 */
#include "app/api/source_object.h"

namespace quillo_tauri::server::v1 {

using nlohmann::json;

namespace {

// An entry that is not an object acts like one without members, so the result still has its full
// shape, with nulls.
json member(const json& entry, const char* key) {
    if (!entry.is_object()) return nullptr;
    const auto it = entry.find(key);
    return it == entry.end() ? json(nullptr) : *it;
}

}  // namespace

json source_object(const json& entry, const DeclarationFacts& facts) {
    const json name_value = member(entry, "name");
    const std::string name = name_value.is_string() ? name_value.get<std::string>() : std::string();
    const auto it = facts.find(name);
    const quillo_core::store::DeclaredSource* declared = it == facts.end() ? nullptr : &it->second;
    json links = json::array();
    if (declared && declared->links) {
        // The false argument makes a parse error return a discarded value instead of throwing, and
        // links then stays the empty array.
        json parsed = json::parse(*declared->links, nullptr, false);
        if (!parsed.is_discarded()) links = std::move(parsed);
    }
    // nlohmann's objects keep their keys in ascending byte order.
    json out;
    out["active"] = member(entry, "active");
    out["declaredBy"] = declared && declared->declared_by ? json(*declared->declared_by) : json(nullptr);
    out["id"] = name;
    out["kind"] = member(entry, "kind");
    out["label"] = name;
    out["links"] = std::move(links);
    out["path"] = member(entry, "path");
    out["photoCount"] = member(entry, "images");
    out["reachable"] = member(entry, "reachable");
    // A source without a declaration counts as armed. The null test must come first, because it
    // guards the member access after it.
    out["scanArmed"] = declared == nullptr || declared->scan_armed;
    return out;
}

}  // namespace quillo_tauri::server::v1
