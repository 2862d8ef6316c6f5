// The proposal a burst stack writes into a box's `candidates_geo`: the
// track's ranked candidates with a "stack" object on the first of them, as
// compact text with every object's keys in byte order, so that the same
// content always gives the same text and an unchanged proposal is seen by
// comparing texts.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quillo_core::stacks {

// The pattern a marked `candidates_geo` matches (SQL LIKE).
inline constexpr std::string_view kStackMarkLike = R"(%"stack":{%)";

// The base candidates text marked with {"mean": true, "views", "was"} on
// its first element when that is an object; none when the base is not a
// JSON array.
std::optional<std::string> mark_proposal(std::string_view base, std::int64_t views, std::string_view was);

}  // namespace quillo_core::stacks
