// One record of the program's own list of the text fields it wrote into a
// file (quillo:Written): what it wrote, how and when, so that a later write
// can tell whether the field still holds the program's own value.
#pragma once

#include <optional>
#include <string>

#include "core/metadata/xmp/write_mode.h"

namespace quillo_core::xmp {

struct WrittenField {
    // The field's name; a record replaces the earlier one of the same name.
    std::string field;
    // The value written (empty when the record carries none).
    std::string value;
    // The language of a language-alternative field's value.
    std::optional<std::string> lang;
    WriteMode mode;
    std::optional<std::string> template_id;
    // Write time, "@<seconds>Z".
    std::string written_at;
    std::string run_id;

    bool operator==(const WrittenField&) const = default;
};

}  // namespace quillo_core::xmp
