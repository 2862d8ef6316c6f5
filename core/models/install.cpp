#include "core/models/install.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>

#include <unistd.h>

#include "core/support/applog.h"
#include "core/support/atomic_file.h"
#include "core/support/guarded.h"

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

fs::path pending_path(const fs::path& path) {
    fs::path p = path;
    p += std::string(kPendingSuffix);
    return p;
}

namespace {

bool valid_utf8(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        const auto c = static_cast<unsigned char>(s[i]);
        std::size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
        if (n == 0 || i + n > s.size()) return false;
        for (std::size_t k = 1; k < n; ++k)
            if ((static_cast<unsigned char>(s[i + k]) >> 6) != 0x2) return false;
        i += n;
    }
    return true;
}

}  // namespace

std::vector<fs::path> pending_in(const fs::path& folder) {
    std::vector<fs::path> out;
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) return out;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        std::error_code fec;
        if (!it->is_regular_file(fec) || fec) continue;
        const std::string name = it->path().filename().string();
        if (!valid_utf8(name) || !name.ends_with(kPendingSuffix) || name.size() == kPendingSuffix.size()) continue;
        out.push_back(it->path());
    }
    std::sort(out.begin(), out.end());
    return out;
}

namespace {

Guarded<std::function<void(const fs::path&)>>& rename_probe() {
    static Guarded<std::function<void(const fs::path&)>> probe;
    return probe;
}

// A fresh hidden sibling name for a folder moved out of the way.
fs::path aside_name(const fs::path& target) {
    static std::atomic<unsigned> counter{0};
    return target.parent_path() /
           fmt::format(".{}.replaced-{}-{}", target.filename().string(), ::getpid(), counter++);
}

}  // namespace

namespace detail {
void set_apply_pending_probe(std::function<void(const fs::path& pending)> probe) {
    rename_probe().set(std::move(probe));
}
}  // namespace detail

std::size_t apply_pending(const fs::path& models_dir) {
    std::size_t placed = 0;
    for (const auto& pending : pending_in(models_dir)) {
        const std::string text = pending.string();
        const fs::path target = text.substr(0, text.size() - kPendingSuffix.size());
        std::error_code ec;
        // The rename replaces a file in one step, so the installed model stays
        // usable until the new one has taken its place. A folder cannot be
        // replaced by a file: it moves aside first, and comes back when the
        // new file cannot be put in place.
        std::optional<fs::path> aside;
        if (fs::is_directory(fs::symlink_status(target, ec))) {
            aside = aside_name(target);
            fs::rename(target, *aside, ec);
            if (ec) {
                applog::durable(fmt::format("[models] {} toujours utilisé ({}) — l'installation reste en attente",
                                            target.string(), ec.message()));
                continue;
            }
        }
        if (auto probe = rename_probe().get()) probe(pending);
        fs::rename(pending, target, ec);
        if (ec) {
            applog::durable(fmt::format("[models] impossible de poser {} → {} : {}", pending.string(),
                                        target.string(), ec.message()));
            if (aside) {
                std::error_code back;
                fs::rename(*aside, target, back);
                if (back)
                    applog::durable(fmt::format("[models] impossible de remettre {} → {} : {}", aside->string(),
                                                target.string(), back.message()));
            }
            continue;
        }
        if (aside) {
            fs::remove_all(*aside, ec);
            if (ec)
                applog::durable(
                    fmt::format("[models] impossible de retirer l'ancien {} : {}", aside->string(), ec.message()));
        }
        applog::durable(fmt::format("[models] installation en attente posée : {}", target.string()));
        ++placed;
    }
    return placed;
}

}  // namespace quillo_core::models
