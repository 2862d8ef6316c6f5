// The Photos keyword queue: keyword edits gathered into one batch.
//
// Applying keywords to Photos items goes through one script run per batch,
// which is slow to start, so edits are not sent one by one: the first edit
// into an empty queue wakes the writer, which waits the gathering pause
// (400 ms) for more and then applies everything queued as one batch. Edits
// queued while a batch is being applied make the next batch. Each edit may
// carry a report, called on the writer once its batch was applied or failed.
// Destroying the queue applies what is still queued, then stops the writer.
// When the writer cannot be started, the queued edits are reported failed
// at once (their callers send them again) and the next edit tries anew.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "app/platform/photos_library.h"
#include "core/support/error.h"
#include "core/support/guarded.h"

namespace quillo_tauri::server::apple_photos {

// Told whether the batch holding the edit was applied. It runs on the
// writer thread and must not hold the Photos slice itself (the slice owns
// that thread).
using KeywordsReport = std::function<void(const quillo_core::Result<>&)>;

inline constexpr std::chrono::milliseconds kKeywordGathering{400};

class KeywordQueue {
public:
    using LibrarySlot = quillo_core::Guarded<std::shared_ptr<platform::PhotosLibrary>>;

    // Applies batches to whatever library the slot holds at that moment.
    explicit KeywordQueue(const LibrarySlot& library);
    ~KeywordQueue();
    KeywordQueue(const KeywordQueue&) = delete;
    KeywordQueue& operator=(const KeywordQueue&) = delete;

    void push(platform::KeywordEdit edit, KeywordsReport report);

    // The gathering pause in milliseconds (tests shorten it).
    std::atomic<std::int64_t> gathering_ms{kKeywordGathering.count()};

private:
    struct Queued {
        platform::KeywordEdit edit;
        KeywordsReport report;
    };
    // The writer: waits for the first edit, gathers, applies, again.
    void run_keyword_writeback();
    void apply(std::vector<Queued> batch);
    static void report_all(std::vector<Queued>& batch, const quillo_core::Result<>& applied);

    const LibrarySlot& library_;
    std::mutex mu_;
    std::condition_variable wake_;
    std::vector<Queued> queued_;
    bool stopping_ = false;
    std::jthread writer_;  // started by the first edit
};

}  // namespace quillo_tauri::server::apple_photos
