// What the road's report reads and writes when downstream work reports back:
// the batch record, the progress record and the skip log.
//
// The members carry the names the server state gives them, so a larger
// context (or the whole state, at the composition root) converts to this one
// by copying the shared pointers it holds.
#pragma once

#include <memory>
#include <type_traits>

#include "core/db/gate.h"

namespace quillo_tauri::server {

// The application writes the core database layer (connections, the gate) as `db::`.
namespace db = quillo_core::db;

struct Batches;
struct IdentifyState;
class SkipLog;

struct RoadReportContext {
    std::shared_ptr<Batches> batches;
    std::shared_ptr<IdentifyState> identify;
    std::shared_ptr<quillo_core::db::WriterDb> writer;
    std::shared_ptr<SkipLog> skip_log;

    RoadReportContext() = default;
    // Implicit on purpose: a caller hands its own context, or the whole state,
    // where this narrower one is asked for.
    template <class State>
        requires(!std::is_same_v<State, RoadReportContext>)
    RoadReportContext(const State& s)  // NOLINT(google-explicit-constructor)
        : batches(s.batches),
          identify(s.identify),
          writer(s.writer),
          skip_log(s.skip_log) {}
};

}  // namespace quillo_tauri::server
