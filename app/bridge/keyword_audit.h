// The keyword audit: whether the photos the application validated and
// keyworded in a Lightroom Classic catalog carry the species' keywords
// there, as the plug-in finds them, and which photos carry them there
// without the application knowing.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/http/router.h"
#include "core/db/gate.h"
#include "core/keywords/naming.h"

namespace quillo_tauri::server {

class BlockingPool;
struct IdentifyState;
struct TaxonomySlot;
namespace bridge {
struct PluginState;
}

using IdSet = std::set<std::string>;
using SpeciesIds = std::map<std::string, IdSet>;

// The one current audit; memory only.
struct KeywordAudit {
    std::string id;
    std::string catalog;  // empty: every catalog
    std::optional<std::string> failed;
    SpeciesIds quillo_species;
    std::map<std::string, std::string> keyword_species;
    SpeciesIds lr_species;
    IdSet lr_photos;
    IdSet known_photos;
    std::uint64_t started_at = 0;
    std::uint64_t scanned = 0;
    std::uint64_t total = 0;
    bool done = false;
};

// The server's slot: the audit, and the second of the last start with the
// number of starts in it, so that every audit gets its own id.
struct KeywordAuditSlot {
    std::mutex mu;
    std::optional<KeywordAudit> audit;
    std::uint64_t last_start_second = 0;
    std::uint64_t starts_in_second = 0;
};

struct KeywordAuditContext {
    std::shared_ptr<quillo_core::db::WriterDb> writer;
    std::shared_ptr<quillo_core::db::ReadPool> read_pool;
    std::shared_ptr<bridge::PluginState> plugin;
    std::shared_ptr<IdentifyState> identify;
    std::shared_ptr<quillo_core::keywords::NamingMirrors> naming;
    std::shared_ptr<TaxonomySlot> taxonomy;
    std::shared_ptr<KeywordAuditSlot> keyword_audit;

    KeywordAuditContext() = default;
    template <class State>
        requires(!std::is_same_v<State, KeywordAuditContext>)
    KeywordAuditContext(const State& s)  // NOLINT(google-explicit-constructor)
        : writer(s.writer),
          read_pool(s.read_pool),
          plugin(s.plugin),
          identify(s.identify),
          naming(s.naming),
          taxonomy(s.taxonomy),
          keyword_audit(s.keyword_audit) {}
};

namespace bridge {

// The species label of a validated species text: the text before its first
// "(" (all of it when there is none), white space trimmed at both ends.
std::string audit_species_label(std::string_view validated_species);

// Maps `keyword` to `label` (a later label replaces an earlier one) and
// appends it to `keywords` the first time; blank keywords are ignored.
void add_audit_keyword(std::map<std::string, std::string>& keyword_species, std::vector<std::string>& keywords,
                       const std::string& keyword, const std::string& label);

struct AuditSpeciesRow {
    std::string species;
    std::vector<std::string> only_quillo;
    std::vector<std::string> only_lr;
    std::uint64_t quillo = 0;
    std::uint64_t lr = 0;

    bool divergent() const { return !only_quillo.empty() || !only_lr.empty(); }
    nlohmann::json to_json() const;
};

// One row per label of either side, labels in byte order.
std::vector<AuditSpeciesRow> audit_diff(const SpeciesIds& quillo_species, const SpeciesIds& lr_species);

// The report GET /audit/counts serves.
nlohmann::json audit_report(const KeywordAudit& audit);

// A plug-in report, as POST /lr-audit/report carries it.
struct AuditReportBody {
    std::string audit_id;
    std::vector<std::string> uuids;
    std::vector<std::pair<std::string, std::string>> hits;  // (photo id, keyword)
    std::uint64_t scanned = 0;
    std::uint64_t total = 0;
    bool done = false;
    std::optional<std::string> failed;
};

// Folds a report into the audit it names: {"ok": true, "scanned", "total",
// "done"}, or {"ok": false, "error": "stale_or_unknown_audit"} when it names
// another audit (nothing changes).
nlohmann::json apply_audit_report(KeywordAuditSlot& slot, const AuditReportBody& report);

struct AuditStartAnswer {
    unsigned status = 200;
    nlohmann::json body;
};

// POST /audit/counts/start: builds the audit of the catalog the plug-in
// reported (every label, or only `species`), stores it in place of any
// earlier one and queues the audit_keywords action. Blocking.
AuditStartAnswer handle_audit_start(const KeywordAuditContext& ctx, const std::optional<std::string>& species);

// GET /audit/counts.
nlohmann::json handle_audit_get(KeywordAuditSlot& slot);

void register_keyword_audit_routes(Router& router, const KeywordAuditContext& ctx, std::shared_ptr<BlockingPool> blocking);

}  // namespace bridge
}  // namespace quillo_tauri::server
