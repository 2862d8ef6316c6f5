/*
 * Loads a camera RAW file with its sensor data left out, so that an embedded JPEG preview can be
 * found without reading everything. The head of the file selects a walker (RAF, ISO boxes or TIFF
 * directories), the walker lists regions, and the planner reads around them and checks what it
 * got. These steps share one Sparse, whose buffer is as long as the file, so buffer offsets are
 * file offsets. Unread bytes there are zero, so a range must be read before it is inspected. A
 * layout the walkers cannot follow falls back to reading the whole file.
 */
#include "core/decode/raw_read.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <new>
#include <set>

#include "core/decode/image_source/decoder_link.h"
#include "core/decode/image_source/jpeg_segments.h"

namespace quillo_core::raw_read {

namespace img = quillo_core::image_source;

// ------------------------------------------------------------ files

Result<DiskFile> DiskFile::open(const std::filesystem::path& path) {
    // O_CLOEXEC keeps the descriptor from leaking into programs this process later executes.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fail("open {}: {}", path.string(), std::strerror(errno));
    return DiskFile(fd);
}

// The source is left with -1, which the destructor skips, so the descriptor is closed once, by the
// last owner.
DiskFile::DiskFile(DiskFile&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

DiskFile::~DiskFile() {
    if (fd_ >= 0) ::close(fd_);
}

Result<std::uint64_t> DiskFile::length() {
    struct stat st {};
    if (::fstat(fd_, &st) != 0) return fail("stat: {}", std::strerror(errno));
    return static_cast<std::uint64_t>(st.st_size);
}

// Fills the whole of out or fails; on failure out may be partly written. pread takes an explicit
// offset, so the descriptor's own position is neither used nor moved. An empty out succeeds
// without a system call.
Result<> DiskFile::read_exact_at(std::uint64_t offset, std::span<std::uint8_t> out) {
    std::size_t done = 0;
    while (done < out.size()) {
        // pread may return fewer bytes than asked, so each turn asks for the rest: with 100 bytes
        // wanted and 60 delivered, the next call reads 40 bytes at offset + 60.
        ssize_t n = ::pread(fd_, out.data() + done, out.size() - done, static_cast<off_t>(offset + done));
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail("read at {}: {}", offset + done, std::strerror(errno));
        }
        // Zero bytes means the file ends before the range does, for instance because it shrank
        // after its length was taken. Without this exit the loop would never finish.
        if (n == 0) return fail("read at {}: unexpected end of file", offset + done);
        done += static_cast<std::size_t>(n);
    }
    return ok();
}

namespace {

using Interval = std::pair<std::uint64_t, std::uint64_t>;

// Offsets and sizes come from the file, and a wrapped sum could look small enough to pass a bounds
// check. Clipping to the maximum makes such a sum fail the comparison with the file length
// instead.
std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) {
    return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// Both ranges are half-open, so ranges that merely touch do not overlap: [0, 10) and [10, 20) give
// false.
bool overlaps(std::uint64_t a0, std::uint64_t a1, std::uint64_t b0, std::uint64_t b1) { return a0 < b1 && b0 < a1; }

// The size comes from the file's length, so running out of memory is reported as an ordinary error
// rather than thrown at the caller. The first test matters where size_t is narrower than 64 bits.
Result<std::vector<std::uint8_t>> zeroed(std::uint64_t n) {
    if (n > std::numeric_limits<std::size_t>::max()) return fail("file too large to read: {} bytes", n);
    try {
        return std::vector<std::uint8_t>(static_cast<std::size_t>(n));
    } catch (const std::bad_alloc&) {
        return fail("out of memory for a {} byte read", n);
    }
}

// Reads the 64 KiB-aligned chunks covering [start, end).
Result<> read_chunk(Sparse& s, std::uint64_t start, std::uint64_t end) {
    // Rounds start down and end up to a chunk border: [70000, 70002) becomes [65536, 131072), then
    // is clipped to the file length. Small neighbouring probes therefore tend to hit bytes that
    // are already in the buffer.
    std::uint64_t a = start & ~(kChunk - 1);
    std::uint64_t b = sat_add(end, kChunk - 1) & ~(kChunk - 1);
    return ensure_exact(s, a, std::min(b, s.len));
}

// Integers from the buffer; callers have checked the bounds.
std::uint16_t be16(const std::uint8_t* p) { return static_cast<std::uint16_t>((p[0] << 8) | p[1]); }
// Each byte is widened before the shift, because a byte of 0x80 or more shifted left by 24 as a
// plain int would not fit.
std::uint32_t be32(const std::uint8_t* p) {
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}
std::uint64_t be64(const std::uint8_t* p) { return (std::uint64_t{be32(p)} << 32) | be32(p + 4); }

// Byte order of a TIFF-style file, fixed by its first two bytes. The bytes 2A 00 read as 42 when
// little is true; big-endian files store the same number as 00 2A.
struct Order {
    bool little;
    std::uint16_t u16(const std::uint8_t* p) const {
        return little ? static_cast<std::uint16_t>(p[0] | (p[1] << 8)) : be16(p);
    }
    std::uint32_t u32(const std::uint8_t* p) const {
        return little ? (std::uint32_t{p[3]} << 24) | (std::uint32_t{p[2]} << 16) | (std::uint32_t{p[1]} << 8) | p[0]
                      : be32(p);
    }
    std::uint64_t u64(const std::uint8_t* p) const {
        return little ? (std::uint64_t{u32(p + 4)} << 32) | u32(p) : be64(p);
    }
};

// Looks at the buffer without reading the file, so the caller must have read these two bytes
// first. Unread bytes are zero and would answer false for a real JPEG.
bool is_jpeg_soi_at(const Sparse& s, std::uint64_t off) {
    return off + 2 <= s.len && s.buf[off] == 0xFF && s.buf[off + 1] == 0xD8;
}

// What a collector answers: regions, or "read the whole file".
using Collected = std::optional<std::vector<Region>>;
// Differs from an empty list, which means the structure was walked and nothing large was found.
// Both end in a full read, the empty list by way of plan_and_read.
constexpr std::nullopt_t kWholeFile = std::nullopt;

// ------------------------------------------------------------ RAF

Result<Collected> raf_regions(Sparse& s) {
    // The last field used below ends at byte 108, so a shorter file has no complete header.
    if (s.len < 108) return kWholeFile;
    TRY(read_chunk(s, 0, 108));
    const std::uint8_t* h = s.buf.data();
    std::uint64_t jpeg_off = be32(h + 84), jpeg_len = be32(h + 88);
    std::uint64_t cfa_off = be32(h + 100), cfa_len = be32(h + 104);
    std::vector<Region> regions;
    // Only the two marker bytes need to lie inside the file here; a region whose end runs past the
    // file is dropped later by clean_regions.
    if (jpeg_len >= kMinSkipRegion && jpeg_off + 2 <= s.len) {
        TRY(read_chunk(s, jpeg_off, jpeg_off + 2));
        if (is_jpeg_soi_at(s, jpeg_off)) regions.push_back({jpeg_off, jpeg_off + jpeg_len, 4, true});
    }
    if (cfa_len >= kMinSkipRegion && cfa_off + cfa_len <= s.len) {
        TRY(read_chunk(s, cfa_off, cfa_off + 2));
        // Data that opens with a JPEG marker is not listed as sensor data, so it gets read along
        // with the rest of the file.
        if (!is_jpeg_soi_at(s, cfa_off)) regions.push_back({cfa_off, cfa_off + cfa_len, 4, false});
    }
    return regions;
}

// ------------------------------------------------------------ ISO base media (CR3)

std::optional<std::vector<std::uint64_t>> chunk_offsets(std::span<const std::uint8_t> payload, bool wide) {
    // The payload starts with four bytes of version and flags and a four-byte count, then the
    // offsets. The table must hold all of them: three wide offsets need 8 + 3 × 8 = 32 bytes. A
    // short table gives no result rather than a partial one.
    if (payload.size() < 8) return std::nullopt;
    std::uint32_t count = be32(payload.data() + 4);
    if (count > kMaxTagValues) return std::nullopt;
    std::size_t width = wide ? 8 : 4;
    if (payload.size() < 8 + std::size_t{count} * width) return std::nullopt;
    std::vector<std::uint64_t> out;
    out.reserve(count);
    for (std::uint32_t i = 0; i < count; ++i) {
        const std::uint8_t* p = payload.data() + 8 + i * width;
        out.push_back(wide ? be64(p) : be32(p));
    }
    return out;
}

// The returned span points into payload, not into the temporary list, so it stays valid as long as
// payload does.
std::optional<std::span<const std::uint8_t>> first_child(std::span<const std::uint8_t> payload,
                                                         std::string_view type) {
    auto kids = child_boxes(payload, type);
    if (kids.empty()) return std::nullopt;
    return kids.front();
}

Result<Collected> iso_regions(Sparse& s) {
    // Walks the top-level boxes by their headers alone, so a large media box costs one small read.
    // Then it takes the sample tables of every track in moov and lists the large samples as
    // regions.
    std::uint64_t p = 0;
    std::optional<Interval> moov;  // payload range
    for (int boxes = 0; boxes < kMaxTopBoxes; ++boxes) {
        if (s.len - p < 16) break;
        TRY(read_chunk(s, p, p + 16));
        const std::uint8_t* h = s.buf.data() + p;
        std::uint64_t size = be32(h);
        std::uint64_t header = 8;
        // A size of 1 means the real size follows as a 64-bit number, making the header 16 bytes
        // long; a size of 0 means the box runs to the end of the file.
        if (size == 1) {
            size = be64(h + 8);
            header = 16;
        } else if (size == 0) {
            size = s.len - p;
        }
        // A size smaller than the header is malformed, and a tiny or zero step would keep the walk
        // from advancing.
        if (size < header) return kWholeFile;
        if (std::memcmp(h + 4, "moov", 4) == 0) moov = Interval{p + header, sat_add(p, size)};
        // Stopping here keeps p below the file length, so the subtraction at the top of the loop
        // cannot wrap. The moov test comes first so that a moov in last place is still noticed.
        if (sat_add(p, size) >= s.len) break;
        p += size;
    }
    if (!moov) return kWholeFile;
    if (moov->second > s.len || moov->second - moov->first > kMaxMoov) return kWholeFile;
    TRY(read_chunk(s, moov->first, moov->second));
    // The spans handed out by child_boxes below point into this copy, so it has to live until the
    // track loop ends.
    std::vector<std::uint8_t> payload(s.buf.begin() + static_cast<std::ptrdiff_t>(moov->first),
                                      s.buf.begin() + static_cast<std::ptrdiff_t>(moov->second));

    std::vector<Region> regions;
    for (auto trak : child_boxes(payload, "trak")) {
        auto mdia = first_child(trak, "mdia");
        auto minf = mdia ? first_child(*mdia, "minf") : std::nullopt;
        auto stbl = minf ? first_child(*minf, "stbl") : std::nullopt;
        if (!stbl) continue;
        auto stsz = first_child(*stbl, "stsz");
        auto sizes = stsz ? stsz_sizes(*stsz) : std::nullopt;
        std::optional<std::vector<std::uint64_t>> offsets;
        // 64-bit offsets are preferred; the 32-bit table is tried when they are absent or
        // unusable.
        if (auto co64 = first_child(*stbl, "co64")) offsets = chunk_offsets(*co64, true);
        if (!offsets) {
            if (auto stco = first_child(*stbl, "stco")) offsets = chunk_offsets(*stco, false);
        }
        // Sample i is taken to start at chunk offset i, which holds only with one sample per
        // chunk. Tracks whose counts differ are passed over, so their data is read normally.
        if (!sizes || !offsets || sizes->size() != offsets->size()) continue;
        for (std::size_t i = 0; i < sizes->size(); ++i) {
            std::uint64_t off = (*offsets)[i], size = (*sizes)[i];
            if (size <= kMinSkipRegion - 1) continue;
            bool jpeg = false;
            if (off + 2 <= s.len) {
                TRY(read_chunk(s, off, off + 2));
                jpeg = is_jpeg_soi_at(s, off);
            }
            // The end is clipped rather than wrapped, so an absurd size gives a region past the
            // file's end, which clean_regions removes.
            regions.push_back({off, sat_add(off, size), 5, jpeg});
            if (regions.size() > kMaxRegions) return kWholeFile;
        }
    }
    return regions;
}

// ------------------------------------------------------------ TIFF-based RAW

constexpr std::uint16_t kStripOffsets = 273, kStripByteCounts = 279, kPanasonicRaw = 280,
                        kTileOffsets = 324, kTileByteCounts = 325, kSubIfds = 330, kJpegIf = 513,
                        kJpegIfLength = 514, kExifIfd = 34665;

// The tags whose values steer the walk. Other entries matter only when their value is itself a
// large JPEG.
bool is_collected(std::uint16_t tag) {
    switch (tag) {
        case kStripOffsets: case kStripByteCounts: case kPanasonicRaw: case kTileOffsets:
        case kTileByteCounts: case kSubIfds: case kJpegIf: case kJpegIfLength: case kExifIfd:
            return true;
        default:
            return false;
    }
}

// Bytes per value of a TIFF type; 0 for types passed over.
std::uint64_t type_size(std::uint16_t type) {
    switch (type) {
        case 1: case 2: case 6: case 7: return 1;
        case 3: case 8: return 2;
        case 4: case 9: case 11: case 13: return 4;
        case 5: case 10: case 12: case 16: case 17: case 18: return 8;
        default: return 0;
    }
}

Result<Collected> tiff_regions(Sparse& s, Order order, std::uint16_t magic) {
    std::vector<Region> regions;
    // Directories still to visit, starting with the one named in the file header. The header bytes
    // were read before this call. The last one pushed is taken first, so sub-directories are
    // walked before the next directory in the chain.
    std::vector<std::uint64_t> stack{order.u32(s.buf.data() + 4)};
    std::set<std::uint64_t> visited;
    int dirs = 0;
    while (!stack.empty()) {
        std::uint64_t o = stack.back();
        stack.pop_back();
        // Offset 0 ends a chain, and the visited set stops directories that point back at each
        // other from looping.
        if (o == 0 || !visited.insert(o).second) continue;
        // Directories beyond the limit end the walk anyway; keep the pending list small.
        if (stack.size() > kMaxTagValues) return kWholeFile;
        if (++dirs > kMaxTiffDirs) return kWholeFile;
        if (o + 2 > s.len) return kWholeFile;
        TRY(read_chunk(s, o, o + 2));
        std::uint32_t n = order.u16(s.buf.data() + o);
        if (n < 1 || n > kMaxDirEntries) return kWholeFile;
        // Two bytes of entry count, 12 bytes an entry, then a four-byte link to the next
        // directory. Ten entries at offset 8 give 8 + 2 + 120 + 4 = 134, with the link at 130.
        std::uint64_t dir_end = o + 2 + 12ULL * n + 4;
        if (dir_end > s.len) return kWholeFile;
        TRY(read_chunk(s, o, dir_end));
        stack.push_back(order.u32(s.buf.data() + o + 2 + 12ULL * n));

        // The values of this directory alone, indexed by slot(). They are declared inside the loop
        // so that strips of one directory are never paired with byte counts of another.
        std::vector<std::uint64_t> values[9];
        bool present[9] = {};
        auto slot = [](std::uint16_t tag) {
            switch (tag) {
                case kStripOffsets: return 0;
                case kStripByteCounts: return 1;
                case kPanasonicRaw: return 2;
                case kTileOffsets: return 3;
                case kTileByteCounts: return 4;
                case kSubIfds: return 5;
                case kJpegIf: return 6;
                case kJpegIfLength: return 7;
                default: return 8;  // EXIF directory
            }
        };
        for (std::uint32_t i = 0; i < n; ++i) {
            std::uint64_t e = o + 2 + 12ULL * i;
            // This pointer stays valid across the reads below because they fill the buffer in
            // place and do not resize it.
            const std::uint8_t* ep = s.buf.data() + e;
            std::uint16_t tag = order.u16(ep), type = order.u16(ep + 2);
            std::uint64_t count = order.u32(ep + 4), value_off = order.u32(ep + 8);
            std::uint64_t size = type_size(type);
            if (size == 0) continue;
            std::uint64_t length = size * count;  // at most 8 × (2^32 − 1): no overflow
            if (is_collected(tag)) {
                // These are the unsigned integer and directory-offset types. A steering tag stored
                // as anything else means the layout is not understood, so the walk gives up.
                if (type != 3 && type != 4 && type != 13 && type != 16 && type != 18) return kWholeFile;
                if (count > kMaxTagValues) return kWholeFile;
                // Values of four bytes or fewer sit in the entry itself, otherwise the field holds
                // their offset. Two 16-bit values take 4 bytes and are inline; three take 6 and
                // are read from value_off.
                std::uint64_t at = e + 8;
                if (length > 4) {
                    if (value_off + length > s.len) return kWholeFile;
                    TRY(read_chunk(s, value_off, value_off + length));
                    at = value_off;
                }
                int k = slot(tag);
                present[k] = true;
                values[k].clear();  // a repeated tag: the last one counts
                values[k].reserve(count);
                for (std::uint64_t j = 0; j < count; ++j) {
                    const std::uint8_t* vp = s.buf.data() + at + j * size;
                    values[k].push_back(size == 2 ? order.u16(vp) : size == 4 ? order.u32(vp) : order.u64(vp));
                }
            } else if (length >= kMinSkipRegion && value_off + length <= s.len) {
                // A preview can be stored as the value of some other tag. Two bytes tell whether
                // it is a JPEG; if not, the data gets no region and is read like the rest.
                TRY(read_chunk(s, value_off, value_off + 2));
                if (is_jpeg_soi_at(s, value_off)) regions.push_back({value_off, value_off + length, 3, true});
            }
        }

        for (std::uint64_t sub : values[5]) stack.push_back(sub);
        if (!values[8].empty()) stack.push_back(values[8][0]);

        const auto& strips = values[0];
        const auto& strip_counts = values[1];
        // Files with magic 85 have their raw data located by the separate tag handled further
        // down, so their strips are not listed here.
        if (magic != 85 && !strips.empty() && strips.size() == strip_counts.size()) {
            TRY(data_regions(s, strips, strip_counts, 0, regions));
        }
        if (!values[3].empty() && values[3].size() == values[4].size()) {
            TRY(data_regions(s, values[3], values[4], 1, regions));
        }
        if (magic == 85 && values[2].size() == 1 && strip_counts.size() <= 1) {
            std::uint64_t start = values[2][0];
            if (!strip_counts.empty()) {
                std::uint64_t one[] = {start}, count[] = {strip_counts[0]};
                TRY(data_regions(s, one, count, 0, regions));
            } else if (start < s.len) {
                // Raw data running to the end of the file: only when nothing
                // found so far lies beyond its start (else the guess is unsafe).
                bool later = std::any_of(regions.begin(), regions.end(),
                                         [&](const Region& r) { return r.end > start; });
                if (!later) {
                    std::uint64_t one[] = {start}, count[] = {s.len - start};
                    TRY(data_regions(s, one, count, 0, regions));
                }
            }
        }
        // A JPEG given by an offset and a length. Kind 2 lets data_regions keep it as a preview,
        // which it refuses for strips of kind 0.
        if (present[6] && present[7] && !values[6].empty() && !values[7].empty()) {
            std::uint64_t one[] = {values[6][0]}, count[] = {values[7][0]};
            TRY(data_regions(s, one, count, 2, regions));
        }
        if (regions.size() > kMaxRegions) return kWholeFile;
    }
    return regions;
}

// ------------------------------------------------------------ planning

Result<AnalysisBytes> whole_from(Sparse& s) {
    // Completes the buffer by reading just the parts still missing, then moves it out, so s must
    // not be used afterwards.
    TRY(ensure_exact(s, 0, s.len));
    AnalysisBytes out;
    out.bytes = std::move(s.buf);
    out.bytes_read = s.bytes_read;
    out.sparse = false;
    return out;
}

// The list is sorted and merged, so its last interval has the greatest end.
std::uint64_t last_read_end(const Sparse& s) { return s.read.empty() ? 0 : s.read.back().second; }

// Turns regions into gaps, reads everything outside them, then repeatedly checks that the preview
// search gives a trustworthy answer on the incomplete buffer. A JPEG gap that gets in the way is
// filled and the check starts again; a sensor gap that gets in the way causes a full read.
Result<AnalysisBytes> plan_and_read(Sparse& s, std::vector<Region> found) {
    std::vector<Region> regions = clean_regions(std::move(found), s.len);
    std::vector<SkipRange> entries;
    for (const Region& r : regions) {
        if (r.is_jpeg) {
            // Keep the JPEG's headers and last 64 KiB so its frame size can be
            // read and its end marker found; skip its compressed body.
            auto header_end = TRY(jpeg_header_end(s, r.start));
            if (!header_end) continue;
            // A JPEG at [1000000, 3000000) whose header ends at 1000600 leaves the gap [1000600,
            // 2934464), the end being 3000000 - 65536. If the header reaches into the tail there
            // is no gap, and the JPEG is read whole.
            std::uint64_t gap_end = r.end >= kChunk ? r.end - kChunk : 0;
            if (*header_end >= gap_end) continue;
            entries.push_back({*header_end, gap_end, r, true});
        } else {
            entries.push_back({r.start, r.end, r, false});
        }
    }
    auto has_sensor_gap = [&] {
        return std::any_of(entries.begin(), entries.end(), [](const SkipRange& e) { return !e.is_jpeg; });
    };
    // With only preview bodies to skip, the file is read in full.
    if (!has_sensor_gap()) return whole_from(s);
    std::sort(entries.begin(), entries.end(),
              [](const SkipRange& a, const SkipRange& b) { return std::pair(a.start, a.end) < std::pair(b.start, b.end); });
    std::uint64_t pos = 0;
    for (const SkipRange& e : entries) {
        if (pos < e.start) TRY(ensure_exact(s, pos, e.start));
        pos = std::max(pos, e.end);
    }
    if (pos < s.len) TRY(ensure_exact(s, pos, s.len));

    for (int pass = 0; pass < kMaxCompletionPasses; ++pass) {
        // The search sees the buffer up to the last byte read, so zeros of a gap at the very end
        // of the file are not part of the view.
        std::uint64_t L = std::min<std::uint64_t>(last_read_end(s), s.buf.size());
        std::span<const std::uint8_t> view(s.buf.data(), static_cast<std::size_t>(L));
        auto ranges = img::link_embedded_jpeg_ranges(view);
        auto chosen = img::link_analysis_range_among(view, ranges);
        if (!chosen) return whole_from(s);
        std::sort(ranges.begin(), ranges.end());
        // Gaps are disjoint and sorted, so their ends are sorted too.
        for (const auto& r : ranges) {
            // Finds the first gap that ends after the range begins, then visits the gaps starting
            // before the range ends. A found JPEG reaching into skipped sensor data rests on
            // zeros, so the whole file is needed.
            auto it = std::upper_bound(entries.begin(), entries.end(), std::uint64_t{r.first},
                                       [](std::uint64_t v, const SkipRange& e) { return v < e.end; });
            for (; it != entries.end() && it->start < r.second; ++it) {
                if (!it->is_jpeg) return whole_from(s);
            }
        }
        // Whether a found range other than one starting at the region's own
        // start overlaps the region.
        auto shadowed = [&](const Region& reg) {
            auto it = std::lower_bound(ranges.begin(), ranges.end(), reg.start,
                                       [](const img::JpegRange& r, std::uint64_t v) { return r.first < v; });
            if (it != ranges.begin() && std::prev(it)->second > reg.start) return true;
            for (; it != ranges.end() && it->first < reg.end; ++it) {
                if (it->first != reg.start) return true;
            }
            return false;
        };
        std::optional<std::size_t> found;
        for (std::size_t i = 0; i < entries.size() && !found; ++i) {
            const SkipRange& e = entries[i];
            if (!e.is_jpeg) continue;
            bool unfollowable = true;
            // The skipped body is zeros, so following the segments should arrive at the end marker
            // in the tail that was kept. The end may fall up to 16 bytes short of the region's
            // end, but not beyond it. For a region ending at 5000, 4984 is accepted and 4983 is
            // not.
            if (e.region.start < L) {
                auto end = img::link_jpeg_segment_end(view, static_cast<std::size_t>(e.region.start));
                unfollowable = !end || *end > e.region.end || *end + 16 < e.region.end;
            }
            if (unfollowable || shadowed(e.region)) found = i;
        }
        // The chosen preview must have its real body, so a gap inside it is filled before the
        // result is accepted.
        for (std::size_t i = 0; i < entries.size() && !found; ++i) {
            if (overlaps(entries[i].start, entries[i].end, chosen->first, chosen->second)) found = i;
        }
        if (!found) {
            if (!has_sensor_gap()) return whole_from(s);
            AnalysisBytes out;
            std::uint64_t end = std::min<std::uint64_t>(last_read_end(s), s.buf.size());
            // Cuts off the unread tail. Gaps further forward stay as zeros, so offsets in the
            // result still match the file.
            s.buf.resize(static_cast<std::size_t>(end));
            out.bytes = std::move(s.buf);
            out.bytes_read = s.bytes_read;
            out.sparse = true;
            return out;
        }
        // Copied before the erase, which would shift or destroy the element. The next pass
        // searches again, because the filled bytes can change which ranges are found.
        SkipRange e = entries[*found];
        entries.erase(entries.begin() + static_cast<std::ptrdiff_t>(*found));
        if (!e.is_jpeg) return whole_from(s);  // sensor data would be needed
        TRY(ensure_exact(s, e.start, e.end));
    }
    // The passes ran out without a stable answer.
    return whole_from(s);
}

}  // namespace

// ------------------------------------------------------------ public

Result<Sparse> Sparse::over(RandomAccessFile& file) {
    // The file is held by pointer and must outlive the Sparse. The buffer gets its full size at
    // once and is not grown later, which keeps pointers and spans into it valid during reads.
    Sparse s;
    s.reader = &file;
    s.len = TRY(file.length());
    s.buf = TRY(zeroed(s.len));
    return s;
}

// Reads the unread parts of [start, end), clipped to the file, so repeated requests cost nothing
// and bytes_read counts a byte once. With [0, 100) and [200, 300) present, asking for [50, 250)
// reads [100, 200) and leaves the single interval [0, 300).
Result<> ensure_exact(Sparse& s, std::uint64_t start, std::uint64_t end) {
    end = std::min(end, s.len);
    if (start >= end) return ok();
    // The parts of [start, end) not yet read.
    std::vector<Interval> missing;
    std::uint64_t cur = start;
    // Relies on s.read being sorted and disjoint: cur moves right past known intervals, and any
    // space before the next one is missing.
    for (const auto& [a, b] : s.read) {
        if (b <= cur) continue;
        if (a >= end) break;
        if (a > cur) missing.emplace_back(cur, a);
        cur = std::max(cur, b);
        if (cur >= end) break;
    }
    if (cur < end) missing.emplace_back(cur, end);
    for (const auto& [a, b] : missing) {
        std::span<std::uint8_t> out(s.buf.data() + a, static_cast<std::size_t>(b - a));
        TRY(s.reader->read_exact_at(a, out));
        s.bytes_read += b - a;
        s.read.emplace_back(a, b);
    }
    if (missing.empty()) return ok();
    std::sort(s.read.begin(), s.read.end());
    std::vector<Interval> merged;
    for (const auto& iv : s.read) {
        // Touching intervals are joined as well, which keeps the list short and restores the order
        // the scan above depends on.
        if (!merged.empty() && iv.first <= merged.back().second) {
            merged.back().second = std::max(merged.back().second, iv.second);
        } else {
            merged.push_back(iv);
        }
    }
    s.read = std::move(merged);
    return ok();
}

// Gives the offset just after the scan header, where compressed data begins. An empty result means
// the JPEG could not be followed that far; an error means a read failed.
Result<std::optional<std::uint64_t>> jpeg_header_end(Sparse& s, std::uint64_t start) {
    // Each marker head is read from the file as the walk reaches it (four
    // bytes, so a marker in the file's last three ends the walk), and a header
    // running past a megabyte is given up.
    std::optional<Error> failed;
    img::JpegSegments walk(s.buf, sat_add(start, 2), [&](std::size_t p, std::size_t avail) {
        if (p - start > 1048575 || avail < 4) return false;
        if (auto r = read_chunk(s, p, p + 4); !r) {
            failed = std::move(r.error());
            return false;
        }
        return true;
    });
    while (const auto seg = walk.next()) {
        if (seg->marker == img::kJpegEoi || !seg->length_ok()) return std::nullopt;
        if (seg->marker != img::kJpegSos) continue;
        if (seg->end() > s.len) return std::nullopt;
        return std::optional<std::uint64_t>(seg->end());
    }
    // The callback can merely stop the walk, so a read error is carried out through failed;
    // otherwise it would pass for an ordinary unusable header.
    if (failed) return std::unexpected(std::move(*failed));
    return std::nullopt;
}

// Decides from the first piece whether the pieces form a preview or sensor data, and adds regions
// to match. Returning without adding one means the data will be read. The size test uses the sum,
// so many small strips can count as one large image.
Result<> data_regions(Sparse& s, std::span<const std::uint64_t> offsets, std::span<const std::uint64_t> counts,
                      std::uint8_t kind, std::vector<Region>& regions) {
    if (offsets.empty() || offsets.size() != counts.size()) return ok();
    std::uint64_t total = 0;
    for (std::uint64_t c : counts) total = sat_add(total, c);
    if (total < kMinSkipRegion) return ok();
    std::uint64_t first = offsets[0];
    if (sat_add(first, 2) <= s.len) {
        TRY(read_chunk(s, first, first + 2));
        if (is_jpeg_soi_at(s, first)) {
            auto header_end = TRY(jpeg_header_end(s, first));
            if (header_end) {
                // jpeg_header_end has read every marker head up to the scan.
                img::JpegSegments walk(s.buf, first + 2, [&](std::size_t p, std::size_t avail) {
                    return avail == 4 && p <= *header_end;
                });
                while (const auto seg = walk.next()) {
                    const std::uint8_t m = seg->marker;
                    if (m == 0xC0 || m == 0xC1 || m == 0xC2) {
                        // A displayable preview: kept as one JPEG region when it
                        // is a single piece of its own; a baseline JPEG image
                        // strip is left to be read like any small part.
                        if (offsets.size() == 1 && kind != 0) {
                            regions.push_back({first, sat_add(first, counts[0]), kind, true});
                        }
                        return ok();
                    }
                    // The remaining frame types, such as lossless 0xC3, are not taken as previews,
                    // so their pieces are skipped as sensor data below. 0xC4, 0xC8 and 0xCC lie in
                    // the same range but are not frame headers, so the walk passes over them.
                    bool other_frame = m == 0xC3 || (m >= 0xC5 && m <= 0xC7) || (m >= 0xC9 && m <= 0xCB) ||
                                       (m >= 0xCD && m <= 0xCF);
                    if (other_frame || m == img::kJpegEoi || m == img::kJpegSos) break;
                }
            }
        }
    }
    for (std::size_t i = 0; i < offsets.size(); ++i) {
        regions.push_back({offsets[i], sat_add(offsets[i], counts[i]), kind, false});
    }
    return ok();
}

// Returns regions that are sorted, disjoint and inside the file, which the planner's searches
// need. Sensor regions [100, 200) and [150, 300) become [100, 300), and a JPEG at [180, 250) is
// dropped. A dropped JPEG gets no gap of its own.
std::vector<Region> clean_regions(std::vector<Region> regions, std::uint64_t file_len) {
    std::erase_if(regions, [&](const Region& r) { return !(r.start < r.end && r.end <= file_len); });
    // Stable, so of two equal regions the one found first is kept.
    std::stable_sort(regions.begin(), regions.end(), [](const Region& a, const Region& b) {
        return std::tuple(a.start, a.end, a.is_jpeg) < std::tuple(b.start, b.end, b.is_jpeg);
    });
    regions.erase(std::unique(regions.begin(), regions.end(),
                              [](const Region& a, const Region& b) {
                                  return a.start == b.start && a.end == b.end && a.is_jpeg == b.is_jpeg;
                              }),
                  regions.end());
    // A preview that overlaps anything else is simply read. In start order, a
    // region overlaps an earlier one when an earlier end reaches past its
    // start, and a later one when the next start falls before its end.
    std::vector<Region> kept;
    std::uint64_t max_end_before = 0;
    for (std::size_t i = 0; i < regions.size(); ++i) {
        const Region& r = regions[i];
        bool clash = (i > 0 && max_end_before > r.start) ||
                     (i + 1 < regions.size() && regions[i + 1].start < r.end);
        // Updated even for a preview about to be dropped, so that of two overlapping previews both
        // are dropped.
        max_end_before = std::max(max_end_before, r.end);
        if (r.is_jpeg && clash) continue;
        kept.push_back(r);
    }
    std::vector<Region> out;
    for (const Region& r : kept) {
        if (!out.empty() && !r.is_jpeg && !out.back().is_jpeg && r.start < out.back().end) {
            out.back().end = std::max(out.back().end, r.end);
        } else {
            out.push_back(r);
        }
    }
    return out;
}

// Lists the contents of the direct children of the given type, as spans into payload. A malformed
// size ends the walk but keeps the boxes found before it. A box of size 24 at position 0 yields
// bytes 8 to 24 and puts the next header at 24.
std::vector<std::span<const std::uint8_t>> child_boxes(std::span<const std::uint8_t> payload,
                                                       std::string_view type) {
    std::vector<std::span<const std::uint8_t>> out;
    std::size_t p = 0;
    while (payload.size() - p >= 8) {
        const std::uint8_t* h = payload.data() + p;
        std::uint64_t size = be32(h);
        std::size_t header = 8;
        if (size == 1) {
            if (payload.size() - p < 16) break;
            size = be64(h + 8);
            header = 16;
            if (size < 16) break;
        } else if (size == 0) {
            size = payload.size() - p;
        } else if (size < 8) {
            break;
        }
        if (size > payload.size() - p) break;
        if (type.size() == 4 && std::memcmp(h + 4, type.data(), 4) == 0) {
            out.push_back(payload.subspan(p + header, static_cast<std::size_t>(size) - header));
        }
        // The checks above guarantee a size from 8 up to what remains, so the walk moves forward
        // and p cannot pass the end.
        p += static_cast<std::size_t>(size);
    }
    return out;
}

std::optional<std::vector<std::uint32_t>> stsz_sizes(std::span<const std::uint8_t> payload) {
    if (payload.size() < 12) return std::nullopt;
    std::uint32_t sample_size = be32(payload.data() + 4);
    std::uint32_t count = be32(payload.data() + 8);
    if (count > kMaxTagValues) return std::nullopt;
    // A non-zero common size means all samples share it and no table follows: size 500 with count
    // 3 gives {500, 500, 500}. The count was capped above, which bounds this allocation.
    if (sample_size != 0) return std::vector<std::uint32_t>(count, sample_size);
    if (payload.size() < 12 + std::size_t{count} * 4) return std::nullopt;
    std::vector<std::uint32_t> out;
    out.reserve(count);
    for (std::uint32_t i = 0; i < count; ++i) out.push_back(be32(payload.data() + 12 + i * 4));
    return out;
}

// Files without a RAW extension, and those above the size limit, are read in one piece. For the
// others the content decides the walker, not the extension.
Result<AnalysisBytes> read_for_analysis_from(RandomAccessFile& file, const std::filesystem::path& path) {
    std::uint64_t len = TRY(file.length());
    if (!img::link_is_raw_ext(img::link_ext_of(path)) || len > kMaxSparseFile) {
        AnalysisBytes out;
        out.bytes = TRY(zeroed(len));
        TRY(file.read_exact_at(0, out.bytes));
        out.bytes_read = len;
        return out;
    }
    Sparse s = TRY(Sparse::over(file));
    // Reads at least one chunk, rounded up to a chunk border, and no more than the file holds: a
    // 10000-byte file is read in full here.
    std::uint64_t first = std::max(std::min(len, kFirstRead), kChunk);
    first = std::min(sat_add(first, kChunk - 1) & ~(kChunk - 1), len);
    TRY(ensure_exact(s, 0, first));
    // The signature tests below look at up to 15 bytes, and the TIFF walker takes its first
    // directory offset from bytes 4 to 7.
    if (len < 16) return whole_from(s);

    const std::uint8_t* b = s.buf.data();
    Collected collected = kWholeFile;
    if (std::memcmp(b, "FUJIFILMCCD-RAW", 15) == 0) {
        collected = TRY(raf_regions(s));
    } else if (std::memcmp(b + 4, "ftyp", 4) == 0) {
        collected = TRY(iso_regions(s));
    } else if ((b[0] == 'I' && b[1] == 'I') || (b[0] == 'M' && b[1] == 'M')) {
        Order order{b[0] == 'I'};
        std::uint16_t magic = order.u16(b + 2);
        if (magic == 42 || magic == 85 || magic == 0x4F52 || magic == 0x5352) {
            collected = TRY(tiff_regions(s, order, magic));
        }
    }
    if (!collected) return whole_from(s);
    return plan_and_read(s, std::move(*collected));
}

Result<AnalysisBytes> read_for_analysis(const std::filesystem::path& path) {
    DiskFile file = TRY(DiskFile::open(path));
    return read_for_analysis_from(file, path);
}

// Returns the bytes together with the JPEG to show, if one qualifies. After a full read that is
// the largest embedded JPEG, whatever its dimensions; min_long_side counts only for a sparse read
// whose chosen preview is not the largest.
Result<DisplayPreview> display_preview_from(RandomAccessFile& file, const std::filesystem::path& path,
                                            std::uint32_t min_long_side) {
    DisplayPreview out;
    out.bytes = TRY(read_for_analysis_from(file, path));
    std::span<const std::uint8_t> bytes(out.bytes.bytes);
    auto ranges = img::link_embedded_jpeg_ranges(bytes);
    std::optional<img::JpegRange> largest;
    for (const auto& r : ranges) {
        if (!largest || r.second - r.first > largest->second - largest->first) largest = r;
    }
    if (!out.bytes.sparse) {
        out.jpeg = largest;
        return out;
    }
    // Only the analysis preview's body was read: a larger one would be zeros.
    auto chosen = img::link_analysis_range_among(bytes, ranges);
    // The bytes are returned even without a usable preview, so callers must check jpeg before
    // using it.
    if (!chosen) return out;
    if (chosen == largest) {
        out.jpeg = chosen;
        return out;
    }
    auto dims = img::link_jpeg_frame_dims(bytes, chosen->first);
    // Either side may be the long one. With a minimum of 1600, a 1080 x 1620 preview is accepted
    // and a 1080 x 1440 one leaves jpeg empty.
    if (dims && std::max(dims->first, dims->second) >= min_long_side) out.jpeg = chosen;
    return out;
}

Result<DisplayPreview> display_preview(const std::filesystem::path& path, std::uint32_t min_long_side) {
    // The descriptor is needed just for the read and closes on return; the result owns its bytes.
    DiskFile file = TRY(DiskFile::open(path));
    return display_preview_from(file, path, min_long_side);
}

}  // namespace quillo_core::raw_read
