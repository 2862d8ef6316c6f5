/*
 * Finds the stored preview of a photo and returns its JPEG bytes, either from an .lrprev file or
 * from the root-pixels.db database beside the previews. preview_index supplies the uuid and digest
 * by image id, and those two values then name the file or select the database row. In the lookups,
 * an absent file, a failed read and a missing row alike come back as no value.
 */
#include "core/lightroom/previews.h"

#include <algorithm>
#include <fstream>
#include <iterator>

#include "core/decode/image_source.h"
#include "core/lightroom/catalog_open.h"
#include "core/lightroom/sqlite_rows.h"

namespace quillo_core::lrcat {

namespace fs = std::filesystem;

// The minimum of four matters because lrprev_path uses the first four characters as a folder name.
// The permitted characters keep path separators and dots out of that path.
bool valid_uuid(std::string_view uuid) {
    if (uuid.size() < 4) return false;
    return std::all_of(uuid.begin(), uuid.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == '-';
    });
}

bool valid_digest(std::string_view digest) {
    if (digest.empty()) return false;
    return std::all_of(digest.begin(), digest.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
    });
}

Result<PreviewIndex> preview_index(sqlite3* previews) {
    auto st = TRY(prepare(previews, "SELECT CAST(imageId AS INTEGER), uuid, digest, orientation FROM ImageCacheEntry"));
    PreviewIndex out;
    each_row(st.get(), [&](Row& r) {
        const auto id = r.integer(0);
        PreviewEntry e{r.text(1), r.text(2), r.text_or_null(3)};
        // Entries that could not form a preview path are left out of the index.
        if (!r.ok() || !valid_uuid(e.uuid) || !valid_digest(e.digest)) return false;
        // When several rows share an image id, the last one read wins.
        out.insert_or_assign(id, std::move(e));
        return true;
    });
    return out;
}

// A uuid of "AB12-3" and a digest of "ff" give A/AB12/AB12-3-ff.lrprev under the companion folder.
std::optional<fs::path> lrprev_path(const fs::path& companion, std::string_view uuid, std::string_view digest) {
    if (!valid_uuid(uuid) || !valid_digest(digest)) return std::nullopt;
    std::string name(uuid);
    name += '-';
    name += digest;
    name += ".lrprev";
    return companion / std::string(uuid.substr(0, 1)) / std::string(uuid.substr(0, 4)) / name;
}

bool read_preview_file(const fs::path& path, std::vector<std::uint8_t>& bytes) {
    // Read in one go: a preview file is a few hundred kilobytes.
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    if (!in) return false;
    // The stream was opened at its end, so the position is the file size; the seek below must
    // return to the start before reading.
    const std::streamoff size = in.tellg();
    if (size < 0) return false;
    // Shrinking keeps the memory; growing zero-fills only the new tail,
    // which the read overwrites anyway.
    bytes.resize(static_cast<std::size_t>(size));
    in.seekg(0);
    if (!in.read(reinterpret_cast<char*>(bytes.data()), size)) return false;
    return true;
}

// Copies the JPEG out because the buffer holding the whole file ends with this call.
std::optional<std::vector<std::uint8_t>> lrprev_largest_jpeg(const fs::path& companion, std::string_view uuid,
                                                             std::string_view digest) {
    std::vector<std::uint8_t> bytes;
    const auto jpeg = lrprev_largest_jpeg_in(companion, uuid, digest, bytes);
    if (!jpeg) return std::nullopt;
    return std::vector<std::uint8_t>(jpeg->begin(), jpeg->end());
}

// The returned span points into `file`, so it holds only until the caller changes or destroys that
// buffer. Passing the same buffer again reuses its memory and ends the earlier span.
std::optional<std::span<const std::uint8_t>> lrprev_largest_jpeg_in(const fs::path& companion, std::string_view uuid,
                                                                    std::string_view digest,
                                                                    std::vector<std::uint8_t>& file) {
    auto path = lrprev_path(companion, uuid, digest);
    if (!path || !read_preview_file(*path, file)) return std::nullopt;
    const auto range = image_source::largest_embedded_jpeg_range(file);
    if (!range) return std::nullopt;
    return std::span<const std::uint8_t>(file).subspan(range->start, range->size());
}

std::optional<std::vector<std::uint8_t>> root_pixels_jpeg(const fs::path& companion, std::string_view uuid,
                                                          std::string_view digest) {
    const fs::path store = companion / "root-pixels.db";
    // With an error code, a file system failure counts as an absent store instead of throwing.
    std::error_code ec;
    if (!fs::exists(store, ec)) return std::nullopt;
    auto db = open_sqlite_immutable(store);
    if (!db) return std::nullopt;
    auto st = prepare(db->get(), "SELECT jpegData FROM RootPixels WHERE uuid = ? AND digest = ? LIMIT 1");
    if (!st || !bind_text(st->get(), 1, uuid) || !bind_text(st->get(), 2, digest)) return std::nullopt;
    if (sqlite3_step(st->get()) != SQLITE_ROW) return std::nullopt;
    Row r(st->get());
    auto blob = r.blob_or_null(0);
    if (!r.ok() || !blob) return std::nullopt;
    // The blob belongs to the statement, which is finalized on return, so its bytes must be copied
    // here.
    return std::vector<std::uint8_t>(blob->begin(), blob->end());
}

}  // namespace quillo_core::lrcat
