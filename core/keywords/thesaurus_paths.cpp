#include "core/keywords/thesaurus_paths.h"

#include "core/keywords/forms.h"
#include "core/store/thesaurus_leaves.h"
#include "core/taxonomy/taxonomy_db.h"

namespace quillo_core::keywords {

namespace {

// With `strict`, a failed taxonomy look-up fails the whole read; without,
// it only loses the paths stored under the current name.
Result<std::vector<ThesaurusPath>> paths_of(db::Connection& conn, std::string_view label,
                                            const std::optional<std::string>& form, TaxonomyDb* db, bool strict) {
    std::string name = label_base_name(label);
    if (name.empty()) return std::vector<ThesaurusPath>{};
    // The thesaurus may have been resolved before the species was renamed,
    // or after: its leaves can name either.
    std::vector<std::string> names{name};
    if (db) {
        auto current = db->thesaurus_current(names);
        if (!current && strict) return std::unexpected(current.error().context("current name for the thesaurus"));
        if (current)
            if (auto it = current->find(name); it != current->end() && it->second.scientific_name != name)
                names.push_back(it->second.scientific_name);
    }
    std::optional<std::string_view> f;
    if (form) f = *form;
    return store::thesaurus_paths_for(conn, names, f);
}

}  // namespace

Result<std::vector<ThesaurusPath>> thesaurus_paths_checked(db::Connection& conn, std::string_view label,
                                                           const std::optional<std::string>& form, TaxonomyDb* db) {
    return paths_of(conn, label, form, db, true);
}

std::vector<ThesaurusPath> thesaurus_paths(db::Connection& conn, std::string_view label,
                                           const std::optional<std::string>& form, TaxonomyDb* db) {
    auto paths = paths_of(conn, label, form, db, false);
    return paths ? std::move(*paths) : std::vector<ThesaurusPath>{};
}

std::vector<ThesaurusPath> detection_thesaurus_paths(db::Connection& conn, std::int64_t detection_id,
                                                     std::string_view label, TaxonomyDb* db) {
    return thesaurus_paths(conn, label, detection_form(conn, detection_id), db);
}

}  // namespace quillo_core::keywords
