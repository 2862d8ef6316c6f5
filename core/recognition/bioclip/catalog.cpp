/*
 * Loads the species catalog from JSON or DuckDB into one ordered list of labels, and derives
 * display names, taxonomy JSON and a name-to-number map from it. Both loaders keep row order,
 * because a row's position identifies it elsewhere. The formatting functions accept rank lists of
 * any length and treat a missing entry like an absent rank.
 */
#include "core/recognition/bioclip/catalog.h"

#include "core/support/atomic_file.h"
#include "core/db/duckdb.h"
#include "core/text/text.h"

namespace quillo_core::bioclip {
namespace {

bool has_json_extension(const std::filesystem::path& path) {
    return taxonomy::iequals_ascii(path.extension().string(), ".json");
}

// A null result means the list is too short, while a pointer to an empty optional means the rank
// was given as absent; callers must test both.
const std::optional<std::string>* rank_at(const std::vector<std::optional<std::string>>& ranks, std::size_t i) {
    return i < ranks.size() ? &ranks[i] : nullptr;
}

Result<std::vector<CatalogLabel>> parse_catalog_json(const std::string& text) {
    nlohmann::json doc;
    try {
        doc = nlohmann::json::parse(text);
    } catch (const nlohmann::json::exception& e) {
        return fail("{}", e.what());
    }
    if (!doc.is_array()) return fail("expected an array of [ranks, common name]");
    std::vector<CatalogLabel> out;
    out.reserve(doc.size());
    for (std::size_t i = 0; i < doc.size(); ++i) {
        const auto& row = doc[i];
        // One malformed row fails the whole load. Skipping it would shift every later row and so
        // change the positions used as keys. The number of ranks is not checked, since shorter
        // lists are allowed.
        if (!row.is_array() || row.size() != 2 || !row[0].is_array())
            return fail("row {}: expected [ranks, common name]", i);
        CatalogLabel label;
        for (const auto& r : row[0]) {
            // A null still takes a slot, so the ranks after it keep their index.
            if (r.is_null()) label.ranks.emplace_back();
            else if (r.is_string()) label.ranks.emplace_back(r.get<std::string>());
            else return fail("row {}: a rank must be a string or null", i);
        }
        if (row[1].is_string()) label.common_name = row[1].get<std::string>();
        else if (!row[1].is_null()) return fail("row {}: the common name must be a string or null", i);
        out.push_back(std::move(label));
    }
    return out;
}

}  // namespace

Result<std::vector<CatalogLabel>> load_catalog(const std::filesystem::path& path) {
    // The extension test ignores case, and any path without .json is opened as a DuckDB database.
    if (!has_json_extension(path)) return load_catalog_duckdb(path);
    auto text = TRY_CTX(fmt::format("read catalog {}", path.string()), read_file(path));
    return TRY_CTX("parse species catalog JSON", parse_catalog_json(text));
}

Result<std::vector<CatalogLabel>> load_catalog_duckdb(const std::filesystem::path& path) {
    db::OpenOptions opts;
    opts.read_only = true;
    auto database = TRY_CTX(fmt::format("open catalog db {}", path.string()), db::Database::open(path.string(), opts));
    auto conn = TRY_CTX(fmt::format("open catalog db {}", path.string()), db::Connection::open(database));
    // ORDER BY makes row positions repeatable. The column order must match the rank constants,
    // with common_name at index kRankCount; "order" is quoted because it is an SQL keyword.
    auto stmt = TRY_CTX("prepare bioclip_catalog query (table missing?)",
                        conn.prepare("SELECT kingdom, phylum, class, \"order\", family, genus, species_epithet, "
                                     "common_name FROM bioclip_catalog ORDER BY catalog_id"));
    auto result = TRY_CTX("query bioclip_catalog", stmt.execute());
    std::vector<CatalogLabel> out;
    TRY_CTX("query bioclip_catalog", result.for_each([&](const db::Row& row) {
        CatalogLabel label;
        label.ranks.reserve(kRankCount);
        for (std::size_t c = 0; c < kRankCount; ++c) label.ranks.push_back(row.opt_str(c));
        label.common_name = row.opt_str(kRankCount);
        out.push_back(std::move(label));
        return true;
    }));
    // An empty table is an error here, whereas an empty JSON array loads as an empty list.
    if (out.empty()) return fail("bioclip_catalog is empty in {}", path.string());
    return out;
}

std::string format_label(const std::vector<std::optional<std::string>>& ranks,
                         const std::optional<std::string>& common_name) {
    std::string base;
    // Genus "Panthera", epithet "leo" and common name "Lion" give "Panthera leo (Lion)".
    if (ranks.size() >= kRankCount && ranks[kGenusRank] && ranks[kEpithetRank]) {
        base = *ranks[kGenusRank] + " " + *ranks[kEpithetRank];
    } else {
        base = "?";
        // Walks from the most specific rank upward: with only kingdom "Animalia" and phylum
        // "Chordata" present, the result is "Chordata".
        for (auto it = ranks.rbegin(); it != ranks.rend(); ++it) {
            if (*it) {
                base = **it;
                break;
            }
        }
    }
    if (common_name && !common_name->empty()) return base + " (" + *common_name + ")";
    return base;
}

nlohmann::json format_taxonomy(const std::vector<std::optional<std::string>>& ranks) {
    static constexpr const char* kKeys[kRankCount] = {"kingdom", "phylum", "class", "order",
                                                      "family", "genus", "species"};
    nlohmann::json obj = nlohmann::json::object();
    for (std::size_t i = 0; i < kRankCount; ++i) {
        const auto* r = rank_at(ranks, i);
        // Absent ranks get no key at all rather than null, and entries past the seventh are
        // ignored.
        if (r && *r) obj[kKeys[i]] = **r;
    }
    return obj;
}

std::unordered_map<std::string, std::uint32_t> build_dex(const std::vector<CatalogLabel>& catalog) {
    std::unordered_map<std::string, std::uint32_t> dex;
    for (std::size_t i = 0; i < catalog.size(); ++i) {
        const auto& r = catalog[i].ranks;
        // Skipped rows still count towards the position, so the numbers follow the catalog and may
        // have gaps.
        if (r.size() < kRankCount || !r[kGenusRank] || !r[kEpithetRank]) continue;
        if (r[kGenusRank]->empty() || r[kEpithetRank]->empty()) continue;
        // try_emplace leaves an existing entry alone, so a repeated name keeps its first row. The
        // row at index 0 gets number 1.
        dex.try_emplace(*r[kGenusRank] + " " + *r[kEpithetRank], static_cast<std::uint32_t>(i + 1));
    }
    return dex;
}

}  // namespace quillo_core::bioclip
