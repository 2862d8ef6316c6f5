/*
 * Checks the RAW reader that loads what analysis needs and leaves sensor data unread. Synthetic
 * TIFF, CR3 and RAF files are described as a FileImage, written to a temporary directory and read
 * back through a CountingFile, which logs the ranges asked for. From that log the tests judge
 * which regions were touched, that bytes are not fetched twice, and how large the returned buffer
 * is, whose offsets equal file offsets. Broken containers must fall back to reading the whole
 * file. The last tests call the building blocks directly: region cleaning, box walking, sample
 * sizes, range merging and JPEG header scanning.
 */
#include "core/decode/raw_read.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <map>

#include "core/decode/image_source/decoder_fake.h"
#include "core/decode/image_source/photo_files.h"
#include "support/test_support.h"

namespace rr = quillo_core::raw_read;
using quillo_test::ScopedDecoderFake;
using quillo_test::TempDir;
using quillo_test::photo_files::Bytes;
using quillo_test::photo_files::fake_jpeg;

namespace {

constexpr std::uint64_t MiB = 1 << 20;

// ------------------------------------------------------------ building files

// A file described by the pieces that hold data; everything else is zero,
// so a 60 MB RAW costs only its pieces on disk.
struct FileImage {
    // Keyed by file offset and so written in ascending order. Pieces are expected not to overlap,
    // since a later one would overwrite the earlier one on disk.
    std::map<std::uint64_t, Bytes> pieces;
    // Grows with put(), and may also be set by hand past the last piece to declare a long tail of
    // zeros.
    std::uint64_t length = 0;

