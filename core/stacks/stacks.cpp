#include "core/stacks/stacks.h"

namespace quillo_core::stacks {

ExpandedSelection expand_lr_ids(std::vector<std::string> lr_ids) { return {std::move(lr_ids), {}}; }

}  // namespace quillo_core::stacks
