/*
 * Parses the candidates text without exceptions, marks its first object and dumps it again; an
 * empty array or a non-object first element comes back re-serialised but unmarked.
 */
#include "core/stacks/proposals.h"

#include <nlohmann/json.hpp>

namespace quillo_core::stacks {

std::optional<std::string> mark_proposal(std::string_view base, std::int64_t views, std::string_view was) {
    auto arr = nlohmann::json::parse(base, nullptr, false);
    if (!arr.is_array()) return std::nullopt;
    if (!arr.empty() && arr[0].is_object())
        arr[0]["stack"] = {{"mean", true}, {"views", views}, {"was", std::string(was)}};
    // nlohmann keeps object keys sorted: the text is canonical.
    return arr.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace quillo_core::stacks
