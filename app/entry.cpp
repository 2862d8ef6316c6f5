#include "app/entry.h"

#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <thread>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string_view>

#include <fmt/format.h>

#include "app/api/quillo_link.h"
#include "app/bridge/lr_crash_watchdog.h"
#include "app/bridge/lr_liveness.h"
#include "app/bridge/lr_plugin_install.h"
#include "app/cloud/oauth.h"
#include "app/diagnostics/report_fallback_commands.h"
#include "app/diagnostics/startup_guard.h"
#include "app/panic_hook.h"
#include "app/photos/apple_helper.h"
#include "app/platform/guard_dialogs.h"
#include "app/platform/incoming_urls.h"
#include "app/platform/desktop_windows.h"
#include "app/platform/launcher.h"
#include "app/platform/open_panel.h"
#include "app/platform/photokit.h"
#include "app/platform/save_panel.h"
#include "app/platform/window_shell.h"
#include "app/runtime/blocking_pool.h"
#include "app/batch/batch_facts.h"
#include "app/batch/batch_state.h"
#include "app/batch/restore_interrupted.h"
#include "app/classify/backlog.h"
#include "app/classify/reclassify.h"
#include "core/support/memory.h"
#include "core/db/gate.h"
#include "app/runtime/events.h"
#include "app/metadata/file_sync.h"
#include "app/places/geo_context.h"
#include "app/places/geo_backfills.h"
#include "app/places/geo_prior_pass.h"
#include "app/analysis/scan_workers.h"
#include "app/analysis/stall_watchdog.h"
#include "app/photos/photos_state.h"
#include "app/http/local_auth.h"
#include "app/http/middleware.h"
#include "app/lightroom/v1_open.h"
#include "app/models/detector_slot.h"
#include "app/models/species_load.h"
#include "app/models/species_slot.h"
#include "core/models/install.h"
#include "app/runtime/periodic.h"
#include "app/runtime/perf.h"
#include "app/http/port.h"
#include "app/http/request_journal.h"
#include "app/wiring/heartbeat_members.h"
#include "app/wiring/routes.h"
#include "app/http/server.h"
#include "app/wiring/state.h"
#include "app/wiring/window_commands.h"
#include "app/taxonomy/taxonomy_slot.h"
#include "app/shutdown.h"
#include "app/models/model_downloads.h"
#include "app/terrain/terrain_state.h"
#include "app/shell/desktop_commands.h"
#include "app/shell/menu_events.h"
#include "app/shell/self_update.h"
#include "app/shell/window_command.h"
#include "app/platform/message_dialog.h"
#include "app/platform/updater.h"
#include "app/shell/window_frame.h"
#include "app/shell/window_watchers.h"
#include "app/shell/app_nap.h"
#include "app/platform/power_assertion.h"
#include "app/runtime/startup_hooks.h"
#include "app/startup_lock.h"
#include "core/support/applog.h"
#include "core/support/config.h"
#include "core/migrations/database_migrations.h"
#include "core/sources/source.h"
#include "core/db/duckdb.h"
#include "core/inference/decoder_install.h"
#include "core/inference/compute_units.h"
#include "core/support/best_effort.h"

namespace quillo_tauri {

namespace fs = std::filesystem;
namespace db = quillo_core::db;
using quillo_core::applog::durable;
namespace config = quillo_core::config;

namespace {

// How long a second process waits for another one's start-up to finish.
constexpr auto kStartupLockWait = std::chrono::seconds(60);

// The start-up probe of the Photos library: one line on standard output.
int photokit_probe() {
    server::apple_photos::PhotoKitAccess access(platform::make_photokit());
    const std::string line = server::apple_helper::photokit_probe_line(access) + "\n";
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
    return 0;
}

void record_launch() {
    std::error_code ec;
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    durable(fmt::format("launch: {} (pid {})", ec ? std::string("?") : exe.string(), ::getpid()));
    if (const char* dsn = std::getenv("QUILLO_SENTRY_DSN"); dsn && *dsn) {
        // The address is a credential: it is never written to the log.
        durable("crash reporter: no crash-reporting client on this platform; crashes stay in the durable log");
    }
}

// The data folder must exist before the database opens. The default
// folder (or a development override) is created; a configured folder that
// is missing (an unplugged drive, say) stops start-up rather than quietly
// starting an empty library somewhere else.
quillo_core::Result<fs::path> confirm_data_dir() {
    fs::path dir = config::resolve_data_dir();
    std::error_code ec;
    if (fs::is_directory(dir, ec)) return dir;
    bool configured = false;
    // An empty override counts as none, as resolve_data_dir reads it: the
    // folder then comes from the configuration, and must not be created.
    const char* dev = std::getenv("QUILLO_DATA_DIR");
    if (!dev || !*dev) {
        auto cfg = config::load_config();
        if (!cfg) return std::unexpected(std::move(cfg).error());
        configured = cfg->data_dir.has_value();
    }
    if (configured) {
        auto missing =
            quillo_core::fail("the data folder {} configured in ~/.quillo-config.json is missing", dir.string());
        missing.error().with_code("data_dir_missing");
        return missing;
    }
    fs::create_directories(dir, ec);
    if (ec) return quillo_core::fail("create data folder {}: {}", dir.string(), ec.message());
    return dir;
}

// Blocks the quit signals in every thread; the main thread waits for them.
sigset_t quit_signals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGHUP);
    return set;
}

