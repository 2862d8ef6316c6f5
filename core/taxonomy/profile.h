// Everything the taxonomy knows about one node besides its names in other
// languages: status, lineage, identification path and history.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/taxonomy/overview.h"
#include "core/taxonomy/sources.h"
#include "core/taxonomy/types.h"

namespace quillo_core::taxonomy {

// The node replaced a former name.
struct EventRenamedFrom {
    std::string name, change_type, confidence;
    EventSource source;
    bool operator==(const EventRenamedFrom&) const = default;
};
// A synonym of the node is also used for the other taxa listed.
struct EventHomonym {
    std::string name;
    std::vector<std::string> others;
    EventSource source;
    bool operator==(const EventHomonym&) const = default;
};
// The node's own name is a synonym of another node.
struct EventNowKnownAs {
    std::int64_t node_id = 0;
    std::string name, change_type, confidence;
    EventSource source;
    bool operator==(const EventNowKnownAs&) const = default;
};
// The node came out of the split of an older taxon.
struct EventSplitFrom {
    std::int64_t legacy_node_id = 0;
    std::string legacy;
    bool nominate = false;
    std::vector<SplitMemberInfo> siblings;
    EventSource source;
    bool operator==(const EventSplitFrom&) const = default;
};
// The node itself was split into the members.
struct EventSplitInto {
    std::vector<SplitMemberInfo> members;
    EventSource source;
    bool operator==(const EventSplitInto&) const = default;
};
using TaxonEvent = std::variant<EventRenamedFrom, EventHomonym, EventNowKnownAs, EventSplitFrom, EventSplitInto>;
nlohmann::json to_json(const TaxonEvent& e);

struct TaxonProfile {
    std::int64_t id = 0;
    std::string rank, name;
    std::optional<std::string> common, authority, status, extinction, iucn;
    bool marine = false;
    IdentificationPath identification;
    bool has_range = false;
    bool domestic = false;
    Taxonomy taxonomy;
    std::vector<TaxonEvent> events;
    std::uint64_t subspecies = 0;
};
nlohmann::json to_json(const TaxonProfile& p);

}  // namespace quillo_core::taxonomy
