// Model check of the keyword planners.
//
// Seeded random review sequences (validate, override, reject, form, breed,
// delete, revert) run over photos of one to four detections. Each planned
// action is carried out twice, the way delivery carries it out for a folder
// photo: on a plain list of hierarchical keywords and, through the XMP
// library, on a real sidecar that exiftool wrote and reads back. After every
// action both must hold
//  - every lineage (or thesaurus path) of a detection whose keywords are
//    written,
//  - under the root, only names the photo's counted detections could have
//    written, and no thesaurus path that none of them carries,
//  - every keyword of the photographer's.
// The sequences are fixed by their seeds; exiftool reads every step's
// sidecar back in one run at the end.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/db/duckdb.h"
#include "core/keywords/detection_lineage.h"
#include "core/keywords/dogs.h"
#include "core/keywords/forms.h"
#include "core/keywords/kw_action.h"
#include "core/keywords/lineage.h"
#include "core/keywords/removal_planning.h"
#include "core/keywords/plan_form_breed.h"
#include "core/keywords/plan_validate.h"
#include "core/keywords/thesaurus_paths.h"
#include "core/keywords/written_lineages.h"
#include "core/metadata/xmp/keyword_editors.h"
#include "core/metadata/xmp/packet.h"
#include "core/store/thesaurus_leaves.h"
#include "core/taxonomy/taxonomy_db.h"
#include "core/text/text.h"
#include "core/metadata/xmp/xmp_test_util.h"
#include "core/keywords/review_planning_fixture.h"
#include "support/migrated_db.h"
#include "support/test_support.h"

