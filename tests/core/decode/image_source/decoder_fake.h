// A stand-in for the photo decoder's helpers (extension lists, embedded-JPEG
// search, Photoshop EXIF resource), written from their contracts, so EXIF
// and sparse-reading tests run without the decoder. Install it per test with
// ScopedDecoderFake.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/decode/image_source/decoder_link.h"

namespace quillo_test::fake_decoder {

using quillo_core::image_source::JpegRange;
using Bytes = std::span<const std::uint8_t>;

// Returns the text after the last dot, ASCII-lowercased and without the dot: "a.b.NEF" gives
// "nef". A name with no dot, or whose only dot comes first, gives an empty string.
inline std::string ext_of(const std::filesystem::path& path) {
    std::string name = path.filename().string();
    auto dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0) return {};
    std::string ext = name.substr(dot + 1);
    for (char& c : ext) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return ext;
}

// The comparison is exact, so the argument has to be lowercase with no leading dot, the form
// ext_of returns.
inline bool is_raw_ext(std::string_view e) {
    static const char* const kRaw[] = {"nef", "nrw", "cr2", "cr3", "crw", "arw", "sr2", "srf",
                                       "dng", "raf", "orf", "rw2", "pef", "srw", "raw", "3fr",
                                       "erf", "kdc", "dcr", "mrw", "mef", "x3f", "iiq"};
    return std::any_of(std::begin(kRaw), std::end(kRaw), [&](const char* r) { return e == r; });
}

inline bool is_psd_ext(std::string_view e) { return e == "psd" || e == "psb"; }

// Big-endian read with no bounds check; callers make sure p + 1 is inside b first.
inline std::uint16_t be16(Bytes b, std::size_t p) { return static_cast<std::uint16_t>((b[p] << 8) | b[p + 1]); }

// Walks the JPEG whose FF D8 is at start and returns the offset just past its FF D9, or nullopt
// when the stream is cut short or malformed. The two bytes at start are skipped unchecked.
inline std::optional<std::size_t> jpeg_segment_end(Bytes b, std::size_t start) {
    std::size_t p = start + 2;
    while (true) {
        if (p >= b.size() || b[p] != 0xFF) return std::nullopt;
        while (p < b.size() && b[p] == 0xFF) ++p;
        if (p >= b.size()) return std::nullopt;
        std::uint8_t m = b[p];
        ++p;
        // These markers stand alone with no length field, so the next marker follows directly.
        if (m == 0x01 || (m >= 0xD0 && m <= 0xD8)) continue;
        if (m == 0xD9) return p;
        if (p + 2 > b.size()) return std::nullopt;
        std::size_t len = be16(b, p);
        if (len < 2) return std::nullopt;
        // The length counts its own two bytes, so adding it from the length field lands on the
        // next marker. A length running past the buffer is caught by the next bounds check.
        p += len;
        if (m == 0xDA) {
            while (true) {
                if (p + 1 >= b.size()) return std::nullopt;
                // Inside scan data, FF 00 is a stuffed byte and FF D0 to FF D7 are restart
                // markers, so neither ends the scan. Any other FF pair does, and the outer loop
                // resumes there, which lets files with several scans work.
                if (b[p] == 0xFF && b[p + 1] != 0x00 && !(b[p + 1] >= 0xD0 && b[p + 1] <= 0xD7)) break;
                ++p;
            }
        }
    }
}

// Collects half-open [start, end) ranges of complete JPEGs in file order. A candidate needs both
// an end from jpeg_segment_end and a baseline, extended or progressive frame header.
inline std::vector<JpegRange> embedded_jpeg_ranges(Bytes b) {
    std::vector<JpegRange> out;
    std::size_t s = 0;
    while (s + 1 < b.size()) {
        if (!(b[s] == 0xFF && b[s + 1] == 0xD8)) {
            ++s;
            continue;
        }
        auto end = jpeg_segment_end(b, s);
        if (!end) {
            // Only one byte is skipped after a failed walk, so a complete JPEG lying inside a
            // broken one can still be found.
            ++s;
            continue;
        }
        std::size_t p = s + 2;
        bool accept = false;
        while (p + 4 <= b.size()) {
            if (b[p] != 0xFF) break;
            std::uint8_t m = b[p + 1];
            if (m == 0xFF) { ++p; continue; }
            if (m == 0x01 || (m >= 0xD0 && m <= 0xD8)) { p += 2; continue; }
            if (m == 0xC0 || m == 0xC1 || m == 0xC2) { accept = true; break; }
            // Lossless, differential and arithmetic-coded frames are turned down, as is a stream
            // that reaches its scan or end with no frame header. C4, C8 and CC are not frame
            // headers here and are stepped over by length.
            if (m == 0xC3 || (m >= 0xC5 && m <= 0xC7) || (m >= 0xC9 && m <= 0xCB) || (m >= 0xCD && m <= 0xCF) ||
                m == 0xD9 || m == 0xDA)
                break;
            std::size_t len = be16(b, p + 2);
            if (len < 2) break;
            p += 2 + len;
        }
        if (accept) out.emplace_back(s, *end);
        // Jumps past the whole stream whether or not it was accepted, so a thumbnail nested in its
        // metadata is not listed separately.
        s = *end;
    }
    return out;
}

