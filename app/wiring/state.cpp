#include "app/bridge/keyword_audit.h"
#include "app/bridge/lr_crash_watchdog.h"
#include "app/bridge/lr_liveness.h"
#include "app/bridge/lr_plugin_install.h"
#include "app/bridge/lr_pref_repair.h"
#include "app/platform/pref_store.h"
#include "app/lightroom/direct_run.h"
#include "app/lightroom/lr_scope.h"
#include "app/runtime/plugin_state.h"
#include "app/keywords/delivery_state.h"
#include "app/keywords/keyword_rewrite.h"
#include "app/wiring/state.h"

#include <algorithm>
#include <cmath>

#include "app/keywords/delivery.h"
#include "app/metadata/route_metadata.h"
#include "app/metadata/unwritable_files.h"
#include "app/bridge/lr_process_routes.h"
#include "app/bridge/lr_scope_routes.h"
#include "app/bridge/pending_actions.h"
#include "app/bridge/open_catalog.h"
#include "app/platform/lightroom.h"
#include "app/platform/photos_library.h"
#include "app/photos/apple_photos.h"
#include "app/photos/photos_state.h"
#include "app/photos/apple_scan.h"
#include "app/platform/window_shell.h"
#include "app/batch/batch_state.h"
#include "app/batch/import_switches.h"
#include "app/batch/metadata_refresh.h"
#include "app/batch/reacquire.h"
#include "app/batch/rerun.h"
#include "app/batch/recompute.h"
#include "app/batch/reacquire_files.h"
#include "app/classify/bounded.h"
#include "app/runtime/background.h"
#include "app/runtime/blocking_pool.h"
#include "app/runtime/db_fatal.h"
#include "app/review/decision_locks.h"
#include "app/review/listing_cache.h"
#include "app/browse/answer_cache.h"
#include "app/review/species_numbers.h"
#include "app/runtime/events.h"
#include "app/runtime/perf.h"
#include "app/http/request_journal.h"
#include "app/heartbeat/routes.h"
#include "app/images/images_state.h"
#include "app/lightroom/registry.h"
#include "app/analysis/identify_session.h"
#include "app/analysis/road_report.h"
#include "app/analysis/skip_log.h"
#include "app/analysis/stall_watchdog.h"
#include "app/models/detector_slot.h"
#include "app/models/model_downloads.h"
#include "app/models/species_slot.h"
#include "app/review/photo_vote.h"
#include "app/quality/focus_pass.h"
#include "app/taxonomy/taxonomy_slot.h"
#include "app/places/geo_context.h"
#include "app/places/geo_prior_pass.h"
#include "app/shell/interest.h"
#include "app/places/geo_backfills.h"
#include "app/metadata/image_metadata.h"
#include "app/sources/folder_scan.h"
#include "app/cloud/scan.h"
#include "app/sources/independent_ingest.h"
#include "core/support/applog.h"
#include "core/support/config.h"
#include "core/places/country_index.h"
#include "core/sources/source_health.h"
#include "core/sync/signal.h"
#include "app/wiring/naming_settings.h"
#include "app/wiring/write_back_settings.h"
#include "app/cloud/cloud_state.h"
#include "app/stacks/stacks_state.h"
#include "app/cloud/hires.h"
#include "app/cloud/google_pick.h"
#include "app/cloud/google_token.h"
#include "app/platform/secret_store.h"
#include "core/migrations/settings.h"
#include "core/migrations/settings_registry.h"
#include "app/home_index/home_index_slot.h"
#include "app/api/api_state.h"
#include "app/api/install_id.h"
#include "app/trips/routes.h"

