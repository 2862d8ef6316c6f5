/*
 * Runs the open panels and turns the chosen locations into path texts or attachment records, and
 * reads the accent colour on the main thread. The panel pickers share one path: ask the panel,
 * treat no answer as a cancel, then convert each location. Errors travel as text in std::expected,
 * while a cancel is an ordinary empty result. The registration at the end wraps these functions as
 * asynchronous commands over one shared context.
 */
#include "app/shell/pickers.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <future>

#include <fmt/format.h>

#include "app/platform/open_panel.h"
#include "app/platform/window_shell.h"
#include "core/support/float_cast.h"
#include "core/text/text.h"

namespace quillo_tauri::shell {

namespace fs = std::filesystem;
namespace tx = quillo_core::taxonomy;
using platform::OpenKind;
using platform::SaveFilter;

namespace {

// A context without a panel answers as if the user had cancelled.
std::optional<std::vector<std::string>> ask(const PickersContext& ctx, OpenKind kind, const SaveFilter& filter) {
    if (!ctx.panel) return std::nullopt;
    return ctx.panel->choose(kind, filter);
}

// One chosen item as a path text; "" when cancelled.
PickResult pick_one(const PickersContext& ctx, OpenKind kind, const SaveFilter& filter) {
    auto chosen = ask(ctx, kind, filter);
    if (!chosen || chosen->empty()) return std::string();
    auto path = platform::location_path(chosen->front());
    if (!path) return std::unexpected(std::move(path.error()));
    return tx::utf8_lossy(path->string());
}

// Reads the file (up to `expected` bytes, fewer when it shrank); 0 or the
// error number.
int read_whole(const fs::path& path, std::size_t expected, std::string& out) {
    // O_CLOEXEC keeps the descriptor from being inherited by programs started meanwhile on other
    // threads.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return errno;
    out.assign(expected, '\0');
    std::size_t done = 0;
    while (done < expected) {
        // One read may return fewer bytes than asked, so the loop continues at `done` until the
        // expected count or the end of the file.
        const ssize_t n = ::read(fd, out.data() + done, expected - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            // Saved before close, which may overwrite errno.
            const int e = errno;
            ::close(fd);
            return e;
        }
        if (n == 0) break;
        done += static_cast<std::size_t>(n);
    }
    ::close(fd);
    // Cuts the unused zero bytes when the file ended before `expected`.
    out.resize(done);
    return 0;
}

}  // namespace

std::string base64_standard(std::string_view bytes) {
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    // Each started group of 3 bytes takes 4 characters: 4 bytes give (4 + 2) / 3 * 4 = 8.
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 2 < bytes.size(); i += 3) {
        const auto a = static_cast<unsigned char>(bytes[i]), b = static_cast<unsigned char>(bytes[i + 1]),
                   c = static_cast<unsigned char>(bytes[i + 2]);
        // Regroups 24 bits into four 6-bit indexes: "Man" (77, 97, 110) gives 19, 22, 5 and 46,
        // which is "TWFu".
        out += kAlphabet[a >> 2];
        out += kAlphabet[((a & 3) << 4) | (b >> 4)];
        out += kAlphabet[((b & 15) << 2) | (c >> 6)];
        out += kAlphabet[c & 63];
    }
    // One or two bytes are left over. The missing bits count as zero and "=" fills the group: "M"
    // becomes "TQ==" and "Ma" becomes "TWE=".
    if (i < bytes.size()) {
        const auto a = static_cast<unsigned char>(bytes[i]);
        const bool two = i + 1 < bytes.size();
        const auto b = two ? static_cast<unsigned char>(bytes[i + 1]) : 0;
        out += kAlphabet[a >> 2];
        out += kAlphabet[((a & 3) << 4) | (b >> 4)];
        out += two ? kAlphabet[(b & 15) << 2] : '=';
        out += '=';
    }
    return out;
}

PickResult pick_folder(const PickersContext& ctx) { return pick_one(ctx, OpenKind::Folder, {}); }

std::string pick_directory(const PickersContext& ctx) { return pick_one(ctx, OpenKind::Folder, {}).value_or(""); }

PickResult pick_thesaurus_file(const PickersContext& ctx) {
    return pick_one(ctx, OpenKind::File, {"Keyword thesaurus", {"csv", "txt"}});
}

PickResult pick_lrcat(const PickersContext& ctx) {
    auto picked = pick_one(ctx, OpenKind::File, {"Lightroom Catalog", {"lrcat"}});
    // An error or a cancel goes back as it is; without this, a cancel's empty text would be
    // refused as a wrong file type.
    if (!picked || picked->empty()) return picked;
    // Lower-cased for the comparison only: "Photos.LRCAT" is accepted and returned with its own
    // spelling.
    const std::string low = tx::ascii_lower(*picked);
    if (low.size() >= 6 && low.ends_with(".lrcat")) return picked;
    return std::unexpected(std::string("Please choose a Lightroom catalog (.lrcat) file."));
}

nlohmann::ordered_json PickedAttachment::to_json() const {
    nlohmann::ordered_json j;
    j["name"] = name;
    j["data"] = data;
    j["size"] = size;
    return j;
}

