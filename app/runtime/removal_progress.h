// How far the removal of a whole source has gone, for the progress route.
#pragma once

#include <cstdint>
#include <string>

namespace quillo_tauri::server {

struct RemovalProgress {
    bool active = false;
    std::string target;  // the source being removed
    std::string phase;   // "database", "db_rebuild", "db_rows", "db_orphans", "db_checkpoint", "thumbnails"
    std::uint64_t done = 0;
    std::uint64_t total = 0;

    void set(std::string t, std::string p, std::uint64_t d, std::uint64_t n) {
        active = true;
        target = std::move(t);
        phase = std::move(p);
        done = d;
        total = n;
    }
    void finish() { *this = RemovalProgress{}; }
};

}  // namespace quillo_tauri::server
