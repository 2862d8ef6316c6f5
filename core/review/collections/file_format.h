// The file format of a photo as SQL: its extension and the bucket the
// interface groups formats by.
#pragma once

#include <string>
#include <string_view>

namespace quillo_core::collections {

// The lower-cased extension of the last path component of `path_expr`.
std::string file_ext_sql(std::string_view path_expr);
// The format bucket ("RAW", "HEIC", "JPEG", "TIFF", "PNG", "" or the
// upper-cased extension) of an extension expression.
std::string format_bucket_of_ext_sql(std::string_view ext_expr);

}  // namespace quillo_core::collections
