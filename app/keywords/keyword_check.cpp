/*
 * Compares the species named by a photo's Lightroom keywords with the species on its shown boxes,
 * and reports the photos where every box contradicts the keyword. For each catalog the check goes
 * from shown photos to their keyword paths, drops the program's own trees, matches the rest to
 * species, then judges the boxes by their current names. Resolving a finding routes the removal of
 * the chosen keyword paths and stores a dismissal. Both sides meet in one setting, the list of
 * dismissals, which the check loads before it looks at any catalog.
 */
#include "app/keywords/keyword_check.h"

#include <algorithm>
#include <mutex>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "app/http/extract.h"
#include "app/keywords/delivery.h"
#include "app/lightroom/lr_keyword_import.h"
#include "app/runtime/blocking_pool.h"
#include "app/runtime/settings_mirrors.h"
#include "app/taxonomy/current_names.h"
#include "app/taxonomy/taxonomy_slot.h"
#include "core/keywords/keyword_check.h"
#include "core/keywords/root_history.h"
#include "core/lightroom/catalog_open.h"
#include "core/metadata/keyword_rewrite/keyword_rewrite.h"
#include "core/migrations/settings.h"
#include "core/sources/source.h"
#include "core/store/catalogs.h"
#include "core/store/keyword_species.h"
#include "core/support/applog.h"
#include "core/text/text.h"

