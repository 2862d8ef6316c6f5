// How a new value is combined with what a text field of a file already
// holds, as configured for a field and as recorded in the file's own write
// records.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quillo_core::xmp {

class WriteMode {
public:
    enum class Kind { FillIfEmpty, Replace, Append, Other };

    // The mode of a record that carries no Mode at all: the other mode
    // holding the empty text.
    WriteMode() = default;

    static WriteMode fill_if_empty() { return WriteMode(Kind::FillIfEmpty); }
    static WriteMode replace() { return WriteMode(Kind::Replace); }
    static WriteMode append() { return WriteMode(Kind::Append); }

    // A mode text read from a file's record: "fillIfEmpty", "replace" and
    // "append" (exactly, case-sensitive) give their modes; any other text
    // is kept verbatim as the other mode, so writing the record again
    // carries it unchanged.
    static WriteMode from_text(std::string_view text);
    // A mode text of the configuration: only the three known texts give a
    // mode; "skip" and everything else give none (the field is not written).
    static std::optional<WriteMode> known_from_text(std::string_view text);

    Kind kind() const { return kind_; }
    bool is_known() const { return kind_ != Kind::Other; }
    // The stored text: the known modes' names, or the other mode's text.
    std::string_view text() const;

    bool operator==(const WriteMode&) const = default;

private:
    explicit WriteMode(Kind kind) : kind_(kind) {}

    Kind kind_ = Kind::Other;
    std::string other_;
};

// The text form of a configured mode: the mode's text, or "skip" for none.
std::string_view config_mode_text(const std::optional<WriteMode>& mode);

}  // namespace quillo_core::xmp
