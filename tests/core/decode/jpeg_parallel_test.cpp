// The parallel JPEG decoder against libjpeg-turbo over files written by
// ImageMagick and cjpeg: the same quantised coefficients block for block
// (with chunks small enough that the speculative decodes synchronise many
// times per file), DCT-scaled pixels within a stated tolerance, and no result
// (so that the caller takes libjpeg's road) for every stream it does not take.
#include "core/decode/jpeg_parallel.h"

#include <gtest/gtest.h>

#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <turbojpeg.h>
// jpeglib.h needs FILE and size_t declared before it.
#include <jpeglib.h>

#include "core/decode/image_source/cjpeg_quadrants.h"
#include "core/decode/image_source/codecs.h"
#include "support/test_support.h"

namespace {

namespace fs = std::filesystem;
namespace jp = quillo_core::jpeg_parallel;
using Bytes = std::vector<std::uint8_t>;

Bytes read_file(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(f), {});
}

// A picture with real texture (a plasma of gradients under Gaussian noise),
// so that code lengths vary and chunk boundaries fall anywhere, as PPM.
std::optional<std::string> make_texture(const fs::path& out, unsigned w, unsigned h, unsigned seed) {
    const std::string size = std::to_string(w) + "x" + std::to_string(h);
    if (!quillo_test::command_output({"convert", "-seed", std::to_string(seed), "-size", size, "plasma:fractal",
                                      "-attenuate", "0.6", "+noise", "Gaussian", out.string()}))
        return "missing ImageMagick convert (scripts/bootstrap)";
    return std::nullopt;
}

// A JPEG of `src` written by a peer tool: {"convert", args...} or
// {"cjpeg", args...}; none when the tool failed.
std::optional<Bytes> peer_jpeg(const fs::path& src, const fs::path& out, const std::vector<std::string>& tool) {
    std::vector<std::string> args = tool;
    if (tool.at(0) == "cjpeg") {
        args.insert(args.end(), {"-outfile", out.string(), src.string()});
    } else {
        args.insert(args.begin() + 1, src.string());
        args.push_back(out.string());
    }
    if (!quillo_test::command_output(args)) return std::nullopt;
    return read_file(out);
}

// libjpeg's coefficients, per component the picture's own blocks in row
// order (64 values each, natural order); none on a fatal error. `warned`
// says whether libjpeg found the data damaged.
struct LjErrors {
    jpeg_error_mgr mgr;
    std::jmp_buf jump;
};
using ComponentBlocks = std::vector<std::vector<std::int16_t>>;
std::optional<ComponentBlocks> libjpeg_coefficients(const Bytes& b, bool& warned) {
    jpeg_decompress_struct info{};
    LjErrors err{};
    info.err = jpeg_std_error(&err.mgr);
    err.mgr.error_exit = [](j_common_ptr c) { std::longjmp(reinterpret_cast<LjErrors*>(c->err)->jump, 1); };
    err.mgr.emit_message = [](j_common_ptr c, int level) {
        if (level < 0) ++c->err->num_warnings;
    };
    jpeg_create_decompress(&info);
    if (setjmp(err.jump)) {
        jpeg_destroy_decompress(&info);
        return std::nullopt;
    }
    jpeg_mem_src(&info, b.data(), static_cast<unsigned long>(b.size()));
    jpeg_read_header(&info, TRUE);
    jvirt_barray_ptr* arrays = jpeg_read_coefficients(&info);
    ComponentBlocks out(static_cast<std::size_t>(info.num_components));
    for (int c = 0; c < info.num_components; ++c) {
        const jpeg_component_info& comp = info.comp_info[c];
        for (JDIMENSION by = 0; by < comp.height_in_blocks; ++by) {
            JBLOCKARRAY rows = info.mem->access_virt_barray(reinterpret_cast<j_common_ptr>(&info), arrays[c], by, 1, FALSE);
            for (JDIMENSION bx = 0; bx < comp.width_in_blocks; ++bx)
                out[static_cast<std::size_t>(c)].insert(out[static_cast<std::size_t>(c)].end(), rows[0][bx],
                                                        rows[0][bx] + 64);
        }
    }
    warned = err.mgr.num_warnings > 0;
    jpeg_abort_decompress(&info);
    jpeg_destroy_decompress(&info);
    return out;
}

// Ours laid out as libjpeg's: the picture's blocks of each component.
ComponentBlocks own_blocks(const jp::Coefficients& co) {
    ComponentBlocks out;
    for (const auto& k : co.components) {
        auto& v = out.emplace_back();
        for (std::uint32_t by = 0; by < k.height_in_blocks; ++by)
            for (std::uint32_t bx = 0; bx < k.width_in_blocks; ++bx) {
                const auto* blk = k.coef.data() + (std::size_t{by} * k.blocks_w + bx) * 64;
                v.insert(v.end(), blk, blk + 64);
            }
    }
    return out;
}

