/*
 * Reads a catalog's keywords, and then their synonyms, into one KeywordTree through a connection
 * that stays the caller's. Three statements run in turn: a count that only sizes the record store
 * and may fail without effect, the keyword rows, whose failure is an error, and the synonym rows,
 * which are optional up to the point where their statement is prepared. Each prepared statement
 * passes at once from `raw` to an owner that finalizes it on every way out.
 */
#include "core/lightroom/keyword_tree.h"

#include <algorithm>

namespace quillo_core::lrcat {

namespace {

struct StmtCloser {
    void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
};
using Stmt = std::unique_ptr<sqlite3_stmt, StmtCloser>;

// Copies the value, so the result outlives the next step. The type is tested first because
// sqlite3_column_text would convert a number to text, and the byte count is asked after the text
// so that it measures the UTF-8 form.
std::optional<std::string> text_of(sqlite3_stmt* st, int col) {
    if (sqlite3_column_type(st, col) != SQLITE_TEXT) return std::nullopt;
    const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st, col));
    return std::string(p, static_cast<std::size_t>(sqlite3_column_bytes(st, col)));
}

}  // namespace

Result<KeywordTree> read_keyword_tree(sqlite3* catalog) {
    KeywordTree tree;
    sqlite3_stmt* raw = nullptr;
    // Room for every record at once: a list that doubles as it grows holds
    // its old and new copies together, at the size of the largest catalogs.
    if (sqlite3_prepare_v2(catalog, "SELECT count(*), total(length(CAST(name AS BLOB))) FROM AgLibraryKeyword", -1, &raw,
                           nullptr) == SQLITE_OK) {
        Stmt count(raw);
        if (sqlite3_step(count.get()) == SQLITE_ROW)
            tree.records.reserve(static_cast<std::size_t>(std::max<sqlite3_int64>(0, sqlite3_column_int64(count.get(), 0))),
                                 static_cast<std::size_t>(std::max(0.0, sqlite3_column_double(count.get(), 1))));
    }
    raw = nullptr;
    if (sqlite3_prepare_v2(catalog, "SELECT CAST(id_local AS INTEGER), CAST(parent AS INTEGER), name FROM AgLibraryKeyword",
                           -1, &raw, nullptr) != SQLITE_OK)
        return fail("{}", sqlite3_errmsg(catalog));
    Stmt st(raw);
    int rc;
    while ((rc = sqlite3_step(st.get())) == SQLITE_ROW) {
        // The cast turns any non-NULL id into an integer, so only a NULL id drops the row here.
        if (sqlite3_column_type(st.get(), 0) != SQLITE_INTEGER) continue;
        std::optional<std::int64_t> parent;
        if (sqlite3_column_type(st.get(), 1) == SQLITE_INTEGER) parent = sqlite3_column_int64(st.get(), 1);
        // This view points into SQLite's own buffer, which the next step invalidates. A name that
        // is not text still yields a record, one without a name.
        std::optional<std::string_view> name;
        if (sqlite3_column_type(st.get(), 2) == SQLITE_TEXT)
            name = std::string_view(reinterpret_cast<const char*>(sqlite3_column_text(st.get(), 2)),
                                    static_cast<std::size_t>(sqlite3_column_bytes(st.get(), 2)));
        tree.records.add(sqlite3_column_int64(st.get(), 0), parent, name);
    }
    // A step that fails part-way (a damaged page, an I/O error) would
    // otherwise hand back a short tree as if it were whole.
    if (rc != SQLITE_DONE) return fail("keywords read in part ({} rows): {}", tree.records.size(), sqlite3_errmsg(catalog));
    raw = nullptr;
    // Any failure to prepare, not just an absent table, ends the read with the keywords alone.
    if (sqlite3_prepare_v2(catalog,
                           "SELECT CAST(keyword AS INTEGER), name FROM AgLibraryKeywordSynonym WHERE name IS NOT NULL",
                           -1, &raw, nullptr) != SQLITE_OK)
        return tree;
    Stmt syn(raw);
    while ((rc = sqlite3_step(syn.get())) == SQLITE_ROW) {
        auto name = text_of(syn.get(), 1);
        if (sqlite3_column_type(syn.get(), 0) != SQLITE_INTEGER || !name) continue;
        tree.synonyms[sqlite3_column_int64(syn.get(), 0)].push_back(std::move(*name));
    }
    if (rc != SQLITE_DONE) return fail("keyword synonyms read in part: {}", sqlite3_errmsg(catalog));
    return tree;
}

}  // namespace quillo_core::lrcat
