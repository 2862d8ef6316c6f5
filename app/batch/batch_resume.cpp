/*
 * Stores what a batch needs to go on after an interruption: its request and control in
 * batch_resume, its finished photos in batch_resume_done, both found by a canonical key. A runner
 * builds the key and the model key, opens the row with begin or begin_since, adds photos with
 * mark_done and closes with settle, while note_control copies the live control in between.
 * Resumption needs the same key, an equal model key and a recent enough row; otherwise the old
 * rows are replaced. Each failure is returned with the step it happened in, except in the
 * analysed_since queries.
 */
#include "app/batch/batch_resume.h"

#include <algorithm>

#include "core/db/gate.h"
#include "app/models/detector_slot.h"
#include "app/models/species_slot.h"
#include "app/batch/batch_context.h"
#include "core/store/images.h"
#include "core/support/applog.h"
#include "core/support/best_effort.h"

namespace quillo_tauri::server::batch_resume {

using nlohmann::json;
using quillo_core::db::Connection;
using quillo_core::db::params;

namespace {

// Sorting a copy makes the key independent of the order of selection: b,a and a,b give the same
// text. Duplicates are kept, so a,a and a differ.
json sorted_list(std::vector<std::string> items) {
    std::sort(items.begin(), items.end());
    return json(std::move(items));
}

// No album choice becomes null and an empty choice becomes [], so the two have different keys.
json albums_json(const Albums& albums) { return albums ? sorted_list(*albums) : json(nullptr); }

// Rows with a null id are skipped. An error while reading returns at once, so a partial set never
// passes for the full one.
quillo_core::Result<std::set<std::string>> read_ids(Connection& conn, std::string_view sql,
                                                    const quillo_core::db::Params& p) {
    std::set<std::string> out;
    auto rows = TRY(conn.query(sql, p));
    TRY(rows.for_each([&](const quillo_core::db::Row& row) {
        if (auto id = row.opt_str(0)) out.insert(std::move(*id));
        return true;
    }));
    return out;
}

// A work record's non-negative integer member.
std::optional<std::int64_t> non_negative(const json& obj, const char* key) {
    if (!obj.is_object()) return std::nullopt;
    auto it = obj.find(key);
    if (it == obj.end() || !it->is_number_integer()) return std::nullopt;
    // The parser stores non-negative integers as unsigned. The limit is tested before the cast
    // because 2^63 would otherwise turn into a negative number.
    if (it->is_number_unsigned()) {
        auto u = it->get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
        return static_cast<std::int64_t>(u);
    }
    auto v = it->get<std::int64_t>();
    return v >= 0 ? std::optional<std::int64_t>(v) : std::nullopt;
}

std::string_view control_text(BatchControl c) { return control_name(c); }

}  // namespace

std::string canonical_json(const json& v) {
    // nlohmann's objects keep keys in ascending byte order; compact, UTF-8 kept.
    return v.dump(-1, ' ', false, json::error_handler_t::replace);
}

// A detector "rtdetr" without a version and no species model give "rtdetr@?|-". begin compares
// this text as a whole, so loading, unloading or replacing either model prevents resumption.
std::string model_key_of(const std::optional<LoadedModel>& detector, const std::optional<LoadedModel>& species) {
    auto part = [](const std::optional<LoadedModel>& m) {
        if (!m) return std::string("-");
        return m->name + "@" + m->version.value_or("?");
    };
    return part(detector) + "|" + part(species);
}

std::string model_key(const BatchContext& state) {
    // Detector first, then the species model, each under its own slot lock.
    // Each is named by the identity of what was loaded, so photos done by a
    // model since replaced are done again. A key stored before identities
    // were recorded never matches: its batch starts afresh, which is safe.
    std::optional<LoadedModel> detector, species;
    {
        std::lock_guard lock(state.detector_slot->mu);
        if (state.detector_slot->session) detector = LoadedModel{"rtdetr", state.detector_slot->identity};
        // The detector lock is still held here, so code that takes both locks must take them in
        // this order or risk a deadlock.
        std::lock_guard lock2(state.species->mu);
        if (state.species->engine) {
            // The recorded identity wins; the engine's own version stands in when there is none.
            auto identity = state.species->identity.get();
            species = LoadedModel{"bioclip", identity ? identity : state.species->engine->model_version()};
        }
    }
    return model_key_of(detector, species);
}

std::string rerun_key(const std::string& scope, const std::optional<std::string>& catalog,
                      const std::vector<std::string>& selection) {
    json k = json::object();
    // Null stays in the key, so a rerun without a catalog never shares a row with a rerun of a
    // named one.
    k["catalog"] = catalog ? json(*catalog) : json(nullptr);
    k["kind"] = "rerun";
    k["nodes"] = sorted_list(selection);
    k["scope"] = scope;
    return canonical_json(k);
}

std::string lrcat_key(const std::string& name, const std::string& scope, const std::vector<std::string>& selection) {
    json k = json::object();
    // The kind is part of the key, which keeps this request apart from a rerun with the same scope
    // and nodes.
    k["kind"] = "lrcat";
    k["name"] = name;
    k["nodes"] = sorted_list(selection);
    k["scope"] = scope;
    return canonical_json(k);
}

std::string apple_key(const std::string& name, const Albums& albums) {
    return canonical_json(json{{"albums", albums_json(albums)}, {"kind", "apple"}, {"name", name}});
}

std::string lrcloud_key(const std::string& name, const Albums& albums) {
    return canonical_json(json{{"albums", albums_json(albums)}, {"kind", "lrcloud"}, {"name", name}});
}

// Callers must test the optional, not the size of the set: an empty set means the row was resumed
// with no photo done yet, no set means a fresh start.
quillo_core::Result<std::optional<std::set<std::string>>> begin(Connection& conn, const std::string& key,
                                                                const std::string& kind, const json& work,
                                                                const std::string& model_key, std::uint64_t total,
                                                                std::int64_t now) {
    // Its statements commit as one on their own: inside a caller's
    // transaction a failure would surface only at that caller's commit.
    if (conn.in_transaction()) return quillo_core::fail("resume row of {} opened inside a transaction", kind);
    const std::string work_text = canonical_json(work);
    auto tx = TRY_CTX("open the resume row", quillo_core::db::Transaction::begin(conn));
    auto row = TRY_CTX("read the resume row",
                       conn.query_row("SELECT model_key, updated_at FROM batch_resume WHERE key = ? ORDER BY "
                                      "updated_at DESC LIMIT 1",
                                      params(key)));
    if (row) {
        // Both clamps keep the age at zero or above. A row stamped 1500 and read at 1000, after
        // the clock was set back, has age 0 and still resumes.
        const std::int64_t updated = std::max<std::int64_t>(0, row->i64(1));
        const std::int64_t age = std::max<std::int64_t>(0, now - updated);
        // The limit is inclusive: an age of exactly 2592000 seconds resumes, one second more
        // starts fresh. A null model key matches nothing.
        if (row->opt_str(0) == model_key && age <= kResumeMaxAge) {
            auto done = TRY_CTX("read the done photos",
                                read_ids(conn, "SELECT lr_id FROM batch_resume_done WHERE key = ?", params(key)));
            // Control goes back to 'run', since the row may still say pause or cancel from the
            // last stop. The new updated_at also starts the age limit again.
            TRY_CTX("refresh the resume row",
                    conn.execute("UPDATE batch_resume SET control = 'run', total = ?, work = ?, updated_at = ? WHERE "
                                 "key = ?",
                                 params(total, work_text, now, key)));
            TRY_CTX("store the resume row", tx.commit());
            return std::optional<std::set<std::string>>(std::move(done));
        }
    }
    // A fresh start replaces every row of the key together, so a failure
    // never leaves the key without its old row and without a new one.
    TRY_CTX("replace the resume row", conn.execute("DELETE FROM batch_resume_done WHERE key = ?", params(key)));
    TRY_CTX("replace the resume row", conn.execute("DELETE FROM batch_resume WHERE key = ?", params(key)));
    TRY_CTX("replace the resume row",
            conn.execute("INSERT INTO batch_resume (key, kind, work, model_key, control, total, updated_at) VALUES "
                         "(?, ?, ?, ?, 'run', ?, ?)",
                         params(key, kind, work_text, model_key, total, now)));
    TRY_CTX("store the resume row", tx.commit());
    return std::optional<std::set<std::string>>();
}

// Reads the stored start time, lets begin decide on resumption, then settles which start counts.
// With 100 stored and 500 passed in, a resumed row returns 100 and true; after a model change the
// result is 500 and false.
quillo_core::Result<std::pair<std::int64_t, bool>> begin_since(Connection& conn, const std::string& key,
                                                                const std::string& kind, const json& work,
                                                                const std::string& model_key, std::int64_t since) {
    std::optional<std::int64_t> earlier;
    std::optional<json> restored_at_done;
    // Read before begin runs, because begin overwrites or deletes the stored work.
    auto text = TRY_CTX("read the resume work",
                        conn.query_str("SELECT work FROM batch_resume WHERE key = ?", params(key)));
    if (text) {
        // A work text that is not JSON counts as absent.
        json stored = json::parse(*text, nullptr, false);
        if (!stored.is_discarded() && stored.is_object()) {
            earlier = non_negative(stored, "since");
            if (auto it = stored.find("restored_at_done"); it != stored.end()) restored_at_done = *it;
        }
    }
    json to_store = work.is_object() ? work : json::object();
    to_store["since"] = earlier.value_or(since);
    if (restored_at_done) to_store["restored_at_done"] = *restored_at_done;
    // The new start also serves as the current time for the age test. The photos begin returns are
    // not used, only whether it resumed.
    auto resumed = TRY(begin(conn, key, kind, to_store, model_key, 0, since));
    // Both are needed: a resumed row without a usable start time is handled as a fresh one.
    if (resumed && earlier) return std::pair{*earlier, true};

    json fresh = work.is_object() ? work : json::object();
    fresh["since"] = since;
    fresh.erase("restored_at_done");
    // begin may just have stored the earlier start under a new model key. Left there, the next
    // resume would return to that start and count photos analysed by the replaced model.
    TRY_CTX("store the resume work",
            conn.execute("UPDATE batch_resume SET work = ? WHERE key = ?", params(canonical_json(fresh), key)));
    return std::pair{since, false};
}

// Opens no transaction of its own, so inside a caller's transaction the record lasts only if that
// one commits. The key must be the one given to begin, which reads the photos back by it.
quillo_core::Result<> mark_done(Connection& conn, const std::string& key, const std::string& lr_id) {
    TRY_CTX(fmt::format("mark {} done", lr_id),
            conn.execute("INSERT INTO batch_resume_done (key, lr_id) VALUES (?, ?)", params(key, lr_id)));
    return {};
}

quillo_core::Result<> note_control(const BatchContext& state) {
    auto snapshot = state.batches->batch.with([](const BatchState& b) -> std::optional<std::pair<std::string, BatchControl>> {
        // An empty key means the batch has no resume row, and the call succeeds without writing.
        if (b.resume_key.empty()) return std::nullopt;
        return std::pair{b.resume_key, b.control};
    });
    if (!snapshot) return {};
    auto w = state.writer->lock();
    TRY_CTX("store the batch control in its resume row",
            w->execute("UPDATE batch_resume SET control = ?, updated_at = ? WHERE key = ?",
                       params(std::string(control_text(snapshot->second)), batch_now(), snapshot->first)));
    return {};
}

quillo_core::Result<> settle(const BatchContext& state, const std::string& key, BatchStatus status,
                             BatchControl control) {
    auto w = state.writer->lock();
    if (status == BatchStatus::done) {
        // Both rows go together: done photos without their row would be
        // taken for another batch's.
        auto tx = TRY_CTX("clear the resume rows", quillo_core::db::Transaction::begin(*w));
        TRY_CTX("clear the resume rows", w->execute("DELETE FROM batch_resume_done WHERE key = ?", params(key)));
        TRY_CTX("clear the resume rows", w->execute("DELETE FROM batch_resume WHERE key = ?", params(key)));
        TRY_CTX("clear the resume rows", tx.commit());
        return {};
    }
    // A cancelled status is written as "cancel" whatever the control says. A paused batch whose
    // control is pause stores "pause".
    std::string text(status == BatchStatus::cancelled ? std::string_view("cancel") : control_text(control));
    TRY_CTX("store the final control in the resume row",
            w->execute("UPDATE batch_resume SET control = ?, updated_at = ? WHERE key = ?",
                       params(text, batch_now(), key)));
    return {};
}

std::set<std::string> analysed_since(Connection& conn, const std::string& catalog, std::int64_t since) {
    return analysed_since_in(conn, catalog, since);
}

std::set<std::string> analysed_since_in(Connection& conn, const std::optional<std::string>& catalog,
                                        std::int64_t since) {
    auto ids = quillo_core::store::images_analysed_since(conn, catalog, since);
    // A failed query gives the same empty set as a catalog with nothing analysed, so the caller
    // sees no photo as done and gets no error.
    if (!ids) return {};
    return {std::make_move_iterator(ids->begin()), std::make_move_iterator(ids->end())};
}

}  // namespace quillo_tauri::server::batch_resume
