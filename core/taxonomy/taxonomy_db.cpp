/*
 * Opens the taxonomy file, finds out which optional parts it has and holds the two memo caches.
 * open connects first, then tries the distribution file, sets the feature flags, and fills the
 * temporary table excluded_names. A problem with an optional part is logged or just leaves its
 * flag false, while a main file that cannot be opened is an error. The caches lock only around
 * their own maps, and the connection has no lock here.
 */
#include "core/taxonomy/taxonomy_db.h"

#include <cstdio>

#include <fmt/format.h>

#include "core/taxonomy/best_name.h"

namespace quillo_core::taxonomy {

namespace {

void log_line(const std::string& s) { std::fprintf(stderr, "%s\n", s.c_str()); }

// A failed query or a null counts as false, so a probe cannot tell an error from an absent column
// or table.
bool count_positive(db::Connection& c, std::string_view sql, const db::Params& p = {}) {
    auto r = c.query_i64(sql, p);
    return r && r->value_or(0) > 0;
}

}  // namespace

TaxonomyDb::~TaxonomyDb() {
    // Statements go before their connection, the connection before its
    // database.
    places_in_box_stmt_.reset();
    search_places_stmt_.reset();
    conn_.reset();
    db_.reset();
}

Result<TaxonomyDb> TaxonomyDb::open(const std::filesystem::path& path) {
    TaxonomyDb t;
    db::OpenOptions opts;
    opts.read_only = true;
    // DuckDB creates a missing file even read-only in some versions; a
    // missing taxonomy is a failure of its own.
    // A path that cannot even be checked (a loop of links, a name too long)
    // fails like a missing file, with its reason.
    std::error_code ec;
    if (!std::filesystem::exists(path, ec)) {
        // exists returns false in both cases, but only a failed check leaves `ec` set.
        if (ec) return fail("taxonomy database {} cannot be checked: {}", path.string(), ec.message());
        return fail("taxonomy database {} does not exist", path.string());
    }
    t.db_ = std::make_unique<db::Database>(TRY(db::Database::open(path.string(), opts)));
    t.conn_ = std::make_unique<db::Connection>(TRY(db::Connection::open(*t.db_)));
    t.path_ = path;
    // Mutexes cannot be moved, so the caches sit behind a pointer to keep the handle movable.
    t.caches_ = std::make_unique<Caches>();
    db::Connection& c = *t.conn_;

    // Distribution file beside the taxonomy, used only when built for the
    // same taxonomy version.
    std::filesystem::path geo = path.parent_path() / "geo.duckdb";
    const bool geo_present = std::filesystem::exists(geo, ec);
    if (ec) log_line("[taxonomy] geo distribution " + geo.string() + " cannot be checked (" + ec.message() +
                     "): not attached");
    // If the ATTACH itself fails, the block is skipped and geo_refusal_ stays empty: it records
    // only a version mismatch.
    if (geo_present &&
        c.exec("ATTACH IF NOT EXISTS " + db::quote_literal(geo.string()) + " AS geo (READ_ONLY)")) {
        auto tv = c.query_str("SELECT value FROM taxonomy_build WHERE key = 'version'");
        auto gv = c.query_str("SELECT v FROM geo.geo_meta WHERE k = 'taxonomy_version'");
        std::optional<std::string> tver = tv ? *tv : std::nullopt;
        std::optional<std::string> gver = gv ? *gv : std::nullopt;
        // Both versions must be present, so two unversioned files do not match. Taxonomy "7" with
        // distribution "7" is kept; "7" with none is detached and the reason stored.
        if (tver && gver && *tver == *gver) {
            log_line("[taxonomy] geo distribution attached from " + geo.string());
            t.geo_attached_ = true;
        } else {
            std::string reason = "geo.duckdb is for taxonomy " + gver.value_or("(unversioned)") +
                                 " but taxonomy.duckdb is " + tver.value_or("(unversioned)");
            log_line("[taxonomy] geo distribution NOT attached: " + reason);
            (void)c.exec("DETACH geo");
            t.geo_refusal_ = reason;
        }
    }

    t.has_is_canonical_ = count_positive(c,
        "SELECT count(*) FROM information_schema.columns WHERE table_name = 'vernacular_names' AND "
        "column_name = 'is_canonical'");
    if (!t.has_is_canonical_)
        log_line("[taxonomy] pas de colonne is_canonical — les graphies en double seront filtrées "
                 "approximativement ; reconstruire la taxonomie pour le sélecteur de noms");
    // Runs after the version check, so a detached file is never probed and the flag keeps its
    // default of false.
    if (t.geo_attached_)
        t.has_geo_places_ = count_positive(c,
            "SELECT count(*) FROM information_schema.tables WHERE table_catalog = 'geo' AND "
            "table_name = 'geo_places'");
    t.has_extinction_ = count_positive(c,
        "SELECT count(*) FROM information_schema.columns WHERE table_name = 'nodes' AND "
        "column_name = 'extinction'");

    // The table is temporary and belongs to this connection, which is why it can be made although
    // the file is open read-only, and why each opened handle builds its own.
    t.build_excluded_names();

    // Touch every column the reads use once, so the first real query does not
    // pay for loading them.
    (void)c.exec(
        "SELECT count(id), count(scientific_name), count(rank), count(parent_id), count(kingdom), "
        "count(phylum), count(\"class\"), count(\"order\"), count(family), count(genus), "
        "count(species_epithet), count(is_marine) FROM nodes; "
        "SELECT count(id), count(node_id), count(name), count(language), count(source), "
        "count(is_preferred) FROM vernacular_names;");
    return t;
}

// Fills excluded_names with (node, language, lower-cased name) rows in three independent steps; a
// failed step is logged and the next still runs. The first must come first because it creates the
// table the others insert into. Its rows have a null language, as the clash does not depend on
// one. The second spares an English name that another source also gives as English, for whatever
// taxon.
void TaxonomyDb::build_excluded_names() {
    db::Connection& c = *conn_;
    // 1. Common names that are somebody else's scientific name.
    auto foreign = [](bool with_synonyms) {
        // Only names with a space are compared, so a one-word common name equal to a genus is not
        // caught. The last condition spares a node's own scientific name, which would otherwise
        // match when two nodes share it.
        std::string s =
            "CREATE OR REPLACE TEMP TABLE excluded_names AS SELECT DISTINCT v.node_id AS node_id, "
            "CAST(NULL AS VARCHAR) AS language, lower(v.name) AS lname FROM vernacular_names v "
            "JOIN nodes own ON own.id = v.node_id "
            "JOIN (SELECT lower(scientific_name) AS lname, id AS owner FROM nodes WHERE scientific_name LIKE '% %'";
        if (with_synonyms)
            s += " UNION ALL SELECT lower(synonym_name), node_id FROM taxon_synonyms WHERE synonym_name LIKE '% %'";
        s += ") sci ON sci.lname = lower(v.name) AND sci.owner <> v.node_id "
             "WHERE v.name LIKE '% %' AND lower(v.name) <> lower(own.scientific_name)";
        return s;
    };
    // A file without taxon_synonyms fails the first form, so the second tries scientific names
    // alone. If both fail, an empty table is created for the later inserts.
    if (!c.exec(foreign(true)) && !c.exec(foreign(false))) {
        log_line("[taxonomy] foreign scientific names not computed — no Latin name filtered");
        (void)c.exec("CREATE OR REPLACE TEMP TABLE excluded_names(node_id BIGINT, language VARCHAR, lname VARCHAR)");
    }
    // 2. English names of the classifier catalogue that are really another
    // language's, or lower-case Latin.
    auto mis = c.exec(
        "INSERT INTO excluded_names SELECT DISTINCT v.node_id, 'en', lower(v.name) FROM vernacular_names v "
        "WHERE v.language = 'en' AND v.source = 'bioclip' "
        "AND lower(v.name) NOT IN (SELECT lower(o.name) FROM vernacular_names o WHERE o.language = 'en' "
        "AND o.source <> 'bioclip') "
        "AND (regexp_matches(v.name, '^[a-zåäöæø]') OR regexp_matches(lower(v.name), '[åäöæø]') "
        "OR EXISTS (SELECT 1 FROM vernacular_names x WHERE x.node_id = v.node_id AND x.language NOT LIKE 'en%' "
        "AND lower(x.name) = lower(v.name)))");
    if (!mis) log_line("[taxonomy] mislabelled English names not computed (" + mis.error().to_string() + ") — none filtered");
    // 3. Names known to belong to another taxon.
    static const std::tuple<const char*, const char*, const char*> kWrong[] = {
        {"Felis silvestris", "fr", "chat orné"},
        {"Felis silvestris", "fr", "chat sauvage, chat sauvage deurope, chat forestier"},
    };
    for (const auto& [sci, lang, name] : kWrong) {
        // The parameters follow the order of the question marks, not that of the tuple. A species
        // absent from the file inserts no row and is no error.
        auto r = c.execute("INSERT INTO excluded_names SELECT n.id, ?, lower(?) FROM nodes n WHERE n.scientific_name = ?",
                           db::params(lang, name, sci));
        if (!r)
            log_line(fmt::format("[taxonomy] wrong-taxon name « {} » ({}) not excluded ({})", name, sci,
                                 r.error().to_string()));
    }
}

// A table whose check fails is reported as missing too.
std::vector<std::string> TaxonomyDb::missing_required_tables() {
    std::vector<std::string> out;
    for (const char* t : {"nodes", "vernacular_names", "locales"})
        if (!count_positive(*conn_, "SELECT count(*) FROM information_schema.tables WHERE table_name = ?",
                            db::params(t)))
            out.emplace_back(t);
    return out;
}

std::optional<std::string> TaxonomyDb::build_info(std::string_view key) {
    auto r = conn_->query_str("SELECT value FROM taxonomy_build WHERE key = ?", db::params(key));
    return r ? *r : std::nullopt;
}

// Built from the row count and highest id only: 120 rows with highest id 4510 give "n120-m4510".
// An empty table has no highest id and gives none.
std::optional<std::string> TaxonomyDb::fingerprint() {
    auto r = conn_->query_row("SELECT count(*), max(id) FROM nodes");
    if (!r || !*r) return std::nullopt;
    auto n = (*r)->opt_i64(0), m = (*r)->opt_i64(1);
    if (!n || !m) return std::nullopt;
    return fmt::format("n{}-m{}", *n, *m);
}

Result<bool> TaxonomyDb::has_geo_table(std::string_view table) {
    if (!geo_attached_) return false;
    // A "no" is memoised as well as a "yes"; a failed query is not, and is tried again next time.
    return memoized<bool>("geo_table", table, [&]() -> Result<bool> {
        auto r = TRY(conn_->query_row(
            "SELECT count(*) > 0 FROM duckdb_tables() WHERE database_name = 'geo' AND table_name = ?",
            db::params(table)));
        return r && r->boolean(0);
    });
}

// No row and a null first column both give none, but a failed query stays an error, unlike in
// build_info.
Result<std::optional<std::string>> TaxonomyDb::query_opt_str(std::string_view sql, const db::Params& p) {
    auto st = TRY(conn_->prepare(sql));
    TRY(st.bind_all(p));
    auto res = TRY(st.execute());
    auto rows = TRY(res.rows());
    if (rows.empty()) return std::optional<std::string>{};
    return rows.front().opt_str(0);
}

std::string TaxonomyDb::memo_key(std::string_view tag, std::string_view key) {
    std::string k(tag);
    // The separator keeps pairs apart: without it "ab" + "c" and "a" + "bc" would share one key.
    k.push_back('\0');
    k.append(key);
    return k;
}

std::shared_ptr<const void> TaxonomyDb::memo_get(const std::string& k) const {
    std::lock_guard lk(caches_->memo_mu);
    auto it = caches_->memo.find(k);
    return it == caches_->memo.end() ? nullptr : it->second;
}

void TaxonomyDb::memo_put(std::string k, std::shared_ptr<const void> v) {
    std::lock_guard lk(caches_->memo_mu);
    // At the bound the whole memo is dropped, not one entry. Values already handed out survive
    // through their shared pointers.
    if (caches_->memo.size() >= kMemoBound) caches_->memo.clear();
    caches_->memo.insert_or_assign(std::move(k), std::move(v));
}

std::size_t TaxonomyDb::memo_size() const {
    std::lock_guard lk(caches_->memo_mu);
    return caches_->memo.size();
}

std::size_t TaxonomyDb::lineage_cache_size() const {
    std::lock_guard lk(caches_->lineage_mu);
    return caches_->lineage.size();
}

std::vector<std::string> TaxonomyDb::cached_lineage(
    const LineageKey& key, const std::function<std::vector<std::string>(TaxonomyDb&)>& compute) {
    // The explicit std::function type selects the other overload. Marking the result complete
    // means it is always stored.
    return cached_lineage(key, std::function<ComputedLineage(TaxonomyDb&)>([&](TaxonomyDb& db) {
                              return ComputedLineage{compute(db), true};
                          }));
}

std::vector<std::string> TaxonomyDb::cached_lineage(const LineageKey& key,
                                                    const std::function<ComputedLineage(TaxonomyDb&)>& compute) {
    {
        std::lock_guard lk(caches_->lineage_mu);
        auto it = caches_->lineage.find(key);
        // Returned as a copy made under the lock, since a later insertion may clear the map.
        if (it != caches_->lineage.end()) return it->second;
    }
    // Runs with the lock released: the mutex is not recursive, so a `compute` that came back to
    // this cache would otherwise deadlock.
    ComputedLineage v = compute(*this);
    if (!v.complete) return std::move(v.lineage);
    std::lock_guard lk(caches_->lineage_mu);
    if (caches_->lineage.size() >= kLineageBound) caches_->lineage.clear();
    // Stores a copy first, because the next line moves the lineage out.
    caches_->lineage.insert_or_assign(key, v.lineage);
    return std::move(v.lineage);
}

// The result is dereferenced unchecked, so a new alias must be one that best_common_sql accepts.
std::string TaxonomyDb::best_en(std::string_view alias) const {
    // "en" and the aliases used here always pass the checks.
    return *best_common_sql(alias, "en", has_is_canonical_);
}

}  // namespace quillo_core::taxonomy
