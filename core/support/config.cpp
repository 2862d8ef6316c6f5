/*
 * Works out the application's folders and settings from environment variables, the JSON
 * configuration file and built-in defaults, as a rule in that order. Most getters go through
 * load_config, which reads the file anew on each call, so an edit shows at the next call. The
 * exceptions are resources_root and app_support_dir, which keep their first answer in a
 * mutex-guarded cache until reset_for_tests clears it. Getters turn a configuration that cannot be
 * loaded into a fallback or an absent value; load_config and save_config report it.
 */
#include "core/support/config.h"

#include <cstdlib>
#include <mutex>

#include <nlohmann/json.hpp>

#include "core/support/atomic_file.h"

namespace quillo_core::config {

namespace {

// An empty variable counts as unset, but one holding only spaces is returned as it stands; callers
// that mind pass it through non_blank.
std::optional<std::string> env(const char* name) {
    const char* v = std::getenv(name);
    if (!v || !*v) return std::nullopt;
    return std::string(v);
}

// Tests for blankness without trimming: " /data " comes back with its spaces.
std::optional<std::string> non_blank(const std::optional<std::string>& s) {
    if (!s) return std::nullopt;
    if (s->find_first_not_of(" \t\r\n") == std::string::npos) return std::nullopt;
    return s;
}

// An XDG base folder: the variable when it holds an absolute path, else
// the fallback under the home folder.
std::optional<fs::path> xdg_dir(const char* var, const char* fallback) {
    // A relative value is ignored, as the XDG specification asks: XDG_STATE_HOME=state yields
    // ~/.local/state, not a folder under the working directory.
    if (auto v = env(var); v && fs::path(*v).is_absolute()) return fs::path(*v);
    if (auto h = home_dir()) return *h / fallback;
    return std::nullopt;
}

// `mu` guards both paths. An empty optional means not resolved yet.
struct Cache {
    std::mutex mu;
    std::optional<fs::path> resources;
    std::optional<fs::path> support;
};

// A function-local static is built on first use, and that is thread-safe, so the cache also works
// during static initialisation.
Cache& cache() {
    static Cache c;
    return c;
}

}  // namespace

// Only the variable is consulted, not the user database: without HOME the callers take their own
// fallbacks.
std::optional<fs::path> home_dir() {
    if (auto h = env("HOME")) return fs::path(*h);
    return std::nullopt;
}

std::optional<fs::path> config_file_path() {
    if (auto h = home_dir()) return *h / ".quillo-config.json";
    return std::nullopt;
}

Result<AppConfig> load_config() {
    AppConfig cfg;
    auto path = config_file_path();
    if (!path) return cfg;
    std::error_code ec;
    if (!fs::exists(*path, ec)) return cfg;
    auto text = TRY_CTX("read configuration", read_file(*path));
    // The false turns parse exceptions off; malformed text yields a discarded value, tested on the
    // next line.
    nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
    if (j.is_discarded() || !j.is_object())
        return fail("{} is not a JSON object", path->string());
    // A value of the wrong type reads as absent, so "data_dir": 5 means the default folder and
    // does not fail the whole load.
    auto field = [&](const char* key) -> std::optional<std::string> {
        auto it = j.find(key);
        if (it == j.end() || !it->is_string()) return std::nullopt;
        return non_blank(it->get<std::string>());
    };
    cfg.data_dir = field("data_dir");
    cfg.resources_dir = field("resources_dir");
    cfg.backup_dir = field("backup_dir");
    cfg.model_download_url = field("model_download_url");
    cfg.resource_server_url = field("resource_server_url");
    cfg.rating_endpoint_url = field("rating_endpoint_url");
    cfg.google_client_id = field("google_client_id");
    cfg.google_client_secret = field("google_client_secret");
    cfg.google_auth_url = field("google_auth_url");
    cfg.google_token_url = field("google_token_url");
    cfg.google_picker_api = field("google_picker_api");
    cfg.google_photos_web = field("google_photos_web");
    if (auto desk = j.find("help_desk"); desk != j.end() && desk->is_object()) {
        auto value = [&](const char* key) -> std::optional<std::string> {
            auto it = desk->find(key);
            if (it == desk->end() || !it->is_string()) return std::nullopt;
            return non_blank(it->get<std::string>());
        };
        // Filled by position: the order must match the member order of HelpDeskConfig. All are
        // optional strings, so the compiler would not notice a swap.
        cfg.help_desk = {value("url"), value("case_id"), value("form_key"), value("thanks_url"),
                         value("support_email")};
    }
    if (auto hosts = j.find("site_hosts"); hosts != j.end() && hosts->is_object()) {
        auto host = [&](const char* key) -> std::optional<std::string> {
            auto it = hosts->find(key);
            if (it == hosts->end() || !it->is_string()) return std::nullopt;
            return non_blank(it->get<std::string>());
        };
        // Positional as well, following the member order of SiteHostNames.
        cfg.site_hosts = {host("inat"), host("wikidata"), host("ebird"), host("gbif")};
    }
    return cfg;
}

// Only the five keys put below are taken from cfg. The others, such as the Google and help desk
// entries, stay as the file has them, whatever cfg holds.
Result<> save_config(const AppConfig& cfg) {
    auto path = config_file_path();
    if (!path) return fail("no home folder: cannot save configuration");
    nlohmann::json j = nlohmann::json::object();
    // Keys this version does not know are kept as they are.
    std::error_code ec;
    if (fs::exists(*path, ec)) {
        auto text = TRY_CTX("read configuration", read_file(*path));
        auto old = nlohmann::json::parse(text, nullptr, false);
        if (old.is_object()) j = std::move(old);
    }
    // A blank value removes the key instead of storing an empty string, so the setting returns to
    // its default at the next load.
    auto put = [&](const char* key, const std::optional<std::string>& v) {
        if (non_blank(v)) j[key] = *v;
        else j.erase(key);
    };
    put("data_dir", cfg.data_dir);
    put("resources_dir", cfg.resources_dir);
    put("backup_dir", cfg.backup_dir);
    put("model_download_url", cfg.model_download_url);
    put("resource_server_url", cfg.resource_server_url);
    return write_file_atomic(*path, j.dump(2) + "\n");
}

namespace {
// A set variable wins without the file being read. The member pointer picks which setting to
// return, and a failed load looks the same as an absent setting.
std::optional<std::string> env_then_config(const char* var, std::optional<std::string> AppConfig::*field) {
    if (auto v = env(var)) return v;
    auto cfg = load_config();
    if (!cfg) return std::nullopt;
    return (*cfg).*field;
}
}  // namespace

std::optional<std::string> google_client_id() {
    return env_then_config("QUILLO_GOOGLE_CLIENT_ID", &AppConfig::google_client_id);
}

std::optional<std::string> google_client_secret() {
    return env_then_config("QUILLO_GOOGLE_CLIENT_SECRET", &AppConfig::google_client_secret);
}

namespace {
// Trailing slashes go, so that a caller can append "/..." without doubling them: an address ending
// in "/v1//" ends in "/v1" afterwards. The loop handles the fallback too.
std::string google_address(const char* var, std::optional<std::string> AppConfig::*field, const char* fallback) {
    std::string base = non_blank(env_then_config(var, field)).value_or(fallback);
    while (base.ends_with('/')) base.pop_back();
    return base;
}
}  // namespace

std::string google_auth_base_url() {
    return google_address("QUILLO_GOOGLE_AUTH_URL", &AppConfig::google_auth_url, "https://accounts.google.com");
}

std::string google_token_url() {
    return google_address("QUILLO_GOOGLE_TOKEN_URL", &AppConfig::google_token_url, "https://oauth2.googleapis.com/token");
}

std::string google_picker_api_base() {
    return google_address("QUILLO_GOOGLE_PICKER_API", &AppConfig::google_picker_api,
                          "https://photospicker.googleapis.com/v1");
}

std::string google_photos_web_base() {
    return google_address("QUILLO_GOOGLE_PHOTOS_WEB", &AppConfig::google_photos_web, "https://photos.google.com");
}

HelpDeskConfig help_desk_config() {
    HelpDeskConfig desk;
    if (auto cfg = load_config()) desk = cfg->help_desk;
    // An unset or empty variable leaves the file's url alone, while one of only spaces clears it.
    // The desk's other fields still come from the file.
    if (auto v = env("QUILLO_HELP_DESK_URL")) desk.url = non_blank(v);
    return desk;
}

// Not cached, unlike resources_root: a changed setting moves this folder at the next call. The
// last resort, without a home folder, is relative to the working directory.
fs::path resolve_data_dir() {
    if (auto dev = env("QUILLO_DATA_DIR")) return fs::path(*dev);
    if (auto cfg = load_config(); cfg && cfg->data_dir) return fs::path(*cfg->data_dir);
    if (auto h = home_dir()) return *h / ".quillo";
    return fs::path(".quillo");
}

fs::path resources_root() {
    auto& c = cache();
    // Held while the configuration is read, so concurrent first callers get one answer. Nothing
    // called under it may lock the cache again, app_support_dir included, because std::mutex is
    // not recursive.
    std::lock_guard lock(c.mu);
    if (!c.resources) {
        auto cfg = load_config();
        if (cfg && cfg->resources_dir) c.resources = fs::path(*cfg->resources_dir);
        else c.resources = resolve_data_dir();
    }
    return *c.resources;
}

fs::path models_cache_dir() { return resources_root() / "models"; }
fs::path terrain_cache_dir() { return resources_root() / "terrain"; }

fs::path bundled_resources_dir() {
    std::error_code ec;
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return fs::path("share") / "quillo";
    // Drops the file name and its folder: /opt/quillo/bin/quillo gives /opt/quillo/share/quillo.
    return exe.parent_path().parent_path() / "share" / "quillo";
}

fs::path app_support_dir() {
    auto& c = cache();
    std::lock_guard lock(c.mu);
    if (!c.support) {
        auto base = xdg_dir("XDG_DATA_HOME", ".local/share");
        // Without a usable base the temporary folder serves, so callers always get a path.
        c.support = base ? *base / "quillo" : fs::temp_directory_path() / "quillo-support";
    }
    return *c.support;
}

// Has no temporary-folder fallback, unlike app_support_dir: callers must handle none. The
// environment is looked at on each call.
std::optional<fs::path> log_dir() {
    auto base = xdg_dir("XDG_STATE_HOME", ".local/state");
    if (!base) return std::nullopt;
    return *base / "quillo";
}

// Paths handed out earlier are copies and stay as they were; only later calls resolve again.
void reset_for_tests() {
    auto& c = cache();
    std::lock_guard lock(c.mu);
    c.resources.reset();
    c.support.reset();
}

}  // namespace quillo_core::config
