// Resolution of a 5,000-leaf keyword tree on the taxonomy built from
// WordNet and CLDR, with the number of look-ups it makes, beside the same
// look-up calls made bare on the taxonomy handle: the difference is the
// resolver's own work.
#include <map>
#include <set>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/bench_support.h"
#include "core/taxonomy/taxonomy_db.h"
#include "core/thesaurus/resolve.h"

namespace th = quillo_core::thesaurus;
using quillo_core::Result;
using quillo_core::taxonomy::TaxonomyDb;

namespace {

// Both the size tree() aims for and the least prepared() accepts; a taxonomy too small to yield
// this many leaves makes the benchmarks skip.
constexpr std::size_t kLeaves = 5000;

// Opened on the first call and kept for the whole run, so the resolver and the bare look-ups share
// one handle. A failed open is kept too: later calls give null again without a retry.
TaxonomyDb* taxonomy() {
    static auto t = TaxonomyDb::open(quillo_bench::fixtures() / "taxonomy" / "taxonomy.duckdb");
    return t ? &*t : nullptr;
}

// Forwards to the taxonomy, counting and recording every call.
class CountingLookup : public th::NameLookup {
public:
    explicit CountingLookup(TaxonomyDb& t) : t_(t) {}
    // One entry per call, holding the whole batch of texts, so the sizes of these lists count
    // calls, not texts.
    std::vector<std::vector<std::string>> species_calls, higher_calls, forms_calls;
    std::vector<std::pair<std::string, std::string>> near_calls;

