#include "core/models/unzip.h"

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

namespace quillo_core::models {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kCopyChunk = 1 << 20;

struct ZipCloser {
    void operator()(zip_t* z) const { zip_discard(z); }
};
struct EntryCloser {
    void operator()(zip_file_t* f) const { zip_fclose(f); }
};
using ZipPtr = std::unique_ptr<zip_t, ZipCloser>;
using EntryPtr = std::unique_ptr<zip_file_t, EntryCloser>;

std::string zip_message(zip_t* z) { return zip_error_strerror(zip_get_error(z)); }

struct Entry {
    zip_uint64_t index;
    fs::path rel;
    bool folder;
    std::uint64_t size;
};

enum class EntryKind { file, folder, skipped };

// Regular files and folders only: a link would let a later entry write
// through it out of the folder, and devices or pipes have no place in a
// model. Archives made elsewhere than on Unix carry no file type: their
// entries are files or folders by name.
EntryKind entry_kind(zip_t* z, zip_uint64_t i, bool named_folder) {
    const EntryKind by_name = named_folder ? EntryKind::folder : EntryKind::file;
    zip_uint8_t opsys = 0;
    zip_uint32_t attr = 0;
    if (zip_file_get_external_attributes(z, i, 0, &opsys, &attr) != 0 || opsys != ZIP_OPSYS_UNIX) return by_name;
    switch (static_cast<mode_t>(attr >> 16) & S_IFMT) {
        case 0: return by_name;
        case S_IFDIR: return EntryKind::folder;
        case S_IFREG: return named_folder ? EntryKind::skipped : EntryKind::file;
        default: return EntryKind::skipped;
    }
}

Result<> write_all(int fd, const char* p, std::size_t n) {
    while (n > 0) {
        const ssize_t w = ::write(fd, p, n);
        if (w < 0) {
            if (errno == EINTR) continue;
            return fail("{}", std::strerror(errno));
        }
        p += w;
        n -= static_cast<std::size_t>(w);
    }
    return ok();
}

// Copies one entry into `out`, counting its bytes against what is left of
// the bound (the declared sizes may lie).
Result<> copy_entry(zip_t* z, const Entry& e, const fs::path& out, std::uint64_t& left) {
    EntryPtr f(zip_fopen_index(z, e.index, 0));
    if (!f) return fail("zip entry: {}", zip_message(z));
    const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return fail("create {}: {}", out.string(), std::strerror(errno));
    std::vector<char> buf(kCopyChunk);
    Result<> r = ok();
    for (;;) {
        const zip_int64_t n = zip_fread(f.get(), buf.data(), buf.size());
        if (n < 0) {
            r = fail("zip entry {}: {}", e.rel.string(), zip_error_strerror(zip_file_get_error(f.get())));
            break;
        }
        if (n == 0) break;
        if (static_cast<std::uint64_t>(n) > left) {
            r = fail("archive unpacks to more than the bound of its size");  // its sizes lie
            break;
        }
        left -= static_cast<std::uint64_t>(n);
        if (auto w = write_all(fd, buf.data(), static_cast<std::size_t>(n)); !w) {
            r = std::unexpected(std::move(w).error().context(fmt::format("write {}", out.string())));
            break;
        }
    }
    // The folder is moved into place as a whole once unpacked: its files
    // must be on disk by then, not only in the page cache.
    if (r && ::fsync(fd) != 0) r = fail("sync {}: {}", out.string(), std::strerror(errno));
    if (::close(fd) != 0 && r) r = fail("close {}: {}", out.string(), std::strerror(errno));
    return r;
}

}  // namespace

std::optional<fs::path> enclosed_name(std::string_view name) {
    if (name.find('\0') != std::string_view::npos || name.starts_with('/')) return std::nullopt;
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (start <= name.size()) {
        std::size_t end = name.find('/', start);
        if (end == std::string_view::npos) end = name.size();
        const std::string_view part = name.substr(start, end - start);
        if (part == "..") {
            if (parts.empty()) return std::nullopt;
            parts.pop_back();
        } else if (!part.empty() && part != ".") {
            parts.push_back(part);
        }
        start = end + 1;
    }
    fs::path out;
    for (auto p : parts) out /= fs::path(std::string(p));
    return out;
}

Result<> unzip_into(const fs::path& archive, const fs::path& folder, std::uint64_t max_total) {
    int err = 0;
    ZipPtr z(zip_open(archive.c_str(), ZIP_RDONLY, &err));
    if (!z) {
        zip_error_t ze;
        zip_error_init_with_code(&ze, err);
        Error e(zip_error_strerror(&ze));
        zip_error_fini(&ze);
        return std::unexpected(std::move(e).context("open zip"));
    }

    // First the list of what will be unpacked, so that a bomb is refused
    // before anything is written.
    std::vector<Entry> entries;
    std::uint64_t declared = 0;
    const zip_int64_t count = zip_get_num_entries(z.get(), 0);
    for (zip_int64_t i = 0; i < count; ++i) {
        zip_stat_t st;
        zip_stat_init(&st);
        if (zip_stat_index(z.get(), static_cast<zip_uint64_t>(i), 0, &st) != 0 || !(st.valid & ZIP_STAT_NAME))
            return fail("zip entry: {}", zip_message(z.get()));
        auto rel = enclosed_name(st.name);
        if (!rel || rel->empty()) continue;
        const auto kind = entry_kind(z.get(), static_cast<zip_uint64_t>(i), std::string_view(st.name).ends_with('/'));
        if (kind == EntryKind::skipped) continue;
        const bool folder_entry = kind == EntryKind::folder;
        const std::uint64_t size = (st.valid & ZIP_STAT_SIZE) ? st.size : 0;
        if (!folder_entry) declared += size;
        entries.push_back({static_cast<zip_uint64_t>(i), std::move(*rel), folder_entry, size});
    }
    if (declared > max_total)
        return fail("archive declares {} bytes unpacked, more than the {} allowed", declared, max_total);

    std::uint64_t left = max_total;
    for (const auto& e : entries) {
        const fs::path out = folder / e.rel;
        std::error_code ec;
        if (e.folder) {
            fs::create_directories(out, ec);
            if (ec) return fail("create {}: {}", out.string(), ec.message());
            continue;
        }
        fs::create_directories(out.parent_path(), ec);
        if (ec) return fail("create {}: {}", out.parent_path().string(), ec.message());
        TRY(copy_entry(z.get(), e, out, left));
    }
    return ok();
}

}  // namespace quillo_core::models
