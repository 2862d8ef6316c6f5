/*
 * Edits the Photos library along two paths: album membership through PhotoKit change blocks, and
 * keywords and showing an item through generated AppleScript. The free functions taking a
 * `PhotosContext` fetch the current library and forward to it, except that keyword edits go into a
 * queue to be applied as a batch. The album methods read the library's present state, work out the
 * difference and submit one block, holding `album_lock` from the first read to the end of the
 * change. Text placed in a script passes through the same escaping, so a title or identifier
 * cannot end its string literal early.
 */
#include "app/photos/apple_photos.h"

#include <algorithm>

#include <fmt/format.h>

#include "app/photos/apple_library.h"
#include "app/photos/photos_state.h"
#include "core/text/text.h"

namespace quillo_tauri::server::apple_photos {

namespace {

using platform::KeywordEdit;
using platform::PkChangeBlock;
using platform::PkCollection;
using quillo_core::Result;

// Backslashes doubled, then double quotes escaped.
std::string script_escaped(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    for (char c : text) {
        // One pass over the input handles both characters, so a backslash added here is not
        // escaped again: a"b becomes a\"b, and a\b becomes a\\b.
        if (c == '\\' || c == '"') out.push_back('\\');
        out.push_back(c);
    }
    return out;
}

// ["A", "B"]: each title quoted with its quotes and backslashes escaped.
std::string titles_list(std::span<const std::string> titles) {
    std::string out = "[";
    for (std::size_t i = 0; i < titles.size(); ++i) {
        if (i) out += ", ";
        out += "\"" + script_escaped(titles[i]) + "\"";
    }
    return out + "]";
}

std::string trimmed_stderr(const std::string& text) {
    return std::string(quillo_core::taxonomy::trim_unicode(quillo_core::taxonomy::utf8_lossy(text)));
}

// Turns both ways of having no library, no photos state or an empty pointer in it, into one error.
// The returned shared pointer keeps the library alive for the length of the caller's edit.
quillo_core::Result<std::shared_ptr<platform::PhotosLibrary>> library_of(const PhotosContext& ctx) {
    auto library = ctx.photos ? ctx.photos->library.get() : nullptr;
    if (!library) return quillo_core::fail("no Photos library is available");
    return library;
}

}  // namespace

// "ap:ap:X" gives "X", and a bare "ap:" gives an empty string, which callers have to expect.
std::string asset_id(std::string_view lr_id) {
    while (lr_id.starts_with("ap:")) lr_id.remove_prefix(3);
    return std::string(lr_id);
}

// Without a photos state the report is called here, on the caller's thread, before this returns.
// Otherwise it travels with the edit into the queue, and a library that is absent does not show at
// this point.
void enqueue_keywords(const PhotosContext& ctx, std::string asset, std::vector<std::string> add,
                      std::vector<std::string> remove, KeywordsReport report) {
    if (!ctx.photos) {
        if (report) report(quillo_core::fail("no Photos library is available"));
        return;
    }
    ctx.photos->keywords.push(platform::KeywordEdit{std::move(asset), std::move(add), std::move(remove)},
                              std::move(report));
}

quillo_core::Result<> add_to_species_albums(const PhotosContext& ctx, const std::string& asset,
                                            std::span<const std::string> albums) {
    auto library = TRY(library_of(ctx));
    return library->add_to_species_albums(asset, albums);
}

quillo_core::Result<> remove_from_species_albums(const PhotosContext& ctx, const std::string& asset,
                                                 std::span<const std::string> albums) {
    auto library = TRY(library_of(ctx));
    return library->remove_from_species_albums(asset, albums);
}

quillo_core::Result<> reveal_in_photos(const PhotosContext& ctx, const std::string& asset) {
    auto library = TRY(library_of(ctx));
    return library->reveal_in_photos(asset);
}

// --- scripts -------------------------------------------------------------------

std::string as_script_string(std::string_view text) { return "\"" + script_escaped(text) + "\""; }

std::string keyword_batch_script(std::span<const KeywordEdit> edits) {
    std::string s;
    auto line = [&](std::string_view l) {
        s += l;
        s += '\n';
    };
    // AppleScript lists have no operation to delete an item by value, so this handler builds a new
    // list without it. Text comparison there ignores case by default, so removing "robin" also
    // takes out "Robin".
    line("on removeFromList(theList, theItem)");
    line("set newList to {}");
    line("repeat with x in theList");
    line("if (x as text) is not (theItem as text) then set end of newList to (x as text)");
    line("end repeat");
    line("return newList");
    line("end removeFromList");
    line("tell application \"Photos\"");
    for (const auto& e : edits) {
        // A block of its own lets the remaining edits run when one item is missing or refuses the
        // change. The error ends in that block, so the exit status speaks for the script as a
        // whole, not for single edits.
        line("try");
        line("set targetItem to media item id " + as_script_string(e.asset));
        line("set curKw to keywords of targetItem");
        // Guards the list operations below against an item for which Photos gives no keyword list.
        line("if curKw is missing value then set curKw to {}");
        line("set curKw to curKw as list");
        // `my` sends the call to the script's own handler; inside the `tell` block it would
        // otherwise go to Photos. With keywords {A, B}, removing A and adding C writes back {B,
        // C}, and a keyword present in both lists of the edit ends up set.
        for (const auto& k : e.remove) line("set curKw to my removeFromList(curKw, " + as_script_string(k) + ")");
        for (const auto& k : e.add) {
            const std::string q = as_script_string(k);
            line("if " + q + " is not in curKw then set curKw to curKw & {" + q + "}");
        }
        line("set keywords of targetItem to curKw");
        line("end try");
    }
    line("end tell");
    return s;
}

Result<> write_keywords_batch(platform::ScriptRunner& runner, std::span<const KeywordEdit> edits) {
    // Returns before the runner is touched, so an empty batch starts no process.
    if (edits.empty()) return {};
    const std::string script = keyword_batch_script(edits);
    dbg_log(fmt::format("write_keywords_batch: {} item(s)", edits.size()));
    auto ran = runner.run(script);
    // Two failures are kept apart: the script could not be run at all, or it ran and ended with a
    // nonzero status.
    if (!ran) return quillo_core::fail("osascript spawn: {}", ran.error().to_string());
    if (ran->status != 0) return quillo_core::fail("osascript keyword batch failed: {}", trimmed_stderr(ran->stderr_text));
    return {};
}

std::string spotlight_script(std::string_view asset) {
    return "tell application \"Photos\"\nactivate\nspotlight media item id \"" + script_escaped(asset) +
           "\"\nend tell";
}

// --- the PhotoKit library --------------------------------------------------------

std::optional<PkCollection> PhotoKitPhotosLibrary::find_top_folder() {
    // An album with this title, or a folder of the same name nested deeper, does not count.
    for (auto& c : access_->kit().top_level_collections())
        if (c.is_folder && c.title && *c.title == kSpeciesFolder) return std::move(c);
    return std::nullopt;
}

std::map<std::string, PkCollection> PhotoKitPhotosLibrary::child_albums(const PkCollection& folder) {
    std::map<std::string, PkCollection> out;
    for (auto& c : access_->kit().collections_in(folder.local_id)) {
        if (c.is_folder || !c.title || c.title->empty()) continue;
        // Copied before the move below, which takes the collection's own title away with it.
        const std::string title = *c.title;
        out.try_emplace(title, std::move(c));
    }
    return out;
}

bool PhotoKitPhotosLibrary::album_contains(const PkCollection& album, const std::string& asset) {
    // Fetches the whole member list for one lookup, so the cost grows with the album's size.
    const auto members = access_->kit().album_members(album.local_id);
    return std::find(members.begin(), members.end(), asset) != members.end();
}

Result<> PhotoKitPhotosLibrary::add_to_species_albums(const std::string& asset, std::span<const std::string> titles) {
    if (titles.empty()) return {};
    dbg_log(fmt::format("add_to_species_albums {}: {} titles = {}", asset, titles.size(), titles_list(titles)));
    // Held across both the reading and the change: two calls filing under the same new title would
    // otherwise both find it missing and create the album twice.
    std::lock_guard lock(album_lock);

    if (!access_->fetch_asset(asset)) return quillo_core::fail("apple: asset {} not found", asset);
    const auto folder = find_top_folder();
    dbg_log(fmt::format("add: Quillo folder {}", folder ? "exists" : "absent \u2192 will create"));
    // `to_add` keeps pointers into this map, so it has to stay alive and unchanged until the block
    // is built.
    const auto albums = folder ? child_albums(*folder) : std::map<std::string, PkCollection>{};

    std::vector<std::string> to_create;
    std::vector<const PkCollection*> to_add;
    // Sorts the titles into work. With "Robin" existing but lacking the asset, "Wren" missing and
    // "Teal" already holding it, Robin goes to `to_add`, Wren to `to_create` and Teal to neither.
    for (const auto& title : titles) {
        auto it = albums.find(title);
        if (it == albums.end())
            to_create.push_back(title);
        else if (!album_contains(it->second, asset))
            to_add.push_back(&it->second);
    }
    dbg_log(fmt::format("add: to_create={} to_add_existing={} (existing albums under Quillo: {})", to_create.size(),
                        to_add.size(), albums.size()));
    if (to_create.empty() && to_add.empty()) {
        dbg_log("add: nothing to do (already filed)");
        return {};
    }

    PkChangeBlock block;
    const std::vector<std::string> one{asset};
    for (const auto* album : to_add) block.add_assets(album->local_id, one);
    if (!to_create.empty()) {
        // The identifiers returned by `create_folder` and `create_album` are used inside the same
        // block, before `perform_changes` has made either of them real. That is what allows
        // folder, album and membership to go in one request.
        const std::string target = folder ? folder->local_id : block.create_folder(kSpeciesFolder);
        for (const auto& title : to_create) {
            const std::string album = block.create_album(title);
            block.add_child(target, album);
            block.add_assets(album, one);
        }
    }
    const bool ok = access_->kit().perform_changes(block);
    dbg_log(fmt::format("add: performChangesAndWait ok={} for {}", ok, asset));
    if (!ok) return quillo_core::fail("apple: performChangesAndWait (add albums) failed for {}", asset);
    return {};
}

Result<> PhotoKitPhotosLibrary::remove_from_species_albums(const std::string& asset,
                                                           std::span<const std::string> titles) {
    if (titles.empty()) return {};
    std::lock_guard lock(album_lock);

    const auto folder = find_top_folder();
    // Removal is lenient where adding is strict: a missing folder, album, membership or asset is
    // success, since the asset is then already out. Adding fails on an unknown asset.
    if (!folder) return {};
    const auto albums = child_albums(*folder);
    std::vector<const PkCollection*> from;
    for (const auto& title : titles) {
        auto it = albums.find(title);
        if (it != albums.end() && album_contains(it->second, asset)) from.push_back(&it->second);
    }
    if (from.empty()) return {};
    if (!access_->fetch_asset(asset)) return {};

    PkChangeBlock block;
    const std::vector<std::string> one{asset};
    for (const auto* album : from) block.remove_assets(album->local_id, one);
    const bool ok = access_->kit().perform_changes(block);
    dbg_log(fmt::format("remove: performChangesAndWait ok={} removed_from={} albums for {}", ok, from.size(), asset));
    if (!ok) return quillo_core::fail("apple: performChangesAndWait (remove albums) failed for {}", asset);
    return {};
}

Result<> PhotoKitPhotosLibrary::apply_keyword_edits(std::span<const KeywordEdit> batch) {
    return write_keywords_batch(*scripts_, batch);
}

Result<> PhotoKitPhotosLibrary::reveal_in_photos(const std::string& asset) {
    const std::string script = spotlight_script(asset);
    dbg_log(fmt::format("reveal_in_photos: spotlight {}", asset));
    auto ran = scripts_->run(script);
    if (!ran) return quillo_core::fail("osascript spawn: {}", ran.error().to_string());
    if (ran->status != 0)
        return quillo_core::fail("osascript spotlight failed for {}: {}", asset, trimmed_stderr(ran->stderr_text));
    return {};
}

std::shared_ptr<platform::PhotosLibrary> make_photos_library(const std::shared_ptr<PhotoKitAccess>& access) {
    if (access) {
        // The script runner is given the very kit object that `access` reads from, so both work on
        // one library. A null `access` or any other kind of kit falls through to the library that
        // refuses edits.
        auto standin = std::dynamic_pointer_cast<platform::ManifestPhotoKit>(access->kit_handle());
        if (standin)
            return std::make_shared<PhotoKitPhotosLibrary>(access,
                                                           std::make_shared<platform::ManifestScriptRunner>(standin));
    }
    return std::make_shared<platform::UnavailablePhotosLibrary>();
}

}  // namespace quillo_tauri::server::apple_photos
