/*
 * Builds the species page as one JSON value from a series of SQL statements over a single
 * temporary table. The table holds the scoped boxes, each with a card key; the first statement
 * creates the cards, and the later ones look a card up by that key to add covers, groups and
 * catalogs. When a families filter is set, cards without a photo in the listed groups are removed
 * before those lookups, so their rows find no card and are skipped. The totals come last, and a
 * final pass puts the cards back in the order of the first statement while counting species and
 * families.
 */
#include "app/home_index/species_cards_sql.h"

#include <cmath>
#include <set>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "app/home_index/group_sets.h"
#include "core/recognition/breed/labels.h"
#include "core/taxonomy/taxonomy_db.h"
#include "core/text/text.h"

namespace quillo_tauri::server {

namespace db = quillo_core::db;
using nlohmann::json;

namespace {

// Lets the statements below say `FROM r`. The text appended to it must start with a SELECT, or
// with a comma and a further CTE as the covers statement does.
constexpr std::string_view kPrefix = "WITH r AS (SELECT * FROM temp.species_cards_r)";

// A missing value becomes the caller's default, but NaN and infinity become null, as JSON has no
// number for them. For the top score, no value gives 0.0 and NaN gives null.
json number(std::optional<double> v, json missing) {
    if (!v) return missing;
    return std::isfinite(*v) ? json(*v) : json(nullptr);
}

json text_or_null(const std::optional<std::string>& v) { return v ? json(*v) : json(nullptr); }

// Drops the working table however the call ends; a failed drop changes
// nothing of the answer.
struct WorkingTable {
    // Held by reference, so the connection must outlive this guard.
    db::Connection& conn;
    ~WorkingTable() { (void)conn.exec("DROP TABLE IF EXISTS temp.species_cards_r"); }
};

// Rebuilds the error from its message alone; whatever else it held is not passed on.
quillo_core::Error db_error(quillo_core::Error e) { return quillo_core::Error(e.message()); }

}  // namespace

quillo_core::Result<json> species_cards_value(db::Connection& conn, const CardScope& scope,
                                              const quillo_core::collections::GearGroupMap& groups, float threshold,
                                              const CardsStepHook& before_step) {
    // The hook may be empty, and calling an empty std::function throws, hence the test.
    auto step = [&](std::string_view name) {
        if (before_step) before_step(name);
    };
    // Binds are positional: the scope's own go first and those for the detections after them, so
    // this order must match the placeholders in the text of `retained_cte`.
    ScopeBinds binds = scope.binds(threshold);
    append_binds(binds, scope.det_binds());

    // The working table: the scoped rows once, with the card breed and key.
    const std::string breed = quillo_core::breed::dog_card_breed_sql("r", "r.sci", scope.breed_cards);
    // The breed expression is pasted in twice and gets no bind of its own. A row with sci "Canis
    // familiaris" and breed "pug" gets the key "Canis familiaris#pug"; with a NULL breed the
    // concatenation is NULL and COALESCE leaves the plain sci. A NULL sci makes the key NULL,
    // which is why the statements below filter on sci.
    const std::string create = "CREATE OR REPLACE TEMP TABLE species_cards_r AS " + retained_cte(scope) +
                               " SELECT *, " + breed + " AS bkey, r.sci || COALESCE('#' || " + breed +
                               ", '') AS ck FROM r";
    if (auto made = conn.query(create, to_params(binds)); !made) return std::unexpected(db_error(made.error()));
    // Declared once the table exists, so each return from here on drops it. The query results
    // below live in inner blocks and are therefore released before the drop.
    WorkingTable table{conn};
    auto run = [&](std::string_view name, std::string_view sql, const db::Params& p = {}) {
        step(name);
        return conn.query(std::string(kPrefix) + std::string(sql), p);
    };

    // Cards, in the order the database gives them.
    std::vector<std::string> keys;
    // A hash map has no useful order, so `keys` remembers the order in which the cards were read.
    std::unordered_map<std::string, json> cards;
    {
        // `photos` counts distinct lr_id while the other two counts are of boxes: two boxes on one
        // photo give 1 photo and a total of 2.
        auto rows = run("cards",
                        "\nSELECT ck,\nany_value(nm), any_value(fam),\nCOUNT(DISTINCT lr_id), COUNT(*),\n"
                        "COUNT(*) FILTER (state IN ('validated','overridden')),\n"
                        "MAX(rating), CAST(MAX(day) AS VARCHAR), MAX(aes), MAX(iucn),\n"
                        "string_agg(DISTINCT breed, '|')\nFILTER (breed IS NOT NULL AND breed <> 'wolf'),\n"
                        "any_value(ord),\nAVG(conf),\nany_value(sci), any_value(bkey)\n"
                        "FROM r WHERE sci IS NOT NULL GROUP BY ck");
        if (!rows) return std::unexpected(db_error(rows.error()));
        auto read = rows->for_each([&](const db::Row& r) {
            auto ck = r.opt_str(0);
            auto sci = r.opt_str(13);
            auto photos = r.opt_i64(3);
            auto total = r.opt_i64(4);
            auto validated = r.opt_i64(5);
            // A row lacking its key, its sci or one of its counts makes no card; returning true
            // moves on to the next row.
            if (!ck || !sci || !photos || !total || !validated) return true;
            auto name = r.opt_str(1);
            // A name made up of blanks is reported as null rather than as an empty title.
            if (name && quillo_core::taxonomy::trim_unicode(*name).empty()) name.reset();
            json breeds = json::array();
            if (auto joined = r.opt_str(10)) {
                std::string_view rest = *joined;
                // Splits the joined breeds: "husky|pug" yields "husky", then "pug", where no bar
                // is found and the loop ends. Empty pieces are left out.
                for (;;) {
                    const auto bar = rest.find('|');
                    const std::string_view piece = rest.substr(0, bar);
                    if (!piece.empty()) breeds.push_back(std::string(piece));
                    if (bar == std::string_view::npos) break;
                    rest.remove_prefix(bar + 1);
                }
            }
            json card = {{"sci", *sci},
                         {"name", text_or_null(name)},
                         {"family", text_or_null(r.opt_str(2))},
                         {"order", text_or_null(r.opt_str(11))},
                         {"photos", *photos},
                         {"detTotal", *total},
                         {"detValidated", *validated},
                         {"maxRating", r.opt_i64(6).value_or(0)},
                         {"lastDate", r.opt_str(7).value_or("")},
                         {"topScore", number(r.opt_f64(8), 0.0)},
                         {"maxRarity", number(r.opt_f64(9), 0.0)},
                         {"confAvg", number(r.opt_f64(12), nullptr)},
                         {"covers", json::array()},
                         {"groups", json::array()},
                         {"catalogs", json::array()},
                         {"breeds", std::move(breeds)}};
            // There are three outcomes: a breed key is written as it is, a dog without one under
            // breed cards says "none", and any other card has no "breed" member at all.
            if (auto bkey = r.opt_str(14))
                card["breed"] = *bkey;
            else if (scope.breed_cards && quillo_core::breed::is_dog(*sci))
                card["breed"] = "none";
            keys.push_back(*ck);
            cards[*ck] = std::move(card);
            return true;
        });
        if (!read) return std::unexpected(db_error(read.error()));
    }

    // The families filter: a card stays when it has photos in a listed
    // group, and counts only those.
    const bool filtered = !scope.fams.empty();
    GroupSets sets;
    std::unordered_set<std::int64_t> in_union;
    if (filtered) {
        bool failed = false;
        sets = fams_species_sets(conn, scope, groups, threshold, &failed);
        // Cards counted from part of the families' sets would be wrong, and
        // cached as if right.
        if (failed) return quillo_core::fail("the families filter could not be read");
        // Photos of the listed groups are merged into one set before counting, so groups holding
        // {1, 2} and {2, 3} give 3 photos, not 4.
        std::unordered_map<std::string, std::size_t> kept;
        for (const auto& [key, by_group] : sets) {
            std::unordered_set<std::int64_t> photos;
            for (const auto& name : scope.fams)
                if (auto g = by_group.find(name); g != by_group.end()) photos.insert(g->second.begin(), g->second.end());
            if (!photos.empty()) kept[key] = photos.size();
        }
        // `erase` returns the next iterator, which keeps the loop valid while it removes cards.
        // Just "photos" is replaced on a card that stays; its box counts, rating and last date
        // still cover the whole scope. The erased keys remain in `keys` and are passed over at
        // assembly.
        for (auto it = cards.begin(); it != cards.end();) {
            auto k = kept.find(it->first);
            if (k == kept.end()) {
                it = cards.erase(it);
            } else {
                it->second["photos"] = k->second;
                ++it;
            }
        }
        in_union = fams_photo_union(sets, scope.fams);
    }
    // The pointer stays good because nothing is added to or removed from `cards` between here and
    // the assembly. Null means a card dropped by the filter or never made.
    auto card_of = [&](const std::optional<std::string>& ck) -> json* {
        if (!ck) return nullptr;
        auto it = cards.find(*ck);
        return it == cards.end() ? nullptr : &it->second;
    };

    // Covers: each photo's best box for the card, three photos best first.
    // The four sides are taken from that one box as a whole: ARG_MAX
    // skips NULL arguments, so one call per side would fill a missing side
    // from another box of the photo. Boxes of a photo with the same score
    // go to the first one by id, as on the index road.
    {
        // Photos with equal scores are ranked by lr_id, which keeps the choice of three stable.
        // The outer ORDER BY matters too: covers are appended as the rows arrive, so it is what
        // puts the best first.
        auto rows = run("covers",
                        "\n, per_photo AS (\nSELECT ck, lr_id, ANY_VALUE(tv) AS tv, MAX(cscore) AS score,\n"
                        "FIRST({'x': bx, 'y': by_, 'w': bw, 'h': bh} ORDER BY cscore DESC, did) AS box\n"
                        "FROM r WHERE sci IS NOT NULL GROUP BY ck, lr_id\n)\n"
                        "SELECT ck, lr_id, tv, struct_extract(box, 'x'), struct_extract(box, 'y'), "
                        "struct_extract(box, 'w'), struct_extract(box, 'h') FROM (\n"
                        "SELECT *, ROW_NUMBER() OVER (PARTITION BY ck ORDER BY score DESC, lr_id) AS rn\n"
                        "FROM per_photo\n) WHERE rn <= 3 ORDER BY ck, rn");
        if (!rows) return std::unexpected(db_error(rows.error()));
        auto read = rows->for_each([&](const db::Row& r) {
            json* card = card_of(r.opt_str(0));
            auto lr_id = r.opt_str(1);
            if (!card || !lr_id) return true;
            auto x = r.opt_f64(3), y = r.opt_f64(4), w = r.opt_f64(5), h = r.opt_f64(6);
            // A box with one side missing is given as null as a whole, never as a partial
            // rectangle; the cover itself is still listed.
            json bbox = x && y && w && h ? json{{"x", number(x, nullptr)},
                                                {"y", number(y, nullptr)},
                                                {"w", number(w, nullptr)},
                                                {"h", number(h, nullptr)}}
                                         : json(nullptr);
            (*card)["covers"].push_back({{"lrId", *lr_id}, {"v", r.opt_i64(2).value_or(0)}, {"bbox", std::move(bbox)}});
            return true;
        });
        if (!read) return std::unexpected(db_error(read.error()));
    }

    // Groups: one entry per (taxonomy class, detector class) pair.
    {
        // Boxes whose class is NULL form a group of their own, written with a null member.
        auto rows = run("groups", "\nSELECT ck, cls, acls, COUNT(*) FROM r WHERE sci IS NOT NULL GROUP BY ck, cls, acls");
        if (!rows) return std::unexpected(db_error(rows.error()));
        auto read = rows->for_each([&](const db::Row& r) {
            json* card = card_of(r.opt_str(0));
            auto n = r.opt_i64(3);
            if (!card || !n) return true;
            (*card)["groups"].push_back(
                {{"cls", text_or_null(r.opt_str(1))}, {"animalClass", text_or_null(r.opt_str(2))}, {"n", *n}});
            return true;
        });
        if (!read) return std::unexpected(db_error(read.error()));
    }

    // Catalogs holding the card's photos.
    {
        auto rows = run("catalogs",
                        "\nSELECT ck, cat FROM r WHERE sci IS NOT NULL AND cat IS NOT NULL GROUP BY ck, cat");
        if (!rows) return std::unexpected(db_error(rows.error()));
        auto read = rows->for_each([&](const db::Row& r) {
            json* card = card_of(r.opt_str(0));
            auto cat = r.opt_str(1);
            if (card && cat) (*card)["catalogs"].push_back(*cat);
            return true;
        });
        if (!read) return std::unexpected(db_error(read.error()));
    }

    // Distinct photos: the union of the listed groups under the filter.
    std::int64_t photos_distinct = 0;
    if (filtered) {
        // Answered from the sets already read, so under the filter no "photos" statement runs and
        // the hook is not called for it.
        photos_distinct = static_cast<std::int64_t>(fams_distinct_from_sets(sets, scope.fams));
    } else {
        auto rows = run("photos", " SELECT COUNT(DISTINCT lr_id) FROM r WHERE sci IS NOT NULL");
        if (!rows) return std::unexpected(db_error(rows.error()));
        auto read = rows->for_each([&](const db::Row& r) {
            photos_distinct = r.opt_i64(0).value_or(0);
            // The aggregate has a single row, so reading stops here.
            return false;
        });
        if (!read) return std::unexpected(db_error(read.error()));
    }
    // Applies the families filter to the totals by photo id. A row without an id never counts,
    // filter or not.
    auto counts = [&](const std::optional<std::int64_t>& iid) {
        return iid && (!filtered || in_union.contains(*iid));
    };

    // Distinct places of the photos with a card.
    std::set<std::string> places;
    {
        // The photo id is selected beside the place so that the filter can be applied here; the
        // set then reduces a place shared by several photos to one.
        auto rows = run("places", " SELECT DISTINCT iid, pk FROM r WHERE sci IS NOT NULL AND pk IS NOT NULL");
        if (!rows) return std::unexpected(db_error(rows.error()));
        auto read = rows->for_each([&](const db::Row& r) {
            auto pk = r.opt_str(1);
            if (pk && counts(r.opt_i64(0))) places.insert(*pk);
            return true;
        });
        if (!read) return std::unexpected(db_error(read.error()));
    }

    // Photos with a card and no identified box left to validate, in scope
    // or not.
    std::int64_t validated_photos = 0;
    {
        // The inner query reads `detections` and not `r`, so a box left out by the scope can still
        // hold its photo back. COALESCE makes a NULL state count as not validated; without it the
        // NOT IN would be NULL and such a box would be overlooked. A photo with one validated and
        // one stateless identified box above the threshold is therefore not counted.
        auto rows = run("validated",
                        std::string(" SELECT DISTINCT iid FROM r WHERE sci IS NOT NULL AND NOT EXISTS ( SELECT 1 FROM "
                                    "detections d WHERE d.image_id = r.iid AND (d.rtdetr_confidence IS NULL OR "
                                    "d.rtdetr_confidence >= ?) AND ") +
                            std::string(kIdentifiedSql) +
                            " AND COALESCE(d.state, '') NOT IN ('validated','overridden'))",
                        to_params(ScopeBinds{threshold}));
        if (!rows) return std::unexpected(db_error(rows.error()));
        auto read = rows->for_each([&](const db::Row& r) {
            if (counts(r.opt_i64(0))) ++validated_photos;
            return true;
        });
        if (!read) return std::unexpected(db_error(read.error()));
    }

    // Assembly, in the cards statement's order.
    json list = json::array();
    std::set<std::string> families;
    std::set<std::string> counted;
    std::int64_t rank_level = 0;
    for (const auto& key : keys) {
        auto it = cards.find(key);
        if (it == cards.end()) continue;
        json card = std::move(it->second);
        cards.erase(it);
        // `fam` and `sci` refer to text inside `card`, so both must be used before the card is
        // moved into the list.
        if (const auto& fam = card["family"]; fam.is_string()) {
            auto trimmed = quillo_core::taxonomy::trim_unicode(fam.get_ref<const std::string&>());
            if (!trimmed.empty()) families.emplace(trimmed);
        }
        const auto& sci = card["sci"].get_ref<const std::string&>();
        if (quillo_core::rank_level::is_rank_level(sci)) {
            card["rankLevel"] = true;
            ++rank_level;
        } else {
            // Breed cards of one species share their sci, so "Canis familiaris#pug" and "Canis
            // familiaris#husky" add two cards but one to "count". Rank-level entries are counted
            // per card instead.
            counted.insert(sci);
        }
        list.push_back(std::move(card));
    }
    return json{{"cards", std::move(list)},
                {"count", counted.size()},
                {"rankLevelCount", rank_level},
                {"photosDistinct", photos_distinct},
                {"familiesDistinct", families.size()},
                {"placesDistinct", places.size()},
                {"validatedPhotos", validated_photos}};
}

}  // namespace quillo_tauri::server