// Lifts the descriptor limit to the most the system allows this process:
// the usual soft limit of 1024 is reached by a few hundred connections
// plus the files of a scan.
void raise_fd_limit() {
    rlimit rl{};
    if (::getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur >= rl.rlim_max) return;
    const rlim_t was = rl.rlim_cur;
    rl.rlim_cur = rl.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &rl) != 0)
        durable(fmt::format("startup: could not raise the open-file limit above {}", was));
}

// The URL arguments of a launch (a second launch's deep links).
std::vector<std::string> url_arguments(int argc, char** argv) {
    std::vector<std::string> urls;
    for (int i = 1; i < argc; ++i) {
        std::string_view a = argv[i];
        if (a.starts_with("-")) continue;
        if (auto ref = quillo_core::lrcloud::parse_url_ref(a); ref && ref->scheme) urls.emplace_back(a);
    }
    return urls;
}

// Every URL the program receives goes to a waiting Adobe sign-in first,
// then, when it is one of the program's own links, to what it asks for.
void offer_incoming_url(const server::OpenInQuilloContext& open_ctx, const std::string& url) {
    if (lrcloud::oauth::deliver_redirect(url)) return;
    if (auto link = server::v1::parse_quillo_url(url)) {
        server::v1::route_quillo_link(open_ctx, *link);
        return;
    }
    durable("deep link ignored: " + lrcloud::oauth::loggable_url(url));
}

}  // namespace

