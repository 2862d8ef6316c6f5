// Reading the two crash-safety files of the Photos scan: the in-flight
// journal a scan writes while it renders ("S id" before a render, "D id"
// after it, "E" once every worker has ended) and the list of photos that
// must never be rendered again.
#pragma once

#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace quillo_core::apple_photos {

// True when some line of the journal, trimmed, is exactly "E": the scan
// that wrote it ended normally.
bool journal_ended(std::string_view journal);

// The photos a scan that died was rendering, in journal order: each "S"
// line adds its identifier, each "D" line takes out the first equal one;
// the identifier of the last line that names one is always a suspect (the
// photo the crash most likely hit, even when its "D" line got written).
// Lines without a space and empty identifiers name nothing.
std::vector<std::string> journal_suspects(std::string_view journal);

// The identifiers of a poison list: one per line ("\r\n" accepted), white
// space around each trimmed, empty lines ignored.
std::set<std::string> parse_poison_list(std::string_view text);

// The text of a poison list: sorted, one identifier per line, each ending
// with "\n".
std::string format_poison_list(const std::set<std::string>& ids);

}  // namespace quillo_core::apple_photos
