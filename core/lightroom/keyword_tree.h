// A catalog's keyword hierarchy with its synonyms, as the thesaurus import
// reads it.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "core/support/error.h"
#include "core/thesaurus/thesaurus_file.h"

namespace quillo_core::lrcat {

struct KeywordTree {
    thesaurus::KeywordRecords records;                         // in the order SQLite returns them
    std::map<std::int64_t, std::vector<std::string>> synonyms;  // by keyword id, in row order
};

// Fails when the keyword table cannot be read, or when reading either
// table stops before its last row; a catalog without a synonym table
// leaves the map empty.
Result<KeywordTree> read_keyword_tree(sqlite3* catalog);

}  // namespace quillo_core::lrcat
