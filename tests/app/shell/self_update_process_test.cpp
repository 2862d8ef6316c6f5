// The real program with an update endpoint that is down: the silent check
// a few seconds after start writes one line and shows nothing.
#include <gtest/gtest.h>

#include "tests/app/quillo_process.h"
#include "tests/support/test_support.h"

namespace {

TEST(SelfUpdateProcess, ASilentCheckAgainstAServiceThatIsDownWritesOneLine) {
    quillo_test::TempDir home;
    quillo_test::Program program(home.path(), "update",
                                 {"QUILLO_UPDATE_ENDPOINT=http://127.0.0.1:9/latest.json",
                                  "QUILLO_UPDATE_PUBLIC_KEY=RWSbXyRsx7oR9PReSki2dU9wiV59r0SZM+FxSemEi9RdLDeQlUYnIsXE"});
    ASSERT_TRUE(program.up);
    ASSERT_TRUE(quillo_test::wait_for_text(program.proc.err, "[quillo] silent update check failed: ",
                                           std::chrono::seconds(60)));
    program.stop();
    const std::string err = quillo_test::slurp(program.proc.err);
    std::size_t lines = 0;
    for (auto pos = err.find("silent update check failed"); pos != std::string::npos;
         pos = err.find("silent update check failed", pos + 1))
        ++lines;
    EXPECT_EQ(lines, 1u);
    // No dialog: headless, one would be written as "[quillo] Check for Updates: …".
    EXPECT_EQ(err.find("Check for Updates"), std::string::npos);
    EXPECT_EQ(err.find("Update Available"), std::string::npos);
}

}  // namespace