    void put(std::uint64_t off, Bytes b) {
        // The size is taken before the bytes are moved into the map. Using the maximum lets pieces
        // be added in whatever order suits the caller.
        length = std::max<std::uint64_t>(length, off + b.size());
        pieces[off] = std::move(b);
    }
    void write(const std::filesystem::path& path) const {
        {
            // The inner block closes the stream, so buffered data is on disk before the file is
            // resized. Truncating matters because tests write the same name repeatedly.
            std::ofstream out(path, std::ios::binary | std::ios::trunc);
            for (const auto& [off, b] : pieces) {
                // Seeking past the end and writing leaves a gap that reads as zeros.
                out.seekp(static_cast<std::streamoff>(off));
                out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
            }
        }
        // Extends the file to the declared length, which may lie well beyond the last piece, for
        // example 20 MiB of sensor data with four real bytes.
        std::filesystem::resize_file(path, length);
    }
    std::uint8_t at(std::uint64_t off) const {
        auto it = pieces.upper_bound(off);
        if (it == pieces.begin()) return 0;
        --it;
        return off < it->first + it->second.size() ? it->second[off - it->first] : 0;
    }
};

// One TIFF directory entry; values longer than 4 bytes go after the directory.
struct Entry {
    std::uint16_t tag, type;
    std::vector<std::uint64_t> values;  // type 3 → u16, 4 → u32, 16 → u64, 2/7 → bytes
    // Zero keeps the real number of values. Another number changes just the count field; the
    // stored values stay as they are.
    std::uint32_t count_override = 0;   // a lying count (hostile files)
};

// Builds TIFF structures in either byte order. One flag governs the header and all directory
// fields, so a file is consistently II or MM.
struct Tiff {
    bool little = true;
    void u16(Bytes& b, std::uint64_t v) const {
        if (little) { b.push_back(v & 0xFF); b.push_back((v >> 8) & 0xFF); }
        else { b.push_back((v >> 8) & 0xFF); b.push_back(v & 0xFF); }
    }
    void u32(Bytes& b, std::uint64_t v) const {
        // Little-endian shifts by 0, 8, 16, 24 and big-endian by 24, 16, 8, 0.
        for (int i = 0; i < 4; ++i) b.push_back((v >> (8 * (little ? i : 3 - i))) & 0xFF);
    }
    void u64(Bytes& b, std::uint64_t v) const {
        for (int i = 0; i < 8; ++i) b.push_back((v >> (8 * (little ? i : 7 - i))) & 0xFF);
    }
    // Eight bytes: order mark, magic and the offset of the first directory. That is why the first
    // directory usually sits at 8. The magic is 42 for TIFF and 85 for the Panasonic case.
    Bytes header(std::uint16_t magic, std::uint32_t first_ifd) const {
        Bytes b{static_cast<std::uint8_t>(little ? 'I' : 'M'), static_cast<std::uint8_t>(little ? 'I' : 'M')};
        u16(b, magic);
        u32(b, first_ifd);
        return b;
    }
    // The directory's bytes when placed at offset `at`.
    Bytes ifd(std::uint64_t at, const std::vector<Entry>& entries, std::uint32_t next) const {
        Bytes dir, extra;
        // Where the long values begin: after the 2-byte entry count, 12 bytes for each entry and
        // the 4-byte link to the next directory. Five entries at offset 8 give 8 + 2 + 60 + 4 =
        // 74.
        std::uint64_t extra_at = at + 2 + 12 * entries.size() + 4;
        u16(dir, entries.size());
        for (const Entry& e : entries) {
            Bytes val;
            for (std::uint64_t v : e.values) {
                if (e.type == 3) u16(val, v);
                else if (e.type == 4) u32(val, v);
                else if (e.type == 16) u64(val, v);
                else val.push_back(static_cast<std::uint8_t>(v));
            }
            u16(dir, e.tag);
            u16(dir, e.type);
            u32(dir, e.count_override ? e.count_override : e.values.size());
            if (val.size() <= 4) {
                // Values up to four bytes stay inside the entry, padded behind the data. One u16
                // fills the first two bytes in either byte order.
                val.resize(4, 0);
                dir.insert(dir.end(), val.begin(), val.end());
            } else {
                // The pointer is a file offset, not one relative to the directory, so the result
                // is valid only when it is put at the same `at` that was passed in.
                u32(dir, extra_at + extra.size());
                extra.insert(extra.end(), val.begin(), val.end());
            }
        }
        u32(dir, next);
        dir.insert(dir.end(), extra.begin(), extra.end());
        return dir;
    }
};

// Bytes of a non-JPEG sensor block: only its first bytes need to exist.
Bytes sensor_head() { return Bytes{0x12, 0x34, 0x56, 0x78}; }

// Reads through a real file and records every range asked for.
class CountingFile final : public rr::RandomAccessFile {
public:
    // The result of open is dereferenced directly, so the file has to be written before the reader
    // is made.
    explicit CountingFile(const std::filesystem::path& path) : file_(*rr::DiskFile::open(path)) {}
    quillo_core::Result<std::uint64_t> length() override { return file_.length(); }
    quillo_core::Result<> read_exact_at(std::uint64_t offset, std::span<std::uint8_t> out) override {
        // Counted before the read happens, so a request that fails is logged as well.
        total += out.size();
        ranges.emplace_back(offset, offset + out.size());
        return file_.read_exact_at(offset, out);
    }
    // Ranges are half-open, so one that ends at `a` or starts at `b` does not count as touching.
    bool touched(std::uint64_t a, std::uint64_t b) const {
        for (auto [x, y] : ranges) {
            if (x < b && a < y) return true;
        }
        return false;
    }
    bool any_byte_read_twice() const {
        // Sorts a copy, which keeps the log in request order. Comparing neighbours is enough: if
        // two ranges overlap, the one that directly follows the earlier start overlaps it too.
        auto r = ranges;
        std::sort(r.begin(), r.end());
        for (std::size_t i = 1; i < r.size(); ++i) {
            if (r[i].first < r[i - 1].second) return true;
        }
        return false;
    }
    std::uint64_t total = 0;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges;

private:
    rr::DiskFile file_;
};

// Every byte of the result is the file's byte or, where never read, zero.
void expect_faithful(const rr::AnalysisBytes& got, const FileImage& file, const CountingFile& reader) {
    // The result may be shorter than the file, because unread data at the end is cut off, but
    // never longer.
    ASSERT_LE(got.bytes.size(), file.length);
    for (const auto& [off, piece] : file.pieces) {
        // Samples one byte in 97, which keeps files of many mebibytes quick to check. Gaps between
        // pieces are not looked at.
        for (std::size_t i = 0; i < piece.size() && off + i < got.bytes.size(); i += 97) {
            std::uint64_t p = off + i;
            std::uint8_t want = reader.touched(p, p + 1) ? piece[i] : 0;
            // A failed ASSERT returns from this helper alone, so the calling test goes on.
            ASSERT_EQ(got.bytes[p], want) << "offset " << p;
        }
    }
}

// A NEF-like file: IFD0 with a small thumbnail, a sub-directory holding a
// 6000×4000 JPEG preview, another holding uncompressed sensor strips, and
// the EXIF directory. Returns the preview and strip ranges.
struct NefLike {
    FileImage file;
    std::pair<std::uint64_t, std::uint64_t> preview, strips;
};

NefLike nef_like(bool little = true) {
    Tiff t{little};
    NefLike n;
    // The directories sit apart within the first 4 KiB so that they cannot run into one another.
    // The thumbnail follows at 0x1000.
    const std::uint64_t ifd0 = 8, sub_a = 0x400, sub_b = 0x800, exif = 0xC00, thumb_at = 0x1000;
    // The preview starts at 1.5 MiB and ends before the strips, which fill 5 MiB to 85 MiB in
    // eight blocks of 10 MiB.
    const std::uint64_t preview_at = 3 * MiB / 2, strip_at = 5 * MiB, strip_len = 10 * MiB;
    Bytes thumb = fake_jpeg(160, 120, 4000, 7);
    Bytes preview = fake_jpeg(6000, 4000, 3 * MiB, 9);
    n.preview = {preview_at, preview_at + preview.size()};
    n.strips = {strip_at, strip_at + 8 * strip_len};
    n.file.put(0, t.header(42, ifd0));
    // 273 and 279 are strip offsets and byte counts, 330 lists sub-directories and 34665 points to
    // the EXIF directory. The preview and the sensor data are therefore reachable only by
    // following 330.
    n.file.put(ifd0, t.ifd(ifd0, {{271, 2, {'N', 'i', 'k', 'o', 'n', 0}},
                                  {273, 4, {thumb_at}}, {279, 4, {thumb.size()}},
                                  {330, 4, {sub_a, sub_b}}, {34665, 4, {exif}}}, 0));
    // 513 and 514 are the offset and length of an embedded JPEG.
    n.file.put(sub_a, t.ifd(sub_a, {{513, 4, {preview_at}}, {514, 4, {preview.size()}}}, 0));
    std::vector<std::uint64_t> offs, counts;
    for (int i = 0; i < 8; ++i) {
        offs.push_back(strip_at + i * strip_len);
        counts.push_back(strip_len);
        // Each strip starts with bytes that are not a JPEG start marker, which is how the reader
        // can tell sensor data from a picture.
        n.file.put(strip_at + i * strip_len, sensor_head());
    }
    n.file.put(sub_b, t.ifd(sub_b, {{273, 4, offs}, {279, 4, counts}}, 0));
    n.file.put(exif, t.ifd(exif, {{33434, 4, {1, 250}}}, 0));
    n.file.put(thumb_at, thumb);
    n.file.put(preview_at, preview);
    // Four bytes at the very end of the last strip bring the file length to 85 MiB without storing
    // the zeros between.
    n.file.put(strip_at + 8 * strip_len - 4, sensor_head());
    return n;
}

// ------------------------------------------------------------ whole reads

TEST(ReadForAnalysis, NonRawFilesAndUnknownContainersAreReadWhole) {
    ScopedDecoderFake fake;
    TempDir dir;
    // Larger than the chunks a sparse read would fetch, so a partial read would be noticeable in
    // bytes_read.
    Bytes jpeg = fake_jpeg(2000, 1500, 3 * MiB);
    for (const char* name : {"a.jpg", "a.png", "a.HEIC", "noext"}) {
        quillo_test::photo_files::write_file(dir / name, jpeg);
        auto got = rr::read_for_analysis(dir / name);
        ASSERT_TRUE(got) << got.error().to_string();
        EXPECT_FALSE(got->sparse) << name;
        EXPECT_EQ(got->bytes_read, jpeg.size());
        EXPECT_EQ(got->bytes, jpeg);
    }
    // A RAW extension on a container that is none of RAF, ISO media or TIFF.
    Bytes odd(3 * MiB, 0x5A);
    quillo_test::photo_files::write_file(dir / "x.cr2", odd);
    auto got = rr::read_for_analysis(dir / "x.cr2");
    ASSERT_TRUE(got);
    EXPECT_FALSE(got->sparse);
    EXPECT_EQ(got->bytes, odd);
    EXPECT_EQ(got->bytes_read, odd.size());
    // Tiny and empty files.
    quillo_test::photo_files::write_file(dir / "t.nef", Bytes{'I', 'I', 42, 0});
    // Four bytes look like the start of a TIFF but do not hold its 8-byte header. The file must
    // come back as it is, not as an error.
    got = rr::read_for_analysis(dir / "t.nef");
    ASSERT_TRUE(got);
    EXPECT_EQ(got->bytes, (Bytes{'I', 'I', 42, 0}));
    quillo_test::photo_files::write_file(dir / "e.nef", Bytes{});
    // An empty file is a success with an empty buffer.
    got = rr::read_for_analysis(dir / "e.nef");
    ASSERT_TRUE(got);
    EXPECT_TRUE(got->bytes.empty());
}

TEST(ReadForAnalysis, MissingFileIsAnIoError) {
    TempDir dir;
    EXPECT_FALSE(rr::read_for_analysis(dir / "nope.nef"));
    EXPECT_FALSE(rr::display_preview(dir / "nope.nef", 100));
}

// ------------------------------------------------------------ sparse TIFF-based RAW

TEST(ReadForAnalysis, NefLikeReadsPreviewAndSkipsSensorStrips) {
    ScopedDecoderFake fake;
    TempDir dir;
    // The same file in both byte orders must lead to the same reads. The second round overwrites
    // the first file.
    for (bool little : {true, false}) {
        SCOPED_TRACE(little ? "II" : "MM");
        NefLike n = nef_like(little);
        n.file.write(dir / "big.nef");
        CountingFile reader(dir / "big.nef");
        auto got = rr::read_for_analysis_from(reader, dir / "big.nef");
        ASSERT_TRUE(got) << got.error().to_string();
        EXPECT_TRUE(got->sparse);
        // The count reported to callers must agree with what was really requested from the file.
        EXPECT_EQ(got->bytes_read, reader.total);
        // About 2 MiB of structure plus the 3 MiB preview out of 85 MiB.
        EXPECT_LT(reader.total, n.file.length / 10) << reader.total << " of " << n.file.length;
        EXPECT_FALSE(reader.any_byte_read_twice());
        // Only the first 64 KiB of the first strip may be read. The checked range also contains
        // the starts of the other seven strips, so these adjoining strips must be judged together
        // from one chunk.
        EXPECT_FALSE(reader.touched(n.strips.first + 64 * 1024, n.strips.second));
        // Trailing unread sensor data is cut off after the chunk that told
        // the strips were no JPEG.
        EXPECT_EQ(got->bytes.size(), n.strips.first + 65536);
        // The preview is complete, so analysis finds it in the buffer.
        auto ranges = quillo_test::fake_decoder::embedded_jpeg_ranges(got->bytes);
        auto chosen = quillo_test::fake_decoder::analysis_range_among(got->bytes, ranges);
        ASSERT_TRUE(chosen);
        // The fake decoder finds the range in the returned buffer alone, which works because
        // sparse buffers keep file offsets. The 160 x 120 thumbnail must lose to the preview.
        EXPECT_EQ(*chosen, n.preview);
        EXPECT_TRUE(std::equal(got->bytes.begin() + n.preview.first, got->bytes.begin() + n.preview.second,
                               n.file.pieces.at(n.preview.first).begin()));
        expect_faithful(*got, n.file, reader);
    }
}

// ------------------------------------------------------------ CR3 and RAF

Bytes box(const char* type, const Bytes& payload) {
    Bytes b;
    // A box size includes its own 8-byte header, so an empty payload gives 8.
    std::uint32_t size = static_cast<std::uint32_t>(payload.size() + 8);
    for (int i = 3; i >= 0; --i) b.push_back((size >> (8 * i)) & 0xFF);
    // Copies exactly four characters, so the type must have at least that many.
    b.insert(b.end(), type, type + 4);
    b.insert(b.end(), payload.begin(), payload.end());
    return b;
}

Bytes be(std::initializer_list<std::uint64_t> values, int width) {
    // Writes each value big-endian in `width` bytes, so be({1, 2}, 4) is eight bytes. Higher bits
    // that do not fit are dropped.
    Bytes b;
    for (std::uint64_t v : values) {
        for (int i = width - 1; i >= 0; --i) b.push_back((v >> (8 * i)) & 0xFF);
    }
    return b;
}

Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// One track whose single sample is at `offset`, `size` bytes long.
Bytes trak(std::uint64_t offset, std::uint32_t size, bool wide) {
    // Fields are version and flags, a common sample size, the sample count and the table. A common
    // size of 0 means that sizes come from the table, here with one entry.
    Bytes stsz = cat({be({0, 0, 1, size}, 4)});
    // co64 stores 64-bit chunk offsets and stco 32-bit ones. The CR3 file uses both so that each
    // form is parsed.
    Bytes co = wide ? cat({be({0, 1}, 4), be({offset}, 8)}) : be({0, 1, offset}, 4);
    Bytes stbl = box("stbl", cat({box("stsz", stsz), box(wide ? "co64" : "stco", co)}));
    return box("trak", box("mdia", box("minf", stbl)));
}

struct Cr3Like {
    FileImage file;
    std::pair<std::uint64_t, std::uint64_t> small_preview, big_jpeg;
};

Cr3Like cr3_like() {
    Cr3Like c;
    Bytes small = fake_jpeg(1620, 1080, 250000, 5);
    Bytes big = fake_jpeg(6000, 4000, 3 * MiB, 6);
    // The big JPEG starts 16 bytes into mdat because that box has an extended header. The two
    // sensor samples fill 5 to 25 MiB and 25 to 45 MiB.
    const std::uint64_t mdat_at = MiB, big_at = mdat_at + 16, raw1 = 5 * MiB, raw2 = 25 * MiB;
    Bytes ftyp = box("ftyp", Bytes{'c', 'r', 'x', ' ', 0, 0, 0, 1});
    Bytes moov = box("moov", cat({trak(big_at, static_cast<std::uint32_t>(big.size()), true),
                                  trak(raw1, 20 * MiB, false), trak(raw2, 20 * MiB, true)}));
    // The small preview lives in a top-level box of its own, not in a track.
    Bytes prvw = box("uuid", cat({Bytes(16, 0xAB), small}));
    Bytes head = cat({ftyp, moov, prvw});
    // The JPEG lies behind the two earlier boxes, the 8-byte header of its own box and the 16-byte
    // uuid.
    std::uint64_t small_at = ftyp.size() + moov.size() + 8 + 16;
    c.small_preview = {small_at, small_at + small.size()};
    c.big_jpeg = {big_at, big_at + big.size()};
    // The free box covers the space from the end of the head up to 1 MiB, its own header included,
    // so walking from box to box lands exactly on mdat.
    std::uint64_t free_len = mdat_at - head.size();
    c.file.put(0, cat({head, be({free_len}, 4), Bytes{'f', 'r', 'e', 'e'}}));
    std::uint64_t mdat_len = raw2 + 20 * MiB - mdat_at;
    // A 32-bit size of 1 says that the real size follows the type as 64 bits.
    c.file.put(mdat_at, cat({be({1}, 4), Bytes{'m', 'd', 'a', 't'}, be({mdat_len}, 8)}));
    c.file.put(big_at, big);
    c.file.put(raw1, sensor_head());
    c.file.put(raw2, sensor_head());
    // Set by hand because the sensor samples store four bytes each out of 20 MiB.
    c.file.length = raw2 + 20 * MiB;
    return c;
}

TEST(ReadForAnalysis, Cr3KeepsTrackSamplesUnread) {
    ScopedDecoderFake fake;
    TempDir dir;
    Cr3Like c = cr3_like();
    c.file.write(dir / "a.cr3");
    CountingFile reader(dir / "a.cr3");
    auto got = rr::read_for_analysis_from(reader, dir / "a.cr3");
    ASSERT_TRUE(got) << got.error().to_string();
    EXPECT_TRUE(got->sparse);
    // Less than the big JPEG alone, so reading that track in full would fail here.
    EXPECT_LT(reader.total, 3 * MiB);
    // Only the big JPEG's headers and last 64 KiB were read, and no sensor data.
    EXPECT_FALSE(reader.touched(c.big_jpeg.first + 64 * 1024, c.big_jpeg.second - 64 * 1024));
    // The first 64 KiB of each sensor sample may be read to see what it is; the check on the
    // second sample works the same way.
    EXPECT_FALSE(reader.touched(5 * MiB + 64 * 1024, 25 * MiB));
    EXPECT_FALSE(reader.touched(25 * MiB + 64 * 1024, 45 * MiB));
    auto ranges = quillo_test::fake_decoder::embedded_jpeg_ranges(got->bytes);
    // The big JPEG is larger, but its middle is unread and zero in the buffer, so the complete
    // small preview must be chosen.
    EXPECT_EQ(quillo_test::fake_decoder::analysis_range_among(got->bytes, ranges), c.small_preview);
    expect_faithful(*got, c.file, reader);

    // The small preview is 1620 pixels wide: too small for a request of 2000, large enough for
    // 1600. The 6000-pixel JPEG in the track is not offered for either.
    auto none = rr::display_preview(dir / "a.cr3", 2000);
    ASSERT_TRUE(none);
    EXPECT_EQ(none->jpeg, std::nullopt);
    auto shown = rr::display_preview(dir / "a.cr3", 1600);
    ASSERT_TRUE(shown);
    EXPECT_EQ(shown->jpeg, c.small_preview);
}

// Each container read sparsely, or whole where nothing can be skipped: a
// row builds the file, then says how much may be read and what must stay
// unread.
struct SparseCase {
    // An optional that is left empty skips its check, so each row states just the expectations
    // that matter for it.
    const char* what = "";
    const char* file = "";  // its extension picks the container
    FileImage image;
    bool sparse = true;
    std::optional<std::uint64_t> read_below;         // bytes read stay under this
    bool read_whole = false;                          // every byte is read, once
    std::optional<std::uint64_t> kept;                // size of the bytes handed on
    std::optional<std::pair<std::uint64_t, std::uint64_t>> unread;  // never read
    bool each_byte_once = false;
    std::optional<std::pair<std::size_t, std::size_t>> shown;  // display preview at 5000 px
};

SparseCase row(const char* what, const char* file, FileImage image) {
    SparseCase c;
    c.what = what;
    c.file = file;
    c.image = std::move(image);
    return c;
}

std::vector<SparseCase> sparse_cases() {
    Tiff t;
    std::vector<SparseCase> cases;
    {
        FileImage f;
        Bytes preview = fake_jpeg(3000, 2000, MiB);
        f.put(0, t.header(42, 8));
        // IFD0 → IFD1 → IFD0 …, and IFD1's sub-directory is IFD0 again.
        f.put(8, t.ifd(8, {{513, 4, {0x10000}}, {514, 4, {preview.size()}}}, 0x200));
        // The next link 8 leads back to IFD0, and so does the sub-directory entry. A reader that
        // did not remember visited offsets would go round for ever. The strip entry gives it 20
        // MiB to skip.
        f.put(0x200, t.ifd(0x200, {{273, 4, {2 * MiB}}, {279, 4, {20 * MiB}}, {330, 4, {8}}}, 8));
        f.put(0x10000, preview);
        f.put(2 * MiB, sensor_head());
        f.length = 22 * MiB;
        SparseCase c = row("a directory loop terminates", "loop.dng", f);
        c.read_below = 3 * MiB;
        cases.push_back(c);
    }
    {
        // DNG: a 1800×1200 preview strip and lossless-JPEG (C3) tiles.
        FileImage f;
        Bytes preview = fake_jpeg(1800, 1200, 200000);
        std::vector<std::uint64_t> offs, counts;
        for (int i = 0; i < 4; ++i) {
            // 0xC3 marks a lossless JPEG frame. These tiles begin like pictures, so the start
            // marker is not enough and the frame type has to be looked at.
            Bytes tile = fake_jpeg(256, 256, 64, 3, 0xC3);
            // Tiles start at 1, 5, 9 and 13 MiB and are 4 MiB long, which ends at the 17 MiB set
            // as the file length below.
            offs.push_back(MiB + i * 4 * MiB);
            counts.push_back(4 * MiB);
            f.put(offs.back(), tile);
        }
        f.put(0, t.header(42, 8));
        f.put(8, t.ifd(8, {{273, 4, {0x20000}}, {279, 4, {preview.size()}}, {330, 4, {0x400}}}, 0));
        // 324 and 325 are tile offsets and tile byte counts. Four of each do not fit an entry, so
        // they are stored behind the directory.
        f.put(0x400, t.ifd(0x400, {{324, 4, offs}, {325, 4, counts}}, 0));
        f.put(0x20000, preview);
        f.length = 17 * MiB;
        SparseCase c = row("lossless tiles are skipped", "tiles.dng", f);
        c.read_below = 2 * MiB;
        cases.push_back(c);
    }
    {
        // DNG whose only image is one 4 MiB baseline JPEG strip: nothing to skip.
        FileImage f;
        Bytes main = fake_jpeg(4000, 3000, 4 * MiB);
        f.put(0, t.header(42, 8));
        f.put(8, t.ifd(8, {{273, 4, {0x1000}}, {279, 4, {main.size()}}}, 0));
        f.put(0x1000, main);
        SparseCase c = row("a baseline strip is read whole", "strip.dng", f);
        // The strip is the picture itself and reaches the end of the file, so a sparse result
        // would save nothing.
        c.sparse = false;
        c.read_whole = true;
        c.each_byte_once = true;
        cases.push_back(c);
    }
    {
        FileImage f;
        Bytes preview = fake_jpeg(1920, 1080, 300000);
        f.put(0, t.header(85, 8));
        // Tag 280 without StripByteCounts: raw data from 2 MiB to the end.
        f.put(8, t.ifd(8, {{280, 4, {2 * MiB}}}, 0));
        f.put(0x8000, preview);
        f.put(2 * MiB, sensor_head());
        f.length = 30 * MiB;
        SparseCase c = row("Panasonic raw data runs to the end", "p.rw2", f);
        // One 64 KiB chunk of the raw data is read to identify it, and the buffer ends there.
        c.kept = 2 * MiB + 65536;
        c.unread = {{2 * MiB + 65536, 30 * MiB}};
        cases.push_back(c);
    }
    // RAF: the JPEG region needs half a mebibyte, whatever its size.
    for (std::size_t jpeg_body : {400u * 1024, 2u * 1024 * 1024}) {
        FileImage f;
        Bytes jpeg = fake_jpeg(1920, 1280, jpeg_body);
        const std::uint64_t jpeg_at = 0x200, cfa_at = 4 * MiB, cfa_len = 30 * MiB;
        // 108 bytes reach just past the last field used, the four bytes at 104.
        Bytes h(108, 0);
        std::memcpy(h.data(), "FUJIFILMCCD-RAW ", 16);
        auto put32 = [&](std::size_t at, std::uint64_t v) {
            for (int i = 0; i < 4; ++i) h[at + i] = (v >> (8 * (3 - i))) & 0xFF;
        };
        // The header names two regions in big-endian 32-bit fields: the JPEG's offset and size at
        // 84 and 88, and the sensor data's at 100 and 104.
        put32(84, jpeg_at);
        put32(88, jpeg.size());
        put32(100, cfa_at);
        put32(104, cfa_len);
        f.put(0, h);
        f.put(jpeg_at, jpeg);
        f.put(cfa_at, sensor_head());
        f.length = cfa_at + cfa_len;
        SparseCase c = row(jpeg_body < MiB ? "RAF with a small JPEG" : "RAF with a large JPEG", "f.raf", f);
        // The JPEG lies before the sensor data in both sizes, so what is kept does not depend on
        // its size.
        c.kept = cfa_at + 65536;
        c.unread = {{cfa_at + 65536, cfa_at + cfa_len}};
        c.each_byte_once = true;
        // The JPEG is 1920 pixels wide and is still expected for a request of 5000, unlike the CR3
        // file, where a preview that is too small gives none.
        c.shown = {{jpeg_at, jpeg_at + jpeg.size()}};
        cases.push_back(c);
    }
    return cases;
}

TEST(ReadForAnalysis, SparseReadsOfEachContainer) {
    ScopedDecoderFake fake;
    TempDir dir;
    for (const SparseCase& c : sparse_cases()) {
        SCOPED_TRACE(c.what);
        const auto path = dir / c.file;
        // The file must be on disk before the reader opens it. The two RAF rows share a name, so
        // the second replaces the first.
        c.image.write(path);
        CountingFile reader(path);
        auto got = rr::read_for_analysis_from(reader, path);
        ASSERT_TRUE(got) << got.error().to_string();
        EXPECT_EQ(got->sparse, c.sparse);
        if (c.read_below) {
            EXPECT_LT(reader.total, *c.read_below);
        }
        if (c.read_whole) {
            EXPECT_EQ(reader.total, c.image.length);
        }
        if (c.kept) {
            EXPECT_EQ(got->bytes.size(), *c.kept);
        }
        if (c.unread) {
            EXPECT_FALSE(reader.touched(c.unread->first, c.unread->second));
        }
        if (c.each_byte_once) {
            // Together with a total equal to the file length, this means that the reader covered
            // the file once without gaps.
            EXPECT_FALSE(reader.any_byte_read_twice());
        }
        if (c.shown) {
            auto shown = rr::display_preview(path, 5000);
            ASSERT_TRUE(shown);
            EXPECT_EQ(shown->jpeg, *c.shown);
        }
    }
}

// ------------------------------------------------------------ hostile containers

TEST(ReadForAnalysis, BrokenStructuresFallBackToTheWholeFile) {
    ScopedDecoderFake fake;
    TempDir dir;
    Tiff t;
    Bytes preview = fake_jpeg(3000, 2000, 700000);
    // Adds a preview at 64 KiB and sensor data at 4 MiB and sets the length to 12 MiB. There would
    // be something to skip, so a whole read shows that the structure was refused.
    auto with_sensor = [&](FileImage f) {
        f.put(0x10000, preview);
        f.put(4 * MiB, sensor_head());
        f.length = 12 * MiB;
        return f;
    };
    struct Case {
        const char* name;
        const char* file;
        FileImage image;
    };
    std::vector<Case> cases;
    auto tiff_case = [&](const char* name, Bytes ifd0) {
        FileImage f;
        f.put(0, t.header(42, 8));
        f.put(8, std::move(ifd0));
        cases.push_back({name, "h.nef", with_sensor(f)});
    };
    // These two are valid and describe 4 to 12 MiB, exactly up to the end of the file. Used in
    // several rows, they leave the added entry as the reason for refusal.
    const Entry strips{273, 4, {4 * MiB}}, counts{279, 4, {8 * MiB}};
    tiff_case("no entries", t.ifd(8, {}, 0));
    // The sub-directory offset is close to 4 GiB in a 12 MiB file.
    tiff_case("directory past the end", t.ifd(8, {strips, counts, {330, 4, {0xFFFFFFF0}}}, 0));
    // A count of 65,535 values of four bytes needs 262,140 bytes, but the offset leaves just 8
    // before the end of the file.
    tiff_case("value past the end", t.ifd(8, {strips, counts, {513, 4, {12 * MiB - 8}, 0xFFFF}}, 0));
    // 70,000 values take 280,000 bytes from 4 MiB on, which fits in the file, so here the count
    // itself is what gets refused.
    tiff_case("too many strip values", t.ifd(8, {strips, counts, {273, 4, {4 * MiB}, 70000}}, 0));
    // Type 1 is a byte, which is not a type that can carry strip offsets here.
    tiff_case("strips as bytes", t.ifd(8, {{273, 1, {1, 2}}, counts}, 0));
    {
        // 65 chained directories.
        FileImage f;
        f.put(0, t.header(42, 8));
        // Directories sit 256 bytes apart and end near 16 KiB, clear of the preview at 64 KiB.
        // None is visited twice, so the chain is refused for its length and not as a loop.
        for (std::uint64_t i = 0; i < 65; ++i) {
            std::uint64_t at = 8 + i * 0x100;
            // The first directory has the valid strips and the others one filler entry. The last
            // has a next link of 0, so the chain does end.
            f.put(at, t.ifd(at, i == 0 ? std::vector<Entry>{strips, counts} : std::vector<Entry>{{1, 3, {0}}},
                            i < 64 ? at + 0x100 : 0));
        }
        cases.push_back({"65 directories", "h.nef", with_sensor(f)});
    }
    {
        FileImage f;  // an entry count above 4096
        Bytes b = t.header(42, 8);
        // The count follows the 8-byte header directly. 5,000 entries would take 60,000 bytes,
        // which the file could hold, so the number alone is the reason.
        t.u16(b, 5000);
        f.put(0, b);
        cases.push_back({"huge entry count", "h.nef", with_sensor(f)});
    }
    auto iso_case = [&](const char* name, Bytes head) {
        FileImage f;
        f.put(0, std::move(head));
        cases.push_back({name, "h.cr3", with_sensor(f)});
    };
    Bytes ftyp = box("ftyp", Bytes{'c', 'r', 'x', ' '});
    // A size of 4 cannot even cover the 8-byte header, and adding it would move the walk into the
    // middle of a box.
    iso_case("box smaller than its header", cat({ftyp, be({4}, 4), Bytes{'m', 'o', 'o', 'v'}}));
    iso_case("no moov", cat({ftyp, box("free", Bytes(100, 0))}));
    // The box claims 64 MiB in a file of 12 MiB.
    iso_case("moov past the end", cat({ftyp, be({64 * MiB}, 4), Bytes{'m', 'o', 'o', 'v'}}));
    iso_case("moov over 16 MiB", cat({ftyp, be({1}, 4), Bytes{'m', 'o', 'o', 'v'}, be({17 * MiB}, 8)}));
    // iso_case sets 12 MiB, so the row just added is enlarged. Then the 17 MiB moov fits in the
    // file and is refused for its size, not for running past the end.
    cases.back().image.length = 40 * MiB;

    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const FileImage& f = c.image;
        const char* file = c.file;
        f.write(dir / file);
        CountingFile reader(dir / file);
        auto got = rr::read_for_analysis_from(reader, dir / file);
        ASSERT_TRUE(got) << got.error().to_string();
        EXPECT_FALSE(got->sparse);
        EXPECT_EQ(got->bytes.size(), f.length);
        // Equal totals mean that the bytes fetched before the structure was given up are reused,
        // not read again.
        EXPECT_EQ(reader.total, f.length);
        EXPECT_FALSE(reader.any_byte_read_twice());
    }
}

