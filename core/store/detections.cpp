/*
 * Reads and writes the boxes of photos in SQL, from their insertion through classification to
 * keyword planning. Nothing is remembered between calls: the rows themselves carry the state.
 * Conditions such as `kUnclassified` sit in the WHERE clause, so a row that changed since the
 * caller read it is skipped, and several writers report what really changed by count, id or
 * position. New candidates clear `candidates_geo`, because that verdict was weighed from the old
 * ones. When other rows must refer to new boxes, ids are drawn with `next_detection_ids` first and
 * then handed to the insert.
 */
#include "core/store/detections.h"

#include <algorithm>
#include <unordered_set>

#include <fmt/format.h>

#include "core/review/collections/box_conditions.h"

namespace quillo_core::store {

using db::params;

namespace {

// Runs one statement per id on a prepared statement.
Result<> each_id(db::Connection& conn, std::string_view sql, std::span<const std::int64_t> ids,
                 std::string_view what) {
    // No statement is prepared for an empty list, so calling with nothing to do costs no database
    // work.
    if (ids.empty()) return ok();
    auto st = TRY_CTX(std::string(what), conn.prepare(sql));
    // The first failure ends the loop with the id in its message. Ids before it have already been
    // updated, which only the caller's rollback undoes.
    for (auto id : ids) {
        // The statement binds the id alone, so `sql` must hold exactly one placeholder.
        TRY_CTX(fmt::format("{} (detection {})", what, id), st.bind_all(params(id)));
        TRY_CTX(fmt::format("{} (detection {})", what, id), st.execute());
    }
    return ok();
}

}  // namespace

namespace {

// One named box is enough to make the whole photo named. With three boxes of which one has a
// naming, all three rows are written with the naming columns.
bool any_named(std::span<const NewDetection> boxes) {
    return std::any_of(boxes.begin(), boxes.end(), [](const NewDetection& d) { return d.naming.has_value(); });
}

// One appender for the boxes of `photos`, all named (with the naming
// columns) or all not; `with_ids`: every photo gives its boxes' ids.
Result<> append_boxes(db::Connection& conn, std::span<const PhotoBoxes* const> photos, bool named, bool with_ids) {
    // The appender skips the parse and plan of an INSERT; the id (unless
    // given) and the creation time come from the columns' defaults as an
    // INSERT's would.
    static const std::string kColumns[] = {"image_id",   "session_id",        "bbox_x",          "bbox_y",
                                           "bbox_w",     "bbox_h",            "animal_class",    "state",
                                           "candidates", "focus_label",       "rtdetr_confidence", "aesthetics_score",
                                           "focus_score"};
    // Boxes identified beforehand carry what identification made of them.
    static const std::string kNamedColumns[] = {"insect_gated",   "low_quality_gated",
                                                "low_quality",  "crop_long_px",   "crop_sharpness",
                                                "bioclip_attempts", "breed",      "breed_prob",
                                                "breed_alts",   "iucn_rarity_score"};
    // An appender matches values to columns by position. The columns are declared here in the
    // order in which the loop below appends them, so a change to one list must be made in the
    // other too.
    auto appender = TRY_CTX("append boxes", db::Appender::create(conn, "detections"));
    for (const auto& column : kColumns) TRY_CTX("append boxes", appender.add_column(column));
    if (named)
        for (const auto& column : kNamedColumns) TRY_CTX("append boxes", appender.add_column(column));
    // The id is declared last because it is appended last, after the naming columns when there are
    // any.
    if (with_ids) TRY_CTX("append boxes", appender.add_column("id"));
    // Stands in for a box without a naming inside a named photo: its optionals are all empty, so
    // the ten naming columns of that row are given NULL.
    static const BoxNaming kUnnamed{};
    for (const PhotoBoxes* photo : photos) {
        for (std::size_t i = 0; i < photo->boxes.size(); ++i) {
            const NewDetection& d = photo->boxes[i];
            // These thirteen values follow `kColumns` one for one. Swapping two of the same type,
            // such as `bbox_w` and `bbox_h`, would raise no error and store them in each other's
            // column.
            for (const auto& v : db::params(photo->image_id, photo->session_id, d.bbox_x, d.bbox_y, d.bbox_w,
                                            d.bbox_h, d.animal_class, "to_review",
                                            d.naming ? d.naming->candidates : std::string("[]"), d.focus_label,
                                            d.rtdetr_confidence, d.aesthetics_score, d.focus_score))
                TRY_CTX("append boxes", appender.append(v));
            if (named) {
                // The row must fill the naming columns even when this box has no naming, since the
                // appender expects the same number of values in each row.
                const BoxNaming& n = d.naming ? *d.naming : kUnnamed;
                for (const auto& v : db::params(n.insect_gated, n.low_quality_gated, n.low_quality, n.crop_long_px,
                                                n.crop_sharpness, n.bioclip_attempts, n.breed, n.breed_prob,
                                                n.breed_alts, n.iucn_rarity_score))
                    TRY_CTX("append boxes", appender.append(v));
            }
            // `ids` runs parallel to `boxes`; `insert_photos_detections` has checked that the
            // lengths agree before this index is used.
            if (with_ids) TRY_CTX("append boxes", appender.append(photo->ids[i]));
            TRY_CTX("append boxes", appender.end_row());
        }
    }
    // The appender buffers rows, so a failure such as a broken constraint may surface only when it
    // is closed. The result has to be checked here before success is reported.
    TRY_CTX("append boxes", appender.close());
    return ok();
}

}  // namespace

// Sorts first and writes second: the loop over the photos only collects pointers, so a photo with
// a wrong number of ids is refused before a single row is appended.
Result<> insert_photos_detections(db::Connection& conn, std::span<const PhotoBoxes> photos) {
    // The rows of one appender have the same columns: photos are sorted by
    // whether a box is named and whether they give ids.
    std::vector<const PhotoBoxes*> kinds[2][2];
    for (const auto& p : photos) {
        // A photo without boxes is dropped before its ids are looked at, so ids given with it are
        // ignored.
        if (p.boxes.empty()) continue;
        if (!p.ids.empty() && p.ids.size() != p.boxes.size())
            return fail("append boxes: {} ids for {} boxes", p.ids.size(), p.boxes.size());
        // The two booleans serve as indexes. A photo with one named box among two and no ids goes
        // to `kinds[1][0]`.
        kinds[any_named(p.boxes)][!p.ids.empty()].push_back(&p);
    }
    // At most four appenders run, one after the other, unnamed photos before named ones. Boxes
    // keep their order within a photo, but photos of different kinds may be written in another
    // order than given, and ids taken from the default follow that order.
    for (int named = 0; named < 2; ++named)
        for (int with_ids = 0; with_ids < 2; ++with_ids)
            if (!kinds[named][with_ids].empty())
                TRY(append_boxes(conn, kinds[named][with_ids], named != 0, with_ids != 0));
    return ok();
}

Result<> insert_detections(db::Connection& conn, std::int64_t image_id, std::int64_t session_id,
                           std::span<const NewDetection> boxes, std::span<const std::int64_t> ids) {
    // A single photo takes the same road as many, so the check on ids and the choice of columns
    // exist in one place.
    const PhotoBoxes photo{image_id, session_id, boxes, ids};
    return insert_photos_detections(conn, std::span(&photo, 1));
}

// The ids are drawn but no row is made; they take effect when passed to an insert, one per box.
Result<std::vector<std::int64_t>> next_detection_ids(db::Connection& conn, std::size_t n) {
    std::vector<std::int64_t> ids;
    if (n == 0) return ids;
    // `range(n)` yields n rows and `nextval` is evaluated for each, so n = 3 returns three ids.
    auto rows = TRY_CTX("draw box ids",
                        conn.query("SELECT nextval('detections_id_seq') FROM range(?)",
                                   params(static_cast<std::int64_t>(n))));
    TRY_CTX("draw box ids", rows.for_each([&](const db::Row& r) {
        ids.push_back(r.i64(0));
        return true;
    }));
    // Callers pair ids with boxes by position, so a short list is an error rather than a partial
    // answer.
    if (ids.size() != n) return fail("draw box ids: {} of {}", ids.size(), n);
    return ids;
}

// COUNT returns a row even for an unknown photo, which therefore reads as false. A failed query is
// an error and not false.
Result<bool> has_detections(db::Connection& conn, std::int64_t image_id) {
    auto row = TRY(conn.query_row("SELECT COUNT(*) > 0 FROM detections WHERE image_id = ?", params(image_id)));
    return row && row->boolean(0);
}

// Removing nothing is a success too. Boxes outside the condition stay, so a photo may still have
// boxes afterwards.
Result<> delete_replaceable_detections(db::Connection& conn, std::int64_t image_id) {
    TRY(conn.execute(fmt::format("DELETE FROM detections WHERE image_id = ? AND {}", kReplaceableBox),
                     params(image_id)));
    return ok();
}

// Decided boxes lose their verdict as well, since there is no condition on the state. The
// candidates stay, so a new verdict can be computed from them.
Result<> clear_geo_verdicts(db::Connection& conn, std::int64_t image_id) {
    TRY(conn.execute("UPDATE detections SET candidates_geo = NULL WHERE image_id = ?", params(image_id)));
    return ok();
}

// An `lr_id` without a photo row gives an empty list, because the join finds nothing.
Result<std::vector<StoredBox>> decided_boxes(db::Connection& conn, std::string_view lr_id) {
    auto rows = TRY(conn.query("SELECT d.id, d.bbox_x, d.bbox_y, d.bbox_w, d.bbox_h FROM detections d "
                               "JOIN images i ON i.id = d.image_id WHERE i.lr_id = ? AND "
                               "(d.state IN ('validated','overridden','rejected') OR COALESCE(d.manual, FALSE))",
                               params(lr_id)));
    std::vector<StoredBox> out;
    TRY(rows.for_each([&](const db::Row& r) {
        out.push_back({r.i64(0), r.f64(1), r.f64(2), r.f64(3), r.f64(4)});
        return true;
    }));
    return out;
}

// A count of 0 means that no box has this id.
Result<std::int64_t> set_geo_verdict(db::Connection& conn, std::int64_t id, std::string_view verdict) {
    return conn.execute("UPDATE detections SET candidates_geo = ? WHERE id = ?", params(verdict, id));
}

// Testing for NULL inside the UPDATE leaves no gap between check and write, as a separate read
// would.
Result<std::int64_t> set_geo_verdict_if_unset(db::Connection& conn, std::int64_t id, std::string_view verdict) {
    return conn.execute("UPDATE detections SET candidates_geo = ? WHERE id = ? AND candidates_geo IS NULL",
                        params(verdict, id));
}

// The candidates are compared as text, so the same JSON with other spacing does not match, and a
// box whose candidates are NULL never does. Either case changes 0 rows.
Result<std::int64_t> set_geo_verdict_for_candidates(db::Connection& conn, std::int64_t id, std::string_view verdict,
                                                    std::string_view candidates) {
    return conn.execute("UPDATE detections SET candidates_geo = ? WHERE id = ? AND candidates = ?",
                        params(verdict, id, candidates));
}

Result<std::vector<std::int64_t>> set_geo_verdicts_for_candidates(db::Connection& conn,
                                                                  std::span<const GeoVerdictWrite> rows) {
    // Filled from the rows the database reports, so its order need not be that of the input.
    std::vector<std::int64_t> stored;
    {
        // Duplicates are refused across the whole input before the first write. Two rows for one
        // box would leave it open which verdict the join applies, and a check per statement would
        // miss a pair split between two of them.
        std::unordered_set<std::int64_t> ids;
        for (const auto& r : rows)
            if (!ids.insert(r.id).second) return fail("geographic verdicts: box {} given twice", r.id);
    }
    // Statements of at most this many boxes, so the bound values stay few.
    constexpr std::size_t kChunk = 500;
    // With 1200 rows the statements take 500, 500 and 200 boxes. If a later one fails, the error
    // replaces the ids gathered so far, although the earlier updates have run.
    for (std::size_t from = 0; from < rows.size(); from += kChunk) {
        const auto chunk = rows.subspan(from, std::min(kChunk, rows.size() - from));
        std::string values;
        db::Params p;
        p.reserve(chunk.size() * 3);
        for (const auto& r : chunk) {
            if (!values.empty()) values += ", ";
            // The casts give the placeholders a type, which a bare `?` in a VALUES list does not
            // have. Only placeholders enter the SQL text; the values are bound.
            values += "(CAST(? AS BIGINT), CAST(? AS VARCHAR), CAST(? AS VARCHAR))";
            // The three values are pushed in the order of the placeholders, so a full statement
            // binds 1500.
            p.emplace_back(r.id);
            p.emplace_back(std::string(r.verdict));
            p.emplace_back(std::string(r.candidates));
        }
        // RETURNING lists only the boxes that matched on both id and candidates. A box renamed
        // meanwhile is missing from the result, without an error.
        auto result = TRY(conn.query(
            fmt::format("UPDATE detections SET candidates_geo = v.verdict FROM (VALUES {}) v(id, verdict, candidates) "
                        "WHERE detections.id = v.id AND detections.candidates = v.candidates RETURNING detections.id",
                        values),
            p));
        TRY(result.for_each([&](const db::Row& row) {
            stored.push_back(row.i64(0));
            return true;
        }));
    }
    return stored;
}

// `%` and `_` in the pattern are wildcards. Boxes without a verdict do not match, so they are not
// counted.
Result<std::int64_t> clear_geo_verdicts_like(db::Connection& conn, std::string_view pattern) {
    return conn.execute("UPDATE detections SET candidates_geo = NULL WHERE candidates_geo LIKE ?", params(pattern));
}

// For an unknown `lr_id` the subquery is NULL, which equals no `image_id`, and the count is 0.
Result<std::int64_t> clear_geo_verdicts_of_photo(db::Connection& conn, std::string_view lr_id) {
    return conn.execute(
        "UPDATE detections SET candidates_geo = NULL WHERE image_id = (SELECT id FROM images WHERE lr_id = ?)",
        params(lr_id));
}

// A missing box and a box without a form both come back as none, so the answer cannot tell them
// apart.
Result<std::optional<std::string>> detection_validated_form(db::Connection& conn, std::int64_t id) {
    auto row = TRY(conn.query_row("SELECT validated_form FROM detections WHERE id = ?", params(id)));
    if (!row) return std::nullopt;
    return row->opt_str(0);
}

// The conditions make this a compare-and-set. If the caller planned from form A and the row now
// holds B, nothing changes and the count is 0.
Result<std::int64_t> set_detection_form_if(db::Connection& conn, std::int64_t id,
                                           const std::optional<std::string>& form, bool mark_keywords_written,
                                           std::string_view species, const std::optional<std::string>& planned_from) {
    // IS NOT DISTINCT FROM lets an absent `planned_from` match a NULL form, where `=` would never
    // match. COALESCE keeps a NULL flag from turning the OR into NULL.
    return conn.execute(
        "UPDATE detections SET validated_form = ?, keywords_written = COALESCE(keywords_written, FALSE) OR ? "
        "WHERE id = ? AND state IN ('validated', 'overridden') AND validated_species = ? "
        "AND validated_form IS NOT DISTINCT FROM ?",
        params(form, mark_keywords_written, id, species, planned_from));
}

// None means no such box; an existing box without a breed gives a value whose `breed` is empty.
Result<std::optional<StoredBreed>> detection_breed(db::Connection& conn, std::int64_t id) {
    auto row = TRY(conn.query_row("SELECT breed, breed_prob FROM detections WHERE id = ?", params(id)));
    if (!row) return std::nullopt;
    StoredBreed b{row->opt_str(0), std::nullopt};
    // The column is single precision: the value read back is that float.
    if (auto p = row->opt_f64(1)) b.breed_prob = static_cast<float>(*p);
    return b;
}

// NULLIF turns a verdict of '[]' into NULL, so the classifier's candidates are used. With a
// verdict of '[]' and stored candidates '["x"]', the answer is '["x"]'.
Result<std::optional<std::string>> detection_naming_candidates(db::Connection& conn, std::int64_t id) {
    auto row = TRY(conn.query_row(
        "SELECT COALESCE(NULLIF(candidates_geo, '[]'), candidates, '[]') FROM detections WHERE id = ?", params(id)));
    if (!row) return std::nullopt;
    return row->opt_str(0);
}

// The rectangle and the frame flag change together in one statement. An unknown id changes nothing
// and still succeeds.
Result<> move_detection_box(db::Connection& conn, std::int64_t id, float x, float y, float w, float h,
                            bool out_of_frame) {
    TRY(conn.execute("UPDATE detections SET bbox_x = ?, bbox_y = ?, bbox_w = ?, bbox_h = ?, "
                     "out_of_frame = ? WHERE id = ?",
                     params(x, y, w, h, out_of_frame, id)));
    return ok();
}

Result<std::vector<std::size_t>> store_candidates_if_unclassified(db::Connection& conn,
                                                                  std::span<const CandidateWrite> writes) {
    std::vector<std::size_t> stored;
    if (writes.empty()) return stored;
    // The condition is tested again at each execution. If a box appears twice in `writes`, the
    // second is skipped once the first has stored a non-empty list.
    auto st = TRY_CTX("store candidates",
                      conn.prepare(fmt::format("UPDATE detections SET candidates = ?, candidates_geo = NULL, "
                                               "insect_gated = FALSE WHERE id = ? AND {}",
                                               kUnclassified)));
    for (std::size_t i = 0; i < writes.size(); ++i) {
        const auto& c = writes[i];
        TRY_CTX(fmt::format("store candidates (detection {})", c.detection_id),
                st.bind_all(params(c.candidates, c.detection_id)));
        auto done = TRY_CTX(fmt::format("store candidates (detection {})", c.detection_id), st.execute());
        // The position is kept rather than the id, so the caller can find its own entry. Of three
        // writes whose second box was already named, the result is 0 and 2.
        if (done.rows_changed() > 0) stored.push_back(i);
    }
    return stored;
}

// Without the guard of `store_candidates_if_unclassified`, the last write wins when a box appears
// twice. The insect flag is left as it was.
Result<> replace_candidates(db::Connection& conn, std::span<const CandidateWrite> writes) {
    if (writes.empty()) return ok();
    auto st = TRY(conn.prepare("UPDATE detections SET candidates = ?, candidates_geo = NULL WHERE id = ?"));
    for (const auto& c : writes) {
        TRY_CTX(fmt::format("detection {}", c.detection_id), st.bind_all(params(c.candidates, c.detection_id)));
        TRY_CTX(fmt::format("detection {}", c.detection_id), st.execute());
    }
    return ok();
}

// A photo without boxes, or an unknown one, gives an empty list.
Result<std::vector<std::int64_t>> detection_ids_of_image(db::Connection& conn, std::int64_t image_id) {
    auto rows = TRY_CTX("read the photo's boxes",
                        conn.query("SELECT id FROM detections WHERE image_id = ? ORDER BY id", params(image_id)));
    std::vector<std::int64_t> out;
    TRY(rows.for_each([&](const db::Row& r) {
        out.push_back(r.i64(0));
        return true;
    }));
    return out;
}

// Boxes are keyed by `image_id` and refused zones by `lr_id`, so both arguments must name the same
// photo. The two deletes are separate statements, and only the caller's transaction makes them one
// step.
Result<> forget_photo_boxes(db::Connection& conn, std::int64_t image_id, std::string_view lr_id) {
    TRY_CTX("forget the photo's boxes", conn.execute("DELETE FROM detections WHERE image_id = ?", params(image_id)));
    TRY_CTX("forget the photo's refused zones",
            conn.execute("DELETE FROM detection_refusals WHERE lr_id = ?", params(lr_id)));
    return ok();
}

Result<std::int64_t> give_up_pending_identification(db::Connection& conn, float floor) {
    // Missing attempts count as 0, so boxes with NULL, 1 or 2 are raised to 3. Those already at 3
    // are left out, which keeps them out of the returned number.
    auto st = TRY_CTX("give up pending identifications",
                      conn.prepare(fmt::format("UPDATE detections SET bioclip_attempts = 3 WHERE COALESCE(manual, FALSE) "
                                               "= FALSE AND (rtdetr_confidence IS NULL OR rtdetr_confidence >= ?) AND {} "
                                               "AND {} AND COALESCE(bioclip_attempts, 0) < 3",
                                               kUnclassified, quillo_core::collections::not_bioclip_gated(""))));
    TRY_CTX("give up pending identifications", st.bind_all(params(floor)));
    auto done = TRY_CTX("give up pending identifications", st.execute());
    return static_cast<std::int64_t>(done.rows_changed());
}

// DISTINCT gives each photo once however many boxes it has; boxes without a photo are left out.
Result<std::vector<std::int64_t>> images_with_detections(db::Connection& conn) {
    auto rows = TRY_CTX("read the photos with boxes",
                        conn.query("SELECT DISTINCT image_id FROM detections WHERE image_id IS NOT NULL ORDER BY 1"));
    std::vector<std::int64_t> out;
    TRY(rows.for_each([&](const db::Row& r) {
        out.push_back(r.i64(0));
        return true;
    }));
    return out;
}

// `now()` is the start time of the current transaction, so photos stamped in the same transaction
// share one time.
Result<> stamp_analysed_now(db::Connection& conn, std::int64_t image_id) {
    TRY_CTX("stamp the analysis", conn.execute("UPDATE images SET analyzed_at = now() WHERE id = ?", params(image_id)));
    return ok();
}

// Both conditions are tested at the moment of the delete, so a box named or decided since the
// caller chose it survives and is absent from the result. An id given twice is listed once.
Result<std::vector<std::int64_t>> delete_rejected_boxes(db::Connection& conn, std::span<const std::int64_t> ids) {
    std::vector<std::int64_t> removed;
    if (ids.empty()) return removed;
    auto st = TRY_CTX("remove a rejected box",
                      conn.prepare(fmt::format("DELETE FROM detections WHERE id = ? AND {} AND {}", kReplaceableBox,
                                               kUnclassified)));
    for (auto id : ids) {
        TRY_CTX(fmt::format("remove a rejected box (detection {})", id), st.bind_all(params(id)));
        auto done = TRY_CTX(fmt::format("remove a rejected box (detection {})", id), st.execute());
        if (done.rows_changed() > 0) removed.push_back(id);
    }
    return removed;
}

// Each gate sets its own flag and leaves '[]' as candidates. That still counts as unclassified, so
// a box can be held by more than one gate and can still be given candidates later.
Result<> hold_back_boxes(db::Connection& conn, BoxGate gate, std::span<const std::int64_t> ids) {
    switch (gate) {
        case BoxGate::insect:
            return each_id(conn,
                           fmt::format("UPDATE detections SET insect_gated = TRUE, candidates = '[]', "
                                       "candidates_geo = NULL WHERE id = ? AND {} AND {}",
                                       kReplaceableBox, kUnclassified),
                           ids, "park an insect box");
        // Unlike the insect gate, this one and the next test only `kUnclassified`, so a hand-drawn
        // box without candidates can be held back too.
        case BoxGate::blur:
            return each_id(conn,
                           fmt::format("UPDATE detections SET blur_gated = TRUE, candidates = '[]', "
                                       "candidates_geo = NULL WHERE id = ? AND {}",
                                       kUnclassified),
                           ids, "hold back a blurry box");
        case BoxGate::low_quality:
            return each_id(conn,
                           fmt::format("UPDATE detections SET low_quality_gated = TRUE, candidates = '[]', "
                                       "candidates_geo = NULL WHERE id = ? AND {}",
                                       kUnclassified),
                           ids, "hold back a low-quality box");
    }
    // Each named gate returns above, so this is reached only by a value outside the enum.
    return fail("hold back boxes: unknown gate");
}

// Stores the measurement alone: `low_quality` is not the `low_quality_gated` flag that
// `hold_back_boxes` raises. Decided boxes are updated as well.
Result<> store_crop_quality(db::Connection& conn, std::span<const CropQualityWrite> writes) {
    if (writes.empty()) return ok();
    auto st = TRY_CTX("store crop quality",
                      conn.prepare("UPDATE detections SET crop_long_px = ?, crop_sharpness = ?, low_quality = ? "
                                   "WHERE id = ?"));
    for (const auto& c : writes) {
        TRY_CTX(fmt::format("store crop quality (detection {})", c.detection_id),
                st.bind_all(params(c.crop_long_px, c.crop_sharpness, c.low_quality, c.detection_id)));
        TRY_CTX(fmt::format("store crop quality (detection {})", c.detection_id), st.execute());
    }
    return ok();
}

Result<> store_breed_guesses(db::Connection& conn, std::span<const BreedGuessWrite> writes) {
    if (writes.empty()) return ok();
    // Both CASE expressions follow `breed_manual`, so breed and probability are kept or replaced
    // as a pair. A hand-chosen breed that receives a guess of 0.8 keeps its own probability, while
    // `breed_alts` takes the new list.
    auto st = TRY_CTX(
        "prepare breed write",
        conn.prepare("UPDATE detections SET breed      = CASE WHEN COALESCE(breed_manual, FALSE) THEN breed      "
                     "ELSE ?::VARCHAR END, "
                     "breed_prob = CASE WHEN COALESCE(breed_manual, FALSE) THEN breed_prob ELSE ?::REAL    END, "
                     "breed_alts = ? WHERE id = ?"));
    for (const auto& w : writes) {
        TRY_CTX(fmt::format("breed of detection {}", w.detection_id),
                st.bind_all(params(w.breed, w.breed_prob, w.breed_alts, w.detection_id)));
        TRY_CTX(fmt::format("breed of detection {}", w.detection_id), st.execute());
    }
    return ok();
}

// Passing true for `breed_manual` shields the box from then on: `store_breed_guesses` keeps its
// breed and `kReplaceableBox` no longer covers it. Passing false lifts both protections.
Result<std::int64_t> set_detection_breed(db::Connection& conn, std::int64_t id,
                                         const std::optional<std::string>& breed, std::optional<float> breed_prob,
                                         bool breed_manual, bool mark_keywords_written) {
    // The OR only raises the flag: stored TRUE with false passed stays TRUE, and a stored NULL
    // becomes FALSE.
    return conn.execute("UPDATE detections SET breed = ?, breed_prob = ?, breed_manual = ?, keywords_written = "
                        "COALESCE(keywords_written, FALSE) OR ? WHERE id = ?",
                        params(breed, breed_prob, breed_manual, mark_keywords_written, id));
}

// Succeeds even when no box has this id, as the number of rows is not returned.
Result<> mark_keywords_written(db::Connection& conn, std::int64_t id) {
    TRY(conn.execute("UPDATE detections SET keywords_written = TRUE WHERE id = ?", params(id)));
    return ok();
}

namespace {

// Reads by position, so any query passed through here must select these six columns first and in
// this order.
KeywordDecision keyword_decision_of(const db::Row& r) {
    return KeywordDecision{r.i64(0), r.i64(1), r.str(2, "[]"), r.opt_str(3), r.str(4), r.boolean(5)};
}

// The trailing space matters, as callers append their WHERE directly.
constexpr std::string_view kKeywordDecisionColumns =
    "SELECT id, image_id, COALESCE(candidates, '[]'), validated_species, state, COALESCE(keywords_written, FALSE) "
    "FROM detections ";

}  // namespace

Result<std::optional<KeywordDecision>> keyword_decision(db::Connection& conn, std::int64_t id) {
    auto row = TRY(conn.query_row(std::string(kKeywordDecisionColumns) + "WHERE id = ?", params(id)));
    if (!row) return std::nullopt;
    return keyword_decision_of(*row);
}

// Duplicate ids give one result and unknown ids none, so the output can be shorter than `ids`. For
// 7, 3, 7 with both boxes stored, it holds 3 and then 7.
Result<std::vector<BoxPlanFacts>> box_plan_facts(db::Connection& conn, std::span<const std::int64_t> ids) {
    std::vector<BoxPlanFacts> out;
    if (ids.empty()) return out;
    // The first six columns repeat the order of `kKeywordDecisionColumns` because
    // `keyword_decision_of` reads them. The LEFT JOIN keeps a box whose photo row is missing,
    // where an inner join would silently drop it. The ids are bound as one list, so the text does
    // not grow with them.
    auto res = TRY(conn.query(
        "SELECT d.id, d.image_id, COALESCE(d.candidates, '[]'), d.validated_species, d.state, "
        "COALESCE(d.keywords_written, FALSE), i.lr_id, d.validated_form, d.breed, d.breed_prob "
        "FROM detections d LEFT JOIN images i ON i.id = d.image_id "
        "WHERE d.id IN (SELECT unnest(?)) ORDER BY d.id",
        params(db::IntList{{ids.begin(), ids.end()}})));
    for (const auto& r : TRY(res.rows())) {
        BoxPlanFacts f{keyword_decision_of(r), r.opt_str(6), r.opt_str(7), StoredBreed{r.opt_str(8), std::nullopt}};
        // The column is single precision: the value read back is that float.
        if (auto p = r.opt_f64(9)) f.breed.breed_prob = static_cast<float>(*p);
        out.push_back(std::move(f));
    }
    return out;
}

Result<std::vector<KeywordDecision>> keyword_decisions_of_image(db::Connection& conn, std::int64_t image_id,
                                                                KeywordBoxes which,
                                                                std::span<const std::int64_t> leave_out) {
    // The selections are fixed texts; the photo and the ids left out are bound.
    std::string_view selected;
    // Each selection begins with AND and ends with a space, so it fits between the photo condition
    // and whatever follows.
    switch (which) {
        case KeywordBoxes::all: selected = ""; break;
        case KeywordBoxes::written: selected = "AND COALESCE(keywords_written, FALSE) "; break;
        case KeywordBoxes::written_or_validated:
            selected = "AND (COALESCE(keywords_written, FALSE) OR state IN ('validated', 'overridden')) ";
            break;
    }
    // Parameters are bound in the order of the placeholders: the photo first, then the list of ids
    // left out when there is one.
    db::Params p = params(image_id);
    std::string sql = std::string(kKeywordDecisionColumns) + "WHERE image_id = ? " + std::string(selected);
    // The clause and its parameter are added together; one without the other would leave the
    // placeholders and bound values unequal in number.
    if (!leave_out.empty()) {
        sql += "AND id NOT IN (SELECT unnest(?)) ";
        p.push_back(db::IntList{{leave_out.begin(), leave_out.end()}});
    }
    sql += "ORDER BY id";
    auto res = TRY(conn.query(sql, p));
    std::vector<KeywordDecision> out;
    for (const auto& r : TRY(res.rows())) out.push_back(keyword_decision_of(r));
    return out;
}

Result<std::vector<CountedBox>> counted_boxes_of_image(db::Connection& conn, std::int64_t image_id) {
    // A box whose keywords were written is listed whatever its state, so one rejected afterwards
    // still counts.
    auto rows = TRY(conn.query("SELECT id, COALESCE(candidates, '[]'), COALESCE(candidates_geo, ''), validated_species, "
                               "COALESCE(state, ''), validated_form, breed FROM detections WHERE image_id = ? AND "
                               "(state IN ('validated','overridden') OR COALESCE(keywords_written, FALSE)) ORDER BY id",
                               params(image_id)));
    std::vector<CountedBox> out;
    TRY(rows.for_each([&](const db::Row& r) {
        out.push_back({r.i64(0), r.str(1), r.str(2), r.opt_str(3), r.str(4), r.opt_str(5), r.opt_str(6)});
        return true;
    }));
    return out;
}

// Only the flag changes. The candidates stay as the gate left them, '[]', so the box can again be
// taken for classification.
Result<std::int64_t> release_insect_gated(db::Connection& conn) {
    return conn.execute("UPDATE detections SET insect_gated = FALSE WHERE insect_gated");
}

Result<std::int64_t> count_dogs_without_breed(db::Connection& conn) {
    // The name may stand anywhere in the candidates text, not only in the first candidate, while
    // the validated species must begin with it. 'Canis lupus familiaris' therefore counts in
    // either column.
    auto n = TRY(conn.query_i64(
        "SELECT COUNT(*) FROM detections WHERE ((candidates IS NOT NULL AND candidates LIKE '%Canis lupus%') "
        "OR validated_species LIKE 'Canis lupus%') AND breed IS NULL"));
    return n.value_or(0);
}

Result<std::int64_t> count_focus_advanced_unscored(db::Connection& conn, float min_confidence) {
    // The threshold is inclusive: with 0.5, boxes at 0.5 or without a confidence count and one at
    // 0.4 does not.
    auto n = TRY(conn.query_i64("SELECT COUNT(*) FROM detections WHERE focus_score_advanced IS NULL "
                                "AND (rtdetr_confidence IS NULL OR rtdetr_confidence >= ?)",
                                params(min_confidence)));
    return n.value_or(0);
}

}  // namespace quillo_core::store
