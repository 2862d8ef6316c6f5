// A window command's arguments read from any JSON text, for every command
// of the table. What the bodies rely on: an accepted reading holds only
// the command's own keys, none of them null, every one in its checked form,
// and reading it again gives it back unchanged; a refusal names the
// command.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "app/shell/window_command.h"

namespace {

void check(bool ok) {
    if (!ok) __builtin_trap();
}

bool is_byte_array(const nlohmann::json& v) {
    if (!v.is_array()) return false;
    for (const auto& b : v)
        if (!b.is_number_integer() || (b.is_number_unsigned() ? b.get<std::uint64_t>() > 255
                                                              : (b.get<std::int64_t>() < 0 || b.get<std::int64_t>() > 255)))
            return false;
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    namespace shell = quillo_tauri::shell;
    using nlohmann::json;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const json args = json::parse(text, nullptr, false);
    if (args.is_discarded()) return 0;
    for (const auto& spec : shell::command_table()) {
        check(shell::find_command(spec.name) == &spec);
        const auto read = shell::read_arguments(spec, args);
        if (!read) {
            check(read.error().find(std::string(spec.name)) != std::string::npos);
            continue;
        }
        check(read->is_object());
        for (const auto& [key, value] : read->items()) {
            const shell::ArgSpec* arg = nullptr;
            for (const auto& a : spec.args)
                if (a.key == key) arg = &a;
            check(arg != nullptr);
            check(!value.is_null());
            switch (arg->kind) {
            case shell::ArgKind::Text:
            case shell::ArgKind::OptionalText: check(value.is_string()); break;
            case shell::ArgKind::OptionalBool: check(value.is_boolean()); break;
            case shell::ArgKind::Bytes: check(is_byte_array(value)); break;
            case shell::ArgKind::OptionalAnchor: check(value.is_array() && value.size() == 4); break;
            case shell::ArgKind::Files:
                check(value.is_array());
                for (const auto& f : value) check(f.is_object() && f["filename"].is_string() && is_byte_array(f["data"]));
                break;
            case shell::ArgKind::Report: check(value.is_object()); break;
            case shell::ArgKind::Value: break;
            }
        }
        for (const auto& a : spec.args) {
            const bool optional = a.kind == shell::ArgKind::OptionalText || a.kind == shell::ArgKind::OptionalBool ||
                                  a.kind == shell::ArgKind::OptionalAnchor;
            if (!optional) check(read->contains(a.key));
        }
        const auto again = shell::read_arguments(spec, *read);
        check(again.has_value() && *again == *read);
    }
    // Names that differ from a listed one are unknown.
    check(shell::find_command(text) == nullptr || shell::find_command(text)->name == text);
    return 0;
}