// One track with `count` samples of one size at the given offsets.
Bytes trak_many(const std::vector<std::uint64_t>& offsets, std::uint32_t size) {
    // The table is version and flags, the number of offsets and then the offsets at 64 bits each.
    Bytes co = be({0, offsets.size()}, 4);
    for (std::uint64_t o : offsets) {
        Bytes v = be({o}, 8);
        co.insert(co.end(), v.begin(), v.end());
    }
    // A common sample size that is not 0 applies to each sample, so no size table follows the
    // count.
    Bytes stbl = box("stbl", cat({box("stsz", be({0, size, offsets.size()}, 4)), box("co64", co)}));
    return box("trak", box("mdia", box("minf", stbl)));
}

TEST(ReadForAnalysis, HugeSampleTablesStayBounded) {
    ScopedDecoderFake fake;
    TempDir dir;
    Bytes ftyp = box("ftyp", Bytes{'c', 'r', 'x', ' '});
    {
        // 5 × 65,536 samples: more ranges than any camera writes.
        std::vector<std::uint64_t> offs(65536, 4 * MiB);
        Bytes traks;
        // The traks are identical and point at one spot, 327,680 samples in total. Each single
        // track is plausible, so the total has to be limited as well.
        for (int i = 0; i < 5; ++i) traks = cat({traks, trak_many(offs, 1 << 20)});
        FileImage f;
        f.put(0, cat({ftyp, box("moov", traks)}));
        f.put(4 * MiB, sensor_head());
        f.length = 12 * MiB;
        f.write(dir / "many.cr3");
        auto got = rr::read_for_analysis(dir / "many.cr3");
        ASSERT_TRUE(got);
        EXPECT_FALSE(got->sparse);
        EXPECT_EQ(got->bytes.size(), f.length);
    }
    {
        // 196,608 previews overlapping one another: each is dropped, and
        // with nothing left to skip the file is read whole.
        std::vector<std::uint64_t> offs;
        // Starts are 16 bytes apart and samples about 600,000 bytes long, so neighbours overlap
        // heavily. The last one ends near 5.6 MiB, inside the 6 MiB file.
        for (std::uint64_t i = 0; i < 65536; ++i) offs.push_back(4 * MiB + 16 * i);
        // The sizes differ by one byte so that ranges with the same start are not collapsed as
        // duplicates.
        Bytes traks = cat({trak_many(offs, 600000), trak_many(offs, 600001), trak_many(offs, 600002)});
        // Puts a JPEG start marker at each sample offset, so each one looks like a preview and not
        // like sensor data.
        Bytes soi_every_16(16 * 65536 + 16, 0);
        for (std::size_t i = 0; i < soi_every_16.size(); i += 16) {
            soi_every_16[i] = 0xFF;
            soi_every_16[i + 1] = 0xD8;
        }
        FileImage f;
        f.put(0, cat({ftyp, box("moov", traks)}));
        f.put(4 * MiB, soi_every_16);
        f.length = 6 * MiB;
        f.write(dir / "overlap.cr3");
        auto got = rr::read_for_analysis(dir / "overlap.cr3");
        ASSERT_TRUE(got);
        EXPECT_FALSE(got->sparse);
        EXPECT_EQ(got->bytes.size(), f.length);
    }
}

