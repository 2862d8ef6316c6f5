// What a text field of a file becomes when the program writes a new value
// into it: the field may already hold the photographer's text, another
// application's or the program's own earlier value, which the program's
// own write record tells apart. Also the photo's location properties.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/metadata/metadata_sync/location_facts.h"
#include "core/metadata/xmp/write_mode.h"
#include "core/metadata/xmp/written_field.h"

namespace quillo_core::metadata_sync {

// Separates the values the program appends to a field's text.
inline constexpr std::string_view kAppendSeparator = " \u00B7 ";

// One field write, as the caller describes it.
struct WriteContext {
    std::string field;
    std::string written_at;
    std::string run_id;
    std::optional<std::string> lang;
    std::optional<std::string> template_id;
};

xmp::WrittenField record(const WriteContext& context, std::string_view value, const xmp::WriteMode& mode);

struct ConflictReason {
    enum class Kind { ForeignContent, UnknownPreviousMode, AppendedWithoutExcision };
    Kind kind = Kind::ForeignContent;
    // The field's current text (ForeignContent) or the previous record's
    // mode text (UnknownPreviousMode); empty otherwise.
    std::string text;
    bool operator==(const ConflictReason&) const = default;
};

struct FieldPlan {
    struct Write {
        std::string text;
        xmp::WrittenField record;
        std::optional<ConflictReason> note;
        bool operator==(const Write&) const = default;
    };
    struct Conflict {
        ConflictReason reason;
        bool operator==(const Conflict&) const = default;
    };
    struct Skip {
        bool operator==(const Skip&) const = default;
    };
    std::variant<Write, Conflict, Skip> decision;
    bool operator==(const FieldPlan&) const = default;
};

FieldPlan plan_field_write(const std::optional<std::string>& current, std::string_view new_value,
                           const xmp::WriteMode& mode, const std::optional<xmp::WrittenField>& previous,
                           const WriteContext& context);

struct LightroomLocation {
    bool gps = false;
    double lat = 0;
    double lon = 0;
    std::optional<std::string> country;
    std::optional<std::string> country_code;
    bool operator==(const LightroomLocation&) const = default;
};

// Nothing unless the location was set by hand; no position for a
// country-level placement.
LightroomLocation lightroom_location(const LocationFacts& facts);

struct LocationValue {
    std::string_view property;
    std::string_view decl;
    // None: this photo gives nothing for the property.
    std::optional<std::string> value;
    bool operator==(const LocationValue&) const = default;
};

// GPS latitude and longitude ("12,30.000000S"), country and country code.
std::array<LocationValue, 4> location_values(const LocationFacts& facts);

}  // namespace quillo_core::metadata_sync