// The first block (component, index) where the two differ, as text.
std::string first_difference(const ComponentBlocks& a, const ComponentBlocks& b) {
    if (a.size() != b.size()) return "component counts differ";
    for (std::size_t c = 0; c < a.size(); ++c) {
        if (a[c].size() != b[c].size()) return "block counts of component " + std::to_string(c) + " differ";
        for (std::size_t i = 0; i < a[c].size(); ++i)
            if (a[c][i] != b[c][i])
                return "component " + std::to_string(c) + " block " + std::to_string(i / 64) + " coefficient " +
                       std::to_string(i % 64) + ": " + std::to_string(a[c][i]) + " vs " + std::to_string(b[c][i]);
    }
    return {};
}

// libjpeg-turbo's DCT-scaled decode at eighths/8, RGBA.
std::optional<jp::Picture> tj_scaled(const Bytes& b, unsigned eighths) {
    tjhandle tj = tjInitDecompress();
    int w = 0, h = 0, ss = 0, cs = 0;
    std::optional<jp::Picture> out;
    if (tjDecompressHeader3(tj, b.data(), static_cast<unsigned long>(b.size()), &w, &h, &ss, &cs) == 0) {
        const tjscalingfactor f{static_cast<int>(eighths), 8};
        jp::Picture p;
        p.width = static_cast<std::uint32_t>(TJSCALED(w, f));
        p.height = static_cast<std::uint32_t>(TJSCALED(h, f));
        p.rgba.resize(std::size_t{p.width} * p.height * 4);
        if (tjDecompress2(tj, b.data(), static_cast<unsigned long>(b.size()), p.rgba.data(), static_cast<int>(p.width),
                          0, static_cast<int>(p.height), TJPF_RGBA, 0) == 0 ||
            tjGetErrorCode(tj) == TJERR_WARNING)
            out = std::move(p);
    }
    tjDestroy(tj);
    return out;
}

struct Difference {
    double mean = 0;
    int max = 0;
};
Difference difference(const jp::Picture& a, const jp::Picture& b) {
    Difference d;
    std::uint64_t sum = 0;
    for (std::size_t i = 0; i < a.rgba.size(); ++i) {
        const int e = std::abs(int(a.rgba[i]) - int(b.rgba[i]));
        sum += static_cast<std::uint64_t>(e);
        d.max = std::max(d.max, e);
    }
    d.mean = a.rgba.empty() ? 0 : double(sum) / double(a.rgba.size());
    return d;
}

struct PeerFile {
    const char* name;
    unsigned w, h;
    std::vector<std::string> tool;
};

// Odd sizes throughout, so the last MCUs of every row and column are partial.
const std::vector<PeerFile>& peer_files() {
    static const std::vector<PeerFile> files = {
        {"im_q92_420", 517, 389, {"convert", "-quality", "92", "-sampling-factor", "4:2:0"}},
        {"im_q75_422", 517, 389, {"convert", "-quality", "75", "-sampling-factor", "4:2:2"}},
        {"im_q98_444", 517, 389, {"convert", "-quality", "98", "-sampling-factor", "4:4:4"}},
        {"im_q50_420_tiny", 37, 23, {"convert", "-quality", "50", "-sampling-factor", "4:2:0"}},
        {"im_q85_grey", 517, 389, {"convert", "-colorspace", "Gray", "-quality", "85"}},
        {"cjpeg_q90_420_optimised", 517, 389, {"cjpeg", "-quality", "90", "-sample", "2x2", "-optimize"}},
        {"cjpeg_q88_restart_rows", 517, 389, {"cjpeg", "-quality", "88", "-sample", "2x2", "-restart", "1"}},
        {"cjpeg_q95_444_restart_blocks", 301, 203, {"cjpeg", "-quality", "95", "-sample", "1x1", "-restart", "5B"}},
        {"cjpeg_grey_restart", 301, 203, {"cjpeg", "-grayscale", "-quality", "80", "-restart", "1"}},
    };
    return files;
}

class JpegParallel : public ::testing::Test {
protected:
    quillo_test::TempDir dir;

    std::optional<Bytes> make(const PeerFile& f) {
        const fs::path src = dir.path() / (std::string(f.name) + ".ppm");
        if (make_texture(src, f.w, f.h, f.w * 7 + f.h)) return std::nullopt;
        return peer_jpeg(src, dir.path() / (std::string(f.name) + ".jpg"), f.tool);
    }
};

