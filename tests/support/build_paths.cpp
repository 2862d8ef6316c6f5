/*
 * Returns the two folder paths, which arrive as preprocessor macros.
 */
#include "support/build_paths.h"

namespace quillo_test {

const char* built_source_dir() { return QUILLO_BUILT_SOURCE_DIR; }
const char* built_bin_dir() { return QUILLO_BUILT_BIN_DIR; }

}  // namespace quillo_test
