/*
 * Works out the sidecar paths of a photo by text alone, then asks the file system for each in
 * order until one is a regular file.
 */
#include "core/source_scan/dop_locate.h"

#include <sys/stat.h>

namespace quillo_core::source_scan {

std::vector<std::string> dop_candidates(std::string_view photo) {
    std::vector<std::string> out;
    out.push_back(std::string(photo) + ".dop");
    const std::size_t slash = photo.rfind('/');
    const std::size_t name_at = slash == std::string_view::npos ? 0 : slash + 1;
    const std::string_view name = photo.substr(name_at);
    const std::size_t dot = name.rfind('.');
    // The dot is sought in the file name, so "a.b/photo" has no extension; a leading dot, as in
    // ".photo", starts none either.
    if (!name.empty() && name != ".." && dot != std::string_view::npos && dot != 0)
        out.push_back(std::string(photo.substr(0, name_at + dot)) + ".dop");
    return out;
}

std::optional<std::string> find_dop_path(std::string_view photo) {
    for (std::string& cand : dop_candidates(photo)) {
        struct ::stat st {};
        if (::stat(cand.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return std::move(cand);
    }
    return std::nullopt;
}

}  // namespace quillo_core::source_scan
