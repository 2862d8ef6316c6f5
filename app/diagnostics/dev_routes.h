// Development and support routes: the pipeline's live metrics and their
// reset, a trace line from the interface, the request journal, an
// immediate performance snapshot and the stress-test switch.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <type_traits>

#include <nlohmann/json.hpp>

#include "app/http/request_journal.h"
#include "app/http/router.h"
#include "core/db/gate.h"
#include "core/support/guarded.h"

namespace quillo_tauri::server {

struct PerfMetrics;
class SkipLog;
struct Batches;
struct SettingsMirrors;

struct DevRoutesContext {
    std::shared_ptr<quillo_core::Guarded<PerfMetrics>> perf;
    std::shared_ptr<SkipLog> skip_log;
    std::shared_ptr<Batches> batches;
    std::shared_ptr<SettingsMirrors> mirrors;
    std::shared_ptr<quillo_core::db::WriterDb> writer;
    std::shared_ptr<request_journal::RequestJournal> request_journal;

    DevRoutesContext() = default;
    template <class State>
        requires(!std::is_same_v<State, DevRoutesContext>)
    DevRoutesContext(const State& s)  // NOLINT(google-explicit-constructor)
        : perf(s.perf),
          skip_log(s.skip_log),
          batches(s.batches),
          mirrors(s.mirrors),
          writer(s.writer),
          request_journal(s.request_journal) {}
};

// The metrics document of GET /dev/metrics.
nlohmann::json dev_metrics(const DevRoutesContext& ctx);

// A trace line as it is logged: every control character a space (so no
// line of the interface's can pose as another log line), then cut to at
// most 500 bytes on a character boundary.
std::string trace_line(std::string_view line);

void register_dev_routes(Router& router, const DevRoutesContext& ctx);

}  // namespace quillo_tauri::server
