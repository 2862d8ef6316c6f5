#include "core/store/name_choices.h"

namespace quillo_core::store {

Result<SpeciesNameChoices> species_name_choices_all(db::Connection& conn) {
    SpeciesNameChoices out;
    auto res = TRY_CTX("read chosen species names",
                       conn.query("SELECT node_id, language, name FROM species_name_choice"));
    TRY_CTX("read chosen species names", res.for_each([&](const db::Row& r) {
        out[{r.i64(0), r.str(1)}] = r.str(2);
        return true;
    }));
    return out;
}

Result<FormNameChoices> form_name_choices(db::Connection& conn, std::span<const std::string> trinomials) {
    FormNameChoices out;
    if (trinomials.empty()) return out;
    std::string in;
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

}  // namespace quillo_core::store