namespace quillo_tauri::server::keyword_check {

namespace kw = quillo_core::keywords;
namespace kr = quillo_core::keyword_rewrite;
namespace lrcat = quillo_core::lrcat;
namespace store = quillo_core::store;
namespace dm = quillo_core::database_migrations;
using nlohmann::json;

namespace {

// Holds a JSON array of the strings ignore_entry builds.
constexpr const char* kIgnoredKey = "keyword_check_ignored";

// Parsing runs without exceptions: malformed text gives a discarded value, which is not an array,
// hence an empty list. The list is taken whole or not at all: ["a", 1] yields nothing, not "a".
std::vector<std::string> text_list(const std::string& stored) {
    auto j = json::parse(stored, nullptr, false);
    std::vector<std::string> out;
    if (!j.is_array()) return out;
    for (const auto& e : j) {
        if (!e.is_string()) return {};
        out.push_back(e.get<std::string>());
    }
    return out;
}

// The check and add_ignored both build their key here; changing the format would stop stored
// dismissals from matching. Names with the same binomial_of share one dismissal per photo.
std::string ignore_entry(const std::string& lr_id, const std::string& species) {
    return fmt::format("{}|{}", lr_id, kw::binomial_of(species));
}

// Gives "species (common name)", or the species alone when no taxonomy is loaded, the lookup fails
// or the common name is blank. It takes the taxonomy mutex itself, so the caller must not hold it.
std::string keyword_label(TaxonomySlot& taxonomy, const std::string& species) {
    std::lock_guard lock(taxonomy.mu);
    if (!taxonomy.db) return species;
    auto t = taxonomy.db->by_name(species);
    if (!t || !*t || !(*t)->common || quillo_core::taxonomy::trim_unicode(*(*t)->common).empty()) return species;
    return fmt::format("{} ({})", species, *(*t)->common);
}

// The confidence is kept beside the JSON so that the final sort can compare rows without reading
// it back; only the JSON is sent.
struct Row {
    json row;
    double confidence = 0;
};

struct Target {
    std::string name;
    std::string path;
};

}  // namespace

std::vector<std::string> ignored(quillo_core::db::Connection& conn) {
    return text_list(dm::get_setting(conn, kIgnoredKey, "[]"));
}

// Reads the whole list, appends and stores it again, so the caller must keep the writer locked
// throughout, as resolve does, or two dismissals at once could lose one. An entry already listed
// is a success and writes nothing.
quillo_core::Result<> add_ignored(quillo_core::db::Connection& conn, const std::string& lr_id,
                                  const std::string& keyword_species) {
    auto list = ignored(conn);
    const std::string entry = ignore_entry(lr_id, keyword_species);
    if (std::find(list.begin(), list.end(), entry) != list.end()) return {};
    list.push_back(entry);
    return dm::set_setting(conn, kIgnoredKey, json(list).dump());
}

std::expected<json, std::string> check_keywords(const KeywordsContext& ctx, const std::optional<std::string>& catalog) {
    // Trimming only decides whether a catalog was named at all; the lookup below compares the text
    // as it was sent. Blank means every Lightroom catalog.
    const bool named = catalog && !quillo_core::taxonomy::trim_unicode(*catalog).empty();
    std::vector<Target> targets;
    std::vector<std::string> roots;
    std::unordered_set<std::string> ignore;
    {
        // 1-4. The catalogs to check, the system's own roots, the dismissed findings.
        auto r = ctx.read_pool->lock();
        // The COALESCE calls let the rows be read as plain strings: a missing kind counts as
        // Lightroom, and a missing path becomes empty, which keeps the catalog out of the targets.
        auto sources = r->query("SELECT name, COALESCE(path, ''), COALESCE(kind, 'lightroom') FROM catalogs ORDER BY name");
        if (!sources) return std::unexpected(sources.error().to_string());
        std::vector<std::tuple<std::string, std::string, std::string>> rows;
        auto each = sources->for_each([&](const quillo_core::db::Row& row) {
            rows.emplace_back(row.str(0), row.str(1), row.str(2));
            return true;
        });
        if (!each) return std::unexpected(each.error().to_string());
        // A named catalog that cannot be checked is an error with its own code. Without a name,
        // the loop below passes over such catalogs silently.
        if (named) {
            auto it = std::find_if(rows.begin(), rows.end(), [&](const auto& t) { return std::get<0>(t) == *catalog; });
            if (it == rows.end()) return std::unexpected("unknown_catalog");
            if (!quillo_core::source::is_lightroom_kind(std::get<2>(*it)) || std::get<1>(*it).empty())
                return std::unexpected("not_lightroom");
        }
        for (auto& [name, path, kind] : rows)
            if (quillo_core::source::is_lightroom_kind(kind) && !path.empty() && (!named || name == *catalog))
                targets.push_back({name, path});
        // The root history is swept along with the current root node, so trees written under an
        // earlier root are left out too.
        roots = kr::roots_to_sweep(ctx.naming->keyword_root_node.get(), kr::root_history(*r));
        for (auto& e : ignored(*r)) ignore.insert(std::move(e));
    }
    // Read once, so that the photo list and the box lists of every catalog use the same cutoff
    // even if the setting changes during the check.
    const float threshold = ctx.mirrors->rtdetr_min_confidence.get();
    const lr_keyword_import::KwImportContext import_ctx(ctx);

    std::uint64_t checked = 0;
    json unreadable = json::array();
    std::vector<Row> rows;
    for (const auto& target : targets) {
        // 5.1 The photos with a shown box.
        std::vector<std::string> photos;
        {
            // The pooled connection is given back at the end of this block, so it is not held
            // while the catalog file is opened and read.
            auto r = ctx.read_pool->lock();
            auto ids = store::shown_lr_ids(*r, target.name, threshold);
            // Failing to read the program's own database ends the whole check, and rows already
            // found in earlier catalogs are discarded with it.
            if (!ids) return std::unexpected(ids.error().to_string());
            photos = std::move(*ids);
        }
        if (photos.empty()) continue;

        // 5.2 Their keywords; an unreadable catalog is listed, not fatal.
        lrcat::KeywordPaths paths;
        {
            auto cat = lrcat::open_catalog(target.path);
            // A failure to open is folded into the read result, so both kinds of failure take the
            // one branch below.
            auto read = cat ? lrcat::read_keyword_paths(cat->get(), photos) : std::unexpected(cat.error());
            if (!read) {
                quillo_core::applog::durable(
                    fmt::format("[keywords] I456 check: {} unreadable: {}", target.name, read.error().to_string()));
                unreadable.push_back(target.name);
                continue;
            }
            paths = std::move(*read);
        }

        // 5.3 The system's own trees say nothing about what the photographer named.
        lrcat::KeywordPaths kept;
        // Only paths that go below a root are dropped. With root "R", ["R", "Birds", "Parus
        // major"] goes, while ["R"] alone and ["Birds", "Parus major"] stay. The size test comes
        // first, so front() is not called on an empty path.
        for (auto& [id, list] : paths) {
            std::vector<std::vector<std::string>> left;
            for (auto& p : list)
                if (p.size() < 2 || std::find(roots.begin(), roots.end(), p.front()) == roots.end())
                    left.push_back(std::move(p));
            // A photo left without paths is not passed on to the matching.
            if (!left.empty()) kept.emplace(id, std::move(left));
        }

        // 5.4-5.5 The photos whose keywords name one species not dismissed.
        auto matched = lr_keyword_import::match_photos(import_ctx, kept);
        if (!matched) return std::unexpected(matched.error());
        // The pointers lead into *matched, which must therefore stay unchanged and alive until the
        // rows of this catalog are built.
        std::vector<std::pair<std::string, const lrcat::KwMatch*>> one;
        for (const auto& [id, m] : *matched)
            if (m.kind == lrcat::KwMatch::Kind::one && !ignore.contains(ignore_entry(id, m.species)))
                one.emplace_back(id, &m);
        // Counts the photos with one undismissed species, before their boxes are judged: three
        // such photos with one contradiction add 3 here and 1 to the total.
        checked += one.size();

        // 5.6 Their shown boxes.
        std::map<std::string, std::vector<store::ShownBox>> shown;
        {
            std::vector<std::string> ids;
            for (const auto& [id, m] : one) ids.push_back(id);
            auto r = ctx.read_pool->lock();
            auto boxes = store::shown_boxes(*r, target.name, ids, threshold);
            if (!boxes) return std::unexpected(boxes.error().to_string());
            shown = std::move(*boxes);
        }

        // 5.7-5.8 Candidates, and every name compared, resolved once.
        std::unordered_map<std::int64_t, std::vector<kw::Cand>> cands;
        // The names of all boxes and keywords are gathered first so that the taxonomy is consulted
        // in one call per catalog, not once per comparison. Duplicates do no harm, since the
        // result is a map.
        std::vector<std::string> names;
        for (const auto& [id, boxes] : shown)
            for (const auto& b : boxes) {
                auto list = kw::parse_candidates(b.candidates);
                for (const auto& c : list) names.push_back(c.name);
                if (b.validated_species) names.push_back(kw::binomial_of(*b.validated_species));
                cands.emplace(b.id, std::move(list));
            }
        for (const auto& [id, m] : one) names.push_back(kw::binomial_of(m->species));
        const auto current_map = current_names(*ctx.taxonomy, names);
        // A name absent from the map stands for itself, so it is still compared as written.
        const kw::CurrentName current = [&](const std::string& n) {
            auto it = current_map.find(n);
            return it == current_map.end() ? n : it->second;
        };

        // 5.9 A photo is reported only when every shown box contradicts.
        for (const auto& [id, m] : one) {
            auto it = shown.find(id);
            // The boxes were read under a later lock than the photo list, so a photo may have lost
            // its shown boxes in between. Without boxes nothing can contradict the keyword, and
            // the photo is not reported.
            if (it == shown.end() || it->second.empty()) continue;
            const store::ShownBox* best = nullptr;
            std::optional<kw::Contradicted> best_verdict;
            bool contradicted = true;
            for (const auto& b : it->second) {
                // A stored species counts as the user's decision only when it is not blank and the
                // state says so; otherwise the box is judged by its candidates.
                const bool reviewed = b.validated_species &&
                                      !quillo_core::taxonomy::trim_unicode(*b.validated_species).empty() &&
                                      (b.state == "validated" || b.state == "overridden");
                const kw::Verdict v = reviewed ? kw::judge_confirmed(m->species, *b.validated_species, current)
                                               : kw::judge(m->species, cands[b.id], current);
                const auto* c = std::get_if<kw::Contradicted>(&v);
                // One box that does not contradict clears the photo. With birds A and B in the
                // picture and a keyword for A, the box of A is enough, whatever the box of B says.
                if (!c) {
                    contradicted = false;
                    break;
                }
                // On equal confidence the later box wins.
                if (!best_verdict || !(c->confidence < best_verdict->confidence)) {
                    best = &b;
                    // The verdict is copied because c points into v, which ends with this
                    // iteration; best may stay a pointer, since the boxes live in shown.
                    best_verdict = *c;
                }
            }
            if (!contradicted || !best) continue;
            json kpaths = json::array();
            for (const auto& p : m->paths) kpaths.push_back(p);
            // The row describes the most confident box, while "boxes" counts all shown ones. Ranks
            // are stored from 0 and sent from 1, so rank 0 becomes 1; a keyword without a rank or
            // score among the candidates gives null.
            json row = {{"lrId", id},
                        {"catalog", target.name},
                        {"detectionId", best->id},
                        {"boxes", it->second.size()},
                        {"confirmed", best->state != "to_review"},
                        {"keyword", m->keyword},
                        {"keywordPaths", std::move(kpaths)},
                        {"keywordSpecies", m->species},
                        {"keywordLabel", keyword_label(*ctx.taxonomy, m->species)},
                        {"quilloLabel", best_verdict->label},
                        {"confidence", best_verdict->confidence},
                        {"keywordRank", best_verdict->rank ? json(*best_verdict->rank + 1) : json(nullptr)},
                        {"keywordConfidence",
                         best_verdict->keyword_score ? json(*best_verdict->keyword_score) : json(nullptr)}};
            rows.push_back({std::move(row), best_verdict->confidence});
        }
    }

    // 6. Most confident contradictions first.
    std::stable_sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) { return a.confidence > b.confidence; });
    // Taken before the cut to kMaxCheckRows, so the reply tells how many contradictions exist even
    // when fewer rows are sent. As the rows are sorted by now, the cut drops the least confident
    // ones.
    const std::size_t total = rows.size();
    json out_rows = json::array();
    for (std::size_t i = 0; i < rows.size() && i < kMaxCheckRows; ++i) out_rows.push_back(std::move(rows[i].row));

    quillo_core::applog::durable(
        fmt::format("[keywords] I456 check ({}): {} photo(s) keyworded with one species, {} contradicted",
                    named ? *catalog : std::string("all Lightroom catalogs"), checked, total));
    return json{{"ok", true}, {"checked", checked}, {"total", total}, {"unreadable", std::move(unreadable)},
                {"rows", std::move(out_rows)}};
}

