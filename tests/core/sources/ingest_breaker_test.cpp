/*
 * Checks that the breaker trips once, on an unbroken run of failures of one class, and what it
 * reports at that moment. Step lists are played into a fresh breaker by one helper, which notes
 * the call that returned the trip. Further tests cover the state after a trip, the halt text and
 * sharing between threads.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "core/sources/ingest_breaker.h"

namespace {

using namespace quillo_core::ingest_breaker;

// One step fed to a breaker: a success, or a failure of a class.
struct Step {
    bool ok;
    // Read only for failures; a successful step ignores it.
    IoClass cls = IoClass::Other;
    int times = 1;
};

struct Outcome {
    int trip_at = 0;  // 1-based call number of the trip, 0 for none
    std::optional<Trip> trip;
};

Outcome feed(IngestBreaker& b, const std::vector<Step>& steps) {
    Outcome out;
    int call = 0;
    for (const auto& s : steps) {
        for (int i = 0; i < s.times; ++i) {
            // Successes are counted too, so `trip_at` is a position in the whole sequence and the
            // number in "err N" matches it.
            ++call;
            if (s.ok) {
                b.record_success();
                continue;
            }
            if (auto t = b.record_failure(s.cls, "err " + std::to_string(call))) {
                EXPECT_FALSE(out.trip) << "tripped twice";
                out.trip = t;
                out.trip_at = call;
            }
        }
    }
    return out;
}

TEST(IngestBreaker, TripsOnceOnARunOfOneClass) {
    const auto nf = IoClass::NotFound;
    const auto pd = IoClass::PermissionDenied;
    struct Case {
        const char* name;
        std::vector<Step> steps;
        int trip_at;
        std::uint64_t count;
        IoClass cls;
        std::string error;
    };
    // A success or a change of class starts the run again, and the trip carries the first error of
    // its run. In the third case that run begins at call 11 and reaches the default limit of 20 at
    // call 30, hence "err 11". The alternating case ends in a run of only 18.
    const std::vector<Case> cases{
        {"19, success, 19", {{false, nf, 19}, {true}, {false, nf, 19}}, 0, 0, nf, ""},
        {"20 in a row", {{false, nf, 20}}, 20, 20, nf, "err 1"},
        {"10 then 20 of another class", {{false, nf, 10}, {false, pd, 20}}, 30, 20, pd, "err 11"},
        {"alternating classes", {{false, nf}, {false, pd}, {false, nf}, {false, pd}, {false, nf, 18}}, 0, 0, nf, ""},
        {"more after the trip", {{false, nf, 25}, {true}, {false, nf, 30}}, 20, 20, nf, "err 1"},
    };
    for (const auto& c : cases) {
        IngestBreaker b;
        auto out = feed(b, c.steps);
        EXPECT_EQ(out.trip_at, c.trip_at) << c.name;
        if (!c.trip_at) continue;
        ASSERT_TRUE(out.trip) << c.name;
        EXPECT_EQ(out.trip->count, c.count) << c.name;
        EXPECT_EQ(out.trip->cls, c.cls) << c.name;
        EXPECT_EQ(out.trip->error, c.error) << c.name;
        EXPECT_TRUE(b.tripped()) << c.name;
    }
}

TEST(IngestBreaker, SuccessAfterTheTripLeavesItTripped) {
    IngestBreaker b(2);
    EXPECT_FALSE(b.record_failure(IoClass::Other, "x"));
    EXPECT_TRUE(b.record_failure(IoClass::Other, "y"));
    b.record_success();
    EXPECT_TRUE(b.tripped());
    // Two more failures would fill the limit of 2 again, yet a breaker that has tripped reports no
    // second trip.
    EXPECT_FALSE(b.record_failure(IoClass::Other, "z"));
    EXPECT_FALSE(b.record_failure(IoClass::Other, "z"));
}

TEST(IngestBreaker, HaltedValueNamesTheReason) {
    EXPECT_EQ((Trip{"gone", 20, IoClass::NotFound}).halted_value(), "source_not_found: gone");
    EXPECT_EQ((Trip{"no", 20, IoClass::PermissionDenied}).halted_value(), "source_permission_denied: no");
    EXPECT_EQ((Trip{"eio", 20, IoClass::Other}).halted_value(), "source_io_error: eio");
}

// Workers of one scan share the breaker: exactly one of them sees the trip.
TEST(IngestBreaker, SharedByWorkersTripsExactlyOnce) {
    IngestBreaker b;
    std::atomic<int> trips{0};
    std::vector<std::thread> workers;
    for (int w = 0; w < 4; ++w)
        workers.emplace_back([&] {
            // Four workers record 400 failures between them, far beyond the limit, so a trip
            // handed out twice would show in the count.
            for (int i = 0; i < 100; ++i)
                if (b.record_failure(IoClass::NotFound, "gone")) trips.fetch_add(1);
        });
    // Joining first makes sure that the count is final when it is read.
    for (auto& t : workers) t.join();
    EXPECT_EQ(trips.load(), 1);
}

}  // namespace