namespace quillo_tauri::server {

namespace dm = quillo_core::database_migrations;
using dm::SettingKey;
using dm::SettingValue;

namespace {

bool as_bool(const SettingValue& v) {
    auto* b = std::get_if<bool>(&v);
    return b && *b;
}
double as_number(const SettingValue& v, double dflt) {
    auto* d = std::get_if<double>(&v);
    return d && std::isfinite(*d) ? *d : dflt;
}

// The keys the server itself owns; later subsystems register theirs.
void register_server_keys(dm::SettingsRegistry& reg, const std::shared_ptr<SettingsMirrors>& m,
                          const std::filesystem::path& data_dir) {
    reg.add(SettingKey::number("thumbnail_size", 1600, {256, 1600, true}).on_apply([m](const SettingValue& v) {
        m->thumbnail_size.set(static_cast<std::uint32_t>(std::clamp(as_number(v, 1600), 256.0, 1600.0)));
    }));
    reg.add(SettingKey::number("rtdetr_min_confidence", 0.5, {0, 1}).on_apply([m](const SettingValue& v) {
        m->rtdetr_min_confidence.set(static_cast<float>(std::clamp(as_number(v, 0.5), 0.0, 1.0)));
    }));
    auto flag = [&](const char* key, bool dflt, quillo_core::Guarded<bool> SettingsMirrors::*member) {
        reg.add(SettingKey::boolean(key, dflt).on_apply([m, member](const SettingValue& v) {
            ((*m).*member).set(as_bool(v));
        }));
    };
    flag("auto_write_keywords", true, &SettingsMirrors::auto_write_keywords);
    flag("bioclip_enabled", true, &SettingsMirrors::bioclip_enabled);
    flag("coreml_enabled", true, &SettingsMirrors::coreml_enabled);
    flag("keep_awake_during_analysis", false, &SettingsMirrors::keep_awake_during_analysis);
    flag("low_power_in_background", false, &SettingsMirrors::low_power_in_background);
    // Read from the settings table by the ingest road at each photo.
    reg.add(SettingKey::boolean("skip_small_images", true));
    reg.add(SettingKey::boolean("skip_rejected", false));
    // Read from the settings table by classification at each photo.
    reg.add(SettingKey::boolean("low_quality_gate_enabled", false));
    reg.add(SettingKey::boolean("focus_advanced_gate_enabled", false));
    // Read from the settings table by each folder scan. The worker count is
    // clamped like every other number here; a scan reads 3 from a stored
    // value it cannot use.
    reg.add(SettingKey::boolean("folder_pair_raw_jpeg", true));
    reg.add(SettingKey::number("scan_workers", 3, {1, 32, true}));
    // Mirrored, and read from the mirror.
    reg.add(SettingKey::number("bioclip_min_confidence", 0, {0, 1}).on_apply([m](const SettingValue& v) {
        m->bioclip_min_confidence.set(static_cast<float>(std::clamp(as_number(v, 0), 0.0, 1.0)));
    }));
    flag("stress_test_workers", false, &SettingsMirrors::stress_test_workers);
    // Turning the analysis dump on starts it afresh: the old dump folder
    // beside the database goes (a failed deletion is ignored; links inside
    // are removed, never followed).
    reg.add(SettingKey::boolean("diag_dump", false)
                .on_apply([m](const SettingValue& v) { m->diag_dump.set(as_bool(v)); })
                .with_side_effect([data_dir](quillo_core::db::Connection&, const dm::SettingChange& c) {
                    if (!as_bool(c.value)) return;
                    std::error_code ec;
                    std::filesystem::remove_all(data_dir / "analysis_diag", ec);
                }));
}

// The burst stack settings: the settings route updates the shared values in
// place; GET also says whether the interface should introduce stacks.
void register_stack_keys(dm::SettingsRegistry& reg, const std::shared_ptr<StacksState>& st) {
    reg.add(SettingKey::boolean("stacks_enabled", true).on_apply([st](const SettingValue& v) {
        st->settings.enabled = as_bool(v);
    }));
    reg.add(SettingKey::number("stack_gap_ms", 500, {50, 5000, true}).on_apply([st](const SettingValue& v) {
        st->settings.gap_ms = static_cast<std::int64_t>(std::clamp(as_number(v, 500), 50.0, 5000.0));
    }));
    reg.add(SettingKey::boolean("stacks_intro_seen", false).only_true());
    reg.add_get_value("stacks_intro_due", [st](quillo_core::db::Connection& conn) -> nlohmann::json {
        return quillo_core::stacks::stacks_intro_due(conn, st->settings.enabled.load());
    });
}

// The country index is immutable: built once per process and shared.
std::shared_ptr<const quillo_core::geo::GeoIndex> bundled_geo_index() {
    static const std::shared_ptr<const quillo_core::geo::GeoIndex> index = [] {
        auto loaded = quillo_core::geo::load_bundled();
        if (!loaded) {
            quillo_core::applog::durable("[pays] no country index: " + loaded.error().to_string());
            return std::shared_ptr<const quillo_core::geo::GeoIndex>();
        }
        return std::make_shared<const quillo_core::geo::GeoIndex>(std::move(*loaded));
    }();
    return index;
}

}  // namespace

quillo_core::Result<ServerState> ServerState::build(Inputs in) {
    ServerState s;
    s.database = in.gate.database;
    s.writer = in.gate.writer;
    s.read_pool = in.gate.read_pool;
    s.interactive_pool = in.gate.interactive_pool;
    s.data_gen = in.gate.data_gen;
    s.data_dir = in.data_dir;
    s.db_fatal = std::make_shared<std::atomic<bool>>(false);
    if (s.database) watch_db_fatal(*s.database, s.db_fatal, s.data_dir);
    s.thumbnails_dir = in.thumbnails_dir;
    s.events = std::make_shared<EventBus>();
    s.blocking = in.blocking ? in.blocking : std::make_shared<BlockingPool>();
    s.shell = in.shell ? in.shell : std::make_shared<platform::HeadlessWindowShell>();
    s.settings = std::make_shared<dm::SettingsRegistry>();
    s.mirrors = std::make_shared<SettingsMirrors>();
    s.naming = std::make_shared<quillo_core::keywords::NamingMirrors>();
    s.gates = std::make_shared<Gates>(db::main_read_pool_size());
    s.detector_slot = std::make_shared<DetectorSlot>();
    s.species = std::make_shared<SpeciesSlot>();
    s.downloads = std::make_shared<ModelDownloads>();
    s.downloads->base = configured_download_base();
    s.downloads->models_dir = quillo_core::config::models_cache_dir();
    s.classify_breaker = std::make_shared<HangBreaker>();
    s.taxonomy = std::make_shared<TaxonomySlot>();
    s.taxonomy->site_hosts = configured_site_hosts();
    s.images = std::make_shared<images::ImagesState>();
    s.geo_index = bundled_geo_index();
    s.geo_prior = std::make_shared<GeoPriorState>();
    s.geo_city = std::make_shared<GeoCityProgress>();
    s.metadata_sync = std::make_shared<quillo_core::Guarded<MetadataSyncProgress>>();
    s.unwritable_files = std::make_shared<UnwritableFiles>();
    s.focus_advanced = std::make_shared<FocusAdvancedSlot>();
    s.identify = std::make_shared<IdentifyState>();
    s.skip_log = std::make_shared<SkipLog>();
    s.classify_hooks = std::make_shared<quillo_core::Guarded<RoadReport>>();
    s.ingest_tasks = std::make_shared<IngestTasks>();
    s.batches = std::make_shared<Batches>();
    auto unavailable = std::make_shared<platform::UnavailableLightroom>();
    s.lr_process = platform::lightroom_process_from_env(unavailable, s.data_dir);
    s.batches->lightroom.set(std::make_shared<platform::ProcessLightroom>(s.lr_process));
    s.window_commands = std::make_shared<platform::WindowCommands>();
    s.pending_open = std::make_shared<PendingOpenSlot>();
    s.lr_selection = std::make_shared<LrSelectionReport>();
    s.reachability = quillo_core::source_health::Reachability::create();
    s.species_numbers = std::make_shared<detections::SpeciesNumbers>();
    s.browse_answers = std::make_shared<browse::BrowseAnswers>();
    s.listing_cache = std::make_shared<detections::ListingCache>(
        detections::ListingCache::can_serve(s.database ? s.database->path() : std::string()),
        detections::ListingCacheLimits{},
        [gen = s.data_gen](std::uint64_t from, std::uint64_t to) {
            return gen ? gen->changes_between(from, to)
                       : std::optional<std::vector<std::shared_ptr<const quillo_core::db::ChangeNotes>>>();
        });
    s.decision_locks = std::make_shared<DecisionLocks>();
    s.home_index = std::make_shared<HomeIndexSlot>();
    s.perf = std::make_shared<PerfStore>();
    s.request_journal = std::make_shared<request_journal::RequestJournal>();
    s.passes = std::make_shared<background::Passes>();
    s.heartbeat_members = std::make_shared<heartbeat::Members>();
    s.journal_writes = std::make_shared<quillo_core::sync::Signal>();
    s.plugin = std::make_shared<bridge::PluginState>();
    s.keyword_delivery = std::make_shared<KeywordDeliveryState>();
    s.keyword_rewrite = std::make_shared<keyword_rewrite::RewriteState>();
    s.photos = std::make_shared<apple_photos::PhotosState>();
    s.photos->library.set(apple_photos::make_photos_library(s.photos->access));
    s.last_background_write_ms = std::make_shared<std::atomic<std::int64_t>>(0);
    s.window_focused = std::make_shared<std::atomic<bool>>(true);
    s.keyword_audit = std::make_shared<KeywordAuditSlot>();

    register_server_keys(*s.settings, s.mirrors, s.data_dir);
    s.stacks = std::make_shared<StacksState>();
    register_stack_keys(*s.settings, s.stacks);
    s.trips = std::make_shared<TripsState>();
    // The geographic loop places the photos added since its last cycle, and
    // one photo before its own verdicts are refreshed. The hooks hold
    // nothing of the places area, which holds them.
    s.geo_prior->before_cycle = [ctx = TripsApplyContext(s), prev = std::make_shared<std::optional<std::int64_t>>()] {
        *prev = trips::apply_trips_to_new_photos(ctx, *prev);
    };
    s.geo_prior->before_photo = [ctx = TripsApplyContext(s)](std::string_view lr_id) {
        trips::apply_trips(ctx, quillo_core::trips::ApplyScope::one(std::string(lr_id)));
    };
    register_geo_prior_settings(*s.settings);
    register_photo_vote_setting(*s.settings);
    register_focus_advanced_keys(*s.settings, s.focus_advanced);
    register_import_switches(*s.settings, s.batches->switches);
    register_naming_settings(*s.settings, s.naming);
    register_write_back_settings(*s.settings, s.mirrors);
    // Written by the cloud source itself, never through the settings routes.
    s.settings->add(SettingKey::text("lrcloud_connected", "0").hidden_from_get());
    // Written by the Google account routes and the token renewal alone.
    s.settings->add(SettingKey::text("google_connected", "").hidden_from_get());
    shell::interest::register_setting(*s.settings);
    register_folder_scan_runner(s);
    register_independent_files_runner(s);
    reacquire::register_reacquire_files_runner(s);
    reacquire::register_reacquire_lightroom_runner(s);
    // A Lightroom batch without a selection covers the folders of the photos
    // already stored, when the catalog still holds any of them.
    s.batches->runners.with([](RunnerTable& t) {
        t.lr.implicit_lr_scope = [](const BatchContext& st,
                                    const std::string& catalog) -> std::optional<std::vector<std::string>> {
            auto folders = lrcat::implicit_lr_scope(st, catalog);
            if (folders.empty()) return std::nullopt;
            return folders;
        };
        t.lr.open_catalog = [](const BatchContext& st, const std::string& path) {
            return open_catalog_path_as(st, path);
        };
    });
    register_metadata_refresh_runner(s);
    register_lrcat_scan_runner(s);
    // A RESET's keyword removals reach the photo's source like any
    // decision's. The runner lives in the batch slice, so it holds that
    // slice weakly: a strong copy would keep the slice alive for ever.
    {
        KeywordsContext kctx(s);
        MetadataContext mctx(s);
        kctx.batches.reset();
        mctx.batches.reset();
        register_rerun_runner(s, s.naming,
                              [kctx, mctx, weak = std::weak_ptr<Batches>(s.batches)](
                                  const quillo_core::keywords::KwAction& a) {
                                  auto batches = weak.lock();
                                  if (!batches) return;
                                  KeywordsContext k = kctx;
                                  MetadataContext m = mctx;
                                  k.batches = batches;
                                  m.batches = std::move(batches);
                                  keywords::route_kw_action(k, a, false, std::nullopt);
                                  route_metadata_with(m, a.lr_id, false, nullptr);
                              });
    }
    // A high-resolution image the plug-in delivers may be one the thumbnail
    // recalculation waits for. Held weakly for the same reason as above.
    {
        BatchContext bctx(s);
        bctx.batches.reset();
        bctx.images.reset();
        s.images->on_hires_delivered.set(
            [bctx, weak = std::weak_ptr<Batches>(s.batches)](const std::string& lr_id) {
                auto batches = weak.lock();
                if (!batches) return;
                BatchContext c = bctx;
                c.batches = std::move(batches);
                note_recalc_delivery(c, lr_id);
            });
    }
    {
        auto w = s.writer->lock();
        s.settings->load(*w);
        // The stacks' own reading of their two keys, stricter than the registry's.
        s.stacks->settings = quillo_core::stacks::StackSettings::load(*w);
        // After the registry, whose boolean reading of the strict flag is
        // narrower than the flag's own rule.
        load_naming_state(*w, *s.naming);
        s.lrcloud = lrcloud_source::LrCloudState::new_(
            lrcloud_source::connected_from_setting(dm::get_setting(*w, "lrcloud_connected")),
            std::make_shared<platform::FileSecretStore>(platform::FileSecretStore::in_support_folder()));
    }
    s.google = google_source::GoogleState::new_(
        std::make_shared<platform::FileSecretStore>(platform::FileSecretStore::in_support_folder()));
    // After the cloud slice exists: the runner keeps a copy of the state.
    lrcloud_source::register_lrcloud_scan_runner(s);
    apple_photos::register_apple_scan_runners(s);
    google_source::register_google_pick_runner(s);
    // The hook keeps only the cloud slice and the writer: a copy of the
    // image or batch slices would keep them alive for ever.
    {
        lrcloud_source::CloudContext cctx(s);
        cctx.images.reset();
        cctx.batches.reset();
        s.images->lrcloud_display.set([cctx, thumbs = s.thumbnails_dir](const std::string& lr_id) {
            return lrcloud_source::build_display(cctx, thumbs, lr_id);
        });
    }
    keyword_rewrite::register_hooks(s);
    bridge::register_lr_process_commands(*s.window_commands, s);
    s.window_commands->add_sync("push_lr_action", [plugin = s.plugin](const nlohmann::json& args)
                                                      -> platform::WindowCommandResult {
        const nlohmann::json action = args.is_object() && args.contains("action") ? args["action"] : nlohmann::json();
        if (auto refused = bridge::push_lr_action(*plugin, action)) return std::unexpected(std::move(*refused));
        return nlohmann::json();
    });
    // The plug-in's installation and the repair of Lightroom Classic's
    // preferences after it, and on restart.
    s.plugin_setup = std::make_shared<bridge::LrPluginSetup>();
    s.lr_liveness = std::make_shared<bridge::LrLiveness>();
    s.lr_crash_stats = std::make_shared<quillo_core::Guarded<bridge::LrCrashStats>>();
    s.lr_restart_busy = std::make_shared<std::atomic<bool>>(false);
    const bridge::LrPrefContext prefs{s.plugin_setup, std::make_shared<platform::PlistPrefStore>(), s.lr_process};
    bridge::register_lr_plugin_commands(
        *s.window_commands,
        {s.plugin_setup, quillo_core::config::bundled_resources_dir(), bridge::registration_repair(prefs)});
    bridge::register_lr_pref_commands(*s.window_commands, prefs);
    // A photo the interface asked Lightroom Classic to show: bring it forward.
    s.plugin->set_bring_forward([process = s.lr_process] { (void)platform::activate_lightroom(process); });
    // The installation id exists from the first start.
    s.api = std::make_shared<v1::ApiState>();
    {
        auto w = s.writer->lock();
        (void)v1::install_id(*w, *s.api);
    }
    return s;
}

bool background_writing(const ServerState& state) {
    BackgroundWritingInputs in;
    in.last_background_write_ms = static_cast<std::uint64_t>(std::max<std::int64_t>(0, *state.last_background_write_ms));
    auto now = unix_now_ms();
    if (now) in.now_unix_ms = *now;
    in.now_steady = std::chrono::steady_clock::now();
    return server::background_writing(in);
}

}  // namespace quillo_tauri::server