// Routes the removals first, then stores the dismissal, which also happens when no path was given:
// that is how a finding is dismissed while its keyword stays.
json resolve(const KeywordsContext& ctx, const ResolveBody& body) {
    std::uint64_t removed = 0;
    for (const auto& path : body.remove_paths) {
        // front() and back() need at least one element, and an empty path is not counted either.
        if (path.empty()) continue;
        // The keyword to remove is the last name of the path, and the first name goes along as the
        // root: ["Birds", "Tits", "Parus major"] passes "Parus major" and "Birds". A path of one
        // name passes it as both.
        keywords::route_keywords_impl(ctx, body.lr_id, true, {path.back()}, false, std::nullopt, path.front());
        ++removed;
    }
    quillo_core::Result<> stored;
    {
        auto w = ctx.writer->lock();
        stored = add_ignored(*w, body.lr_id, body.keyword_species);
    }
    if (removed > 0)
        quillo_core::applog::durable(fmt::format("[keywords] I456 wrong keyword « {} » removed from {} ({} path(s))",
                                                 body.keyword_species, body.lr_id, removed));
    // The removals already routed are not taken back when the dismissal cannot be stored, so the
    // reply still carries their count beside the error.
    if (!stored) {
        quillo_core::applog::durable(fmt::format("[keywords] dismissal of {} for {} not stored: {}",
                                                 body.keyword_species, body.lr_id, stored.error().to_string()));
        return {{"error", "ignore_not_stored"}, {"ok", false}, {"removed", removed}};
    }
    return {{"ok", true}, {"removed", removed}};
}

