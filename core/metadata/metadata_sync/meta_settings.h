// The metadata write-back settings as the writer uses them: the fields that
// take part in writing, with their configuration, the global keywords
// template, the fallback texts and the analysis-block switch.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/db/duckdb.h"
#include "core/metadata/metadata_sync/field_config.h"

namespace quillo_core::metadata_sync {

struct MetaField {
    std::string name;
    FieldConfig config;
    bool operator==(const MetaField&) const = default;
};

struct MetaSettings {
    // Title, description, headline, keywords in that order, each only when
    // it is enabled, added and has a mode that writes.
    std::vector<MetaField> fields;
    std::string keywords_global_template;
    std::map<std::string, std::string> fallbacks;
    bool analysis_block = true;

    // Never fails: unreadable settings read as their defaults.
    static MetaSettings load_from(db::Connection& conn);

    // The configuration of a written field, or null when it is not written.
    const FieldConfig* field(std::string_view name) const;
};

}  // namespace quillo_core::metadata_sync
