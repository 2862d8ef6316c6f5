// Writes the places of trips into the photos they cover, and gives every
// photo no trip covers any more exactly the place it had before.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/db/duckdb.h"
#include "core/support/error.h"

namespace quillo_core::trips {

// The photos a placement pass looks at: all of them, the one photo with
// this `lr_id`, or those whose `images.id` is above the given id (the
// photos added since an earlier pass).
struct ApplyScope {
    struct All {};
    struct One {
        std::string lr_id;
    };
    struct Since {
        std::int64_t image_id = 0;
    };
    std::variant<All, One, Since> v;

    static ApplyScope all() { return {All{}}; }
    static ApplyScope one(std::string lr_id) { return {One{std::move(lr_id)}}; }
    static ApplyScope since(std::int64_t image_id) { return {Since{image_id}}; }
};

// Places every eligible photo of the scope at its winning trip (a stage
// before a top-level trip, then the fewest days, then the newest) and
// releases the photos of the scope no trip covers any more. Returns the
// `lr_id`s of the photos whose placement changed. The writes of a pass are
// one transaction: a failure leaves every photo as it was.
Result<std::vector<std::string>> apply(db::Connection& writer, const ApplyScope& scope);

// Whether a placement pass could change anything: the library holds a trip,
// or a photo placed by one. False means every pass leaves every photo as it
// is, so a caller may ask on a reader and spare the writer.
Result<bool> anything_to_apply(db::Connection& conn);

// A photo that receives coordinates of its own leaves its trip: its
// pre-trip place comes back and the coordinates are written. True when the
// photo was on a trip and is now released; false, changing nothing, for a
// position that is not valid or a photo on no trip. Runs inside the
// caller's transaction, so a failed statement is returned, never ignored.
Result<bool> release_for_gps(db::Connection& conn, std::string_view lr_id, std::optional<float> lat,
                             std::optional<float> lon);

}  // namespace quillo_core::trips
