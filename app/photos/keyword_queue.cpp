#include "app/photos/keyword_queue.h"

#include <exception>

#include "app/runtime/periodic.h"
#include "core/support/applog.h"

namespace quillo_tauri::server::apple_photos {

KeywordQueue::KeywordQueue(const LibrarySlot& library) : library_(library) {}

KeywordQueue::~KeywordQueue() {
    {
        std::lock_guard lock(mu_);
        stopping_ = true;
    }
    wake_.notify_all();
    if (writer_.joinable()) writer_.join();
}

void KeywordQueue::push(platform::KeywordEdit edit, KeywordsReport report) {
    std::vector<Queued> orphaned;
    std::string why;
    {
        std::lock_guard lock(mu_);
        queued_.push_back(Queued{std::move(edit), std::move(report)});
        if (!writer_.joinable()) {
            try {
                writer_ = spawn_named("photos-keywords", [this](std::stop_token) { run_keyword_writeback(); });
            } catch (const std::exception& e) {
                // Without a writer nothing would ever drain the queue: the
                // edits go back to their callers as failed, so they are sent
                // again by the next routing, and the next edit tries anew.
                orphaned = std::move(queued_);
                queued_.clear();
                why = e.what();
            }
        }
    }
    if (!orphaned.empty()) {
        report_all(orphaned, quillo_core::fail("keyword writer did not start: {}", why));
        return;
    }
    wake_.notify_all();
}

void KeywordQueue::run_keyword_writeback() {
    std::unique_lock lock(mu_);
    for (;;) {
        wake_.wait(lock, [&] { return stopping_ || !queued_.empty(); });
        if (queued_.empty()) return;  // stopping, nothing left
        // Let more edits join this batch, unless the queue is being shut:
        // then what is queued goes out at once.
        wake_.wait_for(lock, std::chrono::milliseconds(gathering_ms.load()), [&] { return stopping_; });
        auto batch = std::move(queued_);
        queued_.clear();
        lock.unlock();
        apply(std::move(batch));
        lock.lock();
    }
}

void KeywordQueue::apply(std::vector<Queued> batch) {
    std::vector<platform::KeywordEdit> edits;
    edits.reserve(batch.size());
    for (const auto& q : batch) edits.push_back(q.edit);

    quillo_core::Result<> applied;
    try {
        auto library = library_.get();
        applied = library ? library->apply_keyword_edits(edits)
                          : quillo_core::fail("no Photos library is available");
    } catch (const std::exception& e) {
        applied = quillo_core::fail("{}", e.what());
    } catch (...) {
        applied = quillo_core::fail("unknown failure");
    }
    if (!applied)
        quillo_core::applog::durable("apple keyword write-back (" + std::to_string(edits.size()) +
                                     " item(s)): " + applied.error().to_string());
    // A failed batch is told to every edit in it: their callers keep what
    // they recorded, and the next routing sends the edits again.
    report_all(batch, applied);
}

void KeywordQueue::report_all(std::vector<Queued>& batch, const quillo_core::Result<>& applied) {
    for (auto& q : batch) {
        if (!q.report) continue;
        try {
            q.report(applied);
        } catch (const std::exception& e) {
            quillo_core::applog::durable(std::string("[photos] keyword batch report failed: ") + e.what());
        } catch (...) {
            quillo_core::applog::durable("[photos] keyword batch report failed");
        }
    }
}

}  // namespace quillo_tauri::server::apple_photos
