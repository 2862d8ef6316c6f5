/*
 * Finds the boxes behind a species card by letting SQL compute each box's species key and then
 * applying the card's species and breed test in C++. Photo identifiers are queried in chunks, and
 * matching ids gather in one set, so a photo listed twice adds its boxes once.
 */
#include "core/review/collections/card_detections.h"

#include <algorithm>

#include <fmt/format.h>

#include "core/review/collections/species_key.h"
#include "core/text/text.h"

namespace quillo_core::collections {

namespace tx = quillo_core::taxonomy;

bool box_in_card(const std::optional<std::string>& key, const std::optional<std::string>& box_breed,
                 std::string_view card_species, const std::optional<std::string>& card_breed) {
    // A box without a key belongs to no card, not even one with an empty species.
    if (!key || *key != card_species) return false;
    const std::string_view want = card_breed ? tx::trim_unicode(*card_breed) : std::string_view{};
    if (want.empty()) return true;
    const std::string_view have = box_breed ? tx::trim_unicode(*box_breed) : std::string_view{};
    // Blank breeds and "wolf" in any case go to the "none" card. Other breeds compare with case,
    // so a "Husky" card does not take a "husky" box.
    if (tx::iequals_ascii(want, "none")) return have.empty() || tx::iequals_ascii(have, "wolf");
    return have == want;
}

Result<std::unordered_set<std::int64_t>> card_detection_ids(db::Connection& conn, std::span<const std::string> lr_ids,
                                                            std::string_view card_species,
                                                            const std::optional<std::string>& card_breed) {
    std::unordered_set<std::int64_t> out;
    // With 1200 identifiers the chunks hold 500, 500 and 200; an empty list runs no statement and
    // gives an empty set.
    for (std::size_t start = 0; start < lr_ids.size(); start += kCardChunk) {
        const auto chunk = lr_ids.subspan(start, std::min(kCardChunk, lr_ids.size() - start));
        // The key is the listing's own expression, read over the box with its
        // shown candidates made safe: text that is not JSON counts as none,
        // as the card listing reads it.
        const std::string sql = fmt::format(
            "SELECT b.id, {key}, b.breed FROM (SELECT d.id, d.state, d.validated_species, d.validated_form, d.breed, "
            "NULL AS candidates_geo, CASE WHEN json_valid(c.shown) THEN c.shown ELSE '[]' END AS candidates "
            "FROM detections d JOIN images i ON i.id = d.image_id, "
            "LATERAL (SELECT COALESCE(NULLIF(d.candidates_geo,'[]'), d.candidates, '[]') AS shown) c "
            "WHERE i.lr_id IN ({ids}) AND COALESCE(d.state, '') <> 'rejected') b",
            fmt::arg("key", species_key_sql("b")), fmt::arg("ids", tx::sql_placeholders(chunk.size())));
        // The chunk's size also sets the number of placeholders in the statement, so the two must
        // stay built from the same chunk.
        db::Params binds(chunk.begin(), chunk.end());
        auto rows = TRY_CTX("species card boxes", conn.query(sql, binds));
        TRY_CTX("species card boxes", rows.for_each([&](const db::Row& r) {
            if (auto id = r.opt_i64(0); id && box_in_card(r.opt_str(1), r.opt_str(2), card_species, card_breed))
                out.insert(*id);
            return true;
        }));
    }
    return out;
}

}  // namespace quillo_core::collections