namespace {

namespace kw = quillo_core::keywords;
namespace xmp = quillo_core::xmp;
namespace fs = std::filesystem;
using quillo_core::taxonomy::TaxonomyDb;
using quillo_core::taxonomy::ascii_lower;
using quillo_core::taxonomy::unicode_lower;
using Path = kw::ThesaurusPath;
using Items = std::vector<std::string>;

const std::string kRoot(kw::kDefaultRoot);

// The photographer's own keywords: a tree of trips, a place path whose leaf
// is a species' name, a one-word keyword, and a flat keyword that is also a
// species' leaf (typed before the program wrote anything).
const Items kOwnPaths = {"Trips|Kenya 2024", "Places|Garden|Great Tit", "Holiday"};
const Items kOwnSubjects = {"Holiday", "Great Tit", "Kenya 2024"};

std::string joined(const Path& p) { return quillo_core::taxonomy::join_with(p, '|'); }

std::string leaf_of(const std::string& item) {
    const auto bar = item.rfind('|');
    return bar == std::string::npos ? item : item.substr(bar + 1);
}

bool has_prefix(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// ------------------------------------------------------------ carrying out an action

// One keyword list handed to a photo: a removal of names under a root, or
// the addition of a whole path.
struct Edit {
    bool remove = false;
    Path names;
    std::string root;
};

// The edits delivery makes of an action for a photo whose files take
// thesaurus paths: removals first, the user's paths in place of the
// lineage, additions last.
std::vector<Edit> edits_of(const kw::KwAction& a) {
    std::vector<Edit> out;
    if (!a.remove_names.empty()) out.push_back({true, kw::with_root(a.remove_names, kRoot), kRoot});
    std::vector<std::pair<std::string, Path>> groups;
    for (const Path& p : a.remove_paths) {
        if (p.empty()) continue;
        auto g = std::find_if(groups.begin(), groups.end(), [&](const auto& x) { return x.first == p.front(); });
        if (g == groups.end()) g = groups.insert(groups.end(), {p.front(), {}});
        if (std::find(g->second.begin(), g->second.end(), p.back()) == g->second.end()) g->second.push_back(p.back());
    }
    for (auto& [root, leaves] : groups) out.push_back({true, leaves, root});
    if (!a.add_paths.empty()) {
        for (const Path& p : a.add_paths) out.push_back({false, p, ""});
    } else if (!a.add_lineage.empty()) {
        out.push_back({false, kw::with_root(a.add_lineage, kRoot), ""});
    }
    return out;
}

// The plain keyword list: a path added replaces its ancestors and case
// variants; a removal takes every item under the root (and every one-word
// item) whose leaf is one of the names, ignoring case.
void apply_to_list(Items& items, const Edit& e) {
    if (e.names.empty()) return;
    if (!e.remove) {
        const std::string path = unicode_lower(joined(e.names));
        std::erase_if(items, [&](const std::string& i) {
            const std::string l = unicode_lower(i);
            return l == path || has_prefix(path, l + "|");
        });
        items.push_back(joined(e.names));
        return;
    }
    std::set<std::string> names;
    for (const auto& n : e.names) names.insert(unicode_lower(n));
    const std::string root(quillo_core::taxonomy::trim_unicode(e.root));
    std::erase_if(items, [&](const std::string& i) {
        const bool confined = root.empty() || i.find('|') == std::string::npos || has_prefix(i, root + "|");
        return confined && names.count(unicode_lower(leaf_of(i)));
    });
}

void apply_to_sidecar(const fs::path& sidecar, const Edit& e) {
    auto r = e.remove ? xmp::remove_keywords(sidecar, e.names, e.root) : xmp::add_keywords(sidecar, e.names);
    ASSERT_TRUE(r) << r.error().to_string();
}

// ------------------------------------------------------------ what the photo must hold

// What the photo's detections, as stored now, allow and require.
struct Expect {
    Items must_hold;               // paths, root first
    std::set<std::string> names;   // lower-cased names the counted detections could have written
    std::set<std::string> paths;   // lower-cased thesaurus paths of the counted detections
};

// What a box writes and could have written, by what it is computed from:
// the same box, species, form and breed under the same setting give the
// same lists, and most steps change one box only.
struct BoxKeywords {
    Path lineage;                     // its lineage today, without the root
    std::vector<Path> paths;          // its thesaurus paths
    std::vector<std::string> names;   // every name it could have written
};
using NamesMemo = std::map<std::string, BoxKeywords>;

Expect expect_of(quillo_core::db::Connection& c, std::int64_t image_id, TaxonomyDb* tax, const std::string& spec,
                 kw::KeywordDetail detail, NamesMemo& memo) {
    Expect e;
    auto rows = c.query(
        "SELECT id, COALESCE(candidates, '[]'), validated_species, state, COALESCE(keywords_written, FALSE), "
        "COALESCE(breed, ''), COALESCE(CAST(breed_prob AS VARCHAR), ''), COALESCE(validated_form, '') "
        "FROM detections WHERE image_id = ? ORDER BY id",
        quillo_core::db::params(image_id));
    EXPECT_TRUE(rows) << rows.error().to_string();
    if (!rows) return e;
    auto all = rows->rows();
    EXPECT_TRUE(all);
    if (!all) return e;
    for (const auto& r : *all) {
        const std::int64_t id = r.i64(0);
        const std::string candidates = r.str(1), state = r.str(3);
        const bool written = r.boolean(4);
        const auto species = kw::effective_species(candidates, r.opt_str(2), state);
        if (!species) continue;
        const bool counted = written || state == "validated" || state == "overridden";
        if (!counted) continue;
        const std::string key = fmt::format("{}|{}|{}|{}|{}|{}|{}|{}", id, *species, r.str(7), r.str(5), r.str(6),
                                            candidates, spec, static_cast<int>(detail));
        auto hit = memo.find(key);
        if (hit == memo.end()) {
            BoxKeywords k;
            k.paths = kw::thesaurus_paths(c, *species, kw::detection_form(c, id), tax);
            k.lineage = kw::detection_lineage(c, id, candidates, *species, tax, spec, detail);
            k.names = kw::lineage_in_written_langs(c, id, candidates, *species, tax, spec, detail);
            hit = memo.emplace(key, std::move(k)).first;
        }
        const BoxKeywords& k = hit->second;
        if (written) {
            if (!k.paths.empty()) {
                for (const Path& p : k.paths) e.must_hold.push_back(joined(p));
            } else if (!k.lineage.empty()) {
                e.must_hold.push_back(joined(kw::with_root(k.lineage, kRoot)));
            }
        }
        for (const auto& n : k.names) e.names.insert(unicode_lower(n));
        for (const Path& p : k.paths) e.paths.insert(ascii_lower(joined(p)));
    }
    return e;
}

// The faults of one keyword state; `subjects` (the flat keywords) only for
// a sidecar.
std::vector<std::string> faults(const Items& items, const Items* subjects, const Expect& e) {
    std::vector<std::string> out;
    for (const auto& own : kOwnPaths)
        if (std::find(items.begin(), items.end(), own) == items.end())
            out.push_back("the photographer's keyword is gone: " + own);
    if (subjects)
        for (const auto& own : kOwnSubjects)
            if (std::find(subjects->begin(), subjects->end(), own) == subjects->end())
                out.push_back("the photographer's flat keyword is gone: " + own);
    for (const auto& m : e.must_hold) {
        const std::string lm = unicode_lower(m);
        const bool held = std::any_of(items.begin(), items.end(), [&](const std::string& i) {
            const std::string li = unicode_lower(i);
            return li == lm || has_prefix(li, lm + "|");
        });
        if (!held) out.push_back("a written detection's keywords are missing: " + m);
    }
    Items own_left = items;
    for (const auto& own : kOwnPaths)
        if (auto it = std::find(own_left.begin(), own_left.end(), own); it != own_left.end()) own_left.erase(it);
    for (const auto& i : own_left) {
        const bool allowed = has_prefix(i, kRoot + "|") ? e.names.count(unicode_lower(leaf_of(i))) > 0
                                                        : e.paths.count(ascii_lower(i)) > 0;
        if (!allowed) out.push_back("no counted detection could have written: " + i);
        if (subjects && std::find(subjects->begin(), subjects->end(), leaf_of(i)) == subjects->end())
            out.push_back("the leaf of a written path is not a flat keyword: " + i);
    }
    return out;
}

std::string describe(const std::vector<std::string>& v) {
    std::string s;
    for (const auto& x : v) s += "\n    " + x;
    return s;
}

// ------------------------------------------------------------ the review simulation

struct Box {
    std::int64_t id = 0;
    bool fixed = false;  // a sibling no action touches
};

// One photo in the database with its sidecar and its plain keyword list.
struct Photo {
    std::int64_t image_id = 0;
    std::vector<Box> boxes;
    fs::path sidecar;
    Items list;
};

// The detections of the runs, their candidate labels and regional forms.
// Among them a renamed species (Parus caeruleus is now Cyanistes caeruleus),
// the wolf and the classifier's dog label under it, a rank-level label, and
// the swan that the user's thesaurus maps.
const std::vector<std::string> kLabels = {"Cygnus columbianus", "Parus major",      "Parus caeruleus",
                                          "Cyanistes caeruleus", "Canis lupus",    "Canis lupus (domestic dog)",
                                          "Felis catus",        "Anas platyrhynchos", "Corvidae sp."};
// Forms of the swan (named and not), the wolf and the mallard (whose form is
// also called Mallard), a form of a species no box has, and two clearings.
const std::vector<std::optional<std::string>> kForms = {
    std::nullopt,
    std::string("Cygnus columbianus bewickii"),
    std::string("Cygnus columbianus columbianus"),
    std::string("Canis lupus arctos"),
    std::string("Anas platyrhynchos conboschas"),
    std::string("Turdus merula azorensis"),
    std::string("  ")};
const std::vector<std::string> kBreeds = {"labrador retriever", "beagle", "wolf"};

struct Setting {
    std::string spec;
    kw::KeywordDetail detail;
};
const std::vector<Setting> kSettings = {
    {"en", kw::KeywordDetail::Full},  {"fr", kw::KeywordDetail::Full},      {"de>en", kw::KeywordDetail::Full},
    {"en", kw::KeywordDetail::Simple}, {"en+latin-leaf", kw::KeywordDetail::Full}, {"kw:latin", kw::KeywordDetail::Full},
};

class PlannerModel : public quillo_test::ReviewPlanning {
protected:
    std::int64_t add_box(std::int64_t image_id, const std::string& first, const std::string& second,
                         const std::string& state, bool written) {
        auto id = c.query_i64(
            "INSERT INTO detections (image_id, candidates, state, keywords_written) VALUES (?, ?, ?, ?) RETURNING id",
            quillo_core::db::params(image_id, candidates(first, second), state, written));
        EXPECT_TRUE(id && *id);
        return id && *id ? **id : 0;
    }

    // A photo with its sidecar as another application wrote it: only the
    // photographer's keywords.
    Photo new_photo(int n) {
        Photo p;
        auto id = c.query_i64("INSERT INTO images (lr_id, catalog) VALUES (?, 'Folder') RETURNING id",
                              quillo_core::db::params(fmt::format("fp:photo-{}", n)));
        EXPECT_TRUE(id && *id);
        p.image_id = id && *id ? **id : 0;
        p.sidecar = dir / fmt::format("photo-{}.xmp", n);
        const fs::path original = dir / "photographer.xmp";
        if (!fs::exists(original)) {
            std::vector<std::string> tags;
            for (const auto& k : kOwnPaths) tags.push_back("-XMP-lr:HierarchicalSubject=" + k);
            for (const auto& k : kOwnSubjects) tags.push_back("-XMP-dc:Subject=" + k);
            EXPECT_TRUE(make_sidecar(original, tags));
        }
        fs::copy_file(original, p.sidecar);
        p.list = kOwnPaths;
        return p;
    }

    static bool make_sidecar(const fs::path& sidecar, const std::vector<std::string>& tags) {
        std::string cmd = "exiftool -q -o " + quillo_test::xmp_util::quote(sidecar.string());
        for (const auto& t : tags) cmd += " " + quillo_test::xmp_util::quote(t);
        cmd += " >/dev/null 2>&1";
        return std::system(cmd.c_str()) == 0;
    }

    void deliver(Photo& p, const std::optional<kw::KwAction>& a) {
        if (!a) return;
        for (const Edit& e : edits_of(*a)) {
            apply_to_list(p.list, e);
            apply_to_sidecar(p.sidecar, e);
        }
    }

    void exec(const std::string& sql, const quillo_core::db::Params& params) {
        auto r = c.execute(sql, params);
        ASSERT_TRUE(r) << r.error().to_string() << "\n" << sql;
    }

    std::optional<std::string> stored_species(std::int64_t id) {
        auto r = c.query_str("SELECT validated_species FROM detections WHERE id = ?", quillo_core::db::params(id));
        return r && *r ? *r : std::nullopt;
    }
    std::string stored_state(std::int64_t id) {
        auto r = c.query_str("SELECT state FROM detections WHERE id = ?", quillo_core::db::params(id));
        return r && *r ? **r : std::string();
    }
    std::string first_label(std::int64_t id) {
        auto r = c.query_str("SELECT candidates FROM detections WHERE id = ?", quillo_core::db::params(id));
        if (!r || !*r) return {};
        auto j = nlohmann::json::parse(**r, nullptr, false);
        return j.is_array() && !j.empty() ? j[0].value("label", "") : std::string();
    }

    // One review decision, planned from the stored state, then stored and
    // delivered as the review handlers do. Returns what was done.
    std::string act(Photo& p, std::mt19937& rng, const Setting& s) {
        auto pick = [&](std::size_t n) { return static_cast<std::size_t>(rng() % n); };
        std::vector<Box*> free;
        for (auto& b : p.boxes)
            if (!b.fixed) free.push_back(&b);
        if (free.empty()) {
            // The photographer draws a box of their own.
            const std::string label = kLabels[pick(kLabels.size())];
            p.boxes.push_back({add_box(p.image_id, label, kLabels[pick(kLabels.size())], "to_review", false), false});
            return fmt::format("draw a box of {}", label);
        }
        Box& b = *free[pick(free.size())];
        const bool write = pick(4) != 0;
        const std::string state = stored_state(b.id);
        const bool decided = state == "validated" || state == "overridden";
        TaxonomyDb* taxa = &*tax;
        enum Kind { kValidate, kOverride, kReject, kRemove, kForm, kBreed };
        // Overrides of decided boxes weigh most: they remove and add at once.
        static constexpr Kind kUndecided[] = {kValidate, kValidate, kOverride, kReject, kRemove};
        static constexpr Kind kDecided[] = {kValidate, kOverride, kOverride, kReject, kRemove, kForm, kForm, kBreed};
        switch (decided ? kDecided[pick(std::size(kDecided))] : kUndecided[pick(std::size(kUndecided))]) {
            case kValidate: {  // validate as the classifier's species
                const std::string species = first_label(b.id);
                return validate(p, b, species, "validated", write, s, "validate");
            }
            case kOverride: {  // override to another species
                const std::string species = kLabels[pick(kLabels.size())];
                return validate(p, b, species, species == first_label(b.id) ? "validated" : "overridden", write, s,
                                "override");
            }
            case kReject: {  // reject: the decision carries no species
                auto r = kw::plan_validate_detail(c, b.id, std::nullopt, write, taxa, s.spec, s.detail);
                if (!r) return "error: " + r.error().to_string();
                exec("UPDATE detections SET state = 'rejected', validated_species = NULL, validated_form = NULL, "
                     "keywords_written = ? WHERE id = ?",
                     quillo_core::db::params(r->second, b.id));
                deliver(p, r->first);
                return fmt::format("reject {}", b.id);
            }
            case kRemove: {  // delete the box, or take several boxes back to review
                if (pick(2) == 0) {
                    auto r = kw::plan_delete_detail(c, b.id, taxa, s.spec, s.detail);
                    if (!r) return "error: " + r.error().to_string();
                    const std::int64_t id = b.id;
                    exec("DELETE FROM detections WHERE id = ?", quillo_core::db::params(id));
                    deliver(p, *r);
                    std::erase_if(p.boxes, [&](const Box& x) { return x.id == id; });
                    return fmt::format("delete {}", id);
                }
                std::vector<std::int64_t> ids;
                for (Box* x : free)
                    if (x == &b || pick(2) == 0) ids.push_back(x->id);
                auto r = kw::plan_revert_boxes(c, ids, taxa, s.spec, s.detail);
                if (!r) return "error: " + r.error().to_string();
                for (auto id : ids)
                    exec("UPDATE detections SET state = 'to_review', validated_species = NULL, "
                         "validated_form = NULL, keywords_written = FALSE WHERE id = ?",
                         quillo_core::db::params(id));
                deliver(p, r->first);
                return fmt::format("revert {} boxes", ids.size());
            }
            case kForm: {  // choose or clear the regional form of a validated box
                // The review route offers the forms of the box's species
                // (and refuses any other).
                const auto species = stored_species(b.id);
                std::vector<std::optional<std::string>> offered;
                for (const auto& f : kForms)
                    if (!f || std::string(quillo_core::taxonomy::trim_unicode(*f)).empty() ||
                        (species && tax->is_form_of(*f, *species)))
                        offered.push_back(f);
                const auto form = offered[pick(offered.size())];
                auto r = kw::plan_form_detail(c, b.id, form, write, taxa, s.spec, s.detail);
                if (!r) return "error: " + r.error().to_string();
                std::optional<std::string> stored;
                if (form && !std::string(quillo_core::taxonomy::trim_unicode(*form)).empty()) stored = form;
                exec("UPDATE detections SET validated_form = ?, keywords_written = COALESCE(keywords_written, FALSE) "
                     "OR ? WHERE id = ?",
                     quillo_core::db::params(stored, *r && (*r)->marks_written, b.id));
                deliver(p, *r);
                return fmt::format("form {} of {}", form ? *form : "(none)", b.id);
            }
            case kBreed: {  // choose the breed of a validated dog
                const std::string breed = kBreeds[pick(kBreeds.size())];
                const float score = pick(3) == 0 ? 0.29f : 1.0f;
                auto r = kw::plan_breed_detail(c, b.id, breed, true, write, taxa, s.spec, score, s.detail);
                if (!r) return "error: " + r.error().to_string();
                exec("UPDATE detections SET breed = ?, breed_prob = ?, breed_manual = TRUE, "
                     "keywords_written = COALESCE(keywords_written, FALSE) OR ? WHERE id = ?",
                     quillo_core::db::params(breed, score, *r && (*r)->marks_written, b.id));
                deliver(p, *r);
                return fmt::format("breed {} {} of {}", breed, score, b.id);
            }
        }
        return "nothing";
    }

    std::string validate(Photo& p, Box& b, const std::string& species, const char* state, bool write,
                         const Setting& s, const char* what) {
        auto r = kw::plan_validate_detail(c, b.id, species, write, &*tax, s.spec, s.detail);
        if (!r) return std::string("error: ") + r.error().to_string();
        // A form belongs to the species it was chosen for.
        const bool same = stored_species(b.id) == species;
        exec("UPDATE detections SET state = ?, validated_species = ?, keywords_written = ?, "
             "validated_form = CASE WHEN ? THEN validated_form END WHERE id = ?",
             quillo_core::db::params(std::string(state), species, r->second, same, b.id));
        deliver(p, r->first);
        return fmt::format("{} {} as {} (write {})", what, b.id, species, write);
    }

    // Delivers box `id`'s keywords as they are stored, as an earlier write
    // (by this release or another) did.
    void write_keywords_of(Photo& p, std::int64_t id, const Setting& s) {
        auto r = c.query_row("SELECT candidates, validated_species, state FROM detections WHERE id = ?",
                             quillo_core::db::params(id));
        ASSERT_TRUE(r && *r);
        const std::string cands = (*r)->str(0);
        const auto species = kw::effective_species(cands, (*r)->opt_str(1), (*r)->str(2));
        ASSERT_TRUE(species);
        kw::KwAction earlier;
        earlier.add_paths = kw::thesaurus_paths(c, *species, kw::detection_form(c, id), &*tax);
        if (earlier.add_paths.empty())
            earlier.add_lineage = kw::detection_lineage(c, id, cands, *species, &*tax, s.spec, s.detail);
        deliver(p, earlier);
    }

    // A photo of one to four boxes in one of three shapes, by `n`: boxes of
    // random species; among them two boxes of one species, validated and
    // written; or among them a rejected box whose keywords were written (an
    // earlier release did so), which no decision touches.
    Photo setup(int n, std::mt19937& rng, const Setting& s) {
        auto pick = [&](std::size_t k) { return static_cast<std::size_t>(rng() % k); };
        Photo p = new_photo(n);
        const std::size_t count = n % 3 == 0 ? 1 + pick(4) : 1 + pick(3);
        for (std::size_t i = 0; i < count; ++i) {
            const std::string first = kLabels[pick(kLabels.size())], second = kLabels[pick(kLabels.size())];
            p.boxes.push_back({add_box(p.image_id, first, second, "to_review", false), false});
        }
        switch (n % 3) {
            case 1: {
                const std::string species = kLabels[pick(kLabels.size())];
                const std::int64_t twin = add_box(p.image_id, species, species, "to_review", false);
                p.boxes.push_back({twin, false});
                for (std::int64_t id : {p.boxes.front().id, twin}) {
                    exec("UPDATE detections SET candidates = ? WHERE id = ?",
                         quillo_core::db::params(candidates(species, kLabels[0]), id));
                    auto r = kw::plan_validate_detail(c, id, species, true, &*tax, s.spec, s.detail);
                    EXPECT_TRUE(r && r->second);
                    exec("UPDATE detections SET state = 'validated', validated_species = ?, keywords_written = ? "
                         "WHERE id = ?",
                         quillo_core::db::params(species, r && r->second, id));
                    if (r) deliver(p, r->first);
                }
                break;
            }
            case 2: {
                const std::string species = kLabels[pick(kLabels.size())];
                const std::int64_t id = add_box(p.image_id, species, kLabels[1], "rejected", true);
                p.boxes.push_back({id, true});
                write_keywords_of(p, id, s);
                break;
            }
            default:
                break;
        }
        return p;
    }

    quillo_core::db::Connection& c = m.c;
};

// Reads every snapshot's keywords with exiftool in one run.
std::map<std::string, std::pair<Items, Items>> exiftool_keywords(const std::vector<fs::path>& files) {
    std::map<std::string, std::pair<Items, Items>> out;
    std::string cmd = "exiftool -j -XMP-lr:HierarchicalSubject -XMP-dc:Subject";
    for (const auto& f : files) cmd += " " + quillo_test::xmp_util::quote(f.string());
    const auto j = nlohmann::json::parse(quillo_test::xmp_util::run(cmd + " 2>/dev/null"), nullptr, false);
    if (!j.is_array()) return out;
    auto list = [](const nlohmann::json& o, const char* key) {
        Items items;
        if (!o.contains(key)) return items;
        const auto& v = o[key];
        if (v.is_array()) {
            for (const auto& x : v) items.push_back(x.is_string() ? x.get<std::string>() : x.dump());
        } else {
            items.push_back(v.is_string() ? v.get<std::string>() : v.dump());
        }
        return items;
    };
    for (const auto& o : j) out[o.value("SourceFile", "")] = {list(o, "HierarchicalSubject"), list(o, "Subject")};
    return out;
}

std::string read_text(const fs::path& p) {
    const auto bytes = quillo_test::xmp_util::read_bytes(p);
    return {bytes.begin(), bytes.end()};
}

std::optional<std::string> exiftool_missing() {
    if (std::system("command -v exiftool >/dev/null 2>&1") == 0) return std::nullopt;
    return "exiftool is not installed (scripts/bootstrap)";
}

TEST_F(PlannerModel, RandomReviewSequencesKeepEveryPhotoConsistent) {
    QUILLO_NEED_FIXTURES(exiftool_missing());
    constexpr int kSequences = 36;
    constexpr int kActions = 8;
    struct Snapshot {
        fs::path file;
        Expect expect;
        std::string trail;
    };
    std::vector<Snapshot> snapshots;
    std::map<std::string, int> done;
    NamesMemo memo;
    for (int n = 0; n < kSequences; ++n) {
        std::mt19937 rng(static_cast<std::uint32_t>(1000 + n));
        const Setting& s = kSettings[static_cast<std::size_t>(n) % kSettings.size()];
        Photo p = setup(n, rng, s);
        std::string trail = fmt::format("sequence {} ({}, {})", n, s.spec,
                                        s.detail == kw::KeywordDetail::Simple ? "simple" : "full");
        for (int step = 0; step < kActions && !HasFatalFailure(); ++step) {
            const std::string what = act(p, rng, s);
            ASSERT_FALSE(has_prefix(what, "error")) << trail << "\n  " << what;
            ++done[what.substr(0, what.find(' '))];
            trail += "\n  " + what;
            const Expect e = expect_of(c, p.image_id, &*tax, s.spec, s.detail, memo);
            const auto packet = read_text(p.sidecar);
            const Items hier = xmp::bag_items(packet, "lr:hierarchicalSubject");
            const Items subjects = xmp::bag_items(packet, "dc:subject");
            const auto list_faults = faults(p.list, nullptr, e);
            const auto file_faults = faults(hier, &subjects, e);
            ASSERT_TRUE(list_faults.empty()) << trail << "\n  keyword list:" << describe(list_faults);
            ASSERT_TRUE(file_faults.empty()) << trail << "\n  sidecar:" << describe(file_faults);
            Items a = p.list, b = hier;
            std::sort(a.begin(), a.end());
            std::sort(b.begin(), b.end());
            ASSERT_EQ(a, b) << trail << "\n  the sidecar and the keyword list differ";
            const fs::path snap = dir / fmt::format("step-{}-{}.xmp", n, step);
            fs::copy_file(p.sidecar, snap);
            snapshots.push_back({snap, e, trail});
        }
    }
    // Every kind of decision was exercised.
    for (const char* kind : {"validate", "override", "reject", "delete", "revert", "form", "breed", "draw"})
        EXPECT_GT(done[kind], 3) << kind;

    std::vector<fs::path> files;
    for (const auto& s : snapshots) files.push_back(s.file);
    const auto read = exiftool_keywords(files);
    ASSERT_EQ(read.size(), snapshots.size());
    for (const auto& s : snapshots) {
        auto it = read.find(s.file.string());
        ASSERT_NE(it, read.end()) << s.file;
        const auto f = faults(it->second.first, &it->second.second, s.expect);
        EXPECT_TRUE(f.empty()) << s.trail << "\n  exiftool's reading:" << describe(f);
    }
}

// Two written boxes of one species and a written dog: while the photo's
// other boxes cannot be read, every decision that would take keywords off
// fails instead of planning as if the box were alone, so the twin's lineage
// stays; once the reads work, the same decisions plan and keep it.
TEST_F(PlannerModel, AFailingSiblingReadRemovesNothing) {
    QUILLO_NEED_FIXTURES(exiftool_missing());
    const Setting s{"en", kw::KeywordDetail::Full};
    Photo p = new_photo(0);
    const std::int64_t a = add_box(p.image_id, "Parus major", "Felis catus", "validated", true);
    const std::int64_t twin = add_box(p.image_id, "Parus major", "Felis catus", "validated", true);
    const std::int64_t dog = add_box(p.image_id, "Canis lupus (domestic dog)", "Canis lupus", "validated", true);
    exec("UPDATE detections SET validated_species = json_extract_string(candidates, '$[0].label') WHERE image_id = ?",
         quillo_core::db::params(p.image_id));
    for (std::int64_t id : {a, twin, dog}) write_keywords_of(p, id, s);
    const std::string before = read_text(p.sidecar);
    NamesMemo memo;
    const Expect e = expect_of(c, p.image_id, &*tax, s.spec, s.detail, memo);
    ASSERT_TRUE(faults(xmp::bag_items(before, "lr:hierarchicalSubject"), nullptr, e).empty());

    TaxonomyDb* t = &*tax;
    using Plan = std::function<quillo_core::Result<std::optional<kw::KwAction>>(std::int64_t)>;
    auto first = [](auto r) -> quillo_core::Result<std::optional<kw::KwAction>> {
        if (!r) return std::unexpected(r.error());
        return r->first;
    };
    struct Case {
        const char* name;
        std::int64_t box;
        Plan plan;
    };
    const Case cases[] = {
        {"override", a, [&](std::int64_t id) { return first(kw::plan_validate_detail(c, id, "Felis catus", false, t, s.spec, s.detail)); }},
        {"reject", a, [&](std::int64_t id) { return first(kw::plan_validate_detail(c, id, std::nullopt, false, t, s.spec, s.detail)); }},
        {"delete", a, [&](std::int64_t id) { return kw::plan_delete_detail(c, id, t, s.spec, s.detail); }},
        {"revert", a, [&](std::int64_t id) {
             const std::int64_t ids[] = {id};
             return first(kw::plan_revert_boxes(c, ids, t, s.spec, s.detail));
         }},
        {"form", a, [&](std::int64_t id) { return kw::plan_form_detail(c, id, "Parus major newtoni", false, t, s.spec, s.detail); }},
        {"breed", dog, [&](std::int64_t id) { return kw::plan_breed_detail(c, id, "beagle", true, false, t, s.spec, 1.0f, s.detail); }},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        break_reads_of_others(k.box);
        auto broken = k.plan(k.box);
        mend_reads();
        EXPECT_FALSE(broken) << "planned while the other boxes were unreadable";
        auto r = k.plan(k.box);
        ASSERT_TRUE(r) << r.error().to_string();
        if (!*r) continue;
        for (const char* stays : {"Great Tit", "Parus major", "Parus", "Paridae"})
            EXPECT_EQ(std::count((*r)->remove_names.begin(), (*r)->remove_names.end(), stays), 0) << stays;
    }
    EXPECT_EQ(read_text(p.sidecar), before);
}

}  // namespace