// ------------------------------------------------------------ building blocks

TEST(RawReadParts, CleanRegions) {
    using R = rr::Region;
    // A row is start, end, a number and whether it is a preview. Results are sorted by start, and
    // a merged region keeps the number of the one that starts first: 30 to 50 with number 0 and 10
    // to 40 with number 1 become 10 to 50 with number 1.
    struct Case {
        const char* name;
        std::vector<R> in;
        std::vector<R> out;
    } cases[] = {
        {"empty and out-of-file regions dropped",
         {{5, 5, 0, false}, {10, 5, 0, false}, {90, 120, 0, false}, {0, 100, 1, false}},
         {{0, 100, 1, false}}},
        {"duplicates collapse", {{10, 20, 0, false}, {10, 20, 3, false}}, {{10, 20, 0, false}}},
        {"overlapping sensor regions merge, touching ones do not",
         {{30, 50, 0, false}, {10, 40, 1, false}, {50, 60, 0, false}},
         {{10, 50, 1, false}, {50, 60, 0, false}}},
        {"a preview overlapping anything is dropped",
         {{10, 40, 2, true}, {30, 50, 0, false}, {60, 70, 3, true}},
         {{30, 50, 0, false}, {60, 70, 3, true}}},
        {"two identical previews both survive as one", {{10, 40, 2, true}, {10, 40, 3, true}}, {{10, 40, 2, true}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // 100 is the file length. A region ending at 100 is kept, while 90 to 120 is dropped and
        // not shortened.
        EXPECT_EQ(rr::clean_regions(c.in, 100), c.out);
    }
}

TEST(RawReadParts, ChildBoxesAndSampleSizes) {
    Bytes payload = cat({box("abcd", Bytes{1}), box("trak", Bytes{2, 3}), box("trak", Bytes{})});
    auto kids = rr::child_boxes(payload, "trak");
    ASSERT_EQ(kids.size(), 2u);
    // What is returned is the payload without the 8-byte header, and the box of another type is
    // passed over.
    EXPECT_EQ(Bytes(kids[0].begin(), kids[0].end()), (Bytes{2, 3}));
    // 64-bit size, size 0 (to the end), and a box running past the payload.
    Bytes wide = cat({be({1}, 4), Bytes{'t', 'r', 'a', 'k'}, be({17}, 8), Bytes{9}});
    // 17 is the 16 bytes of the extended header plus one byte of payload.
    EXPECT_EQ(rr::child_boxes(wide, "trak").size(), 1u);
    Bytes to_end = cat({be({0}, 4), Bytes{'t', 'r', 'a', 'k', 7, 7}});
    EXPECT_EQ(rr::child_boxes(to_end, "trak").front().size(), 2u);
    Bytes overrun = cat({box("trak", Bytes{1}), be({100}, 4), Bytes{'t', 'r', 'a', 'k'}});
    // The second box claims 100 bytes that are not there. The walk ends, but the box found before
    // it is kept.
    EXPECT_EQ(rr::child_boxes(overrun, "trak").size(), 1u);
    Bytes tiny = cat({be({4}, 4), Bytes{'t', 'r', 'a', 'k'}, box("trak", Bytes{})});
    // A size of 4 stops the walk, so the valid box behind it is not reported either.
    EXPECT_TRUE(rr::child_boxes(tiny, "trak").empty());

    // The fields are version and flags, common size and count. Size 7 with count 3 gives three
    // sizes of 7.
    EXPECT_EQ(rr::stsz_sizes(be({0, 7, 3}, 4)), (std::vector<std::uint32_t>{7, 7, 7}));
    // With a common size of 0 the sizes are taken from the table.
    EXPECT_EQ(rr::stsz_sizes(be({0, 0, 2, 10, 20}, 4)), (std::vector<std::uint32_t>{10, 20}));
    // Three sizes are promised and two are present: the table is refused as a whole.
    EXPECT_EQ(rr::stsz_sizes(be({0, 0, 3, 10, 20}, 4)), std::nullopt);
    // A common size needs no table, so a few bytes could demand a huge list. A count of 70,000 is
    // refused.
    EXPECT_EQ(rr::stsz_sizes(be({0, 5, 70000}, 4)), std::nullopt);
    // One byte short of the three 4-byte fields.
    EXPECT_EQ(rr::stsz_sizes(Bytes(11, 0)), std::nullopt);
}

TEST(RawReadParts, EnsureExactReadsEachByteOnce) {
    TempDir dir;
    Bytes data(300000);
    // A pattern that is not zero at the offsets compared below, so a byte that was read differs
    // from the zero-filled rest of the buffer.
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 7);
    quillo_test::photo_files::write_file(dir / "d", data);
    CountingFile reader(dir / "d");
    auto s = rr::Sparse::over(reader);
    ASSERT_TRUE(s);
    ASSERT_TRUE(rr::ensure_exact(*s, 100, 200));
    // Overlaps the first range, so only 200 to 300 is fetched.
    ASSERT_TRUE(rr::ensure_exact(*s, 150, 300));
    // Surrounds what is already there, so two pieces are fetched: 50 to 100 and 300 to 400.
    ASSERT_TRUE(rr::ensure_exact(*s, 50, 400));
    ASSERT_TRUE(rr::ensure_exact(*s, 400, 500));  // touching: merged
    ASSERT_TRUE(rr::ensure_exact(*s, 250000, 999999));  // end clamped to the file
    // The first four calls add 100 + 100 + 150 + 100 = 450 bytes, and the last adds 50,000 because
    // its end is cut to 300,000.
    EXPECT_EQ(s->bytes_read, 450u + 50000u);
    EXPECT_EQ(reader.total, s->bytes_read);
    EXPECT_FALSE(reader.any_byte_read_twice());
    EXPECT_EQ(s->read, (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{50, 500}, {250000, 300000}}));
    // Offset 49 was never requested. It is 0 in the buffer, while the file holds 87 there.
    EXPECT_EQ(s->buf[49], 0);
    EXPECT_EQ(s->buf[50], data[50]);
    EXPECT_EQ(s->buf[299999], data[299999]);
}

