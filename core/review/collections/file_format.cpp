#include "core/review/collections/file_format.h"

#include <fmt/format.h>

namespace quillo_core::collections {

namespace {

constexpr std::string_view kRawExtensions =
    "'nef','nrw','cr2','cr3','crw','arw','sr2','srf','dng','raf','orf','rw2','pef','srw','raw','3fr','erf','kdc',"
    "'dcr','mrw','mef','x3f','iiq'";

}  // namespace

std::string file_ext_sql(std::string_view path_expr) {
    // One expression over the whole path: the letters and digits that end
    // it after a dot hold no separator, so they lie in its last component,
    // and reading that component first (a second expression over every
    // path) finds the same extension.
    return fmt::format(R"(LOWER(regexp_extract({}, '\.([a-zA-Z0-9]+)$', 1)))", path_expr);
}

std::string format_bucket_of_ext_sql(std::string_view e) {
    return fmt::format(
        "CASE WHEN {0} IN ({1}) THEN 'RAW' WHEN {0} IN ('heic','heif') THEN 'HEIC' WHEN {0} IN ('jpg','jpeg') THEN "
        "'JPEG' WHEN {0} IN ('tif','tiff') THEN 'TIFF' WHEN {0} = 'png' THEN 'PNG' WHEN {0} = '' THEN '' ELSE "
        "UPPER({0}) END",
        e, kRawExtensions);
}

}  // namespace quillo_core::collections
