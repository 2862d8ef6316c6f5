/*
 * Turns one analysed photo into a CSV row and, when the frame's pixels are complete, a set of PNG
 * files in the same folder. One key derived from the photo's id names the frame, the detector's
 * view and the crops, and the last two are resampled from that same frame. The row closes with a
 * sentence that retells the outcome from the record alone. Images are written without a lock; only
 * the append to the CSV is serialised between threads.
 */
#include "app/analysis/diag_dump.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <mutex>

#include <fmt/format.h>

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "app/images/thumb_cache.h"
#include "core/decode/image_resample.h"
#include "core/inference/detr_debug.h"
#include "core/support/atomic_file.h"
#include "core/support/float_cast.h"

namespace quillo_tauri::server {

namespace fs = std::filesystem;
using quillo_core::inference::Detection;

namespace {

// Rows of several workers never interleave, and only one of them writes
// the header.
std::mutex& csv_lock() {
    static std::mutex m;
    return m;
}

// The columns must keep the order and number of the row format in diag_dump_analysis, sixteen in
// both.
constexpr std::string_view kHeader =
    "tag,id_global,filename,source,src_path,preview_edge,orient,frame_w,frame_h,n_boxes,top_class,top_conf,"
    "top_cosine,all_confs,frame_png,journey\n";

// Inner quotes are doubled, so commas, quotes and line breaks stay inside one field: a"b becomes
// "a""b".
std::string csv_quoted(std::string_view s) {
    std::string out = "\"";
    for (char c : s) {
        if (c == '"') out += '"';
        out += c;
    }
    out += '"';
    return out;
}

// The valid UTF-8 of `s`, each invalid byte replaced by U+FFFD.
std::string lossy_utf8(std::string_view s) {
    std::string out;
    std::size_t i = 0;
    while (i < s.size()) {
        const auto c = static_cast<unsigned char>(s[i]);
        // The lead byte gives the length: 0xC3 shifted by 5 is 6, so two bytes. A stray
        // continuation byte such as 0x80 matches no pattern and gets 0, which counts as invalid.
        std::size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
        // The length is checked before any following byte is read, so a sequence cut off at the
        // end never reads past the text.
        bool ok = n > 0 && i + n <= s.size();
        for (std::size_t k = 1; ok && k < n; ++k) ok = (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80;
        if (ok) {
            out.append(s.substr(i, n));
            i += n;
        } else {
            out += "\xEF\xBF\xBD";
            // Only one byte is skipped, so a valid character right after a bad byte survives: C3
            // 41 gives U+FFFD and then "A".
            ++i;
        }
    }
    return out;
}

// The box of highest confidence; the last of equal ones.
const Detection* best_box(const std::vector<Detection>& boxes) {
    const Detection* best = nullptr;
    for (const auto& b : boxes)
        if (!best || b.confidence >= best->confidence) best = &b;
    return best;
}

std::string_view source_description(std::string_view source) {
    if (source == "rootpixels") return "a small preview blob stored INSIDE the catalog (root-pixels.db)";
    if (source == "master") return "the original photo file on disk (RAW embedded JPEG / decode)";
    if (source == "preview")
        return "a Lightroom preview JPEG already cached on disk (the Previews.lrdata pyramid, found via previews.db — "
               "no new export was requested)";
    // An unknown source is returned as given; that view points into the caller's string, which
    // must outlive it.
    return source;
}

// The detector's square input and the species model's crop.
constexpr std::uint32_t kDetectorSide = 576;
constexpr std::uint32_t kCropSide = 224;
constexpr std::size_t kMaxCrops = 6;
constexpr float kCropMinConfidence = 0.2f;

// A class name fit for a file name: every character that is not a letter
// or a digit of any script becomes "_".
std::string class_file_tag(std::string_view name) {
    std::string out;
    std::int32_t i = 0;
    const auto n = static_cast<std::int32_t>(name.size());
    while (i < n) {
        const std::int32_t start = i;
        UChar32 c = 0;
        // Advances i past one character and sets c negative for an ill-formed sequence, which then
        // becomes a "_" too. "Red fox" gives "Red_fox", and a slash is replaced as well, so the
        // name stays a single path component.
        U8_NEXT(name.data(), i, n, c);
        const auto type = c < 0 ? 0 : u_charType(c);
        const bool alnum = c >= 0 && (u_hasBinaryProperty(c, UCHAR_ALPHABETIC) || type == U_DECIMAL_DIGIT_NUMBER ||
                                      type == U_LETTER_NUMBER || type == U_OTHER_NUMBER);
        if (alnum) out.append(name.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(i - start)));
        else out += '_';
    }
    return out;
}

// An empty encoding result writes no file, and a failed write is dropped on purpose, as the dump
// reports no failures.
void write_png(const fs::path& file, std::span<const std::uint8_t> rgba, std::uint32_t w, std::uint32_t h) {
    const auto png = quillo_core::inference::detr_debug::encode_png(rgba, w, h, 4);
    if (!png.empty())
        (void)quillo_core::write_file_atomic(file,
                                             std::string_view(reinterpret_cast<const char*>(png.data()), png.size()));
}

// The box's pixels in the frame: corners rounded (halves away from zero,
// NaN and negatives 0), left and top clamped to the frame, right and
// bottom at least one pixel further and at most at the border. None when
// nothing is left (a box starting on the right or bottom border).
std::optional<std::array<std::uint32_t, 4>> crop_rect(const Detection& b, std::uint32_t w, std::uint32_t h) {
    namespace fc = quillo_core::float_cast;
    // Box corners are fractions of the frame: x1 = 0.25 in a frame 1000 wide gives left = 250.
    const std::uint32_t left = std::min(fc::round_u32(static_cast<double>(b.x1) * w), w);
    const std::uint32_t top = std::min(fc::round_u32(static_cast<double>(b.y1) * h), h);
    // A box without width still gets one pixel: x1 = x2 = 0.25 gives 250 to 251. With x1 = 1.0
    // left is 1000 and right is capped at 1000, so the test below returns none.
    const std::uint32_t right = std::min(std::max(fc::round_u32(static_cast<double>(b.x2) * w), left + 1), w);
    const std::uint32_t bottom = std::min(std::max(fc::round_u32(static_cast<double>(b.y2) * h), top + 1), h);
    if (right <= left || bottom <= top) return std::nullopt;
    return std::array{left, top, right, bottom};
}

// The detector's view and the crops of the strongest boxes.
void write_views(const fs::path& folder, const DiagRecord& r, const std::string& key) {
    namespace rs = quillo_core::image_resample;
    // Needs a frame that passed frame_usable, since first() must not ask for more bytes than the
    // span holds. The widening to size_t keeps the product out of 32-bit arithmetic.
    const auto frame = r.frame.first(std::size_t{r.frame_w} * r.frame_h * 4);
    const auto view = rs::resample(frame, r.frame_w, r.frame_h, 4, kDetectorSide, kDetectorSide, rs::Filter::Triangle);
    if (!view.empty())
        write_png(folder / fmt::format("{}_rtdetr_{}.png", r.tag, key), view, kDetectorSide, kDetectorSide);

    std::vector<const Detection*> sorted;
    for (const auto& b : r.boxes) sorted.push_back(&b);
    // Strongest first, which lets the loop stop at the first weak box. Equal boxes keep the
    // detector's order, so det0 is the first of them, while best_box picks the last.
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](const Detection* a, const Detection* b) { return a->confidence > b->confidence; });
    for (std::size_t i = 0; i < sorted.size() && i < kMaxCrops; ++i) {
        const Detection& b = *sorted[i];
        // Written as a negated comparison so that a NaN confidence ends the loop too.
        if (!(b.confidence >= kCropMinConfidence)) break;
        const auto rect = crop_rect(b, r.frame_w, r.frame_h);
        // The skipped box still uses up its rank and one of the six places, so file names can go
        // from det0 to det2.
        if (!rect) continue;
        const auto [left, top, right, bottom] = *rect;
        const std::uint32_t cw = right - left, ch = bottom - top;
        std::vector<std::uint8_t> crop(std::size_t{cw} * ch * 4);
        // Copies row by row, because the crop's rows lie a full frame width apart in the source.
        // With a frame 1000 wide, left 250 and top 100, the first row starts at byte (100 * 1000 +
        // 250) * 4 = 401000.
        for (std::uint32_t y = 0; y < ch; ++y)
            std::copy_n(frame.data() + ((std::size_t{top} + y) * r.frame_w + left) * 4, std::size_t{cw} * 4,
                        crop.data() + std::size_t{y} * cw * 4);
        const auto sized = rs::resample(crop, cw, ch, 4, kCropSide, kCropSide, rs::Filter::Triangle);
        if (!sized.empty())
            write_png(folder / fmt::format("{}_bioclip_{}_det{}_{}.png", r.tag, key, i, class_file_tag(b.className)),
                      sized, kCropSide, kCropSide);
    }
}

