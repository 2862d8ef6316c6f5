// Regional forms on the tiny taxonomy: three forms of the bald eagle (node
// 7), two with rectangular regions in British Columbia, Washington (25 km of
// buffer) and Florida (a lake cut out of it), one without names or regions
// but much observed in Alaska; two wolf forms (node 13), one in Tuscany; a
// form on the great tit (node 20, also reached from its former name "Parus
// oldus") observed just west of the antimeridian; their names and their
// observation cells.
#pragma once

#include <filesystem>
#include <string>

#include "core/taxonomy/taxonomy_fixture.h"

namespace quillo_test {

inline constexpr const char* kFormsData = R"SQL(
INSERT INTO regional_forms VALUES
 (1, 7, 'Haliaeetus leucocephalus leucocephalus', 'leucocephalus', true, 1001, 2001, 'Q1001'),
 (2, 7, 'Haliaeetus leucocephalus washingtoniensis', 'washingtoniensis', false, NULL, NULL, NULL),
 (3, 13, 'Canis lupus italicus', 'italicus', false, NULL, 2003, NULL),
 (4, 20, 'Parus major newtoni', 'newtoni', false, NULL, NULL, NULL),
 (5, 7, 'Haliaeetus leucocephalus alascanus', 'alascanus', false, NULL, NULL, NULL),
 (6, 13, 'Canis lupus albus', 'albus', false, NULL, NULL, NULL);
INSERT INTO regional_form_names VALUES
 (2, 'en', 'Northern Bald Eagle', false, 'inat', 1),
 (2, 'en', 'Washington Eagle', true, 'ebird', 5),
 (2, 'EN', 'northern bald eagle', false, 'avibase', 2),
 (2, 'fr', 'Pygargue du Nord &amp; de l''Ouest', false, 'inat', NULL),
 (2, 'pt', 'Águia-do-norte', false, 'inat', NULL),
 (1, 'en', 'Southern Bald Eagle', false, 'inat', NULL),
 (1, 'ja', 'ミナミハクトウワシ', false, 'inat', NULL),
 (3, 'it', 'Lupo appenninico', true, 'wiki', NULL),
 (3, 'en', 'Italian Wolf', false, 'inat', NULL),
 (3, 'en', 'Apennine Wolf', false, 'wiki', 3),
 (4, 'en', 'Newton’s Tit', false, 'inat', NULL),
 (6, 'en', 'Italian Wolf of the Alps', false, 'inat', NULL);
INSERT INTO regions VALUES
 ('CA-BC', 'CA', 0, '{"type":"Polygon","coordinates":[[[-139,48],[-114,48],[-114,60],[-139,60],[-139,48]]]}'),
 ('US-WA', 'US', 25, '{"type":"Polygon","coordinates":[[[-125,45.5],[-117,45.5],[-117,49],[-125,49],[-125,45.5]]]}'),
 ('US-FL', 'US', 0, '{"type":"MultiPolygon","coordinates":[[[[-87.6,24.5],[-80,24.5],[-80,31],[-87.6,31]],[[-82,27],[-81,27],[-81,28],[-82,28],[-82,27]]]]}'),
 ('IT-TOS', 'IT', 0, '{"type":"Polygon","coordinates":[[[9.7,42.2],[12.4,42.2],[12.4,44.5],[9.7,44.5],[9.7,42.2]]]}');
INSERT INTO regional_form_regions VALUES (1, 'US-FL'), (1, 'US-WA'), (2, 'CA-BC'), (3, 'IT-TOS');
INSERT INTO region_names VALUES ('CA-BC', 'en', 'British Columbia'), ('CA-BC', 'fr', 'Colombie-Britannique'),
 ('US-WA', 'en', 'Washington'), ('US-FL', 'en', 'Florida'), ('US-FL', 'pt', 'Flórida');
)SQL";

// Cell key of the one-degree cell whose south-west corner is (lat, lon).
inline std::string form_cell(int lat, int lon) { return std::to_string((lat + 90) * 361 + (lon + 180)); }

// Builds the tiny taxonomy with its distribution file, the form tables and
// the fixture forms in `dir`; `extra` runs last on taxonomy.duckdb.
inline void make_forms_fixture(const std::filesystem::path& dir, const std::string& extra = "") {
    make_taxonomy_fixture(dir, "fix-1");
    run_sql_file(dir / "taxonomy.duckdb", read_schema("regional_forms_schema.sql") + kFormsData + extra);
    // Eagles around Vancouver (form 2), Tampa (form 1) and in Alaska (form
    // 5), one record on the null cell; the Italian wolf on one row of cells
    // with a gap; the tit form at 17° S 179° E.
    std::string cells = "INSERT INTO form_cells VALUES (2, " + form_cell(49, -124) + ", 5), (2, " +
                        form_cell(49, -123) + ", 7), (2, " + form_cell(48, -123) + ", 2), (2, 32670, 4), (1, " +
                        form_cell(27, -83) + ", 10), (3, " + form_cell(45, 10) + ", 1), (3, " + form_cell(45, 11) +
                        ", 1), (3, " + form_cell(45, 12) + ", 1), (3, " + form_cell(45, 15) + ", 2), (3, 32670, 1), (5, " + form_cell(60, -150) + ", 50), (4, " +
                        form_cell(-17, 179) + ", 3);" +
                        "INSERT INTO geo_places VALUES ('Tampa', 27.95, -82.46, 'US', 380000, 'PPL');";
    run_sql_file(dir / "geo.duckdb", cells);
}

}  // namespace quillo_test
