/*
 * Assembles the server from its areas: one function fills the router, the other queues the work
 * that follows the bind. Areas that need each other are joined here by callbacks, which copy a
 * context or shared pointers because they run long after assembly. The external API gets its links
 * to analysis, batches and metadata as one bundle of such callbacks. Slow start-up work goes to
 * the blocking pool or the warmer, so the start-up hooks themselves return quickly.
 */
#include "app/wiring/routes.h"

#include "app/wiring/batch_validate_services.h"

#include "app/admin/routes.h"
#include "app/api/photo_links.h"
#include "app/api/router.h"
#include "app/images/images_state.h"
#include "app/api/ingest/frame_ingest.h"
#include "app/analysis/ingest_frame.h"
#include "app/analysis/persist.h"
#include "app/runtime/events.h"
#include "app/sources/photo_removal.h"
#include "app/batch/dispatch.h"
#include "app/batch/import_switches.h"
#include "app/batch/plugin_link.h"
#include "app/metadata/file_sync.h"
#include "app/metadata/route_metadata.h"
#include "app/metadata/routes.h"
#include "core/lightroom/catalog_open.h"
#include "app/analysis/identify_route.h"
#include "app/batch/batch_facts.h"
#include "app/browse/tree_routes.h"
#include "app/bridge/pending_actions.h"
#include "app/bridge/catalog_routes.h"
#include "app/bridge/keyword_audit.h"
#include "app/bridge/keyword_dump.h"
#include "app/bridge/orphans.h"
#include "app/keywords/pending_routes.h"
#include "app/bridge/lr_process_routes.h"
#include "app/lightroom/open_in_quillo.h"
#include "app/lightroom/v1_open.h"
#include "app/bridge/lr_scope_routes.h"
#include "app/bridge/open_catalog.h"
#include "app/lightroom/collections_sync.h"
#include "app/platform/window_shell.h"
#include "app/batch/batch_state.h"
#include "app/batch/routes.h"
#include "app/classify/box_edits.h"
#include "app/cloud/google_routes.h"
#include "app/cloud/routes.h"
#include "app/classify/refine.h"
#include "app/batch/reacquire.h"
#include "app/batch/recompute.h"
#include "app/batch/rerun.h"
#include "app/classify/module_routes.h"
#include "app/heartbeat/routes.h"
#include "app/photos/photos_routes.h"
#include "app/photos/apple_routes.h"
#include "app/images/routes.h"
#include "app/images/staged_sweep.h"
#include "app/keywords/park_unconfirmed.h"
#include "app/lightroom/backfills.h"
#include "app/keywords/detection_keywords.h"
#include "app/keywords/form_routes.h"
#include "app/classify/breed_routes.h"
#include "app/classify/breeds.h"
#include "app/wiring/breed_write_back.h"
#include "app/wiring/form_write_back.h"
#include "app/keywords/routes.h"
#include "app/metadata/route_metadata.h"
#include "app/metadata/file_sync.h"
#include "app/keywords/delivery.h"
#include "app/metadata/routes.h"
#include "app/stacks/apply.h"
#include "app/stacks/routes.h"
#include "app/trips/routes.h"
#include "app/places/regional_form_routes.h"
#include "app/places/routes.h"
#include "app/places/location_edit.h"
#include "app/places/geo_backfills.h"
#include "app/models/model_downloads.h"
#include "app/models/routes.h"
#include "app/models/status_routes.h"
#include "app/quality/focus_routes.h"
#include "app/quality/quality_startup.h"
#include "app/review/batch_validate.h"
#include "app/review/box_removal.h"
#include "app/review/routes.h"
#include "app/review/validate.h"
#include "app/settings/routes.h"
#include "app/sources/routes.h"
#include "app/sources/source_list.h"
#include "app/sources/source_exclusions/routes.h"
#include "app/taxonomy/naming_routes.h"
#include "app/taxonomy/search_routes.h"
#include "app/taxonomy/thesaurus_routes.h"
#include "app/lightroom/lr_keyword_import.h"
#include "core/species_lists/proposals.h"
#include "app/taxonomy/browse_routes.h"
#include "app/taxonomy/species_list_routes.h"
#include "app/taxonomy/overview_routes.h"
#include "app/places/photo_places.h"
#include "app/wiring/decision_delivery.h"
#include "app/runtime/blocking_pool.h"
#include "app/runtime/startup_hooks.h"
#include "core/support/best_effort.h"
#include "app/home_index/warmer.h"
#include "app/analysis/identify_session.h"
#include "app/share/routes.h"
#include "app/batch/batch_state.h"
#include "app/home_index/dashboard_routes.h"
#include "app/home_index/response_cache.h"
#include "app/terrain/routes.h"
#include "app/terrain/pack_download.h"
#include "app/diagnostics/diagnostics_snapshot.h"
#include "app/diagnostics/report_bug.h"
#include "app/diagnostics/dev_routes.h"

