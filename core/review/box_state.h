// The review states a box can be in. A decision names one of them; any other
// text is refused, since every reader of the collection branches on these.
#pragma once

#include <string_view>

namespace quillo_core::review {

// "to_review", "validated", "overridden" or "rejected", compared exactly.
inline bool is_review_state(std::string_view s) {
    return s == "to_review" || s == "validated" || s == "overridden" || s == "rejected";
}

}  // namespace quillo_core::review
