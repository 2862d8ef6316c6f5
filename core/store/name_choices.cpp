/*
 * Stores and reads the chosen names so that letter case does not matter in a lookup. The writers
 * normalize the language through `language_key`, while the readers lower-case the key columns in
 * SQL and return maps under those lower-cased keys. Species rows are found by node id and need one
 * statement per change; a form's trinomial keeps its letter case in the table, so replacing a
 * form's choice takes two statements that must succeed together.
 */
#include "core/store/name_choices.h"

#include "core/text/text.h"

namespace quillo_core::store {

namespace {

using taxonomy::trim_unicode;
using taxonomy::unicode_lower;

// Writes and deletes must both go through this, or a choice stored for " EN " would not be found
// again under "en".
std::string language_key(std::string_view language) { return unicode_lower(trim_unicode(language)); }

// Expects the SQL to return node id, lower-cased language and name in that order. If two rows give
// the same pair, the one read last stays.
Result<SpeciesNameChoices> read_species(db::Connection& conn, std::string_view sql, const db::Params& p) {
    SpeciesNameChoices out;
    auto res = TRY_CTX("read chosen species names", conn.query(sql, p));
    TRY_CTX("read chosen species names", res.for_each([&](const db::Row& r) {
        out[{r.i64(0), r.str(1)}] = r.str(2);
        return true;
    }));
    return out;
}

}  // namespace

Result<SpeciesNameChoices> species_name_choices(db::Connection& conn, std::span<const std::int64_t> node_ids) {
    // Without this the statement would end in `IN ()`, which is not valid SQL.
    if (node_ids.empty()) return SpeciesNameChoices{};
    db::Params p(node_ids.begin(), node_ids.end());
    return read_species(conn,
                        "SELECT node_id, lower(language), name FROM species_name_choice WHERE node_id IN (" +
                            taxonomy::sql_placeholders(node_ids.size()) + ")",
                        p);
}

Result<SpeciesNameChoices> species_name_choices_all(db::Connection& conn) {
    return read_species(conn, "SELECT node_id, lower(language), name FROM species_name_choice", {});
}

Result<> set_species_name_choice(db::Connection& conn, std::int64_t node_id, std::string_view language,
                                 std::string_view name) {
    TRY_CTX("store chosen species name",
            conn.execute("INSERT OR REPLACE INTO species_name_choice (node_id, language, name, chosen_at) "
                         "VALUES (?, ?, ?, now())",
                         db::params(node_id, language_key(language), name)));
    return {};
}

Result<> clear_species_name_choice(db::Connection& conn, std::int64_t node_id, std::string_view language) {
    // The column is lower-cased as well as the parameter, so a row whose language was stored in
    // capitals is removed too.
    TRY_CTX("clear chosen species name",
            conn.execute("DELETE FROM species_name_choice WHERE node_id = ? AND lower(language) = ?",
                         db::params(node_id, language_key(language))));
    return {};
}

Result<FormNameChoices> form_name_choices(db::Connection& conn, std::span<const std::string> trinomials) {
    FormNameChoices out;
    if (trinomials.empty()) return out;
    std::string in;
    // Builds one placeholder per trinomial: three of them give `lower(?), lower(?), lower(?)`. The
    // database lower-cases both sides, so the same rules apply to the column and the parameters.
    // Callers must look results up by the lower-cased trinomial, not by the spelling they passed.
    for (std::size_t i = 0; i < trinomials.size(); ++i) in += i ? ", lower(?)" : "lower(?)";
    db::Params p(trinomials.begin(), trinomials.end());
    auto res = TRY_CTX("read chosen form names",
                       conn.query("SELECT lower(trinomial), lower(language), name FROM form_name_choice "
                                  "WHERE lower(trinomial) IN (" + in + ")",
                                  p));
    TRY_CTX("read chosen form names", res.for_each([&](const db::Row& r) {
        out[{r.str(0), r.str(1)}] = r.str(2);
        return true;
    }));
    return out;
}

Result<> set_form_name_choice(db::Connection& conn, std::string_view trinomial, std::string_view language,
                              std::string_view name) {
    const std::string form(trim_unicode(trinomial));
    const std::string lang = language_key(language);
    // The key is case-sensitive in the table but not to its readers: a
    // choice stored under another letter case of the trinomial would stay
    // beside the new one and either could be read back.
    auto write = [&]() -> Result<> {
        // Removes only other spellings. With "Parus major Major" stored and "Parus major major"
        // coming in, the old row goes here; a row with the identical trinomial is left for the
        // `INSERT OR REPLACE` below.
        TRY(conn.execute("DELETE FROM form_name_choice WHERE lower(trinomial) = lower(?) AND lower(language) = ? "
                         "AND trinomial <> ?",
                         db::params(form, lang, form)));
        TRY(conn.execute("INSERT OR REPLACE INTO form_name_choice (trinomial, language, name, chosen_at) "
                         "VALUES (?, ?, ?, now())",
                         db::params(form, lang, name)));
        return {};
    };
    // Inside a transaction the caller has already opened, both statements join it, and committing
    // or rolling back stays with the caller. Otherwise one is opened here, so that a failed insert
    // does not leave the old choice deleted.
    if (conn.in_transaction()) {
        TRY_CTX("store chosen form name", write());
        return {};
    }
    auto tx = TRY_CTX("store chosen form name", db::Transaction::begin(conn));
    TRY_CTX("store chosen form name", write());
    TRY_CTX("store chosen form name", tx.commit());
    return {};
}

Result<> clear_form_name_choice(db::Connection& conn, std::string_view trinomial, std::string_view language) {
    TRY_CTX("clear chosen form name",
            conn.execute("DELETE FROM form_name_choice WHERE lower(trinomial) = lower(?) AND lower(language) = ?",
                         db::params(trim_unicode(trinomial), language_key(language))));
    return {};
}

}  // namespace quillo_core::store
