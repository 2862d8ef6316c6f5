// A photo's file extension as SQL, DuckDB as the oracle: the extension of
// the path's last component, read by first cutting that component out and
// then reading its extension, for paths whose folders, names and
// separators make the two readings easy to tell apart.
#include "core/review/collections/file_format.h"

#include <gtest/gtest.h>

#include "support/migrated_db.h"

namespace db = quillo_core::db;

namespace {

TEST(FileExtSql, EqualsTheExtensionOfTheLastComponent) {
    quillo_test::MigratedDb m;
    const std::string component_first =
        R"(LOWER(regexp_extract(regexp_extract(p, '[^/\\]+$'), '\.([a-zA-Z0-9]+)$', 1)))";
    const std::string ours = quillo_core::collections::file_ext_sql("p");
    const std::optional<std::string> paths[] = {
        "/photos/2024/IMG_0001.CR3",
        "/photos/a.b/file",
        "C:\\Photos\\trip.2024\\DSC_1.nef",
        "C:\\Photos\\trip.2024\\noext",
        "/photos/dir.jpg/",
        "/photos/dir.jpg\\",
        "relative/name.tar.gz",
        "name.",
        ".hidden",
        "/x/y.j-pg",
        "/x/y.jpg ",
        "/x/ü.HEIC",
        "mixed/sep\\a.b/c.Png",
        "",
        std::nullopt,
    };
    for (const auto& p : paths) {
        auto got = m.c.query_row(fmt::format("SELECT {}, {} FROM (SELECT CAST(? AS VARCHAR) AS p)", ours,
                                             component_first),
                                 db::params(p));
        ASSERT_TRUE(got && *got) << p.value_or("NULL");
        EXPECT_EQ((*got)->opt_str(0), (*got)->opt_str(1)) << p.value_or("NULL");
    }
}

}  // namespace
