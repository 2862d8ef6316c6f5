// The thread that rebuilds, ahead of the next request, the dashboard copies
// asked for in the last ten minutes, once writes have settled.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "app/home_index/home_index_slot.h"
#include "core/db/data_gen.h"
#include "core/db/gate.h"
#include "core/sync/fair_rw_lock.h"

namespace quillo_tauri::server {

struct WarmerDeps {
    std::shared_ptr<const quillo_core::db::DataGen> data_gen;
    std::shared_ptr<HomeIndexSlot> slot;
    std::shared_ptr<quillo_core::db::ReadPool> read_pool;
    // Whether an analysis runs or the plug-in feeds photos.
    std::function<bool()> busy;
    // Shared while a copy is built, so no photo removal runs meanwhile; kept
    // alive by `gate_owner`.
    quillo_core::sync::FairRwLock* removal_gate = nullptr;
    std::shared_ptr<const void> gate_owner;
};

// One warmer's memory between cycles.
class Warmer {
public:
    static constexpr std::int64_t kCycleMs = 400;
    static constexpr std::int64_t kInterestMs = 600'000;

    explicit Warmer(WarmerDeps deps);
    // One cycle after the pause: rebuilds what is needed. True when it
    // built (or tried to).
    bool cycle();

private:
    bool needed(std::optional<std::int64_t> asked, std::optional<std::uint64_t> copy_generation, const Built& built,
                std::uint64_t generation, std::int64_t now, bool flood_cycle) const;

    WarmerDeps deps_;
    std::uint64_t remembered_;
    std::int64_t last_change_ms_;
};

// Starts the warmer thread ("home-idx-warmer"), detached; it lives until the
// process ends. With QUILLO_HOME_INDEX "0" the thread ends at once.
void spawn_warmer(WarmerDeps deps);

}  // namespace quillo_tauri::server
