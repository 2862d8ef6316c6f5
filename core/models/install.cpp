#include "core/models/install.h"

#include <nlohmann/json.hpp>

#include "core/atomic_file.h"

namespace quillo_core::models {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

Result<InstalledState> parse_installed(std::string_view text) {
    // The parser would skip a byte-order mark silently; it is not whitespace.
    if (text.starts_with("\xEF\xBB\xBF")) return fail("byte-order mark before the JSON object");
    json doc;
    try {
        doc = json::parse(text);
    } catch (const json::exception& e) {
        return fail("{}", e.what());
    }
    if (!doc.is_object()) return fail("not a JSON object");
    InstalledState st;
    for (const auto& [id, version] : doc.items()) {
        if (!version.is_string()) return fail("the revision of `{}` is not a string", id);
        st.versions.insert_or_assign(id, version.get<std::string>());
    }
    return st;
}

}  // namespace

fs::path installed_json_path(const fs::path& models_dir) { return models_dir / kInstalledJson; }

Result<InstalledState> InstalledState::read(const fs::path& models_dir) {
    auto path = installed_json_path(models_dir);
    // A folder in its place opens but reads as nothing; it is not a record.
    std::error_code ec;
    if (fs::is_directory(path, ec)) {
        Error e(fmt::format("cannot read {}: it is a folder", path.string()));
        return std::unexpected(std::move(e).with_code("unreadable"));
    }
    auto text = read_file(path);
    if (!text) {
        if (text.error().code() == "not_found") return InstalledState{};
        return std::unexpected(std::move(text.error()).with_code("unreadable"));
    }
    auto st = parse_installed(*text);
    if (!st) {
        return std::unexpected(
            std::move(st.error()).context(fmt::format("read {}", path.string())).with_code("malformed"));
    }
    return st;
}

InstalledState InstalledState::load(const fs::path& models_dir) {
    auto st = read(models_dir);
    return st ? std::move(*st) : InstalledState{};
}

std::optional<std::string> InstalledState::version_of(std::string_view id) const {
    auto it = versions.find(id);
    if (it == versions.end()) return std::nullopt;
    return it->second;
}

}  // namespace quillo_core::models