TEST_F(JpegParallel, CoefficientsEqualLibjpegs) {
    QUILLO_NEED_FIXTURES(cjpeg_quadrants::missing_cjpeg());
    // Tiny chunks on many threads: hundreds of speculative starts per file.
    const jp::Options configs[] = {{16, 61}, {8, 1000}, {3, 0}, {1, 0}};
    for (const auto& f : peer_files()) {
        SCOPED_TRACE(f.name);
        const auto b = make(f);
        QUILLO_NEED_FIXTURES(b ? std::nullopt : std::optional<std::string>("peer tool failed"));
        bool warned = true;
        const auto theirs = libjpeg_coefficients(*b, warned);
        ASSERT_TRUE(theirs);
        ASSERT_FALSE(warned);
        for (const auto& o : configs) {
            SCOPED_TRACE("threads " + std::to_string(o.threads) + ", chunk " + std::to_string(o.chunk_bytes));
            const auto ours = jp::decode_coefficients(*b, o);
            ASSERT_TRUE(ours);
            EXPECT_EQ(first_difference(own_blocks(*ours), *theirs), "");
        }
    }
}

// Ours takes each output pixel as the exact mean of its part of the block,
// libjpeg a reduced inverse DCT: within a few levels, and a few hundredths of
// a level on average. Where libjpeg upsamples chroma (4:2:2 scaled down),
// noisy chroma differs by a couple of levels on average.
TEST_F(JpegParallel, ScaledPixelsMatchLibjpegsScaledDecode) {
    QUILLO_NEED_FIXTURES(cjpeg_quadrants::missing_cjpeg());
    for (const auto& f : peer_files()) {
        const auto b = make(f);
        QUILLO_NEED_FIXTURES(b ? std::nullopt : std::optional<std::string>("peer tool failed"));
        for (unsigned eighths : {1u, 2u, 4u}) {
            SCOPED_TRACE(std::string(f.name) + " at " + std::to_string(eighths) + "/8");
            const auto theirs = tj_scaled(*b, eighths);
            ASSERT_TRUE(theirs);
            const auto ours = jp::decode_scaled(*b, eighths, 1u << 30, {7, 333});
            ASSERT_TRUE(ours);
            ASSERT_EQ(ours->width, theirs->width);
            ASSERT_EQ(ours->height, theirs->height);
            const Difference d = difference(*ours, *theirs);
            // libjpeg decodes 4:2:2 chroma at half the width and upsamples
            // it; ours takes its means at full width from the coefficients.
            const bool chroma_upsampled = std::string(f.name).find("422") != std::string::npos;
            EXPECT_LE(d.mean, chroma_upsampled ? 2.5 : 0.1);
            EXPECT_LE(d.max, chroma_upsampled ? 32 : 4);
            for (std::size_t i = 3; i < ours->rgba.size(); i += 4) ASSERT_EQ(ours->rgba[i], 255);
        }
    }
}

// Streams this decoder does not take give no result, and damaged ones either
// none or libjpeg's own coefficients (damage that still decodes as valid
// codes is decoded alike by both).
TEST_F(JpegParallel, RefusesWhatItDoesNotTake) {
    QUILLO_NEED_FIXTURES(cjpeg_quadrants::missing_cjpeg());
    const PeerFile refused[] = {
        {"progressive", 301, 203, {"cjpeg", "-progressive", "-quality", "90"}},
        {"arithmetic", 301, 203, {"cjpeg", "-arithmetic", "-quality", "90"}},
        {"cmyk", 301, 203, {"convert", "-colorspace", "CMYK", "-quality", "90"}},
        {"rgb_components", 301, 203, {"cjpeg", "-rgb", "-quality", "90"}},
    };
    for (const auto& f : refused) {
        SCOPED_TRACE(f.name);
        const auto b = make(f);
        QUILLO_NEED_FIXTURES(b ? std::nullopt : std::optional<std::string>("peer tool failed"));
        EXPECT_FALSE(jp::decode_coefficients(*b, {8, 61}));
        EXPECT_FALSE(jp::decode_scaled(*b, 2, 1u << 30, {8, 61}));
    }
    // 4:1:1 chroma at half size would need upsampling.
    const auto b411 = make({"cjpeg_411", 301, 203, {"cjpeg", "-sample", "4x1", "-quality", "90"}});
    ASSERT_TRUE(b411);
    EXPECT_FALSE(jp::decode_scaled(*b411, 4, 1u << 30, {8, 61}));

    const auto good = make(peer_files()[0]);
    QUILLO_NEED_FIXTURES(good ? std::nullopt : std::optional<std::string>("peer tool failed"));
    for (const std::size_t keep : {good->size() / 2, good->size() - 40, std::size_t{700}}) {
        SCOPED_TRACE("cut at " + std::to_string(keep));
        const Bytes cut(good->begin(), good->begin() + static_cast<std::ptrdiff_t>(keep));
        EXPECT_FALSE(jp::decode_coefficients(cut, {8, 61}));
        EXPECT_FALSE(jp::decode_scaled(cut, 2, 1u << 30, {8, 61}));
    }
    // A Huffman table with more codes of a length than the length holds
    // (three of two bits after one of one bit): libjpeg refuses the file.
    {
        Bytes bad = *good;
        std::size_t at = 2;
        while (at + 21 < bad.size() && !(bad[at] == 0xFF && bad[at + 1] == 0xC4)) ++at;
        ASSERT_LT(at + 21, bad.size());
        std::uint8_t* counts = bad.data() + at + 5;
        unsigned total = 0;
        for (int l = 0; l < 16; ++l) total += counts[l];
        ASSERT_GE(total, 4u);
        std::fill(counts, counts + 16, std::uint8_t{0});
        counts[0] = 1;
        counts[1] = 3;
        counts[15] = static_cast<std::uint8_t>(total - 4);
        bool warned = false;
        EXPECT_FALSE(libjpeg_coefficients(bad, warned));
        EXPECT_FALSE(jp::decode_coefficients(bad, {8, 61}));
        EXPECT_FALSE(jp::decode_scaled(bad, 2, 1u << 30, {8, 61}));
    }
    std::mt19937 rng(47);
    int refused_count = 0;
    for (int i = 0; i < 40; ++i) {
        Bytes bad = *good;
        const std::size_t at = 700 + rng() % (bad.size() - 800);
        for (int k = 0; k < 1 + i % 4; ++k) bad[at + static_cast<std::size_t>(k)] = static_cast<std::uint8_t>(rng());
        bool warned = false;
        const auto theirs = libjpeg_coefficients(bad, warned);
        const auto ours = jp::decode_coefficients(bad, {8, 61});
        (void)jp::decode_scaled(bad, 2, 1u << 30, {8, 61});
        if (!ours) {
            ++refused_count;
            continue;
        }
        ASSERT_TRUE(theirs) << "corruption " << i;
        EXPECT_EQ(first_difference(own_blocks(*ours), *theirs), "") << "corruption " << i;
    }
    EXPECT_GT(refused_count, 0);
}

