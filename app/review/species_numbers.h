// The species-number table: a binomial ("Genus epithet") → its 1-based
// position in the loaded species model's catalog, shown on review cards.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

namespace quillo_core::bioclip {
class BioclipEngine;
}

namespace quillo_tauri::server {

struct SpeciesSlot;

namespace detections {

using SpeciesNumberMap = std::unordered_map<std::string, std::uint32_t>;

class SpeciesNumbers {
public:
    // The table, locked for as long as the returned object lives. When the
    // slot holds an engine the table was not built from, it is rebuilt from
    // that engine first, so a listing never sees a table of a replaced
    // model. Without an engine the table stays as it is (empty until a
    // model loads, or as `install` left it).
    class Locked {
    public:
        const SpeciesNumberMap& map() const { return owner_->table_; }
        // Moves each time the table is replaced, so what was rendered from
        // an older table can be told apart.
        std::uint64_t version() const { return owner_->version_; }

    private:
        friend class SpeciesNumbers;
        Locked(SpeciesNumbers* owner, std::unique_lock<std::mutex> lock) : owner_(owner), lock_(std::move(lock)) {}
        SpeciesNumbers* owner_;
        std::unique_lock<std::mutex> lock_;
    };

    Locked lock(SpeciesSlot& slot);
    // Replaces the table (tests, and callers that build it themselves).
    void install(SpeciesNumberMap table);

private:
    std::mutex mu_;
    SpeciesNumberMap table_;
    std::weak_ptr<quillo_core::bioclip::BioclipEngine> built_for_;
    bool built_from_engine_ = false;
    std::uint64_t version_ = 0;
};

}  // namespace detections
}  // namespace quillo_tauri::server
