// Where Quillo keeps its files, and the configuration file that moves them.
//
// This is the one place that maps the application's folders onto Linux:
//   data folder       ~/.quillo (or the configured one; QUILLO_DATA_DIR overrides)
//   resources root    the configured resources folder, else the data folder
//   support folder    $XDG_DATA_HOME/quillo (~/.local/share/quillo)
//   log folder        $XDG_STATE_HOME/quillo (~/.local/state/quillo)
//   configuration     ~/.quillo-config.json
// Folder functions never create anything; callers create what they write.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "core/support/error.h"

namespace quillo_core::config {

namespace fs = std::filesystem;

// The web hosts of the naturalist sites that links are built for, from the
// object "site_hosts" ({"inat", "wikidata", "ebird", "gbif"}). Absent or
// blank: the site's public host.
struct SiteHostNames {
    std::optional<std::string> inat;
    std::optional<std::string> wikidata;
    std::optional<std::string> ebird;
    std::optional<std::string> gbif;
};

// The help desk that problem reports are posted to, from the object
// "help_desk" ({"url", "case_id", "form_key", "thanks_url", "support_email"}).
// No build carries one: without a `url` no report leaves the machine.
struct HelpDeskConfig {
    // The desk's origin (scheme and host).
    std::optional<std::string> url;
    // The two hidden identifiers of its case form.
    std::optional<std::string> case_id;
    std::optional<std::string> form_key;
    // The page the desk sends the user to once a case is filed.
    std::optional<std::string> thanks_url;
    std::optional<std::string> support_email;
};

// The configuration file's content. Absent or blank paths mean "default".
struct AppConfig {
    std::optional<std::string> data_dir;
    std::optional<std::string> resources_dir;
    std::optional<std::string> backup_dir;
    // The model download endpoint's base address; none: models are not
    // downloaded.
    std::optional<std::string> model_download_url;
    // The resource server's base address (the relief packs lie under its
    // "terrain/"); none: packs are not downloaded.
    std::optional<std::string> resource_server_url;
    // The base address the rating answer is posted under; none: ratings are
    // not sent.
    std::optional<std::string> rating_endpoint_url;
    SiteHostNames site_hosts;
    // The Google OAuth client of this installation; no build carries one.
    std::optional<std::string> google_client_id;
    std::optional<std::string> google_client_secret;
    // The base address of Google's authorization endpoint.
    std::optional<std::string> google_auth_url;
    // Google's token endpoint, the Photos Picker API base and the Photos web
    // site (the reveal route's pages).
    std::optional<std::string> google_token_url;
    std::optional<std::string> google_picker_api;
    std::optional<std::string> google_photos_web;
    HelpDeskConfig help_desk;
};

// The user's home folder ($HOME), if known.
std::optional<fs::path> home_dir();

// ~/.quillo-config.json, or none without a home folder.
std::optional<fs::path> config_file_path();

// Reads the configuration; a missing file gives the defaults, an unreadable
// or malformed one is an error (so a save never overwrites what it could not read).
Result<AppConfig> load_config();
// Writes the configuration atomically.
Result<> save_config(const AppConfig& cfg);

// The data folder: QUILLO_DATA_DIR when set (development override), else the
// configured folder, else ~/.quillo.
fs::path resolve_data_dir();

// The resources folder, resolved once per process: the configured
// resources folder when not blank, else the data folder.
fs::path resources_root();
// Models live in resources_root/models.
fs::path models_cache_dir();
// The relief packs live in resources_root/terrain (nothing creates it here).
fs::path terrain_cache_dir();

// The resources shipped with the program (taxonomy database, plug-in,
// documents): share/quillo beside the executable's folder.
fs::path bundled_resources_dir();

// The application support folder, resolved once per process.
fs::path app_support_dir();

// The folder of the application's logs, or none without a home folder.
std::optional<fs::path> log_dir();

// The Google OAuth client id and secret: QUILLO_GOOGLE_CLIENT_ID /
// QUILLO_GOOGLE_CLIENT_SECRET exactly as set when not empty, else the
// configuration file's value; none when neither is there (or the file is
// unreadable).
std::optional<std::string> google_client_id();
std::optional<std::string> google_client_secret();
// The base address "/o/oauth2/v2/auth" is appended to: QUILLO_GOOGLE_AUTH_URL,
// else the configuration file's, else https://accounts.google.com. No
// trailing slash.
std::string google_auth_base_url();
// The token endpoint: QUILLO_GOOGLE_TOKEN_URL, else the configuration
// file's, else https://oauth2.googleapis.com/token.
std::string google_token_url();
// The Picker API base, "/v1" included: QUILLO_GOOGLE_PICKER_API, else the
// configuration file's, else https://photospicker.googleapis.com/v1. No
// trailing slash.
std::string google_picker_api_base();
// The Photos web site: QUILLO_GOOGLE_PHOTOS_WEB, else the configuration
// file's, else https://photos.google.com. No trailing slash.
std::string google_photos_web_base();

// The help desk of the configuration file, its `url` replaced by
// QUILLO_HELP_DESK_URL when that is set; all absent when the file is
// unreadable and the variable unset.
HelpDeskConfig help_desk_config();

// Clears the once-per-process caches (tests change the environment).
void reset_for_tests();

}  // namespace quillo_core::config