// The photo road: a large stream decoded on several cores gives the size
// libjpeg-turbo's scaled decode gives and pixels within the tolerance above;
// a progressive one of the same size, and a cut one, libjpeg's own pixels.
TEST_F(JpegParallel, WideRoadAgreesWithLibjpegAndFallsBack) {
    namespace isd = quillo_core::image_source::detail;
    const fs::path src = dir.path() / "big.ppm";
    QUILLO_NEED_FIXTURES(quillo_test::command_output({"convert", "-seed", "9", "-size", "2400x1700",
                                                      "gradient:navy-orange", "-attenuate", "0.5", "+noise",
                                                      "Gaussian", src.string()})
                             ? std::nullopt
                             : std::optional<std::string>("missing ImageMagick convert"));
    struct Case {
        const char* name;
        std::vector<std::string> tool;
        bool cut;
        bool exact;  // libjpeg's road
    };
    const Case cases[] = {
        {"baseline_420", {"cjpeg", "-quality", "90", "-sample", "2x2"}, false, false},
        {"progressive", {"cjpeg", "-progressive", "-quality", "90"}, false, true},
        {"baseline_cut", {"cjpeg", "-quality", "90", "-sample", "2x2"}, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto b = peer_jpeg(src, dir.path() / (std::string(c.name) + ".jpg"), c.tool);
        ASSERT_TRUE(b);
        if (c.cut) b->resize(b->size() * 3 / 5);
        const auto theirs = tj_scaled(*b, 2);
        ASSERT_TRUE(theirs);
        // Keeping a longer side of 600 takes the 1/4 scale (600 x 425).
        const auto ours = isd::decode_jpeg_to_vector_wide(*b, 1u << 30, 600);
        const auto old = isd::decode_jpeg_to_vector(*b, 1u << 30, 600);
        ASSERT_TRUE(ours);
        ASSERT_TRUE(old);
        ASSERT_EQ(ours->width, theirs->width);
        ASSERT_EQ(ours->height, theirs->height);
        EXPECT_EQ(ours->full_width, 2400u);
        EXPECT_EQ(ours->full_height, 1700u);
        jp::Picture p;
        p.width = ours->width;
        p.height = ours->height;
        p.rgba.assign(ours->px, ours->px + ours->bytes());
        if (c.exact) {
            EXPECT_EQ(p.rgba, std::vector<std::uint8_t>(old->px, old->px + old->bytes()));
        } else {
            const Difference d = difference(p, *theirs);
            EXPECT_LE(d.mean, 0.1);
            EXPECT_LE(d.max, 4);
            EXPECT_NE(p.rgba, std::vector<std::uint8_t>(old->px, old->px + old->bytes()))
                << "the parallel road was not taken";
        }
    }
}

}  // namespace