// The buffer may be longer than the picture but not shorter: 800 x 600 needs 1,920,000 bytes.
bool frame_usable(const DiagRecord& r) {
    return r.frame_w != 0 && r.frame_h != 0 &&
           r.frame.size() >= std::size_t{r.frame_w} * r.frame_h * 4;
}

}  // namespace

fs::path diag_dump_dir(const fs::path& beside) {
    // "/data/thumbs" gives "/data/analysis_diag". A trailing slash changes that, since the parent
    // of "/data/thumbs/" is "/data/thumbs" itself.
    const fs::path parent = beside.parent_path();
    return (parent.empty() ? beside : parent) / "analysis_diag";
}

// Follows the photo stage by stage and returns at the first one that ended its way: no pixels, no
// box, a box under the threshold. Only a photo past all three reaches the species part.
std::string diag_journey(const DiagRecord& r) {
    if (r.pixel_source == "skip_no_pixels")
        return "No rendered preview, original file, or in-catalog thumbnail was available on this machine, so the "
               "photo was skipped entirely and never analysed — it does NOT show up in Quillo.";
    std::string out;
    if (r.tag == "plugin") {
        out = fmt::format("Lightroom EXPORTED a fresh ~800px JPEG thumbnail ({}) and sent it to Quillo; analysis "
                          "frame {}×{}px. ",
                          r.pixel_source == "master" ? "re-rendered from the original file" : "from its own cached preview",
                          r.frame_w, r.frame_h);
    } else {
        out = fmt::format("Quillo read {} — no Lightroom export, read straight from disk ({}{}) → analysis frame "
                          "{}×{}px. ",
                          source_description(r.pixel_source), r.source_path,
                          r.preview_edge ? fmt::format(", level {}px", *r.preview_edge) : std::string(), r.frame_w,
                          r.frame_h);
    }
    const Detection* best = best_box(r.boxes);
    if (!best) {
        out += "The animal detector (RT-DETR) found no boxes at all → the photo does NOT show up in Quillo.";
        return out;
    }
    out += fmt::format("The animal detector (RT-DETR) ran on a {}×{} version: strongest box '{}' at {:.0f}% confidence",
                       576, 576, best->className, static_cast<double>(best->confidence) * 100.0);
    const double threshold = static_cast<double>(r.keep_threshold) * 100.0;
    // A box exactly at the threshold is kept. The raw values are compared, not the printed
    // percentages: 0.496 against 0.5 is dropped though both print as 50%.
    if (r.keep_threshold > best->confidence) {
        out += fmt::format(" — BELOW the {:.0f}% keep-threshold, so it is dropped. No animal box survives, so the "
                           "photo does NOT show up in Quillo (the species model never runs).",
                           threshold);
        return out;
    }
    out += fmt::format(" (≥ {:.0f}% keep-threshold) → kept. ", threshold);
    // The species decision was taken before the record was made; here only the presence of a best
    // species counts.
    if (!r.best_species)
        out += fmt::format("The species model (BioCLIP) then encoded a 224×224 crop, but no species scored above the "
                           "{:.2f} similarity gate → the detection is DELETED (no species). The photo does NOT show up "
                           "in Quillo.",
                           0.5);
    else
        out += fmt::format("The species model (BioCLIP) then encoded a 224×224 crop: best match {} at cosine {:.3f} "
                           "(≥ {:.2f} species-gate) → species accepted. The photo SHOWS UP in Quillo.",
                           r.best_species->first, static_cast<double>(r.best_species->second), 0.5);
    return out;
}

