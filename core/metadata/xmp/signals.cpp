// The parts of the signal readers that work on text and bytes only; the
// file-reading entry points live in signal_files.cpp.
#include "core/metadata/xmp/signals.h"

#include <charconv>
#include <cmath>
#include <cstring>

#include "core/text/text.h"
#include "core/metadata/xmp/packet.h"

namespace quillo_core::xmp {

namespace {

// A signed 32-bit decimal integer: an optional sign, then digits only.
std::optional<std::int32_t> parse_i32(std::string_view s) {
    // std::from_chars reads a leading minus but not a plus, so the plus is dropped by hand. The
    // check after it keeps "+-3" from being read as -3.
    if (s.starts_with('+')) {
        s.remove_prefix(1);
        if (s.starts_with('-')) return std::nullopt;
    }
    std::int32_t v = 0;
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    // Leftover characters fail the parse, so "4.5" gives none rather than 4; a value outside 32
    // bits gives none through ec.
    if (ec != std::errc() || end != s.data() + s.size() || s.empty()) return std::nullopt;
    return v;
}

// A decimal floating-point number, all of the text.
std::optional<double> parse_f64(std::string_view s) {
    if (s.starts_with('+')) {
        s.remove_prefix(1);
        if (s.starts_with('-')) return std::nullopt;
    }
    if (s.empty()) return std::nullopt;
    double v = 0;
    // This format also reads "inf" and "nan", so a caller that needs a finite number must test for
    // it, as read_gps does.
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, std::chars_format::general);
    if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
    return v;
}

// Left without its closing bracket because attributes may follow the element name.
constexpr std::string_view kMetaOpen = "<x:xmpmeta";
constexpr std::string_view kMetaClose = "</x:xmpmeta>";

}  // namespace

RatingLabel parse_rating_label(std::string_view packet) {
    RatingLabel out;
    // A rating that is not an integer ends up as none, like a missing one, and the label is still
    // read.
    if (const auto r = parse_field_str(packet, "xmp:Rating")) out.rating = parse_i32(taxonomy::trim_unicode(*r));
    out.label = parse_field_str(packet, "xmp:Label");
    return out;
}

namespace {

// Splits the signed rating into two exclusive results: -1 sets reject and leaves rating empty, 0
// stays a rating of 0, and 7 becomes 5.
RatingLabelReject to_result(RatingLabel rl) {
    RatingLabelReject out;
    out.label = std::move(rl.label);
    if (rl.rating) {
        if (*rl.rating < 0)
            out.reject = true;
        else
            out.rating = std::min<std::int32_t>(*rl.rating, 5);
    }
    return out;
}

// Tests presence, not value: a rating of 0 counts as a signal.
bool has_any(const RatingLabelReject& r) { return r.rating || r.label || r.reject; }

}  // namespace

RatingLabelReject rating_label_reject_of_packet(std::string_view packet) { return to_result(parse_rating_label(packet)); }

RatingLabelReject read_rating_label_reject_jpeg_bytes(std::span<const std::uint8_t> bytes) {
    const auto packet = jpeg_packet_of(bytes);
    if (!packet) return {};
    return to_result(parse_rating_label(*packet));
}

RatingLabelReject read_rating_label_reject_any_bytes(std::span<const std::uint8_t> bytes) {
    // A JPEG packet without any signal does not end the search; the byte scan below still runs.
    if (RatingLabelReject jpeg = read_rating_label_reject_jpeg_bytes(bytes); has_any(jpeg)) return jpeg;
    // Raw, TIFF, HEIF and other containers embed the packet somewhere in
    // their bytes: take each <x:xmpmeta>…</x:xmpmeta> span in turn.
    const std::string_view all(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    std::size_t from = 0;
    while (true) {
        const std::size_t open = all.find(kMetaOpen, from);
        if (open == std::string_view::npos) break;
        const std::size_t close = all.find(kMetaClose, open + kMetaOpen.size());
        // With no close tag after this point, no later span can be complete either.
        if (close == std::string_view::npos) break;
        const std::size_t end = close + kMetaClose.size();
        const std::string_view packet = all.substr(open, end - open);
        // Must come before the checks below: a skipped packet would otherwise be found again
        // without end.
        from = end;
        if (!taxonomy::valid_utf8(packet)) continue;
        RatingLabel rl = parse_rating_label(packet);
        // A negative rating also stops here, as a reject. A packet with only a label stops the
        // search too, so ratings in later packets are not looked at.
        if (rl.rating) return to_result(std::move(rl));
        if (rl.label) return RatingLabelReject{std::move(rl.label), std::nullopt, false};
    }
    return {};
}

std::optional<std::string> color_label_of(const std::optional<std::string>& label) {
    if (!label) return std::nullopt;
    std::string lower = taxonomy::unicode_lower(taxonomy::trim_unicode(*label));
    // The whole trimmed text must match: " Green " gives "green", while "dark green" gives none.
    for (const char* name : {"red", "orange", "yellow", "green", "blue", "purple", "pink"})
        if (lower == name) return lower;
    return std::nullopt;
}

// The last character gives the sign, the rest is split at commas into degrees, minutes and
// seconds. "2,30S" gives -(2 + 30/60) = -2.5. The range is left to the caller.
std::optional<double> parse_xmp_gps_coord(std::string_view text) {
    text = taxonomy::trim_unicode(text);
    if (text.empty()) return std::nullopt;
    char dir = text.back();
    if (dir >= 'a' && dir <= 'z') dir = static_cast<char>(dir - 'a' + 'A');
    double sign;
    if (dir == 'N' || dir == 'E')
        sign = 1;
    else if (dir == 'S' || dir == 'W')
        sign = -1;
    else
        return std::nullopt;
    const std::string_view body = text.substr(0, text.size() - 1);
    double parts[3];
    std::size_t count = 0;
    std::size_t at = 0;
    while (true) {
        const std::size_t comma = body.find(',', at);
        const std::string_view part = body.substr(at, comma == std::string_view::npos ? std::string_view::npos : comma - at);
        // Checked before the store, so a fourth part is refused instead of running past the array.
        if (count == 3) return std::nullopt;
        const auto v = parse_f64(taxonomy::trim_unicode(part));
        if (!v) return std::nullopt;
        parts[count++] = *v;
        if (comma == std::string_view::npos) break;
        at = comma + 1;
    }
    if (count == 3) return sign * (parts[0] + parts[1] / 60 + parts[2] / 3600);
    if (count == 2) return sign * (parts[0] + parts[1] / 60);
    // Degrees alone, as in "48.5N", are not accepted.
    return std::nullopt;
}

}  // namespace quillo_core::xmp