namespace quillo_tauri::server {

// Of two routes equally specific for a path the first registered wins, so
// the areas register in one fixed order.
Router build_router(const ServerState& state) {
    Router r;
    settings::register_routes(r, state.settings, state.read_pool, state.writer, state.blocking);
    admin::register_routes(r, state);
    batch::register_routes(r, state);
    reacquire::register_routes(r, state);
    register_rerun_routes(r, state);
    register_recompute_routes(r, state);
    heartbeat::register_routes(r, state);
    apple_photos::register_routes(r, state);
    images::register_routes(r, state);
    detections::register_routes(r, state);
    browse::register_routes(r, state);
    source::register_routes(r, state);
    source_exclusions::register_routes(r, state);
    analysis::register_routes(r, state);
    keywords::register_routes(r, state);
    keywords::register_pending_routes(r, state, state.reachability);
    // The bridge reports actions it could not confirm through this callback, which passes them to
    // the keywords area. Both lists arrive by value and are moved on, so nothing is shared with
    // the caller afterwards.
    bridge::register_routes(r, state,
                            [ctx = KeywordsContext(state)](std::vector<bridge::UnconfirmedAction> actions,
                                                           std::vector<bridge::LiveOp> live) {
                                keywords::park_unconfirmed_keywords_ordered(ctx, std::move(actions), std::move(live));
                            });
    bridge::register_lr_process_routes(r, state);
    register_open_in_quillo_routes(r, state);
    bridge::register_lr_scope_routes(r, state);
    register_collections_sync_route(r, state, *state.blocking);
    thesaurus::register_routes(r, state);
    lr_keyword_import::register_routes(r, state);
    naming::register_routes(r, state);
    taxonomy_search::register_routes(r, state);
    places::register_routes(r, state);
    // A photo's new place reaches its source as the write settings say.
    register_location_route(r, state, [ctx = MetadataContext(state)](const std::string& lr_id) {
        route_metadata_later(ctx, lr_id);
    });
    places::register_regional_form_routes(r, state, state.naming);
    taxonomy_browse::register_routes(r, state);
    // The base address is evaluated once, while the routes are built, not at each request.
    species_list_routes::register_routes(r, state, {quillo_core::species_lists::gbif_api_base()});
    // The overview cache and the size memo are created here and belong to these routes alone; they
    // are not part of the server state. Building a second router would give it its own pair.
    taxonomy_facts::register_routes(
        r, state,
        {std::make_shared<quillo_core::taxonomy::OverviewCache>(quillo_core::taxonomy::OverviewCache::default_dir()),
         std::make_shared<taxonomy_facts::CatalogSizeMemo>(),
         [ctx = PlacesContext(state)](std::string_view lr_id) { return place_of_image(ctx, lr_id); }});
    // The status reads the manifest the runner last fetched while it is
    // fresh (the compiled-in one when no download address is configured).
    model_status::register_routes(r, state, [downloads = state.downloads] { return status_manifest(*downloads); });
    // These three areas and the status route above hold the same downloads object, so a change
    // made through one is seen by the others.
    models_routes::register_routes(r, state, state.downloads);
    classify_routes::register_routes(r, state, state.downloads);
    quality_routes::register_routes(r, state, state.downloads);
    metadata_routes::register_routes(r, state);
    register_box_edit_routes(r, state);
    register_refine_routes(r, state);
    // Built once and handed to box removal, single and batch validation and the stacks' apply
    // route, so that a decision is delivered the same way whichever of them took it.
    const DecisionDelivery decisions = decision_delivery(state);
    register_box_removal_routes(r, state, decisions);
    register_validate_routes(r, state, decisions);
    register_batch_validate_routes(r, state, batch_validate_services(state, decisions));
    keywords::register_form_routes(r, state, form_write_back(state));
    register_breed_routes(r, state, breed_write_back(state));
    keywords::register_detection_keywords_route(r, state);
    lrcloud_source::register_routes(r, state);
    bridge::register_catalog_routes(r, state);
    bridge::register_orphan_routes(r, state);
    bridge::register_keyword_dump_routes(r, state.plugin);
    bridge::register_keyword_audit_routes(r, state, state.blocking);
    google_source::register_routes(r, state);
    register_catalog_open_route(r, state);
    stacks::register_routes(r, state);
    // The apply route gets its own set of batch validation services, built on the same decision
    // delivery as the batch route's.
    stacks::register_apply_route(r, state, state, batch_validate_services(state, decisions));
    share_routes::register_routes(r, state);
    trips::register_routes(r, state);
    apple_photos::register_apple_routes(r, state);
    {
        // The cache and the breed check are set on this local context only, so the rest of the
        // server state does not carry them.
        HomeIndexContext dashboards(state);
        dashboards.dashboard_cache = std::make_shared<ResponseCache>();
        // Passed as a question rather than a value: whether the breed module is loaded can change
        // after the routes are built.
        dashboards.breed_loaded = [classify = ClassifyContext(state)] { return breed_module_loaded(classify); };
        dashboard::register_routes(r, dashboards);
    }
    register_report_bug_routes(r, state);
    register_dev_routes(r, state);
    register_diagnostics_routes(r, state);
    quillo_terrain::register_routes(r, {quillo_terrain::state, quillo_terrain::base_url, state.blocking, state.writer});
    // The bundle must be complete before it is moved into the "/v1" router below; after that move
    // the local pointer is empty.
    auto ingest = std::make_shared<v1_ingest::IngestServices>();
    ingest->analyse = [analysis = AnalysisContext(state)](std::string_view catalog, std::int64_t session_id,
                                                          std::string_view lr_id, std::string_view file_path,
                                                          AcquiredFrame frame, IngestIdentity identity,
                                                          CommitWithPhoto* with_photo) {
        // The frame and the identity are moved in, so one call consumes them and a repeat needs
        // fresh ones.
        const IngestEnd end = ingest_frame(analysis, catalog, session_id, lr_id, std::move(frame), std::move(identity),
                                           v1_ingest::kMinLongEdge, file_path, 0, std::string("vantor"), {}, {},
                                           with_photo);
        // False is kept for the two ends where the detector was absent or failed. Any other end
        // counts as handled, whatever it produced.
        return end != IngestEnd::no_detector && end != IngestEnd::detector_failed;
    };
    ingest->reproject = reproject_preserved_boxes;
    ingest->data_changed = [events = state.events] { events->send(UIEvent{UIEvent::DataChanged{}}); };
    ingest->remove_photos = remove_images_by_lr_ids;
    ingest->plugin_has_open = [batch = BatchContext(state)](std::string_view name) {
        // The connection is checked before the name, so without a live plug-in no catalog counts
        // as open. An unknown name is also a no, and the comparison is exact: "Birds" does not
        // match "birds".
        if (!lr_is_connected(batch)) return false;
        const auto open = lr_catalog_name(batch);
        return open && *open == name;
    };
    ingest->direct_analysis_on = [batch = BatchContext(state)] { return lr_direct_analysis_on(batch); };
    ingest->previews_readable = [](std::string_view path) {
        return quillo_core::lrcat::direct_available(std::filesystem::path(std::string(path)));
    };
    ingest->queue_lightroom_new = [batch = BatchContext(state)](std::string_view catalog) {
        LightroomBatch work;
        work.catalog = std::string(catalog);
        work.scope = "new";
        // Queueing and starting are separate steps. The dispatch call gives the new batch its
        // chance to start at once, and the id comes back whether or not it did.
        const auto id = enqueue_batch_in_chain(batch, "lr", std::string(catalog), work, std::nullopt);
        try_dispatch_next(batch);
        return id;
    };
    ingest->file_sync_status = [meta = MetadataContext(state)](std::string_view lr_id) {
        return metadata_routes::handle_file_sync_status(meta, lr_id);
    };
    // The photo's files are resynchronised first, then its metadata is routed. Both results are
    // dropped: a failure reported by the first does not stop the second, and the caller learns of
    // neither.
    ingest->send_metadata = [meta = MetadataContext(state)](std::string_view lr_id) {
        (void)resync_photo_files(meta, lr_id);
        (void)route_metadata_with(meta, lr_id, true, nullptr);
    };
    // The launcher is looked up at each call, so one set later is still found. Without an images
    // slice the answer is an empty pointer.
    v1::register_reveal_routes(r, state, [images = state.images] {
        return images ? images->launcher : std::shared_ptr<platform::Launcher>();
    });
    // These registration callbacks hold the state by reference, unlike the handlers' contexts, so
    // they must run while that state is alive and must not be kept for later.
    r.nest("/v1", v1::router(state, {[&state](Router& v1) { images::register_v1_routes(v1, state); },
                                     [&state](Router& v1) { source::register_v1_routes(v1, state, state.db_fatal); },
                                     [&state](Router& api) { v1::register_v1_routes(api, state); },
                                     std::move(ingest)}));
    // Every route answers from its lane: a handler that works where it is
    // called never holds an I/O thread (and the connections it serves).
    if (state.blocking)
        r.wrap_handlers([pool = state.blocking](const RouteEntry& route) { return in_route_lane(pool, route.handler); });
    // New areas belong above the wrap, which follows the last registration so that their routes
    // are already in the table when the handlers are replaced.
    return r;
}

// Only registers: the steps run later, at their hook point. They capture shared pointers or
// contexts by value, since the state reference may be gone by then.
void register_startup_steps(StartupSteps& steps, const ServerState& state) {
    register_quality_startup_steps(steps, state);
    // The dashboards' copies are rebuilt ahead of their next request once
    // the server answers.
    add_startup_step(steps, HookPoint::after_server_bound, "home index warmer",
                     [gen = state.data_gen, slot = state.home_index, pool = state.read_pool,
                      gates = state.gates, batches = state.batches, identify = state.identify] {
                         WarmerDeps deps;
                         deps.data_gen = gen;
                         deps.slot = slot;
                         deps.read_pool = pool;
                         // The gate is a raw pointer into the gates object, so the owner is passed
                         // along beside it to keep it alive as long as the warmer's dependencies.
                         deps.removal_gate = gates ? &gates->removal_gate : nullptr;
                         deps.gate_owner = gates;
                         // Tells the warmer when analysis is under way. A paused batch counts as
                         // busy too, as it may resume.
                         deps.busy = [batches, identify] {
                             if (batches) {
                                 const auto status = batches->batch.with([](const BatchState& b) { return b.status; });
                                 if (status == BatchStatus::running || status == BatchStatus::paused) return true;
                             }
                             if (!identify) return false;
                             // Both fields are copied under one lock, so the total and the time
                             // belong to the same update.
                             const auto [total, at] = identify->processing_progress.with(
                                 [](const ProcessingProgress& p) { return std::pair{p.total, p.updated_at}; });
                             const std::uint64_t now = unix_secs_now();
                             // Progress counts as live for 30 seconds after its last update, so a
                             // session that stopped reporting does not block the warmer for good.
                             // With a total of 12 updated at 1000, 1029 is busy and 1030 is not; a
                             // clock set back to 995 also reads as not busy.
                             return total > 0 && at > 0 && now >= at && now - at < 30;
                         };
                         // The warmer starts only with a slot, a read pool and a generation
                         // counter. Gates, batches and the identify state may be missing; the code
                         // above copes with each.
                         if (deps.slot && deps.read_pool && deps.data_gen) spawn_warmer(std::move(deps));
                     });
    // The country passes run once the server is bound: on a large library a
    // repair takes a while, and the interface must not wait for it.
    add_startup_step(steps, HookPoint::after_server_bound, "geography passes", [ctx = PlacesContext(state)] {
        // The hook only hands the task over and returns; the task has its own copy of the context.
        ctx.blocking->spawn([ctx] {
            try {
                OneShotHold hold("geography");
                db::BackgroundWritesScope background;
                // The writer stays locked through all the passes, so other users of this lock wait
                // until they end. Release runs in reverse order of declaration: the lock, then the
                // background scope, then the hold.
                auto w = ctx.writer->lock();
                // The index pointer is null when the bundled country index could not be loaded.
                run_geo_startup_passes(*w, ctx.geo_index.get());
            } catch (...) {
                // The exception ends here, in the log, and does not reach the pool's thread.
                quillo_core::log_caught("geography start-up passes");
            }
        });
    });
    // The catalogs' places, then their capture dates, are read back once per
    // catalog; each repair marks the catalogs it finished.
    add_startup_step(steps, HookPoint::after_server_bound, "catalog backfills",
                     [ctx = LightroomContext(state), blocking = state.blocking] {
                         // Both backfills share one task and run one after the other. An exception
                         // in the places pass also skips the dates for this start. Unlike the
                         // geography task, this one does not lock the writer itself.
                         blocking->spawn([ctx] {
                             try {
                                 OneShotHold hold("lrcat backfills");
                                 db::BackgroundWritesScope background;
                                 lrcat::run_lr_place_backfill(ctx);
                                 lrcat::run_lr_date_backfill(ctx);
                             } catch (...) {
                                 quillo_core::log_caught("catalog backfills");
                             }
                         });
                     });
    // The rarity scores and the validated boxes' lineages are filled in once
    // per library, after the bind.
    register_recompute_startup_steps(steps, state);
    // An exit request while a batch runs is held back until the user confirms.
    set_analysis_running_probe(steps, [batches = state.batches] { return batch_running(*batches); });
    images::register_images_startup_steps(steps, state);
}

}  // namespace quillo_tauri::server
