/*
 * Maps mode texts to WriteMode values and back through one set of constants, so a known mode reads
 * back from the text it was written as.
 */
#include "core/metadata/xmp/write_mode.h"

namespace quillo_core::xmp {

namespace {

constexpr std::string_view kFillIfEmpty = "fillIfEmpty";
constexpr std::string_view kReplace = "replace";
constexpr std::string_view kAppend = "append";

}  // namespace

WriteMode WriteMode::from_text(std::string_view text) {
    if (auto known = known_from_text(text)) return *known;
    WriteMode m;
    // The default constructor already set the kind to Other, so only the text is missing.
    m.other_ = std::string(text);
    return m;
}

std::optional<WriteMode> WriteMode::known_from_text(std::string_view text) {
    if (text == kFillIfEmpty) return fill_if_empty();
    if (text == kReplace) return replace();
    if (text == kAppend) return append();
    return std::nullopt;
}

std::string_view WriteMode::text() const {
    switch (kind_) {
    case Kind::FillIfEmpty: return kFillIfEmpty;
    case Kind::Replace: return kReplace;
    case Kind::Append: return kAppend;
    case Kind::Other: break;
    }
    // The view points into this object and must not outlive it.
    return other_;
}

std::string_view config_mode_text(const std::optional<WriteMode>& mode) {
    return mode ? mode->text() : std::string_view("skip");
}

}  // namespace quillo_core::xmp
