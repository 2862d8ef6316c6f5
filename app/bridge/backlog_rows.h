// Removal of catalog backlog rows once they are done with: rows a flush
// found superseded leave at once, replayed rows once the plug-in's answers
// settled their photo's actions.
#pragma once

#include <cstdint>
#include <span>

#include "core/db/gate.h"

namespace quillo_tauri::server::bridge {

struct PluginState;

// Rebuilds `pending_keywords` without the rows `ids`, then drops the live
// marks of photos left without rows and checkpoints. A failure is logged
// and keeps the rows (they are replayed again, which is harmless).
void retire_pending_rows(quillo_core::db::WriterDb& writer, std::span<const std::int64_t> ids);

// Retires the rows the flush tracker found settled.
void retire_settled_rows(PluginState& plugin, quillo_core::db::WriterDb& writer);

}  // namespace quillo_tauri::server::bridge
