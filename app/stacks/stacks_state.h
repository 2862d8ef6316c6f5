// The burst stacks' slice of server state: the settings the settings route
// writes in place, and the cached index.
#pragma once

#include "core/stacks/stacks.h"

namespace quillo_tauri::server {

struct StacksState {
    quillo_core::stacks::StackSettings settings;
    quillo_core::stacks::StackCache cache;
};

}  // namespace quillo_tauri::server
