// A test seam of the streamed reads of the home index and the statistics
// facts: the start of one of their worker threads refused, as a thread
// limit or a lack of memory would refuse it.
#pragma once

#include <cstddef>
#include <optional>

namespace quillo_core::home_index {

// While set, starting worker `worker` of every streamed read fails with a
// std::system_error; none restores normal starts.
void fail_worker_start_for_tests(std::optional<std::size_t> worker);

}  // namespace quillo_core::home_index
