/*
 * Packs named texts into a ZIP archive held in memory, and replaces the home folder in such texts
 * by a tilde. The two jobs are independent: home_as_tilde edits the entries in place, so it has to
 * run before zip_diagnostics if the archive is to hold the shortened paths. The archive is written
 * by libzip into a growable buffer, which is read back once the archive is closed. Much of the
 * care here concerns who owns the libzip objects on each way out.
 */
#include "core/diagnostics/zip_bundle.h"

#include <zip.h>

#include <cstdint>
#include <memory>

#include "core/diagnostics/webtocase.h"

namespace quillo_core::diagnostics {

namespace {

// The earliest date a ZIP record holds, 1980-01-01, at 00:00:00.
constexpr std::uint16_t kDosDate = (0 << 9) | (1 << 5) | 1;
constexpr std::uint16_t kDosTime = 0;
// A regular file, rw-r--r--, in the high half of the external attributes.
constexpr std::uint32_t kUnixRegular0644 = 0100644u << 16;
// Below the size that would need the large-file records.
constexpr std::uint64_t kMaxEntryBytes = 0xFFFFFFFFull;

// Copies the message into the returned error, so the caller may finish the zip_error_t straight
// afterwards.
std::unexpected<Error> zip_failure(zip_error_t* err) {
    const std::string what = zip_error_strerror(err);
    return std::unexpected(Error(what).with_code("io"));
}

// Discarding drops the archive without writing it, which is what an early return after a failed
// entry needs.
struct ArchiveCloser {
    void operator()(zip_t* z) const { zip_discard(z); }
};
struct SourceFree {
    void operator()(zip_source_t* s) const { zip_source_free(s); }
};

}  // namespace

Result<std::string> zip_diagnostics(std::span<const ZipEntry> entries) {
    // libzip writes nothing at all for an archive without entries; an empty
    // archive is its end record alone.
    if (entries.empty()) return std::string("PK\x05\x06", 4) + std::string(18, '\0');

    zip_error_t err;
    zip_error_init(&err);
    std::unique_ptr<zip_source_t, SourceFree> buffer(zip_source_buffer_create(nullptr, 0, 0, &err));
    if (!buffer) {
        auto f = zip_failure(&err);
        zip_error_fini(&err);
        return f;
    }
    // On success the archive takes over the reference to the buffer; on failure the reference
    // stays with `buffer`, which frees it. After the zip_source_keep below there are two
    // references, one for each owner. `za` is declared later and so is destroyed first.
    std::unique_ptr<zip_t, ArchiveCloser> za(zip_open_from_source(buffer.get(), ZIP_TRUNCATE, &err));
    if (!za) {
        auto f = zip_failure(&err);
        zip_error_fini(&err);
        return f;
    }
    zip_error_fini(&err);
    // The archive now holds the buffer; keep it past zip_close to read it.
    zip_source_keep(buffer.get());

    auto archive_failure = [&]() { return std::unexpected(Error(zip_strerror(za.get())).with_code("io")); };
    for (const auto& e : entries) {
        // Equality is judged on the cleaned names: "a/log.txt" and "b/log.txt" both become
        // "log.txt", and the second one fails the call.
        const std::string name = sanitize_attachment_name(e.name);
        if (e.data.size() >= kMaxEntryBytes)
            return std::unexpected(Error(fmt::format("{}: entry too large for an archive without ZIP64", name))
                                       .with_code("io"));
        // The last argument, 0, leaves the data with the caller. libzip reads it during zip_close,
        // so the entries must stay alive and unchanged until then.
        zip_source_t* src = zip_source_buffer(za.get(), e.data.data(), e.data.size(), 0);
        if (!src) return archive_failure();
        // Success hands `src` to the archive; after a failure it is still ours and must be freed.
        const zip_int64_t idx = zip_file_add(za.get(), name.c_str(), src, ZIP_FL_ENC_UTF_8);
        if (idx < 0) {
            zip_source_free(src);
            if (zip_error_code_zip(zip_get_error(za.get())) == ZIP_ER_EXISTS)
                return std::unexpected(Error("Duplicate filename: " + name).with_code("io"));
            return archive_failure();
        }
        const auto i = static_cast<zip_uint64_t>(idx);
        if (zip_set_file_compression(za.get(), i, ZIP_CM_DEFLATE, 6) != 0 ||
            zip_file_set_dostime(za.get(), i, kDosTime, kDosDate, 0) != 0 ||
            zip_file_set_external_attributes(za.get(), i, 0, ZIP_OPSYS_UNIX, kUnixRegular0644) != 0)
            return archive_failure();
    }
    // Compression and writing happen here, so this call can fail although adding each entry
    // worked. After a failure the archive still exists and is discarded; after success it is
    // already freed, and a discard would free it twice.
    if (zip_close(za.get()) != 0) return archive_failure();
    za.release();  // closed: nothing left to discard

    zip_source_t* out = buffer.get();
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_source_stat(out, &st) != 0 || !(st.valid & ZIP_STAT_SIZE) || zip_source_open(out) != 0)
        return std::unexpected(Error(zip_error_strerror(zip_source_error(out))).with_code("io"));
    std::string bytes(static_cast<std::size_t>(st.size), '\0');
    const zip_int64_t n = zip_source_read(out, bytes.data(), st.size);
    zip_source_close(out);
    // A short read counts as a failure, so a truncated archive is not returned.
    if (n < 0 || static_cast<zip_uint64_t>(n) != st.size)
        return std::unexpected(Error("could not read the finished archive").with_code("io"));
    return bytes;
}

namespace {

// A character that continues a file name: after the home folder it makes a
// longer name, not the folder.
bool continues_name(char c) {
    // Bytes from 0x80 up are parts of UTF-8 characters, so an accented letter also continues the
    // name.
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
           c == '-' || static_cast<unsigned char>(c) >= 0x80;
}

}  // namespace

std::string with_home_as_tilde(std::string_view text, std::string_view home) {
    while (home.size() > 1 && home.ends_with('/')) home.remove_suffix(1);
    if (home.empty() || home == "/") return std::string(text);
    std::string out;
    out.reserve(text.size());
    std::size_t from = 0;
    // Copies the text between mentions and decides each mention by the character after it. With
    // the home "/home/ann", "/home/ann/x /home/anna" becomes "~/x /home/anna".
    for (std::size_t at; (at = text.find(home, from)) != std::string_view::npos;) {
        const std::size_t after = at + home.size();
        const bool whole = after == text.size() || !continues_name(text[after]);
        out.append(text.substr(from, at - from));
        if (whole) {
            out += '~';
        } else {
            out.append(home);
        }
        from = after;
    }
    out.append(text.substr(from));
    return out;
}

void home_as_tilde(std::vector<ZipEntry>& entries, std::string_view home) {
    for (auto& e : entries) e.data = with_home_as_tilde(e.data, home);
}

}  // namespace quillo_core::diagnostics
