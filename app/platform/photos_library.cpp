/*
 * Backs the photo library interface in two ways: one refuses every request with a fixed error, the
 * other keeps albums and keywords in memory for tests. In the in-memory one, each edit or reveal
 * takes the mutex and goes through `receive`, which logs the call and may answer a scripted error,
 * before any content is touched. A refused call therefore shows in the log but leaves albums and
 * keywords as they were. Setters and readers share the same mutex yet bypass the log, and readers
 * return copies.
 */
#include "app/platform/photos_library.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "app/platform/script_runner.h"

namespace quillo_tauri::platform {

namespace {

// A list of names as the log shows it: a JSON array, bad UTF-8 replaced.
std::string listed(std::span<const std::string> names) {
    // The replacing handler matters because the default one throws on invalid UTF-8, which would
    // turn a log line into an exception.
    return nlohmann::json(std::vector<std::string>(names.begin(), names.end()))
        .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string quoted(const std::string& text) {
    return nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

PhotosCall album_call(PhotosCall::Kind kind, const std::string& asset, std::span<const std::string> albums) {
    return PhotosCall{kind, asset, std::vector<std::string>(albums.begin(), albums.end()), {}};
}

}  // namespace

// Asset `a` gaining `x` and losing nothing gives `"a" +["x"] -[]`.
std::string to_string(const KeywordEdit& e) { return quoted(e.asset) + " +" + listed(e.add) + " -" + listed(e.remove); }

// --- the live library without Photos -------------------------------------------

quillo_core::Result<> UnavailablePhotosLibrary::add_to_species_albums(const std::string&,
                                                                      std::span<const std::string>) {
    return quillo_core::fail("{}", kNoPhotosLibrary);
}

quillo_core::Result<> UnavailablePhotosLibrary::remove_from_species_albums(const std::string&,
                                                                           std::span<const std::string>) {
    return quillo_core::fail("{}", kNoPhotosLibrary);
}

quillo_core::Result<> UnavailablePhotosLibrary::apply_keyword_edits(std::span<const KeywordEdit>) {
    return quillo_core::fail("{}", kNoPhotosLibrary);
}

quillo_core::Result<> UnavailablePhotosLibrary::reveal_in_photos(const std::string&) {
    return quillo_core::fail("osascript spawn: {}", kNoScriptRunner);
}

// --- the fake -----------------------------------------------------------------

std::optional<std::string> FakePhotosLibrary::receive(PhotosCall call) {
    // The caller holds mu_.
    auto kind = call.kind;
    // The kind was copied out beforehand because this moves the call away. Logging precedes the
    // script lookup so that refused calls are kept too.
    calls_.push_back(std::move(call));
    auto it = scripts_.find(kind);
    if (it == scripts_.end()) return std::nullopt;
    std::string error = it->second.error;
    // The error text is copied first, since erasing destroys the script. With times 2, the first
    // call leaves 1, the second reaches 0 and erases, and the third succeeds; a negative count is
    // never decremented.
    if (it->second.times > 0 && --it->second.times == 0) scripts_.erase(it);
    return error;
}

quillo_core::Result<> FakePhotosLibrary::add_to_species_albums(const std::string& asset,
                                                               std::span<const std::string> albums) {
    std::lock_guard lock(mu_);
    if (auto err = receive(album_call(PhotosCall::Kind::add_to_albums, asset, albums)))
        return std::unexpected(quillo_core::Error(*err));
    // The set absorbs names the asset already has and duplicates within the list.
    albums_[asset].insert(albums.begin(), albums.end());
    return {};
}

quillo_core::Result<> FakePhotosLibrary::remove_from_species_albums(const std::string& asset,
                                                                    std::span<const std::string> albums) {
    std::lock_guard lock(mu_);
    if (auto err = receive(album_call(PhotosCall::Kind::remove_from_albums, asset, albums)))
        return std::unexpected(quillo_core::Error(*err));
    auto& held = albums_[asset];
    // Erasing a name the asset doesn't hold does nothing, so such a removal still succeeds.
    for (const auto& a : albums) held.erase(a);
    return {};
}

quillo_core::Result<> FakePhotosLibrary::apply_keyword_edits(std::span<const KeywordEdit> batch) {
    std::unique_lock lock(mu_);
    // The outcome is settled here, before the wait: an error scripted while this batch is held
    // applies to later batches, not to this one.
    auto err = receive(PhotosCall{PhotosCall::Kind::keyword_batch, {}, {}, {batch.begin(), batch.end()}});
    // Waiting gives up the mutex, so other calls can run and the release can get in. Contents may
    // change meanwhile, which is why the edits are applied only afterwards.
    released_.wait(lock, [&] { return !held_; });
    if (err) return std::unexpected(quillo_core::Error(*err));
    for (const auto& e : batch) {
        auto& kw = keywords_[e.asset];
        // Removal runs before addition, so a keyword in both lists ends up present, at the end:
        // `[a, b]` with remove `[a]` and add `[a, c]` becomes `[b, a, c]`.
        std::erase_if(kw, [&](const std::string& k) { return std::ranges::find(e.remove, k) != e.remove.end(); });
        for (const auto& k : e.add)
            if (std::ranges::find(kw, k) == kw.end()) kw.push_back(k);
    }
    return {};
}

quillo_core::Result<> FakePhotosLibrary::reveal_in_photos(const std::string& asset) {
    std::lock_guard lock(mu_);
    if (auto err = receive(PhotosCall{PhotosCall::Kind::reveal, asset, {}, {}}))
        return std::unexpected(quillo_core::Error(*err));
    return {};
}

void FakePhotosLibrary::fail(PhotosCall::Kind kind, std::optional<std::string> error, int times) {
    std::lock_guard lock(mu_);
    // Zero must clear here, because `receive` counts down only positive values and a stored zero
    // would fail forever.
    if (!error || times == 0)
        scripts_.erase(kind);
    else
        scripts_[kind] = Script{std::move(*error), times};
}

void FakePhotosLibrary::hold_keyword_batches() {
    std::lock_guard lock(mu_);
    held_ = true;
}

void FakePhotosLibrary::release_keyword_batches() {
    {
        std::lock_guard lock(mu_);
        held_ = false;
    }
    // Several batches may be waiting, so all are woken, after the mutex is free for them to
    // retake.
    released_.notify_all();
}

void FakePhotosLibrary::set_albums(const std::string& asset, std::set<std::string> albums) {
    std::lock_guard lock(mu_);
    albums_[asset] = std::move(albums);
}

void FakePhotosLibrary::set_keywords(const std::string& asset, std::vector<std::string> keywords) {
    std::lock_guard lock(mu_);
    keywords_[asset] = std::move(keywords);
}

std::set<std::string> FakePhotosLibrary::albums_of(const std::string& asset) const {
    std::lock_guard lock(mu_);
    auto it = albums_.find(asset);
    // Looking up with `find` keeps the map unchanged; an unknown asset reads as having no albums.
    return it == albums_.end() ? std::set<std::string>{} : it->second;
}

std::vector<std::string> FakePhotosLibrary::keywords_of(const std::string& asset) const {
    std::lock_guard lock(mu_);
    auto it = keywords_.find(asset);
    return it == keywords_.end() ? std::vector<std::string>{} : it->second;
}

std::vector<PhotosCall> FakePhotosLibrary::calls() const {
    std::lock_guard lock(mu_);
    return calls_;
}

std::vector<PhotosCall> FakePhotosLibrary::calls_of(PhotosCall::Kind kind) const {
    std::lock_guard lock(mu_);
    std::vector<PhotosCall> out;
    for (const auto& c : calls_)
        if (c.kind == kind) out.push_back(c);
    return out;
}

}  // namespace quillo_tauri::platform
