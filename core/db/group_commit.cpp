// Grouped commits on the writer: one leader among the submitting threads
// writes the queued units in one transaction while the others wait.
#include <algorithm>
#include <chrono>
#include <exception>
#include <span>
#include <vector>

#include <fmt/format.h>

#include "core/db/gate.h"
#include "core/support/applog.h"

namespace quillo_core::db {

namespace {

using Clock = std::chrono::steady_clock;

double ms_between(Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration<double, std::milli>(to - from).count();
}

// A unit's statements; an exception is its failure, never the leader's.
Result<> run_unit(const GroupedWrite& unit, Connection& conn) {
    try {
        return unit.write(conn);
    } catch (const std::exception& e) {
        return fail("grouped write threw: {}", e.what());
    } catch (...) {
        return fail("grouped write threw");
    }
}

void run_committed(const GroupedWrite& unit) {
    if (!unit.committed) return;
    try {
        unit.committed();
    } catch (const std::exception& e) {
        applog::durable(fmt::format("grouped commit: after-commit step threw: {}", e.what()));
    } catch (...) {
        applog::durable("grouped commit: after-commit step threw");
    }
}

Result<> run_tally(const GroupedWrite& unit, Connection& conn, std::int64_t count) {
    try {
        return unit.tally(conn, count);
    } catch (const std::exception& e) {
        return fail("grouped tally threw: {}", e.what());
    } catch (...) {
        return fail("grouped tally threw");
    }
}

bool batches(const GroupedWrite& unit) { return !unit.batch_key.empty() && unit.batch_write; }

Result<> run_batch(const GroupedWrite& first, std::span<const GroupedWrite* const> units, Connection& conn) {
    try {
        return first.batch_write(conn, units);
    } catch (const std::exception& e) {
        return fail("grouped batch threw: {}", e.what());
    } catch (...) {
        return fail("grouped batch threw");
    }
}

// Every unit of the group in queue order, those of one batch key in one
// call at the place of the first; false when one failed.
bool write_units(std::span<const GroupedWrite* const> units, Connection& conn) {
    std::vector<bool> written(units.size(), false);
    for (std::size_t i = 0; i < units.size(); ++i) {
        if (written[i]) continue;
        const GroupedWrite& unit = *units[i];
        if (!batches(unit)) {
            if (!run_unit(unit, conn)) return false;
            continue;
        }
        std::vector<const GroupedWrite*> batch;
        for (std::size_t j = i; j < units.size(); ++j) {
            if (written[j] || !batches(*units[j]) || units[j]->batch_key != unit.batch_key) continue;
            batch.push_back(units[j]);
            written[j] = true;
        }
        if (!run_batch(unit, batch, conn)) return false;
    }
    return true;
}

bool tallies(const GroupedWrite& unit) { return !unit.tally_key.empty() && unit.tally; }

// The group's tallies, one statement per key, in the order the keys first
// appear; false when one failed.
bool write_tallies(const std::vector<const GroupedWrite*>& units, Connection& conn) {
    std::vector<std::pair<const GroupedWrite*, std::int64_t>> keys;
    for (const auto* unit : units) {
        if (!tallies(*unit)) continue;
        auto same = std::find_if(keys.begin(), keys.end(),
                                 [&](const auto& k) { return k.first->tally_key == unit->tally_key; });
        if (same == keys.end())
            keys.emplace_back(unit, 1);
        else
            ++same->second;
    }
    for (const auto& [unit, count] : keys)
        if (!run_tally(*unit, conn, count)) return false;
    return true;
}

// The unit alone in its own transaction.
Result<> commit_alone(const GroupedWrite& unit, Connection& conn) {
    auto tx = TRY_CTX("begin", Transaction::begin(conn));
    TRY(run_unit(unit, conn));
    if (tallies(unit)) TRY(run_tally(unit, conn, 1));
    TRY_CTX("commit", tx.commit());
    return ok();
}

}  // namespace

QueuedWrite::~QueuedWrite() {
    if (writer_ && !outcome_) (void)writer_->settle_grouped(*this);
}

GroupedOutcome WriterDb::commit_grouped(GroupedWrite unit) {
    QueuedWrite write(std::move(unit));
    enqueue_grouped(write);
    return settle_grouped(write);
}

void WriterDb::enqueue_grouped(QueuedWrite& write) {
    std::lock_guard lock(group_mutex_);
    write.writer_ = this;
    write.outcome_.reset();
    write.waiting_ = false;
    group_queue_.push_back(&write);
}

GroupedOutcome WriterDb::settle_grouped(QueuedWrite& write) {
    std::unique_lock lock(group_mutex_);
    if (!write.writer_) return GroupedOutcome{fail("grouped commit: settled a write never queued"), 0, 0, 1};
    write.waiting_ = true;
    write.waiting_since_ = Clock::now();
    while (!write.outcome_) {
        if (group_leader_) {
            group_cv_.wait(lock);
            continue;
        }
        // This thread writes the next group, its own unit in it unless more
        // than a group's worth queued before it.
        group_leader_ = true;
        lock.unlock();
        std::vector<QueuedWrite*> group;
        std::vector<GroupedOutcome> outcomes;
        try {
            auto guard = this->lock();
            {
                // Taken once the writer is held: whatever queued meanwhile
                // joins this group. A unit nobody waits for yet waited for
                // nothing.
                std::lock_guard queue_lock(group_mutex_);
                const auto taken = Clock::now();
                while (!group_queue_.empty() && group.size() < kMaxGroupedWrites) {
                    auto* t = group_queue_.front();
                    group_queue_.pop_front();
                    group.push_back(t);
                    outcomes.push_back(
                        GroupedOutcome{ok(), t->waiting_ ? ms_between(t->waiting_since_, taken) : 0.0, 0, 1});
                }
            }
            const auto taken = Clock::now();
            write_group(group, guard, outcomes);
            const double held = ms_between(taken, Clock::now()) / static_cast<double>(group.size());
            for (auto& o : outcomes) o.held_ms = held;
        } catch (const std::exception& e) {
            outcomes.assign(group.size(), GroupedOutcome{fail("grouped commit: {}", e.what()), 0, 0, 1});
        }
        lock.lock();
        for (std::size_t i = 0; i < group.size(); ++i) group[i]->outcome_ = std::move(outcomes[i]);
        group_leader_ = false;
        group_cv_.notify_all();
    }
    write.writer_ = nullptr;
    return std::move(*write.outcome_);
}

void WriterDb::write_group(std::vector<QueuedWrite*>& group, WriterGuard& guard,
                           std::vector<GroupedOutcome>& outcomes) {
    Connection& conn = guard.conn();
    if (group.size() > 1) {
        bool written = false;
        {
            std::vector<const GroupedWrite*> units;
            for (auto* t : group) units.push_back(&t->unit_);
            auto tx = Transaction::begin(conn);
            written = tx.has_value() && write_units(units, conn) && write_tallies(units, conn);
            if (written) written = tx->commit().has_value();
        }  // an uncommitted group is rolled back here
        if (written) {
            for (std::size_t i = 0; i < group.size(); ++i) {
                outcomes[i].group_size = group.size();
                run_committed(group[i]->unit_);
            }
            return;
        }
        // A failed statement aborted the whole group: each unit again on its
        // own, so only the failing ones fail.
    }
    for (std::size_t i = 0; i < group.size(); ++i) {
        outcomes[i].result = commit_alone(group[i]->unit_, conn);
        if (outcomes[i].result) run_committed(group[i]->unit_);
    }
}

std::size_t WriterDb::grouped_pending() const {
    std::lock_guard lock(group_mutex_);
    return group_queue_.size();
}

}  // namespace quillo_core::db