inline std::optional<std::pair<std::uint32_t, std::uint32_t>> jpeg_frame_dims(Bytes b, std::size_t start) {
    std::size_t p = start + 2;
    while (p + 4 <= b.size()) {
        if (b[p] != 0xFF) return std::nullopt;
        std::uint8_t m = b[p + 1];
        if (m == 0xFF) { ++p; continue; }
        if (m == 0x01 || (m >= 0xD0 && m <= 0xD8)) { p += 2; continue; }
        if (m == 0xC0 || m == 0xC1 || m == 0xC2) {
            if (p + 9 > b.size()) return std::nullopt;
            // Height comes before width in the frame header, after the marker, length and
            // precision byte; the returned pair is width first.
            std::uint32_t h = be16(b, p + 5), w = be16(b, p + 7);
            if (w == 0 || h == 0) return std::nullopt;
            return std::pair(w, h);
        }
        if (m == 0xD9 || m == 0xDA) return std::nullopt;
        std::size_t len = be16(b, p + 2);
        if (len < 2) return std::nullopt;
        p += 2 + len;
    }
    return std::nullopt;
}

// Picks the smallest JPEG that still shows the same picture as the largest one by byte length,
// falling back to that largest one.
inline std::optional<JpegRange> analysis_range_among(Bytes b, std::span<const JpegRange> ranges) {
    if (ranges.empty()) return std::nullopt;
    JpegRange largest = ranges[0];
    for (const auto& r : ranges) {
        if (r.second - r.first > largest.second - largest.first) largest = r;
    }
    auto ld = jpeg_frame_dims(b, largest.first);
    if (!ld) return largest;
    // Long side over short side, so a portrait and a landscape copy of one picture compare equal.
    auto aspect = [](std::pair<std::uint32_t, std::uint32_t> d) {
        double lo = std::min(d.first, d.second), hi = std::max(d.first, d.second);
        return hi / std::max(lo, 1.0);
    };
    double a = aspect(*ld);
    std::optional<JpegRange> best;
    std::uint64_t best_px = 0;
    for (const auto& r : ranges) {
        auto d = jpeg_frame_dims(b, r.first);
        if (!d || std::max(d->first, d->second) < 1600) continue;
        // With a 6000x4000 largest (1.5), a 1620x1080 preview passes, while 1600x1200 (1.333) is
        // off by about 11% and is dropped.
        if (std::abs(aspect(*d) / a - 1) > 0.01) continue;
        std::uint64_t px = std::uint64_t{d->first} * d->second;
        if (!best || px < best_px) {
            best = r;
            best_px = px;
        }
    }
    return best ? best : std::optional<JpegRange>(largest);
}

// The EXIF resource (id 1058) among a Photoshop file's image resources.
inline std::optional<std::vector<std::uint8_t>> psd_exif_bytes(Bytes b) {
    auto be32 = [&](std::size_t p) {
        return (std::uint32_t{b[p]} << 24) | (std::uint32_t{b[p + 1]} << 16) | (std::uint32_t{b[p + 2]} << 8) | b[p + 3];
    };
    // 34 bytes cover the 26-byte header plus the two 4-byte section lengths, so the first be32 is
    // in bounds.
    if (b.size() < 34 || std::memcmp(b.data(), "8BPS", 4) != 0) return std::nullopt;
    std::size_t p = 26;
    // Held in 64 bits so that adding a large 32-bit length cannot wrap before the bounds checks.
    std::uint64_t color = be32(p);
    p += 4 + color;
    if (p + 4 > b.size()) return std::nullopt;
    std::uint64_t res_len = be32(p);
    p += 4;
    std::uint64_t end = p + res_len;
    if (end > b.size()) return std::nullopt;
    // 12 bytes is the smallest resource: signature 4, id 2, padded empty name 2, size 4.
    while (p + 12 <= end) {
        if (std::memcmp(b.data() + p, "8BIM", 4) != 0) return std::nullopt;
        std::uint16_t id = be16(b, p + 4);
        std::size_t name_len = b[p + 6];
        // The name's length byte and text together are padded to an even size: length 0 takes 2
        // bytes, 3 takes 4, and 4 takes 6.
        std::size_t q = p + 6 + ((name_len + 2) & ~std::size_t{1});
        if (q + 4 > end) return std::nullopt;
        std::uint64_t size = be32(q);
        q += 4;
        if (q + size > end) return std::nullopt;
        if (id == 1058) return std::vector<std::uint8_t>(b.begin() + q, b.begin() + q + size);
        // Data is padded to an even size too, though the stored size leaves the pad out: 5 bytes
        // advance by 6.
        p = q + ((size + 1) & ~std::uint64_t{1});
    }
    return std::nullopt;
}

inline quillo_core::image_source::DecoderLink link() {
    quillo_core::image_source::DecoderLink l;
    l.ext_of = ext_of;
    l.is_raw_ext = is_raw_ext;
    l.is_psd_ext = is_psd_ext;
    l.embedded_jpeg_ranges = embedded_jpeg_ranges;
    l.analysis_range_among = analysis_range_among;
    l.jpeg_segment_end = jpeg_segment_end;
    l.jpeg_frame_dims = jpeg_frame_dims;
    l.psd_exif_bytes = psd_exif_bytes;
    return l;
}

}  // namespace quillo_test::fake_decoder

namespace quillo_test {

// Installs the fake decoder helpers for one test, restoring the previous ones.
class ScopedDecoderFake {
public:
    // The current link is copied in the initializer, before the body replaces it. Nested instances
    // therefore unwind correctly when destroyed in reverse order.
    ScopedDecoderFake() : saved_(quillo_core::image_source::decoder_link()) {
        quillo_core::image_source::set_decoder_link(fake_decoder::link());
    }
    ~ScopedDecoderFake() { quillo_core::image_source::set_decoder_link(saved_); }

private:
    quillo_core::image_source::DecoderLink saved_;
};

}  // namespace quillo_test
