/*
 * Finds and extracts the raw XMP packet text of sidecars, JPEG files and Photoshop files. The
 * readers that take a path go through read_container_file, which loads the file whole under a byte
 * limit; the packet is then cut out of memory and checked as UTF-8. Those that return an optional
 * drop the error, while read_container_file keeps it for callers that must tell a missing file
 * from an unreadable one.
 */
#include "core/metadata/xmp/container.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/decode/psd.h"
#include "core/text/text.h"

namespace quillo_core::xmp {

namespace {

std::optional<std::string> read_regular_file(const std::filesystem::path& path, std::uintmax_t max) {
    auto r = read_container_file(path, max);
    if (!r) return std::nullopt;
    return std::move(*r);
}

// The view borrows the string's bytes, so the string must outlive it.
std::span<const std::uint8_t> bytes_of(const std::string& s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

}  // namespace

// The whole content of a regular file of at most `max` bytes. Opening
// without blocking and checking the kind on the open descriptor keeps a
// FIFO or device planted where a sidecar should be from hanging the reader.
Result<std::string> read_container_file(const std::filesystem::path& path, std::uintmax_t max) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        Error e(fmt::format("open {}: {}", path.string(), std::strerror(errno)));
        if (errno == ENOENT) e.with_code("not_found");
        return std::unexpected(std::move(e));
    }
    // Closes the descriptor on every return path below.
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat st{};
    if (::fstat(fd, &st) != 0) return fail("stat {}: {}", path.string(), std::strerror(errno));
    if (!S_ISREG(st.st_mode)) return fail("{} is not a regular file", path.string());
    if (st.st_size < 0 || static_cast<std::uintmax_t>(st.st_size) > max)
        return fail("{} is larger than {} bytes", path.string(), max);
    std::string out;
    out.resize(static_cast<std::size_t>(st.st_size));
    std::size_t got = 0;
    // Reading goes on until read returns 0, not until the fstat size is reached, so a file that
    // grew is taken whole and one that shrank is cut to `got` at the end.
    while (true) {
        if (got == out.size()) {
            // The file may have grown since fstat: read on, within the limit.
            if (out.size() >= max) {
                // With the buffer at the limit, one spare byte tells the cases apart: at max 100,
                // a 100-byte file ends here, while a 101st byte makes it an error.
                char probe;
                const ssize_t n = ::read(fd, &probe, 1);
                if (n == 0) break;
                if (n < 0 && errno == EINTR) continue;
                if (n < 0) return fail("read {}: {}", path.string(), std::strerror(errno));
                return fail("{} is larger than {} bytes", path.string(), max);
            }
            out.resize(std::min<std::uintmax_t>(max, out.size() + 65536));
        }
        const ssize_t n = ::read(fd, out.data() + got, out.size() - got);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail("read {}: {}", path.string(), std::strerror(errno));
        }
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    out.resize(got);
    return out;
}

std::filesystem::path sidecar_path(const std::filesystem::path& photo) {
    std::filesystem::path p = photo;
    p.replace_extension("xmp");
    return p;
}

bool is_jpeg_ext(std::string_view ext) {
    const std::string lower = taxonomy::ascii_lower(ext);
    return lower == "jpg" || lower == "jpe" || lower == "jpeg" || lower == "jfif";
}

std::optional<std::pair<std::size_t, std::size_t>> find_jpeg_xmp(std::span<const std::uint8_t> d) {
    if (d.size() <= 5 || d[0] != 0xFF || d[1] != 0xD8) return std::nullopt;
    std::size_t i = 2;
    while (i + 4 <= d.size()) {
        if (d[i] != 0xFF) return std::nullopt;
        const std::uint8_t m = d[i + 1];
        // These markers stand alone, with no length field after them.
        if (m == 0x01 || (m >= 0xD0 && m <= 0xD7)) {
            i += 2;
            continue;
        }
        // After end of image or start of scan there are no more header segments to search.
        if (m == 0xD9 || m == 0xDA) return std::nullopt;
        // 0xFF may be repeated as fill before a marker; stepping one byte makes the next 0xFF the
        // marker's prefix.
        if (m == 0xFF) {
            i += 1;
            continue;
        }
        // The length is big-endian and counts its own two bytes: 0x00 0x43 is 67, so the segment
        // ends at i + 69 and its payload is the 65 bytes from i + 4.
        const std::size_t len = (std::size_t{d[i + 2]} << 8) | d[i + 3];
        const std::size_t end = i + 2 + len;
        if (len < 2 || end > d.size()) return std::nullopt;
        if (m == 0xE1 && end - (i + 4) >= kJpegXmpId.size() &&
            std::memcmp(d.data() + i + 4, kJpegXmpId.data(), kJpegXmpId.size()) == 0)
            return std::pair{i + 4, end};
        i = end;
    }
    return std::nullopt;
}

std::optional<std::string> jpeg_packet_of(std::span<const std::uint8_t> bytes) {
    const auto seg = find_jpeg_xmp(bytes);
    if (!seg) return std::nullopt;
    // find_jpeg_xmp has matched the whole identifier, so `from` cannot pass the segment end; at
    // equality the packet is empty.
    const std::size_t from = seg->first + kJpegXmpId.size();
    std::string packet(reinterpret_cast<const char*>(bytes.data()) + from, seg->second - from);
    if (!taxonomy::valid_utf8(packet)) return std::nullopt;
    return packet;
}

std::optional<std::string> read_packet_jpeg(const std::filesystem::path& path) {
    const auto file = read_regular_file(path, kMaxPhotoBytes);
    if (!file) return std::nullopt;
    return jpeg_packet_of(bytes_of(*file));
}

std::optional<std::string> psd_packet(const std::filesystem::path& path) {
    const auto file = read_regular_file(path, kMaxPhotoBytes);
    if (!file) return std::nullopt;
    const auto block = psd::xmp_packet(bytes_of(*file));
    if (!block) return std::nullopt;
    std::string packet(block->begin(), block->end());
    if (!taxonomy::valid_utf8(packet)) return std::nullopt;
    return packet;
}

std::optional<std::string> read_sidecar_text(const std::filesystem::path& sidecar) {
    auto text = read_regular_file(sidecar, kMaxSidecarBytes);
    if (!text || !taxonomy::valid_utf8(*text)) return std::nullopt;
    return text;
}

}  // namespace quillo_core::xmp
