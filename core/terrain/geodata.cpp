/*
 * Gives the relief's data sets as read-only text views, either over bytes the assembler placed in
 * the program or, in a build without the data directory, as empty views. Both branches define the
 * same functions, so callers need no conditional code, and missing() tells them which files a
 * build lacked.
 */
#include "core/terrain/layers.h"

// The relief's data sets, copied into the build tree by CMake and compiled
// in here byte for byte. A build without them carries empty data sets, and
// every layer is then empty.
#ifdef QUILLO_TERRAIN_DATA_DIR

#define QUILLO_TERRAIN_INCBIN(sym, file)                                          \
    __asm__(".pushsection .rodata." #sym ",\"a\",@progbits\n"                     \
            ".global " #sym "\n.hidden " #sym "\n.balign 16\n" #sym ":\n"         \
            ".incbin \"" QUILLO_TERRAIN_DATA_DIR "/" file "\"\n"                  \
            ".global " #sym "_end\n.hidden " #sym "_end\n" #sym "_end:\n"         \
            ".byte 0\n.popsection\n");                                            \
    extern "C" __attribute__((visibility("hidden"))) const char sym[];            \
    extern "C" __attribute__((visibility("hidden"))) const char sym##_end[];

// The _end label stands before the extra zero byte, so end minus start is the exact file size and
// the terminator is not part of the view.
QUILLO_TERRAIN_INCBIN(quillo_terrain_land, "ne_10m_land.geojson")
QUILLO_TERRAIN_INCBIN(quillo_terrain_lakes, "ne_10m_lakes.geojson")
QUILLO_TERRAIN_INCBIN(quillo_terrain_lake_levels, "lake_levels.json")
QUILLO_TERRAIN_INCBIN(quillo_terrain_playas, "ne_10m_playas.geojson")
QUILLO_TERRAIN_INCBIN(quillo_terrain_boundary_lines, "ne_10m_admin_0_boundary_lines_land.geojson")
QUILLO_TERRAIN_INCBIN(quillo_terrain_ice, "ice.geojson")

#define QUILLO_TERRAIN_VIEW(sym) \
    std::string_view(sym, static_cast<std::size_t>(sym##_end - sym))

namespace quillo_core::terrain::geodata {

// The bytes are part of the program image, so the view stays valid for the whole run and nobody
// frees it.
std::string_view land() { return QUILLO_TERRAIN_VIEW(quillo_terrain_land); }
std::string_view lakes() { return QUILLO_TERRAIN_VIEW(quillo_terrain_lakes); }
std::string_view lake_levels() { return QUILLO_TERRAIN_VIEW(quillo_terrain_lake_levels); }
std::string_view playas() { return QUILLO_TERRAIN_VIEW(quillo_terrain_playas); }
std::string_view boundary_lines() { return QUILLO_TERRAIN_VIEW(quillo_terrain_boundary_lines); }
std::string_view ice() { return QUILLO_TERRAIN_VIEW(quillo_terrain_ice); }

// The assembler fails on an absent file, so a build that gets here has them all.
std::vector<std::string_view> missing() { return {}; }

}  // namespace quillo_core::terrain::geodata

#else

namespace quillo_core::terrain::geodata {

std::string_view land() { return {}; }
std::string_view lakes() { return {}; }
std::string_view lake_levels() { return {}; }
std::string_view playas() { return {}; }
std::string_view boundary_lines() { return {}; }
std::string_view ice() { return {}; }

std::vector<std::string_view> missing() {
    // The build names the files it lacked; without its list, all six.
#ifdef QUILLO_TERRAIN_MISSING
    std::string_view list = QUILLO_TERRAIN_MISSING;
#else
    // These names must stay in step with the files embedded above.
    std::string_view list =
        "ne_10m_land.geojson,ne_10m_lakes.geojson,lake_levels.json,ne_10m_playas.geojson,"
        "ne_10m_admin_0_boundary_lines_land.geojson,ice.geojson";
#endif
    std::vector<std::string_view> out;
    while (!list.empty()) {
        const auto comma = list.find(',');
        // Skips an empty entry, so "a,,b" gives a and b. Without a comma, substr takes the whole
        // rest.
        if (comma != 0) out.push_back(list.substr(0, comma));
        // Must come before the next line: npos + 1 wraps to 0, which would remove nothing and loop
        // for ever.
        if (comma == std::string_view::npos) break;
        list.remove_prefix(comma + 1);
    }
    return out;
}

}  // namespace quillo_core::terrain::geodata

#endif
