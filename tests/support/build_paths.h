// The folders of the checkout and the build the tests were made from.
#pragma once

namespace quillo_test {

// The checkout's root, where tools/, fuzz/ and tests/data/ are.
const char* built_source_dir();
// The folder of the built programs (quillo, the test binaries).
const char* built_bin_dir();

}  // namespace quillo_test

#define QUILLO_SOURCE_DIR (::quillo_test::built_source_dir())
#define QUILLO_BIN_DIR (::quillo_test::built_bin_dir())