void diag_dump_analysis(const fs::path& folder, const DiagRecord& r) {
    // The error is not looked at: if the folder cannot be made, opening the CSV fails below and
    // the function returns.
    std::error_code ec;
    fs::create_directories(folder, ec);

    // The PNG takes the photo's thumbnail key: one to one, and never a path.
    const std::string key = images::cache_key(r.lr_id);
    const std::string frame_png = fmt::format("{}_frame_{}.png", r.tag, key);
    if (frame_usable(r)) {
        write_png(folder / frame_png, r.frame.first(std::size_t{r.frame_w} * r.frame_h * 4), r.frame_w, r.frame_h);
        write_views(folder, r, key);
    }

    // The photo's id stands in when the record has no source file or its path has no file name.
    std::string filename = r.lr_id;
    if (r.source_file && r.source_file->has_filename()) filename = lossy_utf8(r.source_file->filename().string());

    std::vector<float> confs;
    for (const auto& b : r.boxes) confs.push_back(b.confidence);
    std::stable_sort(confs.begin(), confs.end(), std::greater<float>());
    std::string all;
    // Joined by semicolons, strongest first, so the list stays one CSV field: "0.9100;0.4000".
    for (float c : confs) all += fmt::format("{}{:.4f}", all.empty() ? "" : ";", static_cast<double>(c));
    const Detection* best = best_box(r.boxes);

    // Built before the lock is taken, to keep the locked part short. Unknown values such as the
    // preview edge or the cosine leave an empty field, but the top confidence is 0.0000 when there
    // is no box.
    const std::string row = fmt::format(
        "{},{},{},{},{},{},{},{},{},{},{},{:.4f},{},\"{}\",{},{}\n", r.tag, csv_quoted(r.lr_id), csv_quoted(filename),
        r.pixel_source, csv_quoted(r.source_path), r.preview_edge ? std::to_string(*r.preview_edge) : std::string(),
        r.orientation, r.frame_w, r.frame_h, r.boxes.size(), csv_quoted(best ? best->className : std::string()),
        best ? static_cast<double>(best->confidence) : 0.0,
        r.best_species ? fmt::format("{:.4f}", static_cast<double>(r.best_species->second)) : std::string(), all,
        r.frame_w != 0 ? frame_png : std::string(), csv_quoted(diag_journey(r)));

    std::lock_guard lock(csv_lock());
    const fs::path csv = folder / "analysis_diag.csv";
    // Must come before the open, which creates the file, and under the lock, or two workers could
    // both find it missing.
    const bool fresh = !fs::exists(csv, ec);
    const int fd = ::open(csv.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) return;
    std::string text = fresh ? std::string(kHeader) + row : row;
    const char* p = text.data();
    std::size_t left = text.size();
    // A write may take only part of the text, so the loop goes on from where it stopped; an error
    // or a zero count ends it, and the descriptor is still closed.
    while (left > 0) {
        const ssize_t n = ::write(fd, p, left);
        if (n <= 0) break;
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    ::close(fd);
}

}  // namespace quillo_tauri::server
