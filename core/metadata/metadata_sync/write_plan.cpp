/*
 * Decides what one metadata write does and works out the location properties. plan_field_write
 * weighs the field's current text, the new value, the mode and the record of the previous write,
 * and answers with a skip, a conflict or a write. Each write carries a fresh record, which a later
 * call can take as previous to tell the program's own text from the photographer's.
 * location_values goes through lightroom_location first and formats only what that lets through.
 */
#include "core/metadata/metadata_sync/write_plan.h"

#include <cmath>

#include <fmt/format.h>

#include "core/metadata/xmp/packet.h"
#include "core/text/text.h"

namespace quillo_core::metadata_sync {

namespace {

using Write = FieldPlan::Write;

// text is the whole field, value only the program's part of it. The record keeps value, since that
// is what a later append has to find and take out. note marks a write that went ahead with a
// reservation.
FieldPlan write(std::string text, const WriteContext& ctx, std::string_view value, const xmp::WriteMode& mode,
                std::optional<ConflictReason> note = std::nullopt) {
    return {Write{std::move(text), record(ctx, value, mode), std::move(note)}};
}

FieldPlan conflict(ConflictReason::Kind kind, std::string text) {
    return {FieldPlan::Conflict{{kind, std::move(text)}}};
}

std::string appended(std::string_view current, std::string_view value) {
    return fmt::format("{}{}{}", current, kAppendSeparator, value);
}

bool at_item_start(std::string_view s, std::size_t pos) {
    return pos == 0 || s.substr(0, pos).ends_with(kAppendSeparator);
}
bool at_item_end(std::string_view s, std::size_t end) {
    return end == s.size() || s.substr(end).starts_with(kAppendSeparator);
}

// The first occurrence of `pattern` in `s` that covers whole items of the
// field's text, so that removing it never cuts into a word of the
// photographer's (an earlier "Owl" is not taken out of "Barn Owl").
std::size_t find_whole_items(std::string_view s, std::string_view pattern) {
    const bool opens = pattern.starts_with(kAppendSeparator);
    const bool closes = pattern.ends_with(kAppendSeparator);
    // Moves on by one so that a hit inside a longer item does not end the search: with the items
    // "Barn Owl" and "Owl", the second is found.
    for (std::size_t pos = s.find(pattern); pos != std::string_view::npos; pos = s.find(pattern, pos + 1)) {
        if ((opens || at_item_start(s, pos)) && (closes || at_item_end(s, pos + pattern.size()))) return pos;
    }
    return std::string_view::npos;
}

// Degrees, a comma, minutes with six decimals and the hemisphere letter;
// minutes that round to 60 carry into the degrees.
std::string gps_coordinate_text(double value, char positive, char negative) {
    // The sign goes into the letter alone, so the split works on the absolute value: a latitude of
    // -0.5 gives "0,30.000000S".
    const double a = std::fabs(value);
    double degrees = std::floor(a);
    std::string minutes = fmt::format("{:.6f}", (a - degrees) * 60.0);
    // Compared as text because the rounding happens in the formatting: 12.99999999999 would
    // otherwise print as 12 degrees and 60 minutes, and instead gives "13,0.000000" and the
    // letter.
    if (minutes == "60.000000") {
        degrees += 1;
        minutes = "0.000000";
    }
    return fmt::format("{:.0f},{}{}", degrees, minutes, value < 0 ? negative : positive);
}

}  // namespace

xmp::WrittenField record(const WriteContext& context, std::string_view value, const xmp::WriteMode& mode) {
    xmp::WrittenField r;
    r.field = context.field;
    r.value = std::string(value);
    r.lang = context.lang;
    r.mode = mode;
    r.template_id = context.template_id;
    r.written_at = context.written_at;
    r.run_id = context.run_id;
    return r;
}

FieldPlan plan_field_write(const std::optional<std::string>& current_text, std::string_view new_value,
                           const xmp::WriteMode& mode, const std::optional<xmp::WrittenField>& previous,
                           const WriteContext& ctx) {
    const std::string_view value = taxonomy::trim_unicode(new_value);
    // A blank value never clears a field, whatever the mode.
    if (value.empty()) return {FieldPlan::Skip{}};
    const std::string_view current = current_text ? taxonomy::trim_unicode(*current_text) : std::string_view();

    // A previous write of a mode this program does not know leaves no way to
    // tell its value from the photographer's: only replacing is safe.
    if (previous && mode.kind() != xmp::WriteMode::Kind::Replace && !previous->mode.is_known() && !current.empty())
        return conflict(ConflictReason::Kind::UnknownPreviousMode, std::string(previous->mode.text()));

    switch (mode.kind()) {
    case xmp::WriteMode::Kind::Other: return {FieldPlan::Skip{}};
    case xmp::WriteMode::Kind::Replace: return write(std::string(value), ctx, value, mode);
    case xmp::WriteMode::Kind::FillIfEmpty:
        // Text equal to the previous value is still the program's own and may be refreshed: if
        // "Mallard" was written and still stands, "Teal" replaces it, while "Mallard at dawn" is a
        // conflict.
        if (current.empty() || (previous && current == previous->value))
            return write(std::string(value), ctx, value, mode);
        return conflict(ConflictReason::Kind::ForeignContent, std::string(current));
    case xmp::WriteMode::Kind::Append: break;
    }

    if (current.empty()) return write(std::string(value), ctx, value, mode);
    const ConflictReason no_excision{ConflictReason::Kind::AppendedWithoutExcision, {}};
    // With no recorded value there is nothing to take out, so the new one goes after the existing
    // text and the write carries the note.
    if (!previous || previous->value.empty()) return write(appended(current, value), ctx, value, mode, no_excision);
    const std::string& prev = previous->value;
    if (current == prev) return write(std::string(value), ctx, value, mode);

    // Take the program's earlier appended value out before appending the
    // new one, so that values do not pile up.
    for (const std::string& pattern :
         {fmt::format("{}{}", kAppendSeparator, prev), fmt::format("{}{}", prev, kAppendSeparator), prev}) {
        // The pattern with a leading separator comes first, so the separator goes out with the
        // value. Writing | for it, "Note|Mallard" with "Mallard" recorded and "Teal" new leaves
        // "Note" and becomes "Note|Teal". "Mallard|Note" matches the second pattern and ends the
        // same way.
        std::size_t pos = find_whole_items(current, pattern);
        if (pos == std::string_view::npos) continue;
        std::string rest(current);
        rest.erase(pos, pattern.size());
        const std::string_view remainder = taxonomy::trim_unicode(rest);
        if (remainder.empty()) return write(std::string(value), ctx, value, mode);
        return write(appended(remainder, value), ctx, value, mode);
    }
    // Reached when the earlier value no longer stands as whole items, for instance after it was
    // edited; it then stays in the text.
    return write(appended(current, value), ctx, value, mode, no_excision);
}

LightroomLocation lightroom_location(const LocationFacts& f) {
    LightroomLocation out;
    if (!f.manual) return out;
    // Coordinates go out only as a finite pair, and not for a country-level place. The country and
    // its code do not depend on this.
    if (f.lat && f.lon && std::isfinite(*f.lat) && std::isfinite(*f.lon) && !f.country_level) {
        out.gps = true;
        out.lat = *f.lat;
        out.lon = *f.lon;
    }
    if (f.country) {
        std::string_view c = taxonomy::trim_unicode(*f.country);
        if (!c.empty()) out.country = std::string(c);
    }
    if (f.country_code) {
        std::string_view c = taxonomy::trim_unicode(*f.country_code);
        if (!c.empty()) out.country_code = taxonomy::ascii_upper(c);
    }
    return out;
}

std::array<LocationValue, 4> location_values(const LocationFacts& facts) {
    const LightroomLocation loc = lightroom_location(facts);
    std::optional<std::string> lat, lon;
    if (loc.gps) {
        lat = gps_coordinate_text(loc.lat, 'N', 'S');
        lon = gps_coordinate_text(loc.lon, 'E', 'W');
    }
    // Four entries come back in this order even when no fact is present; those are then without a
    // value.
    return {LocationValue{"exif:GPSLatitude", xmp::kDeclExif, std::move(lat)},
            LocationValue{"exif:GPSLongitude", xmp::kDeclExif, std::move(lon)},
            LocationValue{"photoshop:Country", xmp::kDeclPhotoshop, loc.country},
            LocationValue{"Iptc4xmpCore:CountryCode", xmp::kDeclIptcCore, loc.country_code}};
}

}  // namespace quillo_core::metadata_sync
