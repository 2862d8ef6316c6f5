// What a taxonomy file holds and how far the classifier can name each of
// its species: the overview of the whole file (cached per file identity)
// and the identification path of one species.
#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/support/error.h"
#include "core/taxonomy/sources.h"

namespace quillo_core::taxonomy {

// How a classifier label reaches a species, best first.
enum class IdentifiableLevel { core, former_name, by_location, candidate, not_identifiable };
inline constexpr IdentifiableLevel kLevels[] = {IdentifiableLevel::core, IdentifiableLevel::former_name,
                                                IdentifiableLevel::by_location, IdentifiableLevel::candidate,
                                                IdentifiableLevel::not_identifiable};
std::string_view to_string(IdentifiableLevel l);
// Accepts exactly the five lower-case names.
Result<IdentifiableLevel> parse_level(std::string_view s);

struct TaxonomyOverview {
    std::optional<std::string> version, built_at, git_commit;
    std::string fingerprint;
    std::optional<std::string> data_as_of;
    std::uint64_t nodes = 0, species = 0, vernacular_names = 0, vernacular_languages = 0, catalog_entries = 0,
                  synonyms = 0, split_links = 0, subspecies = 0, subspecies_named = 0, subspecies_species = 0;
    std::vector<std::pair<IdentifiableLevel, std::uint64_t>> levels;
    std::uint64_t identifiable = 0;
    std::vector<TaxonomySource> sources;
    std::uint64_t computed_ms = 0;
    bool operator==(const TaxonomyOverview&) const = default;
};
// Members sorted by name (replies).
nlohmann::json to_json(const TaxonomyOverview& o);
// The cache file's text: compact JSON, members in the record's order.
std::string overview_cache_text(const TaxonomyOverview& o);
// Reads a cache file's text back strictly: the four nullable members may be
// absent, every other one is required with its type, unknown members are
// ignored, a member given twice is an error.
Result<TaxonomyOverview> overview_from_cache_text(std::string_view text);

// How one label reaches the species.
struct StepDirect {
    bool operator==(const StepDirect&) const = default;
};
struct StepRenamed {
    std::optional<EventSource> source;
    bool operator==(const StepRenamed&) const = default;
};
struct StepSplit {
    std::uint64_t members = 0;
    bool location_can_decide = false;
    std::optional<EventSource> source;
    bool operator==(const StepSplit&) const = default;
};
struct StepAlsoKnownAs {
    std::string confidence;
    std::optional<EventSource> source;
    bool operator==(const StepAlsoKnownAs&) const = default;
};
struct StepElsewhere {
    std::int64_t node_id = 0;
    std::string name;
    std::string reason;
    bool operator==(const StepElsewhere&) const = default;
};
using RouteStep = std::variant<StepDirect, StepRenamed, StepSplit, StepAlsoKnownAs, StepElsewhere>;
nlohmann::json to_json(const RouteStep& s);

struct IdentificationRoute {
    std::int64_t catalog_id = 0;
    std::int64_t learned_node_id = 0;
    std::string learned_name;
    RouteStep step;
    IdentifiableLevel level = IdentifiableLevel::not_identifiable;
    bool operator==(const IdentificationRoute&) const = default;
};
nlohmann::json to_json(const IdentificationRoute& r);

struct IdentificationPath {
    IdentifiableLevel level = IdentifiableLevel::not_identifiable;
    std::vector<IdentificationRoute> routes;  // best level first
    bool operator==(const IdentificationPath&) const = default;
};
nlohmann::json to_json(const IdentificationPath& p);

// Opens a private handle on `taxonomy_path`, computes its overview and
// drops the handle: the body of the blocking task, so that the shared
// handle stays free for other lookups meanwhile. Its links are built for
// `hosts`, as the shared handle's are.
Result<TaxonomyOverview> compute_overview_at(const std::filesystem::path& taxonomy_path,
                                             const SiteHosts& hosts = {});

// The key an overview is cached under: the taxonomy's overview key and the
// site hosts its links are built for, so a change of host is a new entry.
std::string overview_cache_key(std::string_view overview_key, const SiteHosts& hosts);

// The overview key with every character other than an ASCII letter, digit,
// '-' or '.' replaced by '_'.
std::string overview_safe_key(std::string_view key);

// The overview cache: one file "<safe key>.json" per overview key in one
// folder, and the one permit that lets a single computation run at a time
// in the process. Files of earlier keys are left in place.
class OverviewCache {
public:
    explicit OverviewCache(std::filesystem::path dir);
    // The folder "taxonomy-overview" of the application support folder.
    static std::filesystem::path default_dir();

    std::filesystem::path file_for(std::string_view key) const;
    // The overview cached for `key`; when the file is missing or does not
    // parse, computes it on a private handle of `taxonomy_path` (a blocking
    // call: run it off the request's thread) and writes the file through a
    // temporary sibling and a rename. A failed write still answers.
    Result<TaxonomyOverview> get(const std::filesystem::path& taxonomy_path, std::string_view key,
                                 const SiteHosts& hosts = {});

private:
    std::optional<TaxonomyOverview> read(const std::filesystem::path& file) const;
    std::filesystem::path dir_;
    std::mutex permit_;
};

}  // namespace quillo_core::taxonomy