namespace {

// Errors travel in the body and no status is passed with them, so a client has to look at "ok".
json failure(std::string error) { return {{"error", std::move(error)}, {"ok", false}}; }

quillo_core::Result<CheckBody> decode_check(const json& body) {
    CheckBody b;
    b.catalog = TRY(extract::optional_field<std::string>(body, "catalog"));
    return b;
}

// lrId and keywordSpecies are required; an absent or null removePaths means no removals. The
// nested lists are checked by hand, and one wrong element refuses the whole body: ["Birds"] fails
// because each path must itself be an array, as in [["Birds"]].
quillo_core::Result<ResolveBody> decode_resolve(const json& body) {
    ResolveBody b;
    b.lr_id = TRY(extract::field<std::string>(body, "lrId"));
    b.keyword_species = TRY(extract::field<std::string>(body, "keywordSpecies"));
    auto paths = TRY(extract::optional_field<json>(body, "removePaths"));
    if (paths && !paths->is_null()) {
        if (!paths->is_array())
            return quillo_core::fail("removePaths: invalid type: {}, expected a sequence", extract::detail::json_kind(*paths));
        for (const auto& p : *paths) {
            if (!p.is_array())
                return quillo_core::fail("removePaths: invalid type: {}, expected a sequence", extract::detail::json_kind(p));
            std::vector<std::string> path;
            for (const auto& s : p) {
                if (!s.is_string())
                    return quillo_core::fail("removePaths: invalid type: {}, expected a string", extract::detail::json_kind(s));
                path.push_back(s.get<std::string>());
            }
            b.remove_paths.push_back(std::move(path));
        }
    }
    return b;
}

}  // namespace

