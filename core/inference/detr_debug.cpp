/*
 * Saves what the detector saw and what it found into a folder named by the environment; without
 * that folder the dump and log functions return at once. dump_input hashes the frame into a key,
 * saves the files that key does not have yet and appends a manifest line, and log_detections
 * expects that key so its line can be matched to the input. The settings are read at first use and
 * shared as an immutable snapshot behind a mutex. Write failures are printed to stderr and not
 * returned to the caller.
 */
#include "core/inference/detr_debug.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>

#include <fcntl.h>
#include <unistd.h>

#include <blake3.h>
#include <fmt/format.h>
#include <zlib.h>

#include "core/inference/coreml_session.h"
#include "core/inference/detector.h"

namespace quillo_core::inference::detr_debug {

namespace fs = std::filesystem;

namespace {

// Mean and deviation per channel on a 0 to 1 scale, in R, G, B order. They have to match the
// normalisation that produced the tensor, or the dumped PNG shows wrong colours.
constexpr float kMean[3] = {0.485f, 0.456f, 0.406f};
constexpr float kStd[3] = {0.229f, 0.224f, 0.225f};

// The 32-byte digest becomes 64 hex digits; dump_input keeps 8 of them for the key and 16 for the
// manifest.
std::string blake3_hex(const void* data, std::size_t len) {
    blake3_hasher h;
    blake3_hasher_init(&h);
    blake3_hasher_update(&h, data, len);
    std::uint8_t out[32];
    blake3_hasher_finalize(&h, out, sizeof out);
    std::string hex;
    for (auto b : out) hex += fmt::format("{:02x}", b);
    return hex;
}

// An error while checking reads as "not there", so the dump then tries to write the file.
bool file_exists(const fs::path& p) {
    std::error_code ec;
    return fs::exists(p, ec);
}

// PNG stores integers with the high byte first: 576 becomes 00 00 02 40.
void put_be32(std::vector<std::uint8_t>& out, std::uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<std::uint8_t>(v >> s));
}

// Appends one PNG chunk. The length counts the data alone, while the checksum covers type and data
// but not the length, which is why the start is taken after the length is written. The type must
// have four characters.
void chunk(std::vector<std::uint8_t>& out, const char* type, const std::vector<std::uint8_t>& data) {
    put_be32(out, static_cast<std::uint32_t>(data.size()));
    std::size_t start = out.size();
    out.insert(out.end(), type, type + 4);
    out.insert(out.end(), data.begin(), data.end());
    uLong crc = crc32(0, out.data() + start, static_cast<uInt>(out.size() - start));
    put_be32(out, static_cast<std::uint32_t>(crc));
}

bool write_bytes(const fs::path& p, std::span<const std::uint8_t> bytes, std::string& err) {
    std::ofstream f(p, std::ios::binary | std::ios::trunc);
    if (!f) {
        err = std::strerror(errno);
        return false;
    }
    f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    if (!f) {
        err = "write failed";
        return false;
    }
    return true;
}

void save_png(const fs::path& p, std::span<const std::uint8_t> px, std::uint32_t w, std::uint32_t h, int ch) {
    std::string err;
    if (!write_bytes(p, encode_png(px, w, h, ch), err))
        fmt::print(stderr, "[quillo] detr_debug: save {}: {}\n", p.string(), err);
}

}  // namespace

namespace {

// No dir means dumping is off; the tag is filled in either way.
struct Settings {
    std::string tag;
    std::optional<fs::path> dir;
};

Settings read_settings() {
    Settings st;
    const char* t = std::getenv("QUILLO_DETR_TAG");
    // Only an unset variable gives "untagged". An empty one is kept, and keys then begin with the
    // dash.
    st.tag = t ? std::string(t) : std::string("untagged");
    const char* v = std::getenv("QUILLO_DETR_DUMP");
    // An empty value would mean the working folder: treat it as unset.
    if (!v || !*v) return st;
    fs::path d(v);
    std::error_code ec;
    fs::create_directories(d, ec);  // mode 0777 less the umask
    // A folder that already exists is no error. On failure dir stays empty, which leaves dumping
    // off until the settings are read again.
    if (ec || !fs::is_directory(d)) {
        fmt::print(stderr, "[quillo] detr_debug: cannot create {}: {}\n", d.string(),
                   ec ? ec.message() : "not a folder");
        return st;
    }
    fmt::print(stderr, "[quillo] detr_debug: dumping RT-DETR inputs to {}\n", d.string());
    st.dir = d;
    return st;
}

// Guards the pointer, not the contents: a published Settings is const, so readers use it after the
// lock is released.
std::mutex g_settings_mu;
std::shared_ptr<const Settings> g_settings;

std::shared_ptr<const Settings> settings() {
    std::lock_guard lock(g_settings_mu);
    if (!g_settings) g_settings = std::make_shared<const Settings>(read_settings());
    // The returned copy keeps the snapshot alive even if reload_settings_for_tests drops the
    // global one meanwhile.
    return g_settings;
}

}  // namespace