// All or nothing: one location that cannot be converted, measured or read fails the whole pick,
// and the files already gathered are dropped.
std::expected<std::vector<PickedAttachment>, std::string> pick_bug_attachments(const PickersContext& ctx) {
    auto chosen = ask(ctx, OpenKind::Files,
                      {"Images & documents", {"png", "jpg", "jpeg", "gif", "heic", "webp", "pdf", "txt", "log", "zip", "mov", "mp4"}});
    std::vector<PickedAttachment> out;
    // A cancel is an empty list, not an error.
    if (!chosen) return out;
    for (const auto& location : *chosen) {
        auto path = platform::location_path(location);
        if (!path) return std::unexpected(std::move(path.error()));
        const std::string shown = tx::utf8_lossy(path->string());
        PickedAttachment a;
        const std::string last = path->filename().string();
        // A path that ends in a slash has no file name, so a fixed one stands in.
        a.name = last.empty() ? "attachment" : tx::utf8_lossy(last);
        std::error_code ec;
        // The error_code overload reports a missing file or a folder through `ec` instead of
        // throwing.
        const auto size = fs::file_size(*path, ec);
        if (ec) return std::unexpected(fmt::format("{}: {}", shown, ec.message()));
        // Outside these bounds the file is not opened: `data` stays empty and only the size is
        // reported. A file of exactly kMaxAttachmentBytes still has its content read.
        if (size >= 1 && size <= kMaxAttachmentBytes) {
            std::string bytes;
            if (auto e = read_whole(*path, static_cast<std::size_t>(size), bytes); e != 0)
                return std::unexpected(fmt::format("{}: {}", shown, std::strerror(e)));
            a.data = base64_standard(bytes);
            // Counts the bytes really read, so size and data agree even when the file shrank after
            // it was measured.
            a.size = bytes.size();
        } else {
            a.size = size;
        }
        out.push_back(std::move(a));
    }
    return out;
}

std::string accent_text(const platform::Rgb& rgb) {
    auto channel = [](double v) {
        // Clamped after rounding so that a channel stays within two hex digits. Red 1.0, green 0.5
        // and blue 0 give 255, 128 and 0, hence "#ff8000".
        const std::uint32_t n = quillo_core::float_cast::round_u32(v * 255.0);
        return n > 255 ? 255u : n;
    };
    return fmt::format("#{:02x}{:02x}{:02x}", channel(rgb.red), channel(rgb.green), channel(rgb.blue));
}

std::optional<std::string> system_accent_color(const PickersContext& ctx) {
    if (ctx.shell == nullptr) return std::nullopt;
    // Shared with the task because this function may give up and return first; the late task then
    // still has a live promise to fulfil.
    auto promise = std::make_shared<std::promise<std::optional<std::string>>>();
    auto answer = promise->get_future();
    auto read = ctx.accent ? ctx.accent : std::function<std::optional<platform::Rgb>()>(platform::read_accent_color);
    // Captures copies and not `ctx`, since the task may run after the caller's context is gone.
    const bool handed = ctx.shell->run_on_main_thread([promise, read] {
        std::optional<std::string> colour;
        if (auto rgb = read()) colour = accent_text(*rgb);
        promise->set_value(std::move(colour));
    });
    if (!handed) return std::nullopt;
    // A main thread that answers late is not waited for: its colour is dropped.
    if (answer.wait_for(ctx.accent_wait) != std::future_status::ready) return std::nullopt;
    // A promise destroyed without a value makes get() throw; that counts as no colour.
    try {
        return answer.get();
    } catch (...) {
        return std::nullopt;
    }
}

void register_picker_commands(platform::WindowCommands& commands, PickersContext ctx) {
    using nlohmann::json;
    using R = platform::WindowCommandResult;
    // The handlers share one immutable context, which lives as long as any of them is registered.
    auto c = std::make_shared<const PickersContext>(std::move(ctx));
    auto text_or = [](PickResult r) -> R {
        if (!r) return std::unexpected(std::move(r.error()));
        return json(std::move(*r));
    };
    commands.add_async("pick_folder", [=](const json&) { return text_or(pick_folder(*c)); });
    commands.add_async("pick_directory", [c](const json&) -> R { return json(pick_directory(*c)); });
    commands.add_async("pick_thesaurus_file", [=](const json&) { return text_or(pick_thesaurus_file(*c)); });
    commands.add_async("pick_lrcat", [=](const json&) { return text_or(pick_lrcat(*c)); });
    commands.add_async("pick_bug_attachments", [c](const json&) -> R {
        auto picked = pick_bug_attachments(*c);
        if (!picked) return std::unexpected(std::move(picked.error()));
        json list = json::array();
        // Goes through text to turn the ordered JSON into the plain json type of the answer.
        // dump() throws on invalid UTF-8, which the lossy conversion of the name prevents.
        for (const auto& a : *picked) list.push_back(json::parse(a.to_json().dump()));
        return list;
    });
    // Answers with the path it was given and does nothing else; a missing "path" makes at() throw.
    commands.add_async("grant_access", [](const json& a) -> R { return a.at("path"); });
    commands.add_async("system_accent_color", [c](const json&) -> R {
        auto colour = system_accent_color(*c);
        if (!colour) return json(nullptr);
        return json(*colour);
    });
}

}  // namespace quillo_tauri::shell
