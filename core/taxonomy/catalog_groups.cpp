// The size of the classifier catalog per animal group.
#include "core/taxonomy/taxonomy_db.h"

namespace quillo_core::taxonomy {

Result<std::map<std::string, std::int64_t>> TaxonomyDb::catalog_species_by_family() {
    // `acls` (a group named by the catalog itself) is always empty in this
    // query; its branches keep the group expression whole.
    auto res = TRY(conn_->query(
        "SELECT CASE "
        "WHEN fam = 'halacaridae' THEN 'aquatic' "
        "WHEN cls = 'aves' THEN 'bird' "
        "WHEN cls = 'mammalia' THEN 'mammal' "
        "WHEN cls IN ('reptilia', 'squamata', 'testudines', 'crocodylia', 'lepidosauria', 'sauropsida', "
        "'archelosauria', 'rhynchocephalia', 'amphibia', 'anura', 'caudata', 'urodela', 'gymnophiona') "
        "THEN 'reptile' "
        "WHEN cls IN ('insecta', 'arachnida', 'myriapoda', 'chilopoda', 'diplopoda', 'entognatha', 'collembola') "
        "THEN 'insect' "
        "WHEN cls <> '' THEN 'aquatic' "
        "WHEN acls = 'bird' THEN 'bird' "
        "WHEN acls = 'mammal' THEN 'mammal' "
        "WHEN acls IN ('reptiles', 'amphibian') THEN 'reptile' "
        "WHEN acls = 'insect' THEN 'insect' "
        "ELSE 'aquatic' END AS fam_key, COUNT(*) "
        "FROM (SELECT LOWER(COALESCE(\"class\", '')) AS cls, LOWER(COALESCE(family, '')) AS fam, '' AS acls "
        "FROM bioclip_catalog) GROUP BY fam_key"));
    std::map<std::string, std::int64_t> out;
    for (const auto& r : TRY(res.rows())) out[r.str(0)] = r.i64(1);
    return out;
}

}  // namespace quillo_core::taxonomy