std::string tag() { return settings()->tag; }

std::optional<fs::path> dump_dir() { return settings()->dir; }

void reload_settings_for_tests() {
    std::lock_guard lock(g_settings_mu);
    g_settings.reset();
}

// The pixel span must hold w * h * channels bytes; dump_input checks this for the frame before
// saving it. Each row gets a filter byte in front, so a 576 x 576 RGB image is 1729 * 576 = 995904
// bytes before compression.
std::vector<std::uint8_t> encode_png(std::span<const std::uint8_t> px, std::uint32_t w, std::uint32_t h,
                                     int channels) {
    std::vector<std::uint8_t> raw;
    // Widened before multiplying, so that a long row does not wrap at 32 bits.
    const std::size_t row = std::size_t{w} * channels;
    raw.reserve((row + 1) * h);
    for (std::uint32_t y = 0; y < h; ++y) {
        raw.push_back(0);  // filter: none
        raw.insert(raw.end(), px.begin() + y * row, px.begin() + (y + 1) * row);
    }
    // compressBound gives the worst case, so the output has room. compress2 then puts the real
    // length into zlen, and the buffer is cut to it.
    uLongf zlen = compressBound(static_cast<uLong>(raw.size()));
    std::vector<std::uint8_t> z(zlen);
    compress2(z.data(), &zlen, raw.data(), static_cast<uLong>(raw.size()), 6);
    z.resize(zlen);

    std::vector<std::uint8_t> out = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    std::vector<std::uint8_t> ihdr;
    put_be32(ihdr, w);
    put_be32(ihdr, h);
    ihdr.push_back(8);
    // PNG colour type 6 is RGBA and 2 is RGB, both with the 8 bits per sample set above.
    ihdr.push_back(channels == 4 ? 6 : 2);
    // The three zeros stand for deflate compression, the standard filter method and no
    // interlacing.
    ihdr.push_back(0);
    ihdr.push_back(0);
    ihdr.push_back(0);
    chunk(out, "IHDR", ihdr);
    chunk(out, "IDAT", z);
    chunk(out, "IEND", {});
    return out;
}

// Turns three separate colour planes into interleaved pixels: channel c of pixel i is read at c *
// plane + i and written at i * 3 + c. A stored 0 in the red plane becomes 0.485 * 255 = 123.675,
// rounded to 124. Values past the expected length are ignored.
std::optional<std::vector<std::uint8_t>> denormalize_input_tensor(std::span<const float> t) {
    if (t.size() < kDetectorInputLen) return std::nullopt;
    constexpr std::size_t S = kDetectorInputSide, plane = S * S;
    std::vector<std::uint8_t> out(plane * 3);
    for (std::size_t i = 0; i < plane; ++i)
        for (int c = 0; c < 3; ++c) {
            float v = (t[c * plane + i] * kStd[c] + kMean[c]) * 255.0f;
            float r = std::round(v);  // halves away from zero
            // NaN becomes 0 and the rest is clamped before the cast, because converting an
            // out-of-range float to an integer is undefined.
            out[i * 3 + c] = static_cast<std::uint8_t>(std::min(255.0f, std::max(0.0f, std::isnan(r) ? 0.0f : r)));
        }
    return out;
}

// The line must bring its own newline, and the folder must exist. O_APPEND places the write at the
// current end of the file, so several processes can share one manifest.
void append(const fs::path& folder, std::string_view line) {
    auto path = folder / "manifest.tsv";
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) {
        fmt::print(stderr, "[quillo] detr_debug: open {}: {}\n", path.string(), std::strerror(errno));
        return;
    }
    // One write call, so lines of concurrent runs do not interleave.
    ssize_t n = ::write(fd, line.data(), line.size());
    // A short write is reported and not continued, as a second call could land behind another
    // writer's line.
    if (n < 0 || static_cast<std::size_t>(n) != line.size())
        fmt::print(stderr, "[quillo] detr_debug: append {}: {}\n", path.string(),
                   n < 0 ? std::strerror(errno) : "short write");
    ::close(fd);
}

