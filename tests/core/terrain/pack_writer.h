// Writes small elevation packs byte by byte, laid out as the pack format
// describes: header, one 12-byte entry per tile of every level, tile data.
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <tuple>
#include <vector>

namespace quillo_test {

struct PackSpec {
    std::uint32_t version = 1;
    std::uint8_t min_zoom = 0;
    std::uint8_t max_zoom = 0;
    // Tiles by (z, x, y); the others get an entry of length 0.
    std::map<std::tuple<int, std::uint32_t, std::uint32_t>, std::vector<std::uint8_t>> tiles;
    // Entries to overwrite after layout, by index position: (offset, length).
    std::map<std::size_t, std::pair<std::uint64_t, std::uint32_t>> raw_entries;
};

inline void put_le(std::string& out, std::uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

inline std::string pack_bytes(const PackSpec& s) {
    std::string head = "RODADARI";
    put_le(head, s.version, 4);
    if (s.version == 2) {
        put_le(head, s.min_zoom, 1);
        put_le(head, 0, 3);
        put_le(head, s.max_zoom, 1);
        put_le(head, 0, 3);
    } else {
        put_le(head, s.max_zoom, 1);
        put_le(head, 0, 3);
    }
    std::size_t count = 0;
    for (int z = s.min_zoom; z <= s.max_zoom; ++z) count += std::size_t{1} << (2 * z);
    std::string index, data;
    const std::uint64_t data_start = head.size() + 12 * count;
    std::size_t pos = 0;
    for (int z = s.min_zoom; z <= s.max_zoom; ++z)
        for (std::uint32_t y = 0; y < (1u << z); ++y)
            for (std::uint32_t x = 0; x < (1u << z); ++x, ++pos) {
                std::uint64_t off = data_start + data.size();
                std::uint32_t len = 0;
                if (auto it = s.tiles.find({z, x, y}); it != s.tiles.end()) {
                    len = static_cast<std::uint32_t>(it->second.size());
                    data.append(it->second.begin(), it->second.end());
                }
                if (auto r = s.raw_entries.find(pos); r != s.raw_entries.end()) std::tie(off, len) = r->second;
                put_le(index, off, 8);
                put_le(index, len, 4);
            }
    return head + index + data;
}

inline void write_file(const std::filesystem::path& p, const std::string& bytes) {
    std::ofstream(p, std::ios::binary) << bytes;
}

inline void write_pack(const std::filesystem::path& p, const PackSpec& s) { write_file(p, pack_bytes(s)); }

}  // namespace quillo_test
