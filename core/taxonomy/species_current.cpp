/*
 * Maps former species names to current ones through a process-wide map, and keeps the table behind
 * it up to date. refresh rewrites the table, CurrentMap::load reads it into a map and install
 * publishes that map, so a refresh reaches the free look-ups only after a load and an install.
 * Those look-ups treat a name as current when no map is installed.
 */
#include "core/taxonomy/species_current.h"

#include <algorithm>
#include <memory>
#include <mutex>
#include <shared_mutex>

namespace quillo_core::species_current {

namespace {

std::shared_mutex g_mu;
std::shared_ptr<const CurrentMap> g_map;

// The counted copy keeps a reader's map alive if install replaces it, so the search itself needs
// no lock.
std::shared_ptr<const CurrentMap> installed() {
    std::shared_lock lk(g_mu);
    return g_map;
}

}  // namespace

CurrentMap CurrentMap::load(db::Connection& conn) {
    CurrentMap m;
    auto res = conn.query("SELECT old_name, current_name, kingdom, phylum, class, order_name, family, genus FROM species_current");
    if (!res) return m;
    auto st = res->for_each([&](const db::Row& r) {
        auto o = r.opt_str(0);
        auto c = r.opt_str(1);
        if (!o || !c) return true;
        m.by_old_[*o] = Entry{*c, r.str(2), r.str(3), r.str(4), r.str(5), r.str(6), r.str(7)};
        return true;
    });
    (void)st;
    // Built after the read, when a repeated old name has already shrunk to its last row.
    for (const auto& [old, e] : m.by_old_) m.by_current_[e.current_name].push_back(old);
    for (auto& [_, v] : m.by_current_) std::sort(v.begin(), v.end());
    return m;
}

const CurrentMap::Entry* CurrentMap::find(std::string_view old_name) const {
    auto it = by_old_.find(std::string(old_name));
    return it == by_old_.end() ? nullptr : &it->second;
}

// With A and B both renamed to C, "A" gives B and C, while "C" gives A and B.
std::vector<std::string> CurrentMap::other_names(std::string_view name) const {
    const Entry* e = find(name);
    std::string c = e ? e->current_name : std::string(name);
    std::vector<std::string> out;
    if (auto it = by_current_.find(c); it != by_current_.end()) out = it->second;
    if (c != name) out.push_back(c);
    std::erase(out, std::string(name));
    return out;
}

Chain CurrentMap::chain(Chain c) const {
    const Entry* e = find(c[6]);
    if (!e) return c;
    // The order must match the first six slots of Chain. An empty stored rank leaves the caller's
    // value in place.
    const std::string* ranks[] = {&e->kingdom, &e->phylum, &e->class_, &e->order, &e->family, &e->genus};
    for (std::size_t i = 0; i < 6; ++i)
        if (!ranks[i]->empty()) c[i] = *ranks[i];
    c[6] = e->current_name;
    return c;
}

Result<std::size_t> refresh(db::Connection& conn, std::span<const taxonomy::RenamedSpecies> renames) {
    using Row8 = std::array<std::string, 8>;
    std::vector<Row8> fresh;
    for (const auto& r : renames)
        fresh.push_back({r.old_name, r.current_name, r.kingdom, r.phylum, r.class_, r.order, r.family, r.genus});
    // Same order as the ORDER BY below, since the two lists are compared position by position.
    std::stable_sort(fresh.begin(), fresh.end(), [](const Row8& a, const Row8& b) { return a[0] < b[0]; });

    std::vector<Row8> stored;
    {
        auto res = TRY_CTX("read species_current",
                           conn.query("SELECT old_name, current_name, kingdom, phylum, class, order_name, family, genus "
                                      "FROM species_current ORDER BY old_name"));
        for (const auto& r : TRY(res.rows())) {
            Row8 row;
            for (std::size_t i = 0; i < 8; ++i) row[i] = r.str(i);
            stored.push_back(std::move(row));
        }
    }
    if (stored == fresh) return std::size_t{0};

    // The delete and the inserts share one transaction, so a failed insert returns before anything
    // is committed.
    auto tx = TRY(db::Transaction::begin(conn));
    TRY(conn.execute("DELETE FROM species_current"));
    auto st = TRY(conn.prepare("INSERT INTO species_current (old_name, current_name, kingdom, phylum, class, "
                               "order_name, family, genus) VALUES (?, ?, ?, ?, ?, ?, ?, ?)"));
    for (const auto& r : fresh) {
        TRY(st.bind_all(db::params(r[0], r[1], r[2], r[3], r[4], r[5], r[6], r[7])));
        TRY(st.execute());
    }
    TRY(tx.commit());
    return fresh.size();
}

void install(std::optional<CurrentMap> map) {
    std::shared_ptr<const CurrentMap> p;
    if (map) p = std::make_shared<const CurrentMap>(std::move(*map));
    // Taken only after the new map is built, so readers wait for no more than a pointer swap.
    std::unique_lock lk(g_mu);
    g_map = std::move(p);
}

std::string current_name(std::string name) {
    auto m = installed();
    if (!m) return name;
    if (const auto* e = m->find(name)) return e->current_name;
    return name;
}

Chain current_chain(Chain c) {
    auto m = installed();
    return m ? m->chain(std::move(c)) : c;
}

std::vector<std::string> other_names(std::string_view name) {
    auto m = installed();
    return m ? m->other_names(name) : std::vector<std::string>{};
}

// `x` is pasted in twice, in parentheses so that its operators stay together; the second copy is
// the fallback when no row matches.
std::string current_species_sql(std::string_view x) {
    std::string s = "COALESCE((SELECT sc_cur_.current_name FROM species_current sc_cur_ WHERE sc_cur_.old_name = (";
    s += x;
    s += ")), (";
    s += x;
    s += "))";
    return s;
}

}  // namespace quillo_core::species_current