int run(int argc, char** argv) {
    // Launch modes come first: they never start the application.
    for (int i = 1; i < argc; ++i) {
        std::string_view a = argv[i];
        if (a == "--photokit-helper") server::apple_helper::run_child();
        if (a == "--photokit-probe") return photokit_probe();
    }

    // A second launch with links hands them to the running program and ends.
    const std::vector<std::string> launch_urls = url_arguments(argc, argv);
    const fs::path urls_socket = platform::IncomingUrls::default_socket_path();
    if (!launch_urls.empty()) {
        auto sent = platform::send_incoming_urls(urls_socket, launch_urls);
        if (sent && *sent) return 0;
        if (!sent) std::fprintf(stderr, "quillo: %s\n", sent.error().to_string().c_str());
    }

    // Before any update can replace the install folder and the program in it.
    remember_relaunch_path(platform::update_install_dir());

    sigset_t quit = quit_signals();
    pthread_sigmask(SIG_BLOCK, &quit, nullptr);
    raise_fd_limit();

    quillo_core::memory::return_large_blocks_to_system();
    install_panic_hook();
    record_launch();
    quillo_core::image_source::install_decoder();

    auto lock = StartupLock::acquire(config::app_support_dir() / "startup.lock", kStartupLockWait);
    if (!lock) {
        durable("startup: " + lock.error().to_string());
        std::fprintf(stderr, "quillo: %s\n", lock.error().to_string().c_str());
        return 1;
    }

    auto data_dir = confirm_data_dir();
    if (!data_dir) {
        durable("startup: " + data_dir.error().to_string());
        std::fprintf(stderr, "quillo: %s\n", data_dir.error().to_string().c_str());
        if (data_dir.error().code() == "data_dir_missing") {
            // Offers to report it; the program quits either way.
            auto dialogs = platform::make_guard_dialogs();
            server::guard_missing_data_dir(*dialogs, config::help_desk_config(), config::resolve_data_dir(),
                                           data_dir.error().to_string());
        }
        return 1;
    }

    const fs::path db_path = *data_dir / "quillo.duckdb";
    auto gate = db::DbGate::open(db_path.string());
    if (!gate) {
        if (gate.error().code() == "db_locked") {
            std::string msg = fmt::format("Quillo is already running with the data folder {}", data_dir->string());
            durable("startup: " + msg);
            std::fprintf(stderr, "quillo: %s\n", msg.c_str());
        } else {
            durable("startup: cannot open the database: " + gate.error().to_string());
            std::fprintf(stderr, "quillo: cannot open the database: %s\n", gate.error().to_string().c_str());
        }
        return 1;
    }
    durable(fmt::format("database {} (duckdb {})", db_path.string(), quillo_core::db::library_version()));
    {
        auto w = gate->writer->lock();
        if (auto m = quillo_core::database_migrations::run_migrations(*w); !m) {
            durable("startup: migration failed: " + m.error().to_string());
            std::fprintf(stderr, "quillo: migration failed: %s\n", m.error().to_string().c_str());
            return 1;
        }
    }
    lock->release();
    {
        auto w = gate->writer->lock();
        quillo_core::database_migrations::repair_indexes_if_marked(*w, *data_dir);
        // Source kinds written in older spellings are stored in the one
        // canonical word, so every query on catalogs.kind classifies alike.
        if (auto n = quillo_core::source::normalize_catalog_kinds(*w); !n)
            durable("startup: source kinds not normalised: " + n.error().to_string());
        else if (*n > 0)
            durable(fmt::format("startup: {} source kind(s) normalised", *n));
    }

    const fs::path thumbnails = *data_dir / "thumbnails";
    std::error_code ec;
    fs::create_directories(thumbnails, ec);
    if (ec) {
        durable("create ~/.quillo/thumbnails");
        std::fprintf(stderr, "quillo: create ~/.quillo/thumbnails: %s\n", ec.message().c_str());
        return 1;
    }

    auto shell = std::make_shared<platform::HeadlessWindowShell>();
    auto state = server::ServerState::build({*gate, *data_dir, thumbnails, shell, nullptr});
    if (!state) {
        durable("startup: server state: " + state.error().to_string());
        std::fprintf(stderr, "quillo: %s\n", state.error().to_string().c_str());
        return 1;
    }
    // The species engine names its labels from the taxonomy database's catalog.
    std::optional<fs::path> species_catalog;
    if (auto taxonomy = server::open_startup_taxonomy(*data_dir, config::bundled_resources_dir())) {
        species_catalog = taxonomy->path();
        server::install_taxonomy(*state->taxonomy, std::move(*taxonomy), *state->writer);
    }
    // The plug-in update banner compares the installed copy with this one.
    server::bridge::keep_bundled_plugin_version(*state->plugin_setup, config::bundled_resources_dir());
    std::jthread forwarder = server::spawn_event_forwarder(state->events->subscribe(), shell);
    // The responsive assertion first, then the reconciler that keeps both
    // assertions in line with the power settings, the focus and the batch.
    auto power = std::make_shared<shell::app_nap::Assertions>(std::make_shared<platform::LinuxPowerBackend>());
    power->RESPONSIVE.set(true, shell::app_nap::kResponsiveOptions, shell::app_nap::kResponsiveReason);
    auto power_reconciler = shell::app_nap::spawn_power_reconciler(
        power, {.keep_awake_during_analysis = {state->mirrors, &state->mirrors->keep_awake_during_analysis},
                .low_power_in_background = {state->mirrors, &state->mirrors->low_power_in_background},
                .window_focused = state->window_focused,
                .batch_active = [batches = state->batches] {
                    return batches->batch.with([](const server::BatchState& b) { return b.active(); });
                }});
    // The main window reopens where it was left; headless it is virtual.
    auto main_window = std::make_shared<platform::HeadlessWindow>("main");
    // Headless, no page is shown later: the interface counts as shown from
    // the start, so a maximised frame is maximised at once.
    shell::LaunchState launch;
    launch.shown = true;
    shell::window_frame::store()->restore(*main_window, platform::app_config_dir(), &launch);
    shell::watch_live_resize(*main_window, *shell);
    shell::watch_mouse_nav_buttons(*main_window, *shell);
    // A launch by a background link runs with its window hidden.
    shell->set_main_window_visible(!server::v1::launches_in_background(launch_urls));
    // Exit and restart go through the same signal wait as any quit: a
    // process-directed signal, so the waiting thread receives it.
    // The help desk's address: the configuration's, else the build's.
    const std::string support_email =
        quillo_core::config::help_desk_config().support_email.value_or(QUILLO_SUPPORT_EMAIL);
    // The self-update: an updater only with a configured endpoint and key;
    // the silent check runs 3 s after set-up, off the start-up path.
    auto updates = std::make_shared<shell::UpdateContext>();
    updates->updater = []() -> std::expected<std::shared_ptr<platform::Updater>, std::string> {
        auto cfg = platform::updater_config_from_environment(std::string(shell::kAppVersion));
        if (!cfg) return std::unexpected(cfg.error());
        auto made = platform::make_updater(std::move(*cfg));
        if (!made) return std::unexpected(made.error());
        return std::shared_ptr<platform::Updater>(std::move(*made));
    };
    updates->dialogs = platform::make_message_dialogs();
    updates->shell = shell.get();
    updates->force_quit = &FORCE_QUIT;
    updates->update_restart = &UPDATE_RESTART;
    updates->request_restart = [] { ::kill(::getpid(), SIGTERM); };
    std::thread([updates, shell] {
        std::this_thread::sleep_for(std::chrono::seconds(3));
        shell::perform_update_check(updates, false);
    }).detach();
    // The panels, sharing, pickers and menu language, over the headless
    // shell's windows and the desktop's launcher.
    // The menu bar is the same application's: its items' events go to the
    // menu-event handler (the update check on a task of its own).
    {
        auto launcher = std::make_shared<platform::XdgLauncher>();
        auto windows = std::make_shared<platform::HeadlessDesktopWindows>(launcher);
        auto last_ref_url = std::make_shared<shell::LastRefUrl>();
        auto resources_dir = [] { return config::bundled_resources_dir(); };
        server::register_window_commands(
            *state, {.force_quit = &FORCE_QUIT,
                     .update_restart = &UPDATE_RESTART,
                     .support_email = support_email,
                     .request_exit = [] { ::kill(::getpid(), SIGTERM); },
                     .request_restart = [] { ::kill(::getpid(), SIGTERM); },
                     .interactive_update_check = [updates] { shell::perform_update_check(updates, true); },
                     .launcher = launcher,
                     .windows = windows,
                     .last_ref_url = last_ref_url,
                     .resources_dir = resources_dir});
        shell::install_app_menu(*windows,
                                {.shell = shell.get(),
                                 .sharing = {launcher, windows, shell.get(), resources_dir, last_ref_url, {}},
                                 .check_updates = [updates] { shell::spawn_update_check(updates, true); },
                                 .open_whats_new = {},
                                 .terms_url = {}});
    }
    // Subsystems plug their start-up steps in before the first point runs.
    StartupSteps startup;
    server::register_startup_steps(startup, *state);
    run_startup_steps(startup, HookPoint::after_state);
    server::register_heartbeat_members(*state);

    server::HttpServer http(
        server::build_router(*state),
        server::standard_middleware({.token = server::local_auth::token(),
                                     .on_request = server::request_journal::recorder(state->request_journal)}),
        server::ServerOptions{.port = server::port::fix(),
                              // The token is checked on the headers, before a body is read.
                              .header_check = server::local_auth::header_check(server::local_auth::token()),
                              .on_bind_error = [shell](const server::BindError& e) {
                                  durable(fmt::format("http: {}: {}", e.kind, e.message));
                                  shell->emit_event(e.kind, e.message);
                              }});
    server::PeriodicRunner tasks;
    std::unique_ptr<platform::IncomingUrls> incoming_urls;
    // The detector loads once the server is bound; scans queued before it
    // has loaded wait for it rather than store their photos without boxes.
    server::mark_detector_load_pending(*state->detector_slot);
    // The batches left unfinished, as they stand before any request can
    // start one of its own.
    auto resume_rows = server::resume_rows_at_launch(*state);
    if (auto bound = http.start()) {
        durable(fmt::format("http: listening on {}", server::port::base_url()));
        const server::OpenInQuilloContext open_ctx(*state);
        auto on_url = [open_ctx](const std::string& url) { offer_incoming_url(open_ctx, url); };
        if (auto listening = platform::IncomingUrls::listen(urls_socket, on_url))
            incoming_urls = std::move(*listening);
        else
            durable("incoming links: " + listening.error().to_string());
        for (const auto& url : launch_urls) on_url(url);
        // Long-lived tasks start once the server is bound.
        server::spawn_perf_snapshots(tasks, state->perf,
                                     [batches = state->batches] { return server::perf_snapshot_of(*batches); });
        run_startup_steps(startup, HookPoint::after_server_bound);
        // Batches left unfinished come back once recognition can run.
        tasks.adopt(server::spawn_named("quillo-restore", [state = *state, rows = std::move(resume_rows)](
                                                              std::stop_token stop) {
            server::restore_interrupted_when_ready(state, rows, stop);
        }));
        // The priors fill in verdicts in the background.
        server::spawn_geo_prior_loop(tasks, *state);
        server::spawn_context_loop(tasks, *state);
        // Photos whose files owe a write are replayed once their files are back.
        server::spawn_file_sync_catchup(tasks, *state, server::file_sync_catchup_period());
        // Photos get the name of their nearest place.
        server::spawn_geo_city_loop(tasks, *state, state->geo_city);
        // Reports a wedged /identify in the log.
        server::spawn_ingest_stall_watchdog(tasks, *state);
        server::bridge::spawn_lr_silence_watch(tasks, {state->lr_liveness, state->plugin, state->lr_process});
        // A Lightroom batch survives Lightroom Classic crashing or swelling.
        server::bridge::spawn_lr_crash_watchdog(tasks, *state);
        // Boxes left without candidates are taken up again every minute;
        // stored confidences move to the current scale once.
        server::spawn_bioclip_watchdog(tasks, *state);
        state->blocking->spawn([state = *state] {
            try {
                server::run_confidence_rescaling(state);
            } catch (...) {
                quillo_core::log_caught("confidence rescaling: unexpected failure");
            }
        });
        tasks.adopt(std::jthread([state = *state, species_catalog] {
            // Model files staged while the program last ran go in first.
            try {
                if (const std::size_t n = quillo_core::models::apply_pending(config::models_cache_dir()); n > 0)
                    std::fprintf(stderr, "[quillo] %zu installation(s) de modèle en attente posée(s) au lancement\n",
                                 n);
            } catch (...) {
                quillo_core::log_caught("staged models: unexpected failure");
            }
            // Every scan worker runs the models at once; each run gets its
            // share of the cores.
            try {
                auto conn = state.read_pool->lock();
                const auto runs = static_cast<unsigned>(server::scan_workers(*conn));
                state.detector_slot->concurrent_runs = runs;
                state.species->concurrent_runs = runs;
            } catch (...) {
                quillo_core::log_caught("model thread sizing: unexpected failure");
            }
            // The species engine next: the detector's end releases the
            // scans waiting for it, and they should find both.
            try {
                if (species_catalog) {
                    // Every failure of the load is logged where it happens.
                    (void)server::load_species_engine_at_launch(state, *species_catalog);
                } else {
                    durable("[bioclip] species identification off: no taxonomy database to name labels from");
                }
            } catch (...) {
                quillo_core::log_caught("species engine load: unexpected failure");
            }
            try {
                server::load_detector_into(*state.detector_slot, state.mirrors->coreml_enabled.get());
            } catch (...) {
                quillo_core::log_caught("detector load: unexpected failure");
            }
        }));
    }

    durable(fmt::format("startup v{} — {}", QUILLO_VERSION, quillo_core::inference::coreml_compute_policy_summary()));
    durable("ready");

    // An exit request during an analysis is held back until the user
    // confirms it (FORCE_QUIT); the window is shown and told why.
    for (;;) {
        int sig = 0;
        sigwait(&quit, &sig);
        if (hold_back_quit(startup, *shell, fmt::format("signal {}", sig))) continue;
        durable(fmt::format("quit requested (signal {})", sig));
        break;
    }
    // From here a photo the plug-in sends is answered "send it again" rather
    // than taken in, so the wait below covers every photo it was told was
    // received; those waiting for their turn get that answer within the
    // server's grace.
    state->ingest_tasks->closed.store(true);
    http.stop();
    // Downloads end with the program: each transfer stops at its next chunk
    // and its thread is waited for, rather than left running past the quit.
    if (const std::size_t left = state->downloads->threads->stop_and_join(std::chrono::seconds(5)))
        durable(fmt::format("quit: {} model download(s) still ending after 5 s", left));
    if (!quillo_terrain::stop_downloads_at_quit(std::chrono::seconds(5)))
        durable("quit: the relief pack download still ending after 5 s");
    // The plug-in was told its last photos were received: they are stored
    // before the process leaves.
    if (const std::size_t left = server::wait_for_stored_photos(*state->ingest_tasks, std::chrono::seconds(30)))
        durable(fmt::format("quit: {} photo(s) not stored, their stores stopped moving for 30 s; left to the next send",
                            left));
    if (state->photos) server::apple_photos::end_journal_at_quit(*state->photos);
    shell::window_frame::store()->flush();
    // The final shutdown runs no destructors: the inhibitor ends here.
    power->KEEP_AWAKE.set(false, shell::app_nap::kKeepAwakeOptions, shell::app_nap::kKeepAwakeReason);
    shutdown_now(gate->writer.get());
}

}  // namespace quillo_tauri
