// The candidates of a match request, as any local client can send them:
// whatever the JSON, a candidate is read or refused, and grading it against
// the photos the other candidates describe never misbehaves and answers a
// level with its one reason.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/sources/vantor_link.h"

namespace {

namespace vl = quillo_core::vantor_link;

// The photo a candidate describes, as it would be held here.
vl::KnownPhoto known_of(const vl::MatchCandidate& c) {
    vl::KnownPhoto k;
    if (c.quillo) k.lr_id = c.quillo->photo_id;
    else if (c.host && c.host->external_id) k.lr_id = *c.host->external_id;
    k.kind = c.host && c.host->kind == vl::HostKind::apple ? "apple" : "lightroom";
    if (c.host) k.catalog_path = c.host->catalog_path;
    if (!c.paths.empty()) {
        k.lr_path = c.paths.front();
        const auto cut = c.paths.front().find_last_of('/');
        if (cut != std::string::npos) k.folder_root = c.paths.front().substr(0, cut);
    }
    if (c.file) {
        k.file_size = c.file->size;
        k.file_mtime = c.file->mtime;
        k.captured_at = c.file->captured_at;
        k.master_w = c.file->width;
        k.master_h = c.file->height;
    }
    return k;
}

void check_grade(const vl::MatchCandidate& c, std::string_view install, const vl::KnownPhoto& k) {
    const auto g = vl::grade(c, install, k);
    if (!g) return;
    const std::string& why = g->second;
    bool fits = false;
    switch (g->first) {
        case vl::MatchLevel::exact: fits = why == "xmp_photo_id" || why == "host_id"; break;
        case vl::MatchLevel::strong: fits = why == "same_path" || why == "path_suffix_in_folder_source"; break;
        case vl::MatchLevel::probable: fits = why == "name_and_capture_instant"; break;
        case vl::MatchLevel::weak: fits = false; break;
    }
    if (!fits) __builtin_trap();
    // Grading is pure.
    if (vl::grade(c, install, k) != g) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    const auto body = nlohmann::json::parse(bytes.begin(), bytes.end(), nullptr, false);
    if (body.is_discarded()) return 0;
    std::vector<nlohmann::json> values;
    if (const auto it = body.is_object() ? body.find("candidates") : body.end(); it != body.end() && it->is_array())
        values.assign(it->begin(), it->end());
    else
        values.push_back(body);
    if (values.size() > 8) values.resize(8);

    std::vector<vl::MatchCandidate> candidates;
    for (const auto& v : values) {
        auto c = vl::match_candidate_from_value(v);
        if (!c) continue;
        // The text reader agrees with the value reader.
        if (!vl::read_match_candidate(v.dump()).has_value()) __builtin_trap();
        if (!v.is_object() || !v.contains("ref") || v["ref"] != c->ref) __builtin_trap();
        candidates.push_back(std::move(*c));
    }
    for (const auto& c : candidates) {
        // A candidate carrying this installation's id of a photo is that photo.
        if (c.quillo) {
            vl::KnownPhoto k;
            k.lr_id = c.quillo->photo_id;
            const auto g = vl::grade(c, c.quillo->install_id, k);
            if (!g || g->first != vl::MatchLevel::exact || g->second != "xmp_photo_id") __builtin_trap();
        }
        for (const auto& other : candidates) {
            const auto k = known_of(other);
            check_grade(c, c.quillo ? std::string_view(c.quillo->install_id) : std::string_view("i"), k);
        }
    }
    return 0;
}
