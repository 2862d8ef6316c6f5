/*
 * Checks how DataGen turns writes into a generation number, a flood flag and a record of what
 * changed, and how a Fingerprint tells one state of a database file from another. The flood tests
 * drive a clock held in a local variable, so each time limit is met to the millisecond. The reader
 * tests use made-up fingerprints and no files: a reader takes a mark, the writer's holds are
 * played, and the reader's release compares what it sees with where it began. That order matters,
 * since the mark separates holds already over from those the reader overlapped.
 */
#include "core/db/data_gen.h"

#include <cstdint>
#include <functional>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "core/support/atomic_file.h"
#include "support/test_support.h"

using namespace quillo_core::db;

namespace {

TEST(Fingerprint, SeesSizeAndTimeOfFileAndWal) {
    quillo_test::TempDir dir;
    const auto file = dir / "x.duckdb";
    // Taken before anything is written: a missing file is a state of its own, told by the exists
    // flags, and creating the file must then count as a change.
    const Fingerprint none = fingerprint_of(file);
    EXPECT_FALSE(none.db.exists);
    EXPECT_FALSE(none.wal.exists);
    EXPECT_EQ(fingerprint_of(""), Fingerprint{});

    ASSERT_TRUE(quillo_core::write_file_atomic(file, std::string_view("a")));
    const Fingerprint one = fingerprint_of(file);
    EXPECT_TRUE(one.db.exists);
    EXPECT_EQ(one.db.size, 1u);
    EXPECT_NE(one, none);

    // Same time, other size: still a change.
    Fingerprint same_time = one;
    same_time.db.size = 2;
    EXPECT_NE(same_time, one);

    // The WAL is looked for under the database's own name plus ".wal". Only that file is written
    // here, so the db half stays equal and the WAL alone makes the whole differ.
    ASSERT_TRUE(quillo_core::write_file_atomic(dir / "x.duckdb.wal", std::string_view("wal")));
    const Fingerprint with_wal = fingerprint_of(file);
    EXPECT_TRUE(with_wal.wal.exists);
    EXPECT_EQ(with_wal.wal.size, 3u);
    EXPECT_EQ(with_wal.db, one.db);
    EXPECT_NE(with_wal, one);
}

// ------------------------------------------------------------ flood timing

TEST(DataGenFlood, InjectedClockTable) {
    constexpr std::int64_t kBase = 1'000'000;  // what the process clock reads at start
    struct Case {
        const char* name;
        std::vector<std::int64_t> writes;  // offsets from kBase
        std::int64_t check_at;
        bool flood;
        std::int64_t burst_start;  // expected offset (-1: no write)
    };
    // The rows sit on both sides of three limits: a gap of up to 1500 ms keeps a burst going, a
    // burst is a flood once its writes span 3000 ms, and it stays one until 1500 ms after the last
    // write. With writes at 0, 1501 and 3002 each gap is 1 ms too long, so the burst starts anew
    // at 3002 and spans nothing. Checked at 4501, the flood is over but the burst start is still
    // 0: time passing ends the flood, and only a later write moves the start.
    const std::vector<Case> cases = {
        {"no write yet", {}, 10'000, false, -1},
        {"one write", {0}, 0, false, 0},
        {"burst of 3 s, checked at its end", {0, 1000, 2000, 3000}, 3000, true, 0},
        {"burst just short of 3 s", {0, 1000, 2000, 2999}, 2999, false, 0},
        {"gaps of exactly 1.5 s keep the burst", {0, 1500, 3000}, 3000, true, 0},
        {"gaps of 1.501 s restart it", {0, 1501, 3002}, 3002, false, 3002},
        {"flood still 1.5 s after the last write", {0, 1000, 2000, 3000}, 4500, true, 0},
        {"over 1.5 s after the last write", {0, 1000, 2000, 3000}, 4501, false, 0},
        {"new burst after a quiet spell", {0, 1000, 2000, 3000, 6000, 7000}, 7000, false, 6000},
        {"second burst grows to a flood", {0, 3000, 6000, 7000, 8000, 9000}, 9000, true, 6000},
    };
    for (const auto& c : cases) {
        std::int64_t now = kBase;
        // The clock reads `now` by reference, so assigning to it moves the time DataGen sees.
        DataGen dg([&] { return now; });
        for (auto w : c.writes) {
            now = kBase + w;
            dg.note_writer_change(false);
        }
        now = kBase + c.check_at;
        EXPECT_EQ(dg.in_flood(), c.flood) << c.name;
        // Every write moves the generation by one, whether it extends a burst or begins one.
        EXPECT_EQ(dg.generation(), c.writes.size()) << c.name;
        // Zero means no write here, which a real write cannot be confused with because its time is
        // at least kBase.
        if (c.burst_start < 0) {
            EXPECT_EQ(dg.burst_start_ms(), 0) << c.name;
            EXPECT_EQ(dg.last_write_ms(), 0) << c.name;
        } else {
            EXPECT_EQ(dg.burst_start_ms(), kBase + c.burst_start) << c.name;
            EXPECT_EQ(dg.last_write_ms(), kBase + c.writes.back()) << c.name;
        }
    }
}

TEST(DataGenFlood, ReaderChangesCountTowardsTheBurst) {
    std::int64_t now = 1'000'000;
    DataGen dg([&] { return now; });
    // The writes fall at 0, 1500 and 3000 ms, so the span reaches a flood only if both reader
    // changes count. They move the generation to 3 but leave the background and writer counts at
    // the 1 this call gives.
    dg.note_writer_change(true);
    now += 1500;
    dg.note_reader_change();
    now += 1500;
    dg.note_reader_change();
    EXPECT_TRUE(dg.in_flood());
    EXPECT_EQ(dg.generation(), 3u);
    EXPECT_EQ(dg.background_generation(), 1u);
    EXPECT_EQ(dg.writer_write_count(), 1u);
}

// A reader whose files changed always moves the generation; the move is
// described (as adding nothing) only when the writer's holds account for
// the whole change: each hold it overlapped began where the files were
// before it (the first where the reader found them, unless the reader took
// them inside it), and the last is still held or left the files as the
// reader finds them.
TEST(DataGenReaders, AChangeTheWriterAccountsForIsDescribed) {
    // Only the size varies, so two of these fingerprints are equal exactly when their sizes are.
    const auto fp = [](std::uint64_t size) {
        Fingerprint f;
        f.db = {true, 1, size};
        return f;
    };
    // f0, f1 and f2 are successive states of the files; `other` lies off that path, so a hold that
    // begins there shows a change made before it by someone else.
    const Fingerprint f0 = fp(10), f1 = fp(11), f2 = fp(12), other = fp(99);
    const ChangeNotes notes{{"t", {"x"}, {1}}};
    struct Case {
        const char* name;
        // What the writer does while the reader holds the files taken at f0.
        std::function<void(DataGen&)> meanwhile;
        Fingerprint seen;  // the files at the reader's release
        // One move for each hold released with the files changed, and one more if the reader finds
        // them different from f0. Moves made in `before` are not counted.
        std::uint64_t moves;
        bool described;
        // What the writer did before the reader took the files.
        std::function<void(DataGen&)> before = [](DataGen&) {};
    } cases[] = {
        {"no change", [](DataGen&) {}, f0, 0, true},
        {"no writer at all", [](DataGen&) {}, f1, 1, false},
        {"inside a hold that began with the reader", [&](DataGen& dg) { dg.writer_took(f0); }, f1, 1, true},
        {"inside a hold that began later", [&](DataGen& dg) { dg.writer_took(other); }, f1, 1, false},
        {"after a hold that left the files so",
         [&](DataGen& dg) {
             dg.writer_took(f0);
             dg.writer_released(f0, f1, false, notes);
         },
         f1, 2, true},
        {"after a hold, with a change since",
         [&](DataGen& dg) {
             dg.writer_took(f0);
             dg.writer_released(f0, f1, false, notes);
         },
         f2, 2, false},
        {"after a hold that began later",
         [&](DataGen& dg) {
             // The hold ends where the reader finds the files, but the step from f0 to `other`
             // came before it and is unaccounted for.
             dg.writer_took(other);
             dg.writer_released(other, f1, false, notes);
         },
         f1, 2, false},
        {"after a hold, inside the next one",
         [&](DataGen& dg) {
             dg.writer_took(f0);
             dg.writer_released(f0, f1, false, notes);
             // This hold is never released, so it covers the step from f1 to the f2 the reader
             // sees.
             dg.writer_took(f1);
         },
         f2, 2, true},
        {"after two holds, each beginning where the other ended",
         [&](DataGen& dg) {
             dg.writer_took(f0);
             dg.writer_released(f0, f1, false, notes);
             dg.writer_took(f1);
             dg.writer_released(f1, f2, false, notes);
         },
         f2, 3, true},
        {"after two holds, with a change between them",
         [&](DataGen& dg) {
             dg.writer_took(f0);
             dg.writer_released(f0, f1, false, notes);
             // The first hold ended at f1, so a start at `other` breaks the chain even though the
             // last hold ends at f2.
             dg.writer_took(other);
             dg.writer_released(other, f2, false, notes);
         },
         f2, 3, false},
        {"taken inside a hold, which is still held", [](DataGen&) {}, f1, 1, true,
         [&](DataGen& dg) { dg.writer_took(fp(5)); }},
        {"taken inside a hold, after it",
         [&](DataGen& dg) { dg.writer_released(fp(5), f1, false, notes); }, f1, 2, true,
         [&](DataGen& dg) { dg.writer_took(fp(5)); }},
        {"taken inside a hold, after it and inside the next",
         [&](DataGen& dg) {
             // The hold began at fp(5), not at f0, and still counts: the reader took the files
             // inside it, so its start need not match.
             dg.writer_released(fp(5), f1, false, notes);
             dg.writer_took(f1);
         },
         f2, 2, true, [&](DataGen& dg) { dg.writer_took(fp(5)); }},
        {"taken inside a hold, with a change after it",
         [&](DataGen& dg) { dg.writer_released(fp(5), f1, false, notes); }, f2, 2, false,
         [&](DataGen& dg) { dg.writer_took(fp(5)); }},
        {"taken after a hold, with a change before the next",
         [&](DataGen& dg) {
             dg.writer_took(other);
             dg.writer_released(other, f2, false, notes);
         },
         f2, 2, false,
         [&](DataGen& dg) {
             // This hold is over before the mark is taken, so it cannot excuse the next one for
             // beginning at `other` instead of f0.
             dg.writer_took(fp(5));
             dg.writer_released(fp(5), f0, false, notes);
         }},
        {"after more holds than are remembered",
         [&](DataGen& dg) {
             // The holds form an unbroken chain from size 10 to size 110, where the reader finds
             // the files. The change goes undescribed only because the earliest holds are no
             // longer remembered.
             for (std::uint64_t k = 0; k < 100; ++k) {
                 dg.writer_took(fp(10 + k));
                 dg.writer_released(fp(10 + k), fp(11 + k), false, notes);
             }
         },
         fp(110), 101, false},
        {"after a hold that wrote nothing",
         [&](DataGen& dg) {
             dg.writer_took(f0);
             // Released with the files as they were, so the generation stays put; the one move is
             // the reader's, for a change that came after the hold.
             dg.writer_released(f0, f0, false, notes);
         },
         f1, 1, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DataGen dg([] { return std::int64_t{2'000'000}; });
        c.before(dg);
        // Read after `before` has run, so that only what happens during the read is measured.
        const std::uint64_t g0 = dg.generation();
        const auto mark = dg.reader_mark();
        c.meanwhile(dg);
        dg.note_reader_release(f0, mark, [&] { return c.seen; });
        EXPECT_EQ(dg.generation(), g0 + c.moves);
        // The range covers the writer's moves as well as the reader's. The writer's carry notes,
        // so a missing result comes from the reader's move, and one undescribed move is enough to
        // lose the whole range.
        EXPECT_EQ(dg.changes_between(g0, dg.generation()).has_value(), c.described);
    }
}

// A reader's sight of changes counts as a background one only when every
// hold that made them was a background one: a long read that overlapped a
// background pass's commits must not look like a foreground write to those
// who serve older copies over background writes.
TEST(DataGenReaders, ASightOfBackgroundHoldsCountsAsBackground) {
    const auto fp = [](std::uint64_t size) {
        Fingerprint f;
        f.db = {true, 1, size};
        return f;
    };
    const Fingerprint f0 = fp(10), f1 = fp(11), f2 = fp(12), other = fp(99);
    const ChangeNotes notes{{"t", {"x"}, {1}}};
    // One hold, taken (on a thread marked background or not) and released.
    const auto hold = [&](DataGen& dg, Fingerprint from, Fingerprint to, bool background) {
        // writer_took is given no flag and learns of the background from the thread's mark, so the
        // scope must be open before it is called.
        BackgroundWritesScope scope(background);
        dg.writer_took(from);
        dg.writer_released(from, to, background, notes);
    };
    struct Case {
        const char* name;
        std::function<void(DataGen&)> meanwhile;
        Fingerprint seen;
        std::uint64_t moves;             // of the generation
        std::uint64_t background_moves;  // of the background generation
    } cases[] = {
        {"one background hold", [&](DataGen& dg) { hold(dg, f0, f1, true); }, f1, 2, 2},
        {"one foreground hold", [&](DataGen& dg) { hold(dg, f0, f1, false); }, f1, 2, 0},
        {"two background holds", [&](DataGen& dg) {
             hold(dg, f0, f1, true);
             hold(dg, f1, f2, true);
         }, f2, 3, 3},
        {"a background and a foreground hold", [&](DataGen& dg) {
             // The first hold gives the single background move. The reader's own move covers both
             // holds, and the foreground one keeps it from counting as background.
             hold(dg, f0, f1, true);
             hold(dg, f1, f2, false);
         }, f2, 3, 1},
        {"a foreground hold that wrote nothing, then a background one", [&](DataGen& dg) {
             // This hold changed nothing, so it neither moves the generation nor spoils the
             // reader's move, which counts as background along with the next hold's.
             hold(dg, f0, f0, false);
             hold(dg, f0, f1, true);
         }, f1, 2, 2},
        {"inside a background hold still held", [&](DataGen& dg) {
             // The scope closes when this lambda returns, before the reader releases, yet the move
             // must count as background: what matters is the mark at the time the hold was taken.
             BackgroundWritesScope scope(true);
             dg.writer_took(f0);
         }, f1, 1, 1},
        {"inside a foreground hold still held", [&](DataGen& dg) { dg.writer_took(f0); }, f1, 1, 0},
        {"a background hold, then a change no hold made", [&](DataGen& dg) { hold(dg, f0, f1, true); }, f2, 2, 1},
        {"a background hold that began elsewhere", [&](DataGen& dg) { hold(dg, other, f1, true); }, f1, 2, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DataGen dg([] { return std::int64_t{2'000'000}; });
        const std::uint64_t g0 = dg.generation(), b0 = dg.background_generation();
        const auto mark = dg.reader_mark();
        c.meanwhile(dg);
        dg.note_reader_release(f0, mark, [&] { return c.seen; });
        EXPECT_EQ(dg.generation() - g0, c.moves);
        EXPECT_EQ(dg.background_generation() - b0, c.background_moves);
    }
}

TEST(DataGenFlood, ProcessClockStartsAboveAMillion) {
    const auto a = monotonic_ms();
    // A reading this high can never be the 0 that stands for no write.
    EXPECT_GE(a, 1'000'000);
    EXPECT_GE(monotonic_ms(), a);
    // Built without a clock, DataGen must read the process clock, so its time cannot lie before
    // `a`.
    DataGen dg;
    EXPECT_GE(dg.now_ms(), a);
}

}  // namespace