void register_routes(Router& router, const KeywordsContext& ctx) {
    router.post("/keyword-check",
                extract::with_json<CheckBody>(decode_check,
                                              [ctx](Request& req, CheckBody body, Responder res) {
                                                  // The context and the body are copied into the
                                                  // closure, which therefore does not depend on this
                                                  // handler's own variables.
                                                  blocking_handler(*ctx.blocking, [ctx, body](Request&) {
                                                      try {
                                                          // Errors returned by the check and exceptions thrown
                                                          // inside it reach the client in the same shape.
                                                          auto r = check_keywords(ctx, body.catalog);
                                                          return Response::json(r ? std::move(*r) : failure(r.error()));
                                                      } catch (const std::exception& e) {
                                                          return Response::json(failure(e.what()));
                                                      }
                                                  })(req, std::move(res));
                                              }),
                RouteOptions().json());
    router.post("/keyword-check/resolve",
                extract::with_json<ResolveBody>(decode_resolve,
                                                [ctx](Request& req, ResolveBody body, Responder res) {
                                                    blocking_handler(*ctx.blocking, [ctx, body](Request&) {
                                                        // An exception here replaces the whole reply, so the
                                                        // count of removals routed before it is not
                                                        // reported.
                                                        try {
                                                            return Response::json(resolve(ctx, body));
                                                        } catch (const std::exception& e) {
                                                            return Response::json(failure(e.what()));
                                                        }
                                                    })(req, std::move(res));
                                                }),
                RouteOptions().json());
}

}  // namespace quillo_tauri::server::keyword_check