// The key joins the tag and the start of the frame digest, such as "untagged-1a2b3c4d". The same
// frame and tag give the same key, so existing files are kept, while the manifest still gets a
// line per run.
std::optional<std::string> dump_input(std::span<const std::uint8_t> rgba, std::uint32_t width,
                                      std::uint32_t height, std::span<const float> tensor) {
    const auto dir = dump_dir();
    if (!dir) return std::nullopt;
    std::string src_digest = blake3_hex(rgba.data(), rgba.size());
    std::string tensor_digest = blake3_hex(tensor.data(), tensor.size_bytes());  // little-endian host
    std::string key = fmt::format("{}-{}", tag(), src_digest.substr(0, 8));

    auto src = *dir / fmt::format("{}-src.png", key);
    if (!file_exists(src)) {
        std::uint64_t need = std::uint64_t{width} * height * 4;
        // Dividing back reveals a 64-bit wrap: with both sides 2^31 the product is 2^64, so need
        // is 0 and 0 does not equal the height. A zero width is tested first to avoid dividing by
        // it.
        bool overflow = width != 0 && need / width / 4 != height;
        if (overflow || rgba.size() < need) {
            fmt::print(stderr, "[quillo] detr_debug: DIMENSION MISMATCH w={} h={} expects {} bytes, got {}\n", width,
                       height, need, rgba.size());
        } else {
            save_png(src, rgba, width, height, 4);
        }
    }
    auto in_png = *dir / fmt::format("{}-in{}.png", key, kDetectorInputSide);
    if (!file_exists(in_png)) {
        if (auto rgb = denormalize_input_tensor(tensor))
            save_png(in_png, *rgb, kDetectorInputSide, kDetectorInputSide, 3);
        else
            fmt::print(stderr, "[quillo] detr_debug: input tensor is {} values, expected {}\n", tensor.size(),
                       kDetectorInputLen);
    }
    // The raw floats in host byte order without a header. They keep the exact values that the PNG
    // loses to rounding and clamping.
    auto in_f32 = *dir / fmt::format("{}-in{}.f32", key, kDetectorInputSide);
    if (!file_exists(in_f32)) {
        std::string err;
        auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(tensor.data()), tensor.size_bytes());
        if (!write_bytes(in_f32, bytes, err))
            fmt::print(stderr, "[quillo] detr_debug: write {}: {}\n", in_f32.string(), err);
    }
    append(*dir, fmt::format("{}\tINPUT\t{}\t{}x{}\tsrc={}\ttensor={}\n", tag(), key, width, height,
                             src_digest.substr(0, 16), tensor_digest.substr(0, 16)));
    return key;
}

// The key should come from dump_input. At most the first three detections are written, in the
// order given, while n= holds the full count.
void log_detections(std::string_view key, const std::vector<Detection>& dets) {
    const auto dir = dump_dir();
    if (!dir) return;
    std::string line = fmt::format("{}\tDETS\t{}\tn={}", tag(), key, dets.size());
    for (std::size_t i = 0; i < dets.size() && i < 3; ++i) {
        const auto& d = dets[i];
        line += fmt::format("\t{}={:.4f}@[{:.4f},{:.4f},{:.4f},{:.4f}]", d.className, d.confidence, d.x1, d.y1, d.x2,
                            d.y2);
    }
    line += '\n';
    append(*dir, line);
}

// Carries no key, since it describes a loaded model and not a single run; the Core ML branch of
// the loader calls it.
void log_runtime(std::string_view model_path, std::string_view version, int units) {
    const auto dir = dump_dir();
    if (!dir) return;
    bool enc = is_encrypted_model_path(fs::path(model_path));
    append(*dir, fmt::format("{}\tRUNTIME\tmodel={}\tversion={}\tunits={}\tos={}\tos_major={}\tencrypted={}\n", tag(),
                             model_path, version, compute_units_name(units), "macos", "?", enc ? "yes" : "no"));
}

}  // namespace quillo_core::inference::detr_debug
