/*
 * Carries the decided species of one frame over to the frames its stack reaches. The handler first
 * reads the species and the marks under one reader, then calls the batch validation once per
 * species with the same targets, and finally counts the photos touched. The reader is released
 * before validation begins, and a second one is taken for the count. Species are applied
 * independently, so one may fail while the others stand.
 */
#include "app/stacks/apply.h"

#include <fmt/format.h>

#include "app/http/extract.h"
#include "app/runtime/blocking_pool.h"
#include "app/stacks/stack_index.h"
#include "core/support/applog.h"

namespace quillo_tauri::server::stacks {

namespace ex = extract;
namespace qs = quillo_core::stacks;
namespace db = quillo_core::db;
using nlohmann::json;

quillo_core::Result<ApplyBody> decode_apply_body(const json& body) {
    // A body that is not an object is refused here with its JSON kind, before a field is looked up
    // in it.
    if (!body.is_object()) return quillo_core::fail("invalid type: {}, expected a map", ex::detail::json_kind(body));
    return ApplyBody{TRY(ex::field<std::string>(body, "lr_id"))};
}

// Returns the distinct species in byte order, the order in which they are later applied. A failed
// read gives an empty set, just like a frame with no decided box.
std::set<std::string> settled_species_of(db::Connection& conn, const std::string& lr_id) {
    std::set<std::string> out;
    auto q = conn.query(
        "SELECT DISTINCT d.validated_species FROM detections d JOIN images i ON i.id = d.image_id\n"
        "WHERE i.lr_id = ? AND d.state IN ('validated','overridden') AND d.validated_species IS NOT NULL",
        db::params(lr_id));
    if (!q) return out;
    auto rows = q->rows();
    if (!rows) return out;
    for (const auto& r : *rows)
        if (auto s = r.opt_str(0)) out.insert(std::move(*s));
    return out;
}

Response handle_stacks_apply(const StacksContext& ctx, const ReviewContext& review,
                             const BatchValidateServices& services, const ApplyBody& body) {
    // The plan: the frame's species and the marks of the frames it reaches.
    std::set<std::string> species;
    std::map<std::string, qs::StackFollow, std::less<>> marks;
    try {
        auto reader = ctx.read_pool->lock();
        species = settled_species_of(reader.conn(), body.lr_id);
        std::vector<std::string> ids{body.lr_id};
        marks = expand_lr_ids(ctx, reader.conn(), ids);
    } catch (const std::exception& e) {
        quillo_core::applog::durable(fmt::format("[stacks] apply plan failed: {}", e.what()));
        return Response::json({{"error", "plan"}}, 500);
    }
    // This is tested before the species: a frame that reaches nothing gets a successful reply with
    // zero counts, even if it has no species itself.
    if (marks.empty())
        return Response::json(
            {{"ok", true}, {"affected", json::array()}, {"validated", 0}, {"skipped", 0}, {"frames", 0}});
    if (species.empty()) return Response::json({{"error", "not_identified"}}, 400);

    std::vector<std::string> targets;
    for (const auto& [id, mark] : marks) targets.push_back(id);
    std::vector<std::int64_t> affected;
    json applied = json::array();
    json failed = json::array();
    // The set is in byte order already.
    for (const auto& name : species) {
        BatchValidateBody b;
        b.lr_ids = targets;
        b.species = name;
        b.state = "validated";
        // `targets` already holds the expanded frames and `follow` their marks, so the batch must
        // not expand them again.
        b.expand_stacks = false;
        b.follow = marks;
        const json reply = batch_validate_core(review, services, std::move(b));
        // A reply without an `ok` field counts as a success.
        if (reply.value("ok", true) == false) {
            // Reported, where silence would read as frames left alone.
            failed.push_back({{"species", name}, {"error", reply.value("error", std::string("batch validation failed"))}});
            continue;
        }
        std::vector<std::int64_t> ids;
        // Only integers that fit in a signed 64-bit id are taken. The bound is checked for
        // unsigned values alone, because a larger one would wrap to a negative number.
        if (auto it = reply.find("affected"); it != reply.end() && it->is_array())
            for (const auto& v : *it)
                if (v.is_number_integer() && (v.is_number_unsigned() ? v.get<std::uint64_t>() <= INT64_MAX : true))
                    ids.push_back(v.get<std::int64_t>());
        // A species that changed no box appears in neither `applied` nor `failed`.
        if (!ids.empty()) {
            const auto tax = reply.find("validatedTaxonomy");
            applied.push_back({{"species", name}, {"taxonomy", tax == reply.end() ? json(nullptr) : *tax}, {"ids", ids}});
        }
        affected.insert(affected.end(), ids.begin(), ids.end());
    }

    // A photo can hold several affected boxes, or be touched by several species; the set counts it
    // once.
    std::set<std::string> photos;
    if (!affected.empty()) {
        auto reader = ctx.read_pool->lock();
        auto q = reader->query(
            "SELECT DISTINCT i.lr_id FROM detections d JOIN images i ON i.id = d.image_id "
            "WHERE d.id IN (SELECT unnest(?)) AND i.lr_id IS NOT NULL",
            db::params(db::IntList{affected}));
        if (q)
            if (auto rows = q->rows())
                for (const auto& r : *rows) photos.insert(r.str(0));
    }
    // The counts are in photos, not boxes: with 5 targets and 4 affected boxes on 3 photos,
    // `validated` is 3 and `skipped` is 2.
    const auto frames = static_cast<std::int64_t>(targets.size());
    const auto validated = static_cast<std::int64_t>(photos.size());
    // One failed species makes `ok` false, but what the others changed is still listed.
    json out = {{"ok", failed.empty()}, {"affected", affected}, {"applied", std::move(applied)},
                {"frames", frames},     {"validated", validated}, {"skipped", frames - validated}};
    if (!failed.empty()) out["failed"] = std::move(failed);
    return Response::json(out);
}

void register_apply_route(Router& router, const StacksContext& ctx, const ReviewContext& review,
                          BatchValidateServices services) {
    // The contexts, services and body are copied or moved into the job, since it runs on the pool
    // after the route handler has returned.
    router.post("/stacks/apply",
                ex::with_json<ApplyBody>(
                    decode_apply_body,
                    [ctx, review, services = std::move(services)](Request&, ApplyBody body, Responder res) {
                        ctx.blocking->spawn(res, [ctx, review, services, body = std::move(body), res] {
                            res.send(handle_stacks_apply(ctx, review, services, body));
                        });
                    }),
                RouteOptions().json());
}

}  // namespace quillo_tauri::server::stacks
