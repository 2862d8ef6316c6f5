/*
 * Answers the naming routes: register_routes decodes the query or body into a request struct and
 * runs the matching function on the blocking pool. The name look-ups lock the taxonomy, collect
 * what it knows, and then add the user's stored choices. name_options and name_counts let the
 * taxonomy go before they read the choices, while common_names keeps it for the whole answer.
 * name_choice checks a new name against what the taxonomy offers, drops that lock, and only then
 * takes the writer.
 */
#include "app/taxonomy/naming_routes.h"

#include <algorithm>
#include <mutex>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/http/extract.h"
#include "app/runtime/blocking_pool.h"
#include "app/taxonomy/replies.h"
#include "app/taxonomy/taxonomy_slot.h"
#include "core/keywords/chosen_names.h"
#include "core/store/name_choices.h"
#include "core/taxonomy/species_current.h"
#include "core/text/text.h"

namespace quillo_tauri::server::naming {

namespace ex = extract;
namespace kw = quillo_core::keywords;
namespace store = quillo_core::store;
using nlohmann::json;
using quillo_core::taxonomy::NameGroups;
using quillo_core::taxonomy::TaxonomyDb;
using quillo_core::taxonomy::trim_unicode;

namespace {

constexpr std::string_view kFormNameRefused = "name is not one of this subspecies' names in that language";
constexpr std::string_view kSpeciesNameRefused = "name is not one of this species' names in that language";

json or_null(const std::optional<std::string>& s) { return s ? json(*s) : json(nullptr); }

// Counts whitespace-separated pieces and nothing else: "Parus major major" passes, while "Parus
// major" and a form written with "ssp." in the middle do not.
bool is_trinomial(std::string_view s) { return quillo_core::taxonomy::split_unicode_ws(s).size() == 3; }

// The picker on the wire: the languages that have names, the synonyms, the
// name the cascade settles on, and how many names there are in all.
void put_groups(json& out, const NameGroups& g) {
    // Languages without names are left out of the list. Groups of 3, 0 and 2 names go out as two
    // groups with a count of 5.
    json groups = json::array();
    std::size_t count = 0;
    for (const auto& group : g.groups) {
        if (group.items.empty()) continue;
        count += group.items.size();
        groups.push_back(quillo_core::taxonomy::to_json(group));
    }
    out["groups"] = std::move(groups);
    out["scientific"] = g.scientific;
    out["resolved"] = or_null(g.resolved);
    out["count"] = count;
}

// Only the stored side is trimmed, so the caller must pass an already trimmed name. The comparison
// is exact: a difference in case means the name is not offered.
bool offers(const NameGroups& g, std::string_view name) {
    for (const auto& group : g.groups)
        for (const auto& o : group.items)
            if (trim_unicode(o.name) == name) return true;
    return false;
}

// A name no taxonomy vouches for still goes into keywords and XMP: it must
// be short and hold no control character.
bool plain_short_name(std::string_view name) {
    std::size_t chars = 0;
    for (std::size_t i = 0; i < name.size(); ++i) {
        const auto b = static_cast<unsigned char>(name[i]);
        // Bytes of the form 10xxxxxx continue a UTF-8 character and are not counted, so "é" (C3
        // A9) is one character although it takes two bytes.
        if ((b & 0xC0) != 0x80) ++chars;
        if (b < 0x20 || b == 0x7F) return false;
        // U+0080..U+009F, the C1 controls, are C2 80..C2 9F in UTF-8.
        if (b == 0xC2 && i + 1 < name.size()) {
            const auto next = static_cast<unsigned char>(name[i + 1]);
            if (next >= 0x80 && next <= 0x9F) return false;
        }
    }
    // The limit is in characters, not bytes: 200 pass and 201 do not, and 200 four-byte characters
    // make 800 bytes.
    return chars <= kMaxUncheckedName;
}

// The order of the cascade decides, not the order of the map: with choices stored for "de" and
// "en" and the cascade "de", "en", the German one is returned. `language` is written only on a
// hit, so the caller must look at the result before using it.
std::optional<std::string> choice_in(const store::SpeciesNameChoices& choices, std::int64_t node,
                                     std::span<const std::string> cascade, std::string* language = nullptr) {
    for (const auto& code : cascade)
        if (auto it = choices.find({node, code}); it != choices.end()) {
            if (language) *language = code;
            return it->second;
        }
    return std::nullopt;
}

// A failed read counts as no choices, so the picker and the counts still answer with the
// taxonomy's own data. The reader is held only until this returns.
store::SpeciesNameChoices read_choices(const TaxonomyContext& ctx, std::span<const std::int64_t> nodes) {
    auto reader = ctx.read_pool->lock();
    auto c = store::species_name_choices(*reader, nodes);
    return c ? std::move(*c) : store::SpeciesNameChoices{};
}

}  // namespace

std::vector<std::string> body_languages(const std::optional<std::vector<std::string>>& langs,
                                        const std::optional<std::string>& lang) {
    if (langs && !langs->empty()) return *langs;
    return {lang ? *lang : std::string("en")};
}

// Builds the answer in layers, each overwriting the one before: the taxonomy's names, the user's
// species choices, then, for the body route, the names of regional forms and the choices made for
// those. The taxonomy stays locked throughout because `db` is used down to the form cascade; the
// read pool is therefore used inside that lock, in the order taxonomy first, reader second.
Response common_names(const TaxonomyContext& ctx, const CommonNamesRequest& req) {
    std::lock_guard lock(ctx.taxonomy->mu);
    if (!ctx.taxonomy->db) return Response::json({{"names", json::object()}, {"error", kTaxonomyNotLoaded}});
    TaxonomyDb& db = *ctx.taxonomy->db;

    auto found = req.strict ? db.common_names_chain(req.names, req.languages)
                            : db.common_names_cascade(req.names, req.languages);
    // Only this look-up can fail the whole reply. The index names, the nameless list and the form
    // names below fall back to nothing when their look-ups fail.
    if (!found) return error_reply(500, found.error(), "common names");
    TaxonomyDb::NameMap names = std::move(*found);
    // Choices are laid over with the cascade that ends in English, strict or not.
    kw::apply_name_choices(*ctx.read_pool, db, req.names, req.languages, names);

    auto index_names = db.index_common_names(req.names);
    TaxonomyDb::NameMap index = index_names ? std::move(*index_names) : TaxonomyDb::NameMap{};
    // Comes after the choices are laid over, since the look-up is given `names` and should see the
    // names the user picked as well.
    auto nameless_found = db.nameless(req.names, names);
    std::vector<std::string> nameless = nameless_found ? std::move(*nameless_found) : std::vector<std::string>{};
    const auto renamed = kw::renamed_map(db, req.names);

    if (req.with_forms) {
        if (auto local = db.form_names_for(req.names, req.languages)) {
            const std::string en[] = {"en"};
            auto english = db.form_names_for(req.names, en);
            for (const auto& [trinomial, name] : *local) {
                // A form that got a name here must leave the nameless list, which was computed
                // before forms were looked at.
                std::erase(nameless, trinomial);
                // The English name is added to the index only if it differs from both the local
                // name and the trinomial. A German request with "Kohlmeise" gets "Great Tit" as
                // well; for an English request the two are equal and nothing is added.
                if (english)
                    if (auto e = english->find(trinomial);
                        e != english->end() && e->second != name && e->second != trinomial)
                        index[trinomial] = e->second;
                names[trinomial] = name;
            }
        }
        const auto cascade = kw::expand_languages(db, req.languages);
        // Runs last so that the user's choice replaces the form name the taxonomy gave. The second
        // member of the choice is the name, the first its language.
        for (auto& [trinomial, choice] : kw::form_choices(*ctx.read_pool, req.names, cascade))
            names[trinomial] = choice.second;
    }

    // Names without other names get no key at all, rather than an empty entry.
    json former = json::object();
    for (const auto& n : req.names)
        if (auto others = quillo_core::species_current::other_names(n); !others.empty()) former[n] = others;

    return Response::json({{"names", names},
                           {"scientific", renamed},
                           {"index", index},
                           {"nameless", nameless},
                           {"former", std::move(former)}});
}

// Tries a three-part name as a regional form first, even when ids are sent too, and otherwise
// resolves one species node. The lock is a unique_lock so that each path can release the taxonomy
// before it reads the stored choices.
Response name_options(const TaxonomyContext& ctx, const NameOptionsRequest& req) {
    std::unique_lock lock(ctx.taxonomy->mu);
    if (!ctx.taxonomy->db) return Response::json({{"error", kTaxonomyNotLoaded}});
    TaxonomyDb& db = *ctx.taxonomy->db;

    if (req.name) {
        const std::string trinomial(trim_unicode(*req.name));
        if (is_trinomial(trinomial)) {
            auto groups = db.form_name_groups(trinomial, req.languages);
            if (groups && *groups) {
                // The cascade is worked out from `db`, so it must be ready before the unlock;
                // after that line `db` must not be touched, while `groups` is a local result that
                // stays usable.
                const auto cascade = kw::expand_languages(db, req.languages);
                lock.unlock();
                const std::string one[] = {trinomial};
                const auto chosen = kw::form_choices(*ctx.read_pool, one, cascade);
                // A null node together with "form" tells the client that this picker belongs to a
                // form; a later choice is then stored by form and not by node.
                json out{{"node", nullptr}, {"form", trinomial}, {"chosen", nullptr}, {"chosenLanguage", nullptr}};
                put_groups(out, **groups);
                if (auto it = chosen.find(trinomial); it != chosen.end()) {
                    out["chosenLanguage"] = it->second.first;
                    out["chosen"] = it->second.second;
                }
                return Response::json(out);
            }
            // No such form, or its look-up failed: perhaps a species.
        }
    }

    std::optional<std::int64_t> node;
    // The first key present decides: node id, then catalog id, then name. A catalog id that leads
    // nowhere ends in the 404 below even if a name was sent along with it.
    if (req.node_id) {
        node = req.node_id;
    } else if (req.catalog_id) {
        // The look-up can fail or find nothing; both leave `node` empty and end as "species not
        // found".
        if (auto n = db.node_id_for_catalog(*req.catalog_id)) node = *n;
    } else if (req.name) {
        const std::string one[] = {*req.name};
        if (auto n = db.node_ids_for(one))
            if (auto it = n->find(*req.name); it != n->end()) node = it->second;
    }
    if (!node) return error_reply(404, "species not found");

    auto groups = db.name_groups(*node, req.languages);
    if (!groups) return error_reply(500, groups.error(), "name options");
    const auto cascade = kw::expand_languages(db, req.languages);
    lock.unlock();

    const std::int64_t one[] = {*node};
    std::string language;
    const auto chosen = choice_in(read_choices(ctx, one), *node, cascade, &language);
    // `language` means something only when a choice was found, so chosenLanguage is null whenever
    // chosen is null.
    json out{{"node", *node}, {"chosen", or_null(chosen)}, {"chosenLanguage", chosen ? json(language) : json(nullptr)}};
    put_groups(out, *groups);
    return Response::json(out);
}

// Resolves names and catalog ids to nodes, counts per node, and writes the results back under the
// keys the client sent. Look-ups that need the taxonomy are gathered before the unlock, and the
// choices are read after it.
Response name_counts(const TaxonomyContext& ctx, const NameCountsRequest& req) {
    std::unique_lock lock(ctx.taxonomy->mu);
    if (!ctx.taxonomy->db) return Response::json({{"counts", json::object()}, {"error", kTaxonomyNotLoaded}});
    TaxonomyDb& db = *ctx.taxonomy->db;

    // Pairs of request key and node. If a name and catalog id 17 both lead to node 5, there are
    // two pairs here but a single 5 in `ids`, and both keys get the same count.
    std::vector<std::pair<std::string, std::int64_t>> keys;
    if (req.names)
        if (auto nodes = db.node_ids_for(*req.names))
            for (const auto& n : *req.names)
                if (auto it = nodes->find(n); it != nodes->end()) keys.emplace_back(n, it->second);
    // Catalog ids become decimal text because they share one JSON object with the names: id 17 is
    // answered under "17". Ids without a node are dropped.
    for (auto id : req.catalog_ids)
        if (auto n = db.node_id_for_catalog(id); n && *n) keys.emplace_back(std::to_string(id), **n);

    std::vector<std::int64_t> ids;
    for (const auto& k : keys) ids.push_back(k.second);
    // unique removes only neighbouring duplicates, so the sort has to come first.
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    auto found = db.name_counts(ids, req.languages);
    // A failed count becomes an empty map, which turns into zeros below instead of failing the
    // reply.
    const auto species_counts = found ? std::move(*found) : std::map<std::int64_t, std::int64_t>{};
    std::map<std::string, std::int64_t> form_counts;
    if (req.names)
        if (auto f = db.form_name_counts(*req.names, req.languages)) form_counts = std::move(*f);
    const auto cascade = kw::expand_languages(db, req.languages);
    lock.unlock();

    const auto choices = read_choices(ctx, ids);
    json counts = json::object(), chosen = json::object();
    for (const auto& [key, node] : keys) {
        auto c = species_counts.find(node);
        // A resolved key without a count gets 0. A name that resolved to neither a node nor a form
        // has no key at all, so the client can tell the two apart.
        counts[key] = c == species_counts.end() ? 0 : c->second;
        if (auto name = choice_in(choices, node, cascade)) chosen[key] = *name;
    }
    // Forms are written after species, so where one text is both, the form's count and choice
    // stand. Choices are asked only for forms that came back with a count.
    std::vector<std::string> trinomials;
    for (const auto& [trinomial, n] : form_counts) {
        counts[trinomial] = n;
        trinomials.push_back(trinomial);
    }
    for (const auto& [trinomial, choice] : kw::form_choices(*ctx.read_pool, trinomials, cascade))
        chosen[trinomial] = choice.second;
    return Response::json({{"counts", std::move(counts)}, {"chosen", std::move(chosen)}});
}

// Stores the choice if a name is given and clears it if the name is absent or blank. A new name is
// checked under the taxonomy's lock, which is released before the writer is taken; clearing skips
// that check and so works without a taxonomy.
Response name_choice(const TaxonomyContext& ctx, const NameChoiceRequest& req) {
    // Language codes are stored trimmed and in lower case, so " DE " and "de" address the same
    // choice.
    const std::string language = quillo_core::taxonomy::unicode_lower(trim_unicode(req.language));
    if (language.empty()) return error_reply(400, "language required");
    std::optional<std::string> name;
    if (req.name)
        if (auto t = trim_unicode(*req.name); !t.empty()) name = std::string(t);
    const std::string one_language[] = {language};

    // A non-blank form takes precedence over a node id sent in the same body; a blank one counts
    // as absent and leads on to the node id.
    const std::string form = req.form ? std::string(trim_unicode(*req.form)) : std::string();
    if (!form.empty()) {
        if (name) {
            // Stays false without a taxonomy or when the look-up fails, so a new form name is
            // refused in those cases. For a species, a missing taxonomy is treated more leniently
            // below.
            bool offered = false;
            {
                // The inner scope ends this lock before the writer is locked; widening it would
                // hold both at once.
                std::lock_guard lock(ctx.taxonomy->mu);
                if (ctx.taxonomy->db)
                    if (auto g = ctx.taxonomy->db->form_name_groups(form, one_language); g && *g)
                        offered = offers(**g, *name);
            }
            if (!offered) return error_reply(400, std::string(kFormNameRefused));
        }
        auto w = ctx.writer->lock();
        auto r = name ? store::set_form_name_choice(*w, form, language, *name)
                      : store::clear_form_name_choice(*w, form, language);
        if (!r) return error_reply(500, r.error(), "name choice");
        return Response::json({{"ok", true}, {"form", form}, {"language", language}, {"name", or_null(name)}});
    }

    if (!req.node_id) return error_reply(400, "nodeId or form required");
    const std::int64_t node = *req.node_id;
    if (name) {
        std::optional<bool> offered;  // none: no taxonomy to ask
        {
            std::lock_guard lock(ctx.taxonomy->mu);
            if (ctx.taxonomy->db) {
                auto g = ctx.taxonomy->db->name_groups(node, one_language);
                // A failed look-up gives false, not none: the taxonomy is there but did not
                // confirm the name, so the name is refused.
                offered = g && offers(*g, *name);
            }
        }
        if (offered && !*offered) return error_reply(400, std::string(kSpeciesNameRefused));
        // Reached with no answer only when no taxonomy is loaded; then the form of the name is all
        // that can be checked.
        if (!offered && !plain_short_name(*name))
            return error_reply(
                400, fmt::format("name must be at most {} characters without control characters", kMaxUncheckedName));
    }
    auto w = ctx.writer->lock();
    auto r = name ? store::set_species_name_choice(*w, node, language, *name)
                  : store::clear_species_name_choice(*w, node, language);
    if (!r) return error_reply(500, r.error(), "name choice");
    return Response::json({{"ok", true}, {"node", node}, {"language", language}, {"name", or_null(name)}});
}

// Without a taxonomy the list is simply empty, with no error key.
Response locales(const TaxonomyContext& ctx) {
    std::lock_guard lock(ctx.taxonomy->mu);
    if (!ctx.taxonomy->db) return Response::json({{"locales", json::array()}});
    auto rows = ctx.taxonomy->db->locales();
    if (!rows) return error_reply(500, rows.error(), "locales");
    json list = json::array();
    for (const auto& l : *rows) list.push_back(quillo_core::taxonomy::to_json(l));
    return Response::json({{"locales", std::move(list)}});
}

namespace {

// The trimmed non-empty pieces of a comma-separated text, in order.
std::vector<std::string> comma_pieces(std::string_view text) {
    std::vector<std::string> out;
    while (true) {
        auto comma = text.find(',');
        // When no comma is left, find gives npos and substr takes the whole rest, so the last
        // piece is handled before the return. "a, ,b" gives "a" and "b".
        if (auto t = trim_unicode(text.substr(0, comma)); !t.empty()) out.emplace_back(t);
        if (comma == std::string_view::npos) return out;
        text.remove_prefix(comma + 1);
    }
}

ex::Extracted<std::optional<std::string>> text_query(const Request& req, std::string_view key) {
    return ex::query_field<std::string>(req, key);
}

// Only `names` is required. with_forms is set here and not read from the body, so the GET route,
// which leaves it false, answers without regional forms.
quillo_core::Result<CommonNamesRequest> decode_common_names_body(const json& body) {
    CommonNamesRequest r;
    r.names = TRY(ex::list_field<std::string>(body, "names"));
    auto langs = TRY(ex::optional_list_field<std::string>(body, "langs"));
    auto lang = TRY(ex::optional_field<std::string>(body, "lang"));
    r.languages = body_languages(langs, lang);
    r.strict = TRY(ex::optional_field<bool>(body, "strict")).value_or(false);
    r.with_forms = true;
    return r;
}

// Every field is optional: a body of {} is accepted and gives empty counts.
quillo_core::Result<NameCountsRequest> decode_name_counts_body(const json& body) {
    NameCountsRequest r;
    r.names = TRY(ex::optional_list_field<std::string>(body, "names"));
    r.catalog_ids = TRY(ex::optional_list_field<std::int64_t>(body, "catalogIds")).value_or(std::vector<std::int64_t>{});
    auto langs = TRY(ex::optional_list_field<std::string>(body, "langs"));
    auto lang = TRY(ex::optional_field<std::string>(body, "lang"));
    r.languages = body_languages(langs, lang);
    return r;
}

// Only the language is required at this point. Whether a node id or a form is there is checked in
// name_choice, since either will do.
quillo_core::Result<NameChoiceRequest> decode_name_choice_body(const json& body) {
    NameChoiceRequest r;
    r.node_id = TRY(ex::optional_field<std::int64_t>(body, "nodeId"));
    r.form = TRY(ex::optional_field<std::string>(body, "form"));
    r.language = TRY(ex::field<std::string>(body, "language"));
    r.name = TRY(ex::optional_field<std::string>(body, "name"));
    return r;
}

// A handler over a decoded body, run in the route's lane.
template <class T, class Decode, class Fn>
Handler blocking_json(BlockingPool& pool, Decode decode, Fn fn) {
    // The decoder and the function are moved into the handler because it outlives this call. A
    // body that does not decode is answered with the extraction error, and `fn` does not run.
    return blocking_handler(pool, [decode = std::move(decode), fn = std::move(fn)](Request& req) {
        auto v = ex::json_as<T>(req, decode);
        if (!v) return v.error().response();
        return fn(*v);
    });
}

}  // namespace

// Each handler captures its own copy of `ctx`, as the reference passed in may be gone by the time
// a request arrives. What the context points to must outlive the router's use of these handlers.
void register_routes(Router& router, const TaxonomyContext& ctx) {
    auto& pool = *ctx.blocking;
    router.get("/taxonomy/common-names", blocking_handler(pool, [ctx](Request& req) {
                   // A query value that cannot be read ends the request with its own error; a
                   // missing one is an empty optional and is accepted.
                   auto names = text_query(req, "names");
                   if (!names) return names.error().response();
                   auto langs = text_query(req, "langs");
                   if (!langs) return langs.error().response();
                   auto lang = text_query(req, "lang");
                   if (!lang) return lang.error().response();
                   auto strict = text_query(req, "strict");
                   if (!strict) return strict.error().response();
                   CommonNamesRequest r;
                   if (*names) r.names = comma_pieces(**names);
                   r.languages = kw::cascade_from(*langs, *lang);
                   // Only the literal "1" turns strict on; "true" or a missing value leaves it
                   // off, whereas the body route takes a JSON boolean.
                   r.strict = *strict == "1";
                   return common_names(ctx, r);
               }),
               RouteOptions().light());
    router.post("/taxonomy/common-names",
                blocking_json<CommonNamesRequest>(pool, decode_common_names_body,
                                                  [ctx](const CommonNamesRequest& r) { return common_names(ctx, r); }),
                RouteOptions().json().light());
    router.get("/taxonomy/name-options", blocking_handler(pool, [ctx](Request& req) {
                   NameOptionsRequest r;
                   auto catalog = ex::query_field<std::int64_t>(req, "catalogId");
                   if (!catalog) return catalog.error().response();
                   auto node = ex::query_field<std::int64_t>(req, "nodeId");
                   if (!node) return node.error().response();
                   auto name = text_query(req, "name");
                   if (!name) return name.error().response();
                   auto langs = text_query(req, "langs");
                   if (!langs) return langs.error().response();
                   auto lang = text_query(req, "lang");
                   if (!lang) return lang.error().response();
                   r.catalog_id = *catalog;
                   r.node_id = *node;
                   r.name = *name;
                   r.languages = kw::cascade_from(*langs, *lang);
                   return name_options(ctx, r);
               }),
               RouteOptions().light());
    router.post("/taxonomy/name-counts",
                blocking_json<NameCountsRequest>(pool, decode_name_counts_body,
                                                 [ctx](const NameCountsRequest& r) { return name_counts(ctx, r); }),
                RouteOptions().json().light());
    router.post("/taxonomy/name-choice",
                blocking_json<NameChoiceRequest>(pool, decode_name_choice_body,
                                                 [ctx](const NameChoiceRequest& r) { return name_choice(ctx, r); }),
                RouteOptions().json());
    router.get("/taxonomy/locales", blocking_handler(pool, [ctx](Request&) { return locales(ctx); }),
               RouteOptions().light());
}

}  // namespace quillo_tauri::server::naming
