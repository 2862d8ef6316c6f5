/*
 * Turns a catalog path and a selection into a flat list of photo ids by combining two sources: the
 * catalog file itself and the application's own database. Resolving and counting share one path,
 * since the count resolves the full list first and then compares it with the stored ids. Arming is
 * separate: it takes a finished list and swaps it into a slot shared through the identify session,
 * under a token made from the clock. Failures while resolving go back to the caller as errors,
 * whereas the implicit scope falls back to an empty list.
 */
#include "app/lightroom/lr_scope.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <iostream>
#include <unordered_set>

#include <fmt/format.h>

#include "app/analysis/identify_session.h"
#include "app/lightroom/catalog_services.h"
#include "app/lightroom/registry.h"
#include "core/lightroom/catalog_open.h"
#include "core/lightroom/photos.h"
#include "core/sources/scan_log.h"
#include "core/store/lr_collections.h"
#include "core/text/text.h"

namespace quillo_tauri::lrcat {

namespace fs = std::filesystem;
using quillo_core::debug_quoted;
using quillo_core::lrcat::open_catalog;

namespace {

void say(const std::string& line) { std::cerr << line << '\n'; }

}  // namespace

// Only the last extension goes: "/a/Trip.2024.lrcat" gives "Trip.2024", while "/a/" has no file
// name and gives "unknown". The result is also the key under which stored ids and collection
// members are looked up, so changing this rule would detach a catalog from its rows.
std::string catalog_name_of_path(std::string_view path) {
    const fs::path p{std::string(path)};
    if (!p.has_filename()) return "unknown";
    const std::string stem = p.stem().string();
    if (stem.empty() || !quillo_core::taxonomy::valid_utf8(stem)) return "unknown";
    return stem;
}

quillo_core::Result<std::vector<std::string>> resolve_lr_scope_ids(const server::LightroomContext& state,
                                                                   const std::string& path,
                                                                   const LrSelection& selection) {
    // Returns before the path is touched, so a blank selection succeeds even when the catalog
    // cannot be opened.
    if (selection.is_empty()) return std::vector<std::string>{};
    auto opened = open_catalog(path);
    if (!opened) return quillo_core::fail("cannot open {}: {}", debug_quoted(path), opened.error().to_string());
    // Borrowed from `opened`, which has to stay alive until the tree has been read.
    sqlite3* catalog = opened->get();
    auto resolved = quillo_core::lrcat::resolve_selection(catalog, selection);
    if (!resolved)
        return quillo_core::fail("resolve failed on {}: {}", debug_quoted(path), resolved.error().to_string());
    std::vector<std::string> ids = std::move(*resolved);

    const std::string name = catalog_name_of_path(path);
    const std::set<std::string> stored = known_lr_ids(*state.read_pool, name);
    const std::unordered_set<std::string> known(stored.begin(), stored.end());
    // The members of a smart collection come from the plug-in's copy: a
    // failed read of the tree or of that copy is an error, never a scope
    // quietly short of those photos.
    std::vector<std::string> smart;
    // The tree is read only when the selection names collections; a selection of other nodes skips
    // this work.
    if (!quillo_core::lrcat::parse_nodes(selection.nodes).collections.empty()) {
        auto tree = quillo_core::lrcat::read_tree(catalog, known);
        if (!tree)
            return quillo_core::fail("collections of {} not read: {}", debug_quoted(path), tree.error().to_string());
        smart = selection.dynamic_collection_ids(*tree);
    }
    if (!smart.empty()) {
        quillo_core::Result<std::vector<std::string>> members;
        {
            // The inner block releases the writer before the result is examined and merged.
            auto w = state.writer->lock();
            members = quillo_core::store::lr_collection_member_ids(*w, name, smart);
        }
        if (!members)
            return quillo_core::fail("members of the smart collections of {} not read: {}", debug_quoted(path),
                                     members.error().to_string());
        // No known members is not a failure: the message is printed and the ids resolved from the
        // catalog are still returned.
        if (members->empty())
            say(fmt::format("[quillo] lr-scope: {} collection(s) dynamique(s) cochée(s) sans appartenance connue — "
                            "lancer sync_collections",
                            smart.size()));
        else
            ids.insert(ids.end(), std::make_move_iterator(members->begin()), std::make_move_iterator(members->end()));
    }
    // `unique` drops only adjacent repeats, so the sort must come first. A photo reached both
    // directly and through a smart collection, as in {b, a} plus {a}, ends up once: {a, b}.
    std::stable_sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    return ids;
}

std::vector<std::string> implicit_lr_scope(const server::LightroomContext& state, const std::string& name) {
    const std::set<std::string> stored = known_lr_ids(*state.read_pool, name);
    // A catalog with no stored photo leaves silently; the message further down is for stored
    // photos whose folders could not be found.
    if (stored.empty()) return {};
    const std::unordered_set<std::string> known(stored.begin(), stored.end());
    // A missing path, a failed open, a failed query and an empty folder list all fall through to
    // the same message and empty result.
    if (auto path = lrcat_path_for(state, name))
        if (auto opened = open_catalog(*path))
            if (auto folders = quillo_core::lrcat::folders_holding(opened->get(), known); folders && !folders->empty())
                return std::move(*folders);
    say(fmt::format("[quillo] portée implicite de {} : {} photo(s) connue(s) mais aucun dossier retrouvé — on retombe "
                    "sur tout le catalogue",
                    debug_quoted(name), known.size()));
    return {};
}

std::string lr_scope_token(unsigned __int128 nanos) {
    // The loop below emits nothing for zero, so its single digit is given here.
    if (nanos == 0) return "0";
    std::string out;
    while (nanos > 0) {
        // Digits come out lowest first: 26 yields "a" then "1", and the reversal after the loop
        // makes it "1a".
        out.push_back("0123456789abcdef"[static_cast<unsigned>(nanos & 0xF)]);
        nanos >>= 4;
    }
    std::reverse(out.begin(), out.end());
    return out;
}

std::pair<std::string, std::size_t> arm_lr_scope(const server::LightroomContext& state, std::vector<std::string> lr_ids) {
    auto& slot = state.identify->lr_scope_armed;
    if (lr_ids.empty()) {
        slot.with([](auto& armed) { armed.reset(); });
        return {"", 0};
    }
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    unsigned __int128 nanos = 0;
    // A clock at or before the epoch leaves `nanos` at 0, which gives the token "0" instead of
    // converting a negative count to a huge unsigned one.
    if (since.count() > 0) {
        const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since);
        const auto sub = std::chrono::duration_cast<std::chrono::nanoseconds>(since - secs);
        // Widened before multiplying so the product is computed in 128 bits: 2 s and 5 ns give
        // 2000000005.
        nanos = static_cast<unsigned __int128>(secs.count()) * 1'000'000'000u +
                static_cast<unsigned __int128>(sub.count());
    }
    std::string token = lr_scope_token(nanos);
    // Counted before the list is moved away on the next line.
    const std::size_t n = lr_ids.size();
    auto list = std::make_shared<const std::vector<std::string>>(std::move(lr_ids));
    // The token is copied here because the return still needs it. Token and list are replaced in
    // one call, so they stay paired.
    slot.with([&](auto& armed) { armed = std::pair{token, std::move(list)}; });
    return {std::move(token), n};
}

quillo_core::Result<std::pair<std::uint64_t, std::uint64_t>> lr_scope_count(const server::LightroomContext& state,
                                                                            const std::string& path,
                                                                            const LrSelection& selection,
                                                                            const std::string& catalog) {
    const std::vector<std::string> scope = TRY(resolve_lr_scope_ids(state, path, selection));
    // Stored ids are looked up under `catalog`, while the resolution above uses the name taken
    // from `path`.
    const std::set<std::string> known = known_lr_ids(*state.read_pool, catalog);
    std::uint64_t done = 0;
    // Each hit adds 1. The scope holds no repeats, so `done` cannot exceed its size.
    for (const auto& id : scope) done += known.contains(id);
    return std::pair<std::uint64_t, std::uint64_t>{scope.size(), done};
}

quillo_core::Result<LrTree> lr_scope_tree_body(const std::string& path, const std::unordered_set<std::string>& known) {
    auto opened = TRY(open_catalog(path));
    return quillo_core::lrcat::read_tree(opened.get(), known);
}

}  // namespace quillo_tauri::lrcat
