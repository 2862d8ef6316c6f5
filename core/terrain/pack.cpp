/*
 * Opens a tile pack, checks its header against the real file size, loads the index into memory and
 * then serves tiles by position. Opening does all the format work: magic, version, zoom range,
 * then one 12-byte entry per tile. Reading turns z/x/y into an index position by arithmetic and
 * fetches the bytes that entry names. The descriptor, size and entries are set during open and
 * left unchanged afterwards. File access goes through one helper that either fills the whole
 * buffer or fails.
 */
#include "core/terrain/pack.h"

#include <algorithm>
#include <cstdint>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>

namespace quillo_core::terrain {
namespace {

// Eight bytes with no terminator, so it is compared with memcmp over a length of 8 and not as a
// string.
constexpr char kMagic[8] = {'R', 'O', 'D', 'A', 'D', 'A', 'R', 'I'};

// ENOENT alone gets a code, which lets a caller tell an absent pack from other system failures.
Error system_error(int err) {
    Error e(fmt::format("{} (os error {})", std::strerror(err), err));
    if (err == ENOENT) e.with_code("not_found");
    return e;
}

// Bytes are widened before the shift: a byte of 0x80 or more shifted by 24 as an int would reach
// the sign bit. The bytes 01 02 00 00 give 1 + 2·256 = 513.
std::uint32_t le32(const std::uint8_t* p) {
    return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 |
           std::uint32_t{p[3]} << 24;
}

std::uint64_t le64(const std::uint8_t* p) {
    return std::uint64_t{le32(p)} | std::uint64_t{le32(p + 4)} << 32;
}

// Reads exactly n bytes at `offset`; a file that ends first gives the
// end-of-file error.
Result<> read_exact(int fd, std::uint64_t offset, std::uint8_t* dst, std::size_t n) {
    std::size_t done = 0;
    while (done < n) {
        // pread may return fewer bytes than asked, so each turn resumes at offset + done.
        const ssize_t r = ::pread(fd, dst + done, n - done, static_cast<off_t>(offset + done));
        if (r < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(system_error(errno));
        }
        if (r == 0) return std::unexpected(end_of_file_error());
        done += static_cast<std::size_t>(r);
    }
    return ok();
}

// Σ 4^z for z in [lo, hi], or nothing when it does not fit 64 bits.
std::optional<std::uint64_t> entry_count(unsigned lo, unsigned hi) {
    // Levels 0 to 2 give 1 + 4 + 16 = 21; a range with lo above hi gives 0.
    std::uint64_t sum = 0;
    for (unsigned z = lo; z <= hi; ++z) {
        // Shifting a 64-bit value by 64 is undefined, so level 32 and above are refused before the
        // shift.
        if (2 * z >= 64) return std::nullopt;
        if (__builtin_add_overflow(sum, std::uint64_t{1} << (2 * z), &sum)) return std::nullopt;
    }
    return sum;
}

}  // namespace

Error end_of_file_error() { return Error("failed to fill whole buffer").with_code("unexpected_eof"); }

Pack::~Pack() {
    if (fd_ >= 0) ::close(fd_);
}

Result<std::shared_ptr<Pack>> Pack::open(const std::filesystem::path& path) {
    // The object owns the descriptor from here on, so every early return below closes it through
    // the destructor.
    std::shared_ptr<Pack> pack(new Pack());
    pack->fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (pack->fd_ < 0) return std::unexpected(system_error(errno).context(fmt::format("ouverture de {}", path.string())));
    struct stat st {};
    if (::fstat(pack->fd_, &st) != 0) return std::unexpected(system_error(errno));
    pack->file_size_ = static_cast<std::uint64_t>(st.st_size);

    // Both versions share 16 bytes: magic at 0, version at 8. Version 1 has its top zoom at byte
    // 12 and starts at level 0; version 2 has the lowest zoom at byte 12, the highest at byte 16,
    // and a 20-byte header.
    std::uint8_t head[20];
    TRY(read_exact(pack->fd_, 0, head, 16));
    if (std::memcmp(head, kMagic, 8) != 0) return fail("{} n'est pas un pack de relief", path.string());
    const std::uint32_t version = le32(head + 8);
    std::uint64_t header = 16;
    if (version == 1) {
        pack->min_zoom_ = 0;
        pack->max_zoom_ = head[12];
    } else if (version == 2) {
        TRY(read_exact(pack->fd_, 16, head + 16, 4));
        header = 20;
        pack->min_zoom_ = head[12];
        pack->max_zoom_ = head[16];
        if (pack->min_zoom_ > pack->max_zoom_)
            return fail("plage de zoom invalide {}\u2013{}", pack->min_zoom_, pack->max_zoom_);
    } else {
        return fail("version de pack non prise en charge {}", version);
    }

    // The count comes from one header byte: check that the file can hold
    // the index before allocating it.
    const auto count = entry_count(pack->min_zoom_, pack->max_zoom_);
    // Guards the unsigned subtraction. Comparing the count with room / 12 avoids multiplying an
    // unchecked count: levels 0 to 2 need 21 entries, or 252 bytes after the header.
    const std::uint64_t room = pack->file_size_ > header ? pack->file_size_ - header : 0;
    if (!count || *count > room / 12) return std::unexpected(end_of_file_error().context("index du pack tronqué"));
    std::vector<std::uint8_t> index(static_cast<std::size_t>(*count) * 12);
    TRY_CTX("index du pack tronqué", read_exact(pack->fd_, header, index.data(), index.size()));

    pack->entries_.resize(static_cast<std::size_t>(*count));
    for (std::size_t i = 0; i < pack->entries_.size(); ++i) {
        // An entry is a 64-bit offset followed by a 32-bit length, both little-endian.
        const std::uint8_t* e = index.data() + 12 * i;
        pack->entries_[i] = Entry{le64(e), le32(e + 8)};
    }
    return pack;
}

std::uint64_t Pack::declared_end() const {
    std::uint64_t end = 0;
    for (const Entry& e : entries_) {
        // An empty entry places no bytes, so its offset must not move the end.
        if (e.length == 0) continue;
        // Saturates instead of wrapping, so a corrupt offset gives a huge end and not a small
        // plausible one.
        const std::uint64_t last = e.offset > UINT64_MAX - e.length ? UINT64_MAX : e.offset + e.length;
        end = std::max(end, last);
    }
    return end;
}

Result<std::vector<std::uint8_t>> Pack::read(std::uint8_t z, std::uint32_t x, std::uint32_t y) const {
    // z can reach 255, beyond what a shift allows; a side of 0 makes the x and y tests below
    // refuse such a level.
    const std::uint64_t side = z < 64 ? std::uint64_t{1} << z : 0;
    if (z < min_zoom_ || z > max_zoom_ || x >= side || y >= side)
        return fail("tuile {}/{}/{} absente du pack (zoom {}\u2013{})", z, x, y, min_zoom_, max_zoom_);
    // The index fits the file, so every level of the range is small enough
    // for this arithmetic.
    std::uint64_t pos = 0;
    // Skips the levels stored before z, then adds the row-major place within it. With a lowest
    // zoom of 0, tile 2/3/1 is at 1 + 4 + 1·4 + 3 = 12.
    for (unsigned k = min_zoom_; k < z; ++k) pos += std::uint64_t{1} << (2 * k);
    pos += std::uint64_t{y} * side + x;
    const Entry e = entries_[static_cast<std::size_t>(pos)];
    // An entry past the end of the file would otherwise size the buffer
    // from a corrupt length.
    if (e.offset > file_size_ || e.length > file_size_ - e.offset) return std::unexpected(end_of_file_error());
    std::vector<std::uint8_t> out(e.length);
    std::lock_guard lock(file_mutex_);
    // The size was taken at open, so a file shortened since then ends here with the end-of-file
    // error.
    TRY(read_exact(fd_, e.offset, out.data(), out.size()));
    return out;
}

}  // namespace quillo_core::terrain
