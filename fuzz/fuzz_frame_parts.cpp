// A pushed frame's form, as any local client may send it: the first byte
// picks the form's shape, the rest is the body. Whatever the bytes, reading
// gives a FrameMeta and image bytes taken whole from the body, or one of
// the two refusals; the meta text is always valid UTF-8.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "app/api/ingest/frame_upload.h"

namespace {

// The boundary curl -F draws, so that seeds can be its bodies as sent.
const std::string kBoundary = "------------------------bfc9b67953a0ab12";

bool valid_utf8(const std::string& s) {
    return nlohmann::json(s).dump(-1, ' ', false, nlohmann::json::error_handler_t::strict).size() > 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    namespace ingest = quillo_tauri::server::v1_ingest;
    if (size == 0) return 0;
    const std::string_view bytes(reinterpret_cast<const char*>(data + 1), size - 1);
    // Shapes: the raw body; the bytes as the `meta` part beside an image;
    // the bytes as a meta part's charset and text split at the first NUL.
    std::string body;
    std::string content_type;
    switch (data[0] % 3) {
        case 0: body = std::string(bytes); break;
        case 1:
            body = "--" + kBoundary + "\r\nContent-Disposition: form-data; name=\"meta\"\r\n\r\n" + std::string(bytes) +
                   "\r\n--" + kBoundary + "\r\nContent-Disposition: form-data; name=\"image\"\r\n\r\nJPEG\r\n--" +
                   kBoundary + "--\r\n";
            break;
        default: {
            const auto nul = bytes.find('\0');
            content_type = "application/json; charset=" + std::string(bytes.substr(0, nul));
            const std::string_view text = nul == std::string_view::npos ? std::string_view() : bytes.substr(nul + 1);
            try {
                if (!valid_utf8(ingest::decode_meta_text(text, content_type))) __builtin_trap();
            } catch (const nlohmann::json::exception&) {
                __builtin_trap();
            }
            (void)ingest::parse_frame_meta(ingest::decode_meta_text(text, content_type));
            return 0;
        }
    }
    quillo_tauri::server::MultipartReader reader(body, kBoundary);
    auto up = ingest::read_frame_parts(reader);
    if (up) {
        // The image is a piece of the body, never more.
        if (up->image.size() > body.size()) __builtin_trap();
        if (!up->image.empty() && body.find(up->image) == std::string::npos) __builtin_trap();
        if (up->meta.photo_id && up->meta.photo_id->empty()) __builtin_trap();
        if (up->meta.geometry) {
            const auto& g = *up->meta.geometry;
            if (!(g.x >= 0 && g.y >= 0 && g.w > 0 && g.h > 0 && g.x + g.w <= 1.0001f && g.y + g.h <= 1.0001f))
                __builtin_trap();
        }
    } else if (up.error().status != 400) {
        __builtin_trap();
    }
    return 0;
}