TEST(RawReadParts, JpegHeaderEnd) {
    TempDir dir;
    Bytes jpeg = fake_jpeg(100, 100, 5000);
    // Header: SOI 2 + DQT 69 + SOF 19 + SOS 14.
    struct Case {
        // The header ends where the compressed data begins, after the SOS segment, which is offset
        // 104 for the baseline row. The other rows never reach a scan.
        const char* name;
        Bytes bytes;
        std::optional<std::uint64_t> want;
    } cases[] = {
        {"baseline", jpeg, 2 + 69 + 19 + 14},
        {"ends before the scan", Bytes{0xFF, 0xD8, 0xFF, 0xD9, 0, 0}, std::nullopt},
        {"not a marker", Bytes{0xFF, 0xD8, 0x00, 0xDB, 0, 4, 0, 0}, std::nullopt},
        {"length under 2", Bytes{0xFF, 0xD8, 0xFF, 0xDB, 0, 1, 0, 0}, std::nullopt},
        {"truncated", Bytes{0xFF, 0xD8, 0xFF, 0xDB, 0, 40, 0, 0}, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        quillo_test::photo_files::write_file(dir / "j", c.bytes);
        rr::DiskFile file = *rr::DiskFile::open(dir / "j");
        auto s = rr::Sparse::over(file);
        ASSERT_TRUE(s);
        auto end = rr::jpeg_header_end(*s, 0);
        // A malformed header is not a read error: the call succeeds and the value inside is empty.
        // The two levels are therefore checked separately.
        ASSERT_TRUE(end);
        EXPECT_EQ(*end, c.want);
    }
}

}  // namespace
