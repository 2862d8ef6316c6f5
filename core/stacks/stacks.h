// A selection of photos extended to the other frames of their burst stacks,
// so that a decision taken on one frame follows to the frames it stands for.
//
// Burst stacks are not built on this system yet: every selection comes back
// unchanged, with no frame added.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace quillo_core::stacks {

// For a frame the expansion added: whether a decision taken on the frame it
// was reached from follows to it.
struct StackFollow {
    bool follows = true;
    bool operator==(const StackFollow&) const = default;
};

struct ExpandedSelection {
    std::vector<std::string> lr_ids;
    std::map<std::string, StackFollow, std::less<>> follow;  // one entry per added frame
};

ExpandedSelection expand_lr_ids(std::vector<std::string> lr_ids);

}  // namespace quillo_core::stacks
