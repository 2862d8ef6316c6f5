// A small Lightroom Classic catalog holding only what the stack computation
// reads, written row by row: photos with their capture text, folder stack
// and position (the position column untyped, as public dumps declare it),
// camera model, body serial and file name.
#pragma once

#include <sqlite3.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

namespace quillo_test::stacks {

// One photo as input for write_stack_catalog. Only the global id is required. An empty optional is
// stored as NULL, except that a missing stack or position changes which rows or columns are
// inserted.
struct CatalogPhoto {
    using Text = std::optional<std::string>;
    // The defaults let a test give just the leading fields, so {"G1"} is a photo without capture
    // text or stack. The six optional parameters share one type, so swapped arguments still
    // compile.
    CatalogPhoto(std::string g, Text c = {}, Text s = {}, Text p = {}, Text m = {}, Text sn = {}, Text f = {})
        : gid(std::move(g)), capture(std::move(c)), stack(std::move(s)), position(std::move(p)), model(std::move(m)),
          serial(std::move(sn)), file(std::move(f)) {}

    std::string gid;
    std::optional<std::string> capture;
    std::optional<std::string> stack;     // global id of its folder stack
    std::optional<std::string> position;  // stored as text
    std::optional<std::string> model;
    std::optional<std::string> serial;
    std::optional<std::string> file;
};

// Writes the catalog; false when SQLite refused a statement.
inline bool write_stack_catalog(const std::filesystem::path& path, const std::vector<CatalogPhoto>& photos) {
    // sqlite3_open would open an existing file as it is, and CREATE TABLE would then fail on
    // tables left by an earlier call.
    std::filesystem::remove(path);
    sqlite3* db = nullptr;
    if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) return false;
    bool ok = sqlite3_exec(db,
                           "CREATE TABLE Adobe_images (id_local INTEGER PRIMARY KEY, id_global, captureTime, "
                           "rootFile INTEGER);"
                           "CREATE TABLE AgLibraryFile (id_local INTEGER PRIMARY KEY, idx_filename);"
                           "CREATE TABLE AgLibraryFolderStack (id_local INTEGER PRIMARY KEY, id_global);"
                           "CREATE TABLE AgLibraryFolderStackImage (image INTEGER, stack INTEGER, position DEFAULT '');"
                           "CREATE TABLE AgHarvestedExifMetadata (image INTEGER, cameraModelRef INTEGER, "
                           "cameraSNRef INTEGER);"
                           "CREATE TABLE AgInternedExifCameraModel (id_local INTEGER PRIMARY KEY, value);"
                           "CREATE TABLE AgInternedExifCameraSN (id_local INTEGER PRIMARY KEY, value);",
                           nullptr, nullptr, nullptr) == SQLITE_OK;
    // Binds text or NULL only. Columns declared INTEGER turn the text "1" into a number through
    // their affinity, while untyped ones such as position keep it as text.
    auto run = [&](const std::string& sql, const std::vector<std::optional<std::string>>& binds) {
        sqlite3_stmt* st = nullptr;
        if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) return false;
        for (std::size_t i = 0; i < binds.size(); ++i) {
            // SQLite numbers placeholders from 1, the vector from 0.
            if (binds[i]) sqlite3_bind_text(st, int(i + 1), binds[i]->c_str(), -1, SQLITE_TRANSIENT);
            else sqlite3_bind_null(st, int(i + 1));
        }
        const bool done = sqlite3_step(st) == SQLITE_DONE;
        sqlite3_finalize(st);
        return done;
    };
    std::vector<std::string> stacks;
    int n = 0;
    for (const auto& p : photos) {
        ++n;
        // One number is the key of the image and of its file, model and serial rows, so the joins
        // lead back to the same photo. Two photos with equal camera models therefore get two model
        // rows.
        const auto id = std::to_string(n);
        // Once an insert has failed, ok short-circuits the remaining ones.
        ok = ok && run("INSERT INTO Adobe_images VALUES (?, ?, ?, ?)", {id, p.gid, p.capture, id});
        ok = ok && run("INSERT INTO AgLibraryFile VALUES (?, ?)", {id, p.file});
        ok = ok && run("INSERT INTO AgInternedExifCameraModel VALUES (?, ?)", {id, p.model});
        ok = ok && run("INSERT INTO AgInternedExifCameraSN VALUES (?, ?)", {id, p.serial});
        ok = ok && run("INSERT INTO AgHarvestedExifMetadata VALUES (?, ?, ?)", {id, id, id});
        if (p.stack) {
            // Stack ids follow first appearance: photos in stacks S1, S2, S1 get the ids 1, 2, 1
            // and only two stack rows are written.
            auto it = std::find(stacks.begin(), stacks.end(), *p.stack);
            if (it == stacks.end()) {
                stacks.push_back(*p.stack);
                ok = ok && run("INSERT INTO AgLibraryFolderStack VALUES (?, ?)",
                               {std::to_string(stacks.size()), *p.stack});
                // push_back may reallocate and invalidate the iterator, so it is taken again
                // before the subtraction below.
                it = stacks.end() - 1;
            }
            const auto sid = std::to_string(it - stacks.begin() + 1);
            // Leaving the column out lets its default '' apply; binding the empty optional would
            // store NULL instead.
            if (p.position)
                ok = ok && run("INSERT INTO AgLibraryFolderStackImage VALUES (?, ?, ?)", {id, sid, p.position});
            else
                ok = ok && run("INSERT INTO AgLibraryFolderStackImage (image, stack) VALUES (?, ?)", {id, sid});
        }
    }
    sqlite3_close(db);
    return ok;
}

}  // namespace quillo_test::stacks