    Result<std::map<std::string, std::vector<th::ThesaurusCandidate>>> species(
        std::span<const std::string> texts) override {
        // Copied before forwarding: a span owns nothing, and the recorded batch is replayed long
        // after the resolver's own strings are gone.
        species_calls.emplace_back(texts.begin(), texts.end());
        return t_.species(texts);
    }
    Result<std::set<std::string>> higher_ranks(std::span<const std::string> texts) override {
        higher_calls.emplace_back(texts.begin(), texts.end());
        return t_.higher_ranks(texts);
    }
    Result<std::vector<th::ThesaurusCandidate>> near_species(std::string_view text, std::string_view order) override {
        near_calls.emplace_back(text, order);
        return t_.near_species(text, order);
    }
    Result<std::map<std::string, std::vector<std::string>>> forms_of(std::span<const std::string> names) override {
        forms_calls.emplace_back(names.begin(), names.end());
        return t_.forms_of(names);
    }

private:
    TaxonomyDb& t_;
};

// A tree as photographers keep one: Animals / order / name. Every other
// species sits under a keyword of its own scientific name with its common
// names as leaves (the parent decides), the rest are flat; one species in
// 25 is misspelt (left to the spelling step), and each order also appears
// as a leaf of its own (a higher rank).
std::vector<th::ThesaurusLeaf> tree(TaxonomyDb& t) {
    std::vector<th::ThesaurusLeaf> out;
    // The left join with coalesce keeps species that have no English name, as an empty string; the
    // sort fixes which species fall on the 2nd and 25th places counted below.
    auto rows = t.conn().query(
        "SELECT n.\"order\", n.scientific_name, coalesce(string_agg(DISTINCT v.name, '|'), '') FROM nodes n "
        "LEFT JOIN vernacular_names v ON v.node_id = n.id AND v.language = 'en' WHERE n.rank = 'species' AND "
        "coalesce(n.\"order\", '') <> '' GROUP BY ALL ORDER BY 1, 2");
    if (!rows) return out;
    auto all = rows->rows();
    if (!all) return out;
    std::set<std::string> orders;
    // One pass over the species may give too few leaves, so further rounds repeat them under
    // "Animals 1", "Animals 2" and so on. The cap of 8 ends the loop when the table is small or
    // empty; the tree is then returned short.
    for (std::size_t round = 0; out.size() < kLeaves && round < 8; ++round) {
        std::size_t i = 0;
        for (const auto& r : *all) {
            if (out.size() >= kLeaves) break;
            const std::string order = r.str(0), sci = r.str(1), common = r.str(2);
            const std::string branch = round ? "Animals " + std::to_string(round) : "Animals";
            // The set is keyed by branch and order together, so an order gets its own leaf once
            // per round. This push is not followed by another size check, so the tree can end one
            // leaf over: at 4,999 the order makes 5,000 and a flat species 5,001.
            if (orders.insert(branch + order).second) out.push_back({{branch, order}, {}});
            // Counted across orders and restarted each round, so a species gets the same form in
            // every round. The misspelling is tested first: number 50 is even too, but becomes a
            // typo.
            if (++i % 25 == 0) {
                auto typo = sci;
                // The last letter always changes: "major" becomes "majox", while a name ending in
                // x ends in y instead.
                typo.back() = typo.back() == 'x' ? 'y' : 'x';
                out.push_back({{branch, order, typo}, {}});
            } else if (i % 2 == 0 && !common.empty()) {
                // Splits the joined names at each bar. For "a|b", a = 0 and b = 1 give "a", then a
                // = 2 and b = 3 (the end) give "b", and a = 4 stops the loop. It also stops in
                // mid-species once the tree is full.
                for (std::size_t a = 0, b; a <= common.size() && out.size() < kLeaves; a = b + 1) {
                    b = common.find('|', a);
                    if (b == std::string::npos) b = common.size();
                    out.push_back({{branch, order, sci, common.substr(a, b - a)}, {}});
                }
            } else {
                // Odd-numbered species, and even ones without an English name.
                out.push_back({{branch, order, sci}, {}});
            }
        }
    }
    return out;
}

struct Prepared {
    std::vector<th::ThesaurusLeaf> leaves;
    // Optional because the look-up holds a reference and cannot be assigned; it is emplaced once
    // the taxonomy is known to be open.
    std::optional<CountingLookup> calls;  // the calls one resolution made
};

// Builds the tree and resolves it once, untimed, to record the calls that the bare benchmarks
// replay. The result, or the failure, is kept for all three benchmarks, which therefore work from
// the same leaves.
Prepared* prepared() {
    static std::optional<Prepared> p = []() -> std::optional<Prepared> {
        auto* t = taxonomy();
        if (!t) return std::nullopt;
        Prepared out{tree(*t), std::nullopt};
        out.calls.emplace(*t);
        if (out.leaves.size() < kLeaves || !th::resolve(out.leaves, *out.calls)) return std::nullopt;
        return out;
    }();
    return p ? &*p : nullptr;
}

void BM_ResolveTree(benchmark::State& state) {
    // Called ahead of the timed loop, so that building the tree and the recording run stay out of
    // the figures.
    auto* p = prepared();
    if (!p) {
        state.SkipWithError("no built taxonomy (run tools/fetch_taxonomy_data)");
        return;
    }
    std::map<th::Status, std::size_t> outcome;
    std::size_t queries = 0;
    for (auto _ : state) {
        // A new recorder each iteration, so the count below is that of one resolution and not a
        // running total.
        CountingLookup lookup(*taxonomy());
        auto r = th::resolve(p->leaves, lookup);
        if (!r) {
            state.SkipWithError(r.error().to_string().c_str());
            return;
        }
        queries = lookup.species_calls.size() + lookup.higher_calls.size() + lookup.forms_calls.size() +
                  lookup.near_calls.size();
        // Cleared so that the counters describe the last iteration alone, not the sum of three.
        outcome.clear();
        for (const auto& x : *r) ++outcome[x.status];
        benchmark::DoNotOptimize(r);
    }
    state.counters["leaves"] = static_cast<double>(p->leaves.size());
    state.counters["lookups"] = static_cast<double>(queries);
    state.counters["near_calls"] = static_cast<double>(p->calls->near_calls.size());
    // A status that never occurred is created here with a count of zero.
    state.counters["resolved"] = static_cast<double>(outcome[th::Status::resolved]);
    state.counters["not_species"] = static_cast<double>(outcome[th::Status::not_species]);
    state.counters["unresolved"] = static_cast<double>(outcome[th::Status::unresolved]);
}

// The same look-ups, made directly: the floor under the resolution.
void BM_BareLookupsOfTheTree(benchmark::State& state) {
    auto* p = prepared();
    if (!p) {
        state.SkipWithError("no built taxonomy (run tools/fetch_taxonomy_data)");
        return;
    }
    auto& t = *taxonomy();
    const auto& c = *p->calls;
    std::size_t texts = 0;
    for (auto _ : state) {
        texts = 0;
        for (const auto& a : c.species_calls) {
            benchmark::DoNotOptimize(t.species(a));
            texts += a.size();
        }
        for (const auto& a : c.forms_calls) benchmark::DoNotOptimize(t.forms_of(a));
        for (const auto& a : c.higher_calls) {
            benchmark::DoNotOptimize(t.higher_ranks(a));
            texts += a.size();
        }
        for (const auto& [text, order] : c.near_calls) benchmark::DoNotOptimize(t.near_species(text, order));
    }
    state.counters["lookups"] = static_cast<double>(c.species_calls.size() + c.forms_calls.size() +
                                                    c.higher_calls.size() + c.near_calls.size());
    // Texts of the species and higher-rank batches only; the forms and near-species calls appear
    // in the look-up count alone.
    state.counters["texts"] = static_cast<double>(texts);
}

// The batched species look-up alone, the largest of them.
void BM_BareSpeciesLookup(benchmark::State& state) {
    auto* p = prepared();
    // The second test protects front(), which is undefined on an empty list.
    if (!p || p->calls->species_calls.empty()) {
        state.SkipWithError("no built taxonomy (run tools/fetch_taxonomy_data)");
        return;
    }
    const auto& asked = p->calls->species_calls.front();
    for (auto _ : state) benchmark::DoNotOptimize(taxonomy()->species(asked));
    state.counters["texts"] = static_cast<double>(asked.size());
}

}  // namespace

// The iteration count is fixed, so the library does not choose one by running time.
BENCHMARK(BM_ResolveTree)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_BareLookupsOfTheTree)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_BareSpeciesLookup)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK_MAIN();
