/*
 * Reads photos and detections from the database into one index of parallel columns, where a row
 * number is the only link between columns. Each of the two queries is streamed in chunks through a
 * bounded channel to worker threads, which fill private parts with their own string tables. The
 * parts are then merged on the calling thread, with their string ids translated to the index's
 * ids. Photos must be merged and sorted by id first, because detection rows find their photo by
 * binary search in that sorted column. Detections are last grouped by photo, so one offset pair
 * gives all the boxes of a photo.
 */
#include "core/home_index/home_index.h"
#include "core/home_index/worker_start.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "core/review/card_scope.h"
#include "core/review/collections/file_format.h"
#include "core/review/collections/places.h"
#include "core/review/collections/species_key.h"
#include "core/text/text.h"

namespace quillo_core::home_index {

namespace {

// Stands for a missing number in the floating-point columns. It fails every ordered comparison, so
// a missing value passes no threshold.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr float kNaNf = std::numeric_limits<float>::quiet_NaN();

// Counts and byte offsets are 32-bit; the all-ones id stands for none.
constexpr std::uint64_t kRowLimit = kNone;

}  // namespace

// ------------------------------------------------------------------ Strs

std::uint32_t Strs::intern_str(std::string_view text) {
    // An id is the text's position in `strs`, and `map` is the way back, so both must grow
    // together. Interning "a", "b", "a" gives 0, 1, 0. Ids are never reused or moved, which lets
    // columns keep them as plain numbers.
    std::string key(text);
    if (auto it = map.find(key); it != map.end()) return it->second;
    const auto id = static_cast<std::uint32_t>(strs.size());
    strs.push_back(key);
    map.emplace(std::move(key), id);
    return id;
}

// Looks a text up without adding it, so a text the table has never seen gives none rather than a
// new id.
std::optional<std::uint32_t> Strs::id(std::string_view text) const {
    if (auto it = map.find(std::string(text)); it != map.end()) return it->second;
    return std::nullopt;
}

// Xor followed by multiply makes the result depend on the position of each id, so swapping two
// fields normally changes the hash. Unsigned overflow wraps and is intended here. A `kNone` entry
// is hashed like any other id.
std::size_t DetPart::KeyHash::operator()(const std::array<std::uint32_t, 4>& k) const noexcept {
    std::uint64_t h = 0xcbf29ce484222325ull;
    for (auto v : k) h = (h ^ v) * 0x100000001b3ull;
    return static_cast<std::size_t>(h);
}

// ------------------------------------------------------------------ helpers

std::uint8_t sect_code(std::optional<std::string_view> section) {
    // Code 0 covers both a missing section and an unknown name. The other codes are the position
    // in `kNames` plus one, so "bird" is 1 and "aquatic" is 5; reordering the array changes the
    // codes.
    if (!section) return 0;
    static constexpr std::string_view kNames[] = {"bird", "mammal", "reptile", "insect", "aquatic"};
    for (std::size_t k = 0; k < std::size(kNames); ++k)
        if (*section == kNames[k]) return static_cast<std::uint8_t>(k + 1);
    return 0;
}

// Days since 1970-01-01 in the Gregorian calendar. The year is counted from March, so a leap day
// falls at its end and needs no special case. For 1970-01-01, y becomes 1969, era 4, yoe 369, doy
// 306 and doe 135080; 4 * 146097 + 135080 - 719468 is 0. Month and day are not checked.
std::int64_t days_from_civil(std::int64_t y, std::uint32_t m, std::uint32_t d) {
    y -= m <= 2 ? 1 : 0;
    // Integer division truncates towards zero, so negative years are shifted first to round down:
    // y = -1 gives era -1 and yoe 399, which keeps yoe within 0 to 399.
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const std::int64_t yoe = y - era * 400;
    const std::int64_t doy = (153 * ((static_cast<std::int64_t>(m) + 9) % 12) + 2) / 5 + d - 1;
    const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

// Takes the first run of digits and dots in a text, so "f/2.8" gives 2.8 and "1/250" gives 1. A
// sign or a dot ahead of the first digit is skipped, not read. No digits, a run that is not one
// number, and zero all give NaN.
double exif_num(std::string_view text) {
    std::size_t start = 0;
    while (start < text.size() && !(text[start] >= '0' && text[start] <= '9')) ++start;
    std::size_t end = start;
    while (end < text.size() && ((text[end] >= '0' && text[end] <= '9') || text[end] == '.')) ++end;
    if (end == start) return kNaN;
    // `strtod` needs a terminated string, which a view does not promise, so the run is copied.
    const std::string run(text.substr(start, end - start));
    char* stop = nullptr;
    const double v = std::strtod(run.c_str(), &stop);
    // "1.2.3" does not parse as a whole number.
    if (stop != run.c_str() + run.size() || !(v > 0)) return kNaN;
    return v;
}

// A counting sort of detection rows by photo, then by detection id within a photo. For det_photo
// {1, 0, 1} and two photos, offsets become {0, 1, 3} and order {1, 0, 2} when the ids of rows 0
// and 2 ascend. Every entry of `det_photo` must be below `photo_count`, since it is used as an
// index unchecked.
GroupOrder group_order(const std::vector<std::uint32_t>& det_photo, const std::vector<std::int64_t>& det_id,
                       std::size_t photo_count) {
    GroupOrder g;
    g.offsets.assign(photo_count + 1, 0);
    // Counting into slot p + 1 leaves slot 0 at zero, so the running sum below turns the counts
    // into start positions. The last slot ends up as the total.
    for (std::uint32_t p : det_photo) ++g.offsets[p + 1];
    for (std::size_t i = 1; i <= photo_count; ++i) g.offsets[i] += g.offsets[i - 1];
    g.order.resize(det_photo.size());
    // The next free place per photo. It is a copy because filling moves it forward, while
    // `offsets` must keep the starts.
    std::vector<std::uint32_t> cursor(g.offsets.begin(), g.offsets.end() - 1);
    for (std::size_t d = 0; d < det_photo.size(); ++d) g.order[cursor[det_photo[d]]++] = static_cast<std::uint32_t>(d);
    for (std::size_t i = 0; i < photo_count; ++i) {
        auto first = g.order.begin() + g.offsets[i], last = g.order.begin() + g.offsets[i + 1];
        // Rows arrive in an order that depends on how the workers shared the chunks. Sorting by
        // detection id makes the order within a photo the same from one build to the next, as long
        // as the ids differ.
        if (last - first > 1)
            std::sort(first, last, [&](std::uint32_t a, std::uint32_t b) { return det_id[a] < det_id[b]; });
    }
    return g;
}

namespace C {

ListStrs list_strs(const db::Chunk& chunk, std::size_t col, std::size_t row) {
    ListStrs out{};
    if (auto items = chunk.list_texts(col, row, out.size()))
        for (std::size_t k = 0; k < items->size(); ++k) out[k] = (*items)[k];
    return out;
}

// A null becomes `kNone`, while an empty text is interned and gets a real id. Code that reads the
// column can therefore tell the two apart.
std::uint32_t str(Strs& strs, const db::Chunk& chunk, std::size_t col, std::size_t row) {
    auto t = chunk.opt_text(col, row);
    return t ? strs.intern_str(*t) : kNone;
}

double f64(const db::Chunk& chunk, std::size_t col, std::size_t row) {
    return chunk.opt_f64(col, row).value_or(kNaN);
}

std::int64_t i64(const db::Chunk& chunk, std::size_t col, std::size_t row, std::int64_t missing) {
    return chunk.opt_i64(col, row).value_or(missing);
}

}  // namespace C

// ------------------------------------------------------------------ streaming

Result<db::Statement> prepare_streamed(db::Connection& conn, const std::string& sql) {
    // The probe checks the statement and its columns before any worker starts.
    {
        // The text is wrapped as a subquery, so it must be a single SELECT without a closing
        // semicolon.
        auto probe = TRY(conn.prepare(fmt::format("SELECT * FROM ({}) LIMIT 0", sql)));
        TRY(probe.execute());
    }
    // Returned prepared but not executed; the caller starts the streaming and has to keep the
    // statement while it reads.
    return conn.prepare(sql);
}

std::size_t worker_count() {
    // The standard library may report 0 when the number of cores is unknown, which gives 4 workers
    // here. Otherwise there is one per core, up to 8.
    const unsigned cores = std::thread::hardware_concurrency();
    return cores == 0 ? 4 : std::min<std::size_t>(cores, 8);
}

namespace {

// A bounded channel with one sender and several receivers.
class ChunkChannel {
public:
    explicit ChunkChannel(std::size_t capacity) : capacity_(capacity) {}

    // False when the receivers are gone.
    bool send(db::Chunk chunk) {
        std::unique_lock lock(mu_);
        // Blocks while the queue is full, which keeps the reader from running far ahead of the
        // workers and holds memory down. `refused_` is part of the condition so that a failed
        // worker also frees a blocked sender.
        space_.wait(lock, [&] { return refused_ || queue_.size() < capacity_; });
        if (refused_) return false;
        queue_.push_back(std::move(chunk));
        ready_.notify_one();
        return true;
    }
    void close() {
        std::lock_guard lock(mu_);
        closed_ = true;
        // Several receivers may be asleep, and each has to learn of the close, so waking one would
        // not be enough.
        ready_.notify_all();
    }
    // Stops the sender: a worker failed.
    void refuse() {
        std::lock_guard lock(mu_);
        refused_ = true;
        // Queued chunks are dropped, so the other workers stop after the chunk in hand instead of
        // finishing work whose result is discarded.
        queue_.clear();
        space_.notify_all();
        ready_.notify_all();
    }
    // None when closed and drained, or refused.
    std::optional<db::Chunk> receive() {
        std::unique_lock lock(mu_);
        ready_.wait(lock, [&] { return refused_ || closed_ || !queue_.empty(); });
        // A refusal ends reception at once, even with chunks queued. A close alone does not: the
        // queue is drained first, and only an empty queue gives none.
        if (refused_ || queue_.empty()) return std::nullopt;
        db::Chunk c = std::move(queue_.front());
        queue_.pop_front();
        space_.notify_one();
        return c;
    }

private:
    std::mutex mu_;
    std::condition_variable ready_, space_;
    std::deque<db::Chunk> queue_;
    std::size_t capacity_;
    bool closed_ = false, refused_ = false;
};

// The worker that fails to start, for tests; -1 for none.
std::atomic<std::ptrdiff_t> failing_worker{-1};

}  // namespace

void fail_worker_start_for_tests(std::optional<std::size_t> worker) {
    failing_worker.store(worker ? static_cast<std::ptrdiff_t>(*worker) : -1);
}

Result<> run_workers(db::QueryResult& stream, std::size_t workers,
                     const std::function<void(std::size_t, const db::Chunk&)>& consume) {
    // Room for two chunks per worker, so 8 workers have at most 16 waiting. `workers` must be at
    // least 1, because with a capacity of zero the first send would wait for ever.
    ChunkChannel channel(2 * workers);
    // The mutex and the message live outside the block that owns the threads, so they outlast
    // every worker that may write them.
    std::mutex failure_mu;
    std::optional<std::string> failure;
    {
        std::vector<std::jthread> threads;
        // Closes the channel however the reading ends, a worker that could
        // not start included, so the workers started finish before their
        // parts go: the guard is built before the first thread and ends
        // before the threads are joined.
        struct CloseAtEnd {
            ChunkChannel& c;
            ~CloseAtEnd() { c.close(); }
        } close_at_end{channel};
        try {
            threads.reserve(workers);
            for (std::size_t k = 0; k < workers; ++k) {
                if (failing_worker.load() == static_cast<std::ptrdiff_t>(k))
                    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again),
                                            "thread start refused for the test");
                // `k` is captured by value because the loop changes it while earlier workers run.
                // Each worker passes its own `k` to `consume`, which lets the callback keep
                // separate state per worker without locks.
                threads.emplace_back([&, k] {
                    try {
                        while (auto chunk = channel.receive()) consume(k, *chunk);
                    } catch (const std::exception& e) {
                        // An exception leaving a thread would end the process, so it is turned
                        // into a message, and the first one is kept. `refuse` takes the channel's
                        // lock while this one is held; no path takes them the other way round, so
                        // they cannot deadlock.
                        std::lock_guard lock(failure_mu);
                        if (!failure) failure = e.what();
                        channel.refuse();
                    } catch (...) {
                        std::lock_guard lock(failure_mu);
                        if (!failure) failure = "a worker failed";
                        channel.refuse();
                    }
                });
            }
        } catch (const std::exception& e) {
            // Workers already started are waiting for chunks. Refusing wakes them, and the return
            // then joins them. `threads.size() + 1` is the one-based number of the worker that
            // failed, as the vector holds those before it.
            channel.refuse();
            return fail("worker {} of {} could not start: {}", threads.size() + 1, workers, e.what());
        }
        while (true) {
            auto chunk = stream.next_chunk();
            if (!chunk) {
                // A read error makes the rows so far useless, so the workers are stopped early.
                // This error is returned even if a worker has failed as well.
                channel.refuse();
                return std::unexpected(std::move(chunk).error());
            }
            // An empty optional is the normal end of the stream. Leaving the block closes the
            // channel, and the workers finish what is queued before they are joined.
            if (!*chunk) break;
            // False means a worker refused the channel. The loop just stops, and the worker's
            // message is reported after the join.
            if (!channel.send(std::move(**chunk))) break;
        }
    }
    // Read without the lock, since every thread that could write it has been joined by now.
    if (failure) return fail("{}", *failure);
    return ok();
}

// ------------------------------------------------------------------ queries

std::string photo_query_sql() {
    const std::string p = collections::place_key_sql("i");
    // A place key found under more than one country code gets the code added: key "x" with codes
    // "us" and "CA" becomes "x (US)" and "x (CA)". Codes are compared in upper case, so "us" and
    // "US" count as one country. Photos with no code keep the bare key.
    const std::string pkey = fmt::format(
        "CASE WHEN nullif(i.country_code, '') IS NOT NULL AND i.place_k_ IN ( SELECT {} FROM images i WHERE "
        "nullif(i.country_code, '') IS NOT NULL GROUP BY 1 HAVING count(DISTINCT upper(i.country_code)) > 1) THEN "
        "i.place_k_ || ' (' || upper(i.country_code) || ')' ELSE i.place_k_ END",
        p);
    // `consume_photos` reads these 23 columns by position, 0 to 22, so a change here needs the
    // same change there. The nesting matters: the innermost SELECT defines `place_k_`, which the
    // next level uses for `pkey_`. The left join keeps photos without a session, and `qual_` is
    // null when the place or the code is null.
    return fmt::format(
        "SELECT i.id, i.lr_id, COALESCE(i.thumb_version, 0), i.catalog, epoch_ms(i.captured_at), "
        "epoch_ms(s_ix_.started_at), i.lens, i.camera_model, i.country, i.country_code, i.place_k_, i.pkey_, "
        "(i.place_k_ || ' (' || upper(i.country_code) || ')') AS qual_, i.lat, i.lon, COALESCE({0}, false), "
        "COALESCE(i.rating, 0), LOWER(COALESCE(i.color_label, '')), {1}, i.focal_mm, COALESCE(i.rel_dir, ''), "
        "i.session_id, COALESCE(i.iso, '') FROM (SELECT i.*, {2} AS pkey_, {3} AS ext_ FROM {4} i) i "
        "LEFT JOIN sessions s_ix_ ON s_ix_.id = i.session_id",
        "isfinite(i.lat) AND isfinite(i.lon) AND i.lat BETWEEN -90 AND 90 AND i.lon BETWEEN -180 AND 180",
        collections::format_bucket_of_ext_sql("i.ext_"), pkey,
        collections::file_ext_sql("i.lr_path"), fmt::format("(SELECT i.*, {} AS place_k_ FROM images i)", p));
}

std::string detection_query_sql() {
    // The species name, by falling priority. A validated or overridden box whose validated species
    // has text before "(" uses the validated form, or else that text: "Parus major (Great Tit)"
    // gives "Parus major". Other boxes use genus and species of the top candidate if both are
    // present, then its label up to "(". `top_j_` counts from 1, in the order of the JSON paths
    // below.
    const char* sci =
        "CASE WHEN x.state IN ('validated','overridden') AND "
        "NULLIF(TRIM(split_part(COALESCE(x.validated_species,''),'(',1)),'') IS NOT NULL THEN "
        "COALESCE(NULLIF(TRIM(x.validated_form),''), TRIM(split_part(x.validated_species,'(',1))) WHEN "
        "COALESCE(top_j_[1],'') <> '' AND COALESCE(top_j_[2],'') <> '' THEN top_j_[1] || ' ' || top_j_[2] ELSE "
        "NULLIF(TRIM(split_part(COALESCE(top_j_[3],''),'(',1)),'') END";
    // A box counts as identified through a non-empty candidate list, a validated species or a
    // validated state, unless it is rejected. With a null state the expression can be null instead
    // of false; the reader takes null as not identified.
    const char* ident =
        "(((d.candidates IS NOT NULL AND d.candidates NOT IN ('', '[]', 'null')) OR d.validated_species IS NOT NULL "
        "OR d.state IN ('validated','overridden')) AND COALESCE(d.state, '') <> 'rejected')";
    // One malformed JSON text would fail the whole statement: TRY reads it
    // as missing instead.
    const char* top =
        "TRY(json_extract_string(COALESCE(NULLIF(d.candidates_geo,'[]'), d.candidates), "
        "['$[0].taxonomy.genus','$[0].taxonomy.species','$[0].label','$[0].taxonomy.class','$[0].taxonomy.family',"
        "'$[0].commonName','$[0].confidence','$[0].taxonomy.order']))";
    // Yields class, family and order as entries 1 to 3. Where these are blank or missing, the
    // query falls back to entries 4, 5 and 8 of the top candidate.
    const char* vt = "TRY(json_extract_string(d.validated_taxonomy, ['$.class','$.family','$.order']))";
    // `consume_detections` reads these 27 columns by position, 0 to 26. The cover score adds 100
    // per rating point, 10 for an edited photo and the aesthetics score: rating 4, edited, 0.7
    // gives 410.7. A rarity score of 0.85 gives 'CR', 0.65 'EN', 0.45 'VU', and lower ones null.
    // The last join swaps an outdated name for its current one and keeps the raw name when there
    // is none.
    return fmt::format(
        "SELECT y.image_id, y.rtdetr_confidence, y.st_, y.ident_, COALESCE(sc_ix_.current_name, y.sci_raw_), "
        "y.tcls_, y.tfam_, y.acls_, y.ord_, y.nm_, y.breed, y.cscore_, y.aes_, y.iucn_, y.code_, "
        "y.focus_label_advanced, y.bbox_x, y.bbox_y, y.bbox_w, y.bbox_h, y.tconf_, y.vsp_, y.genus_, y.epithet_, "
        "y.toplabel_, y.acls_null_, y.id FROM ( SELECT x.id, x.image_id, x.rtdetr_confidence, "
        "COALESCE(x.state, '') AS st_, x.ident_, {sci} AS sci_raw_, "
        "coalesce(coalesce(nullif(trim(vt_j_[1]), ''), nullif(trim(top_j_[4]), '')), '') AS tcls_, "
        "coalesce(coalesce(nullif(trim(vt_j_[2]), ''), nullif(trim(top_j_[5]), '')), '') AS tfam_, "
        "coalesce(x.animal_class, '') AS acls_, "
        "NULLIF(coalesce(nullif(trim(vt_j_[3]), ''), nullif(trim(top_j_[8]), ''), ''), '') AS ord_, "
        "top_j_[6] AS nm_, x.breed, COALESCE(x.rating_, 0) * 100.0 + CASE WHEN COALESCE(x.edited_, false) THEN 10.0 "
        "ELSE 0.0 END + COALESCE(x.aesthetics_score, 0.0) AS cscore_, COALESCE(x.aesthetics_score, 0.0) AS aes_, "
        "COALESCE(x.iucn_rarity_score, 0.0) AS iucn_, CASE WHEN x.iucn_rarity_score >= 0.8499 THEN 'CR' WHEN "
        "x.iucn_rarity_score >= 0.6499 THEN 'EN' WHEN x.iucn_rarity_score >= 0.4499 THEN 'VU' END AS code_, "
        "x.focus_label_advanced, x.bbox_x, x.bbox_y, x.bbox_w, x.bbox_h, CASE WHEN x.state IN "
        "('validated','overridden') THEN 1.0 ELSE TRY_CAST(top_j_[7] AS DOUBLE) END AS tconf_, "
        "coalesce(x.validated_species, '') AS vsp_, coalesce(top_j_[1], '') AS genus_, "
        "coalesce(top_j_[2], '') AS epithet_, coalesce(top_j_[3], '') AS toplabel_, "
        "(x.animal_class IS NULL) AS acls_null_ FROM ( SELECT d.*, i.rating AS rating_, i.edited AS edited_, "
        "({ident}) AS ident_, {top} AS top_j_, {vt} AS vt_j_ FROM detections d JOIN images i ON i.id = d.image_id "
        ") x ) y LEFT JOIN species_current sc_ix_ ON sc_ix_.old_name = y.sci_raw_",
        fmt::arg("sci", sci), fmt::arg("ident", ident), fmt::arg("top", top), fmt::arg("vt", vt));
}

// ------------------------------------------------------------------ parts

namespace {

void consume_photos(PhotoPart& p, const db::Chunk& c) {
    HomeIndex& ix = p.ix;
    Strs& s = ix.strs;
    // Each row pushes exactly one value to every column, nulls included. Skipping a push would
    // shift all later rows of that column against the others.
    for (std::size_t r = 0; r < c.size(); ++r) {
        ix.photo_id.push_back(C::i64(c, 0, r, 0));
        // These ids are kept as plain strings beside the index. They are packed into one text
        // after sorting, instead of going through the string table.
        p.lr_ids.emplace_back(c.opt_text(1, r).value_or(std::string_view{}));
        ix.thumb_version.push_back(C::i64(c, 2, r, 0));
        ix.catalog.push_back(C::str(s, c, 3, r));
        ix.captured_ms.push_back(C::i64(c, 4, r, kMissing));
        p.session_start_ms.push_back(C::i64(c, 5, r, kMissing));
        ix.lens.push_back(C::str(s, c, 6, r));
        ix.camera.push_back(C::str(s, c, 7, r));
        ix.country.push_back(C::str(s, c, 8, r));
        ix.country_code.push_back(C::str(s, c, 9, r));
        ix.place.push_back(C::str(s, c, 10, r));
        ix.place_key.push_back(C::str(s, c, 11, r));
        ix.place_qualified.push_back(C::str(s, c, 12, r));
        ix.lat.push_back(static_cast<float>(C::f64(c, 13, r)));
        ix.lon.push_back(static_cast<float>(C::f64(c, 14, r)));
        // Kept apart from the coordinates, which are stored as they come: a latitude of 95 stays
        // in `lat`, but its photo gets no geo bit.
        p.geo_ok.push_back(c.opt_bool(15, r).value_or(false) ? 1 : 0);
        ix.rating.push_back(static_cast<std::int32_t>(C::i64(c, 16, r, 0)));
        ix.color_label.push_back(C::str(s, c, 17, r));
        ix.format.push_back(C::str(s, c, 18, r));
        ix.focal_mm.push_back(C::f64(c, 19, r));
        ix.rel_dir.push_back(C::str(s, c, 20, r));
        ix.session_id.push_back(C::i64(c, 21, r, kMissing));
        auto iso = c.opt_text(22, r);
        ix.iso.push_back(iso ? exif_num(*iso) : kNaN);
    }
}

std::uint8_t iucn_code_of(std::optional<std::string_view> code) {
    if (!code) return 0;
    if (*code == "CR") return 1;
    if (*code == "EN") return 2;
    if (*code == "VU") return 3;
    return 0;
}

// `photo_ids` must be sorted ascending and stay unchanged meanwhile, as all workers search it at
// the same time. String ids written here belong to this part's table and mean nothing outside it
// until the merge.
void consume_detections(DetPart& p, const db::Chunk& c, const std::vector<std::int64_t>& photo_ids) {
    HomeIndex& ix = p.ix;
    Strs& s = ix.strs;
    for (std::size_t r = 0; r < c.size(); ++r) {
        auto image = c.opt_i64(0, r);
        // Rows with no image, or with one absent from the index, are left out. Both checks come
        // before the first push, so the columns stay equally long.
        if (!image) continue;
        auto at = std::lower_bound(photo_ids.begin(), photo_ids.end(), *image);
        if (at == photo_ids.end() || *at != *image) continue;
        // Stores the photo's row, not its id: with photo ids {10, 20, 40}, image 20 is stored as
        // 1.
        ix.det_photo.push_back(static_cast<std::uint32_t>(at - photo_ids.begin()));
        ix.det_confidence.push_back(static_cast<float>(C::f64(c, 1, r)));
        const std::string_view state = c.opt_text(2, r).value_or(std::string_view{});
        // The flags are independent bits. A validated box normally carries both the identified and
        // the validated bit, whereas a rejected one never has the identified bit, because the
        // query excludes it there.
        std::uint8_t flags = 0;
        if (state == "rejected") flags |= det_flag::kRejected;
        if (c.opt_bool(3, r).value_or(false)) flags |= det_flag::kIdentified;
        if (state == "validated" || state == "overridden") flags |= det_flag::kValidated;
        if (c.opt_bool(25, r).value_or(false)) flags |= det_flag::kNoAnimalClass;
        ix.det_flags.push_back(flags);
        ix.species.push_back(C::str(s, c, 4, r));
        p.taxon_triples.push_back({C::str(s, c, 5, r), C::str(s, c, 6, r), C::str(s, c, 7, r)});
        auto order = c.opt_text(8, r);
        ix.order.push_back(order && !order->empty() ? s.intern_str(*order) : kNone);
        ix.common_name.push_back(C::str(s, c, 9, r));
        const std::uint32_t breed = C::str(s, c, 10, r);
        ix.breed.push_back(breed);
        std::uint32_t lower = kNone;
        if (breed != kNone) {
            // Lower-casing runs once per distinct breed of the part; later rows take the
            // remembered id.
            auto [it, fresh] = p.breed_lc_memo.try_emplace(breed, kNone);
            if (fresh) it->second = s.intern_str(taxonomy::unicode_lower(s.strs[breed]));
            lower = it->second;
        }
        ix.breed_lower.push_back(lower);
        // Scores treat null as 0, unlike the confidences and box coordinates, where null stays
        // NaN.
        auto zero_if_null = [&](std::size_t col) { return static_cast<float>(c.opt_f64(col, r).value_or(0.0)); };
        ix.cover_score.push_back(zero_if_null(11));
        ix.aesthetics.push_back(zero_if_null(12));
        ix.iucn_score.push_back(zero_if_null(13));
        ix.iucn_code.push_back(iucn_code_of(c.opt_text(14, r)));
        ix.focus_label.push_back(C::str(s, c, 15, r));
        ix.bbox.push_back({static_cast<float>(C::f64(c, 16, r)), static_cast<float>(C::f64(c, 17, r)),
                           static_cast<float>(C::f64(c, 18, r)), static_cast<float>(C::f64(c, 19, r))});
        ix.top_confidence.push_back(C::f64(c, 20, r));
        const std::array<std::uint32_t, 4> key_ids{C::str(s, c, 21, r), C::str(s, c, 22, r), C::str(s, c, 23, r),
                                                   C::str(s, c, 24, r)};
        // The key depends only on these four texts, so it is worked out once per combination. A
        // combination without a key stays in the memo as `kNone` and is not tried again. The query
        // replaces null with an empty text in all four, so each id here is a real one.
        auto [kit, fresh] = p.species_key_memo.try_emplace(key_ids, kNone);
        if (fresh) {
            const std::string_view vsp = s.text(key_ids[0]);
            auto key = collections::species_key(!vsp.empty(), std::string(vsp), s.text(key_ids[1]),
                                                s.text(key_ids[2]), s.text(key_ids[3]));
            if (key) kit->second = s.intern_str(*key);
        }
        ix.species_key.push_back(kit->second);
        // Needed only to order the boxes within a photo; it does not become a column of the index.
        p.det_id.push_back(C::i64(c, 26, r, 0));
    }
}

// Part ids → index ids.
std::vector<std::uint32_t> translation(Strs& into, const Strs& from) {
    // Entry k is the index's id for the part's id k. A part with {"b", "a"} merged into an index
    // holding {"a"} gives {1, 0}. It adds to `into`, so parts are merged one at a time.
    std::vector<std::uint32_t> t;
    t.reserve(from.strs.size());
    for (const auto& text : from.strs) t.push_back(into.intern_str(text));
    return t;
}

void append_ids(std::vector<std::uint32_t>& to, const std::vector<std::uint32_t>& from,
                const std::vector<std::uint32_t>& t) {
    to.reserve(to.size() + from.size());
    // `kNone` has to be tested first: it is no position in `t`, and using it as one would read far
    // out of range.
    for (auto id : from) to.push_back(id == kNone ? kNone : t[id]);
}

template <class T>
void append(std::vector<T>& to, const std::vector<T>& from) {
    to.insert(to.end(), from.begin(), from.end());
}

struct Trace {
    // The variable only has to exist; even an empty value turns tracing on.
    bool on = std::getenv("QUILLO_HOMEIDX_TRACE") != nullptr;
    std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
    void line(const char* what) const {
        if (!on) return;
        // Times run from the start of the build, so the cost of a step is the difference between
        // two lines.
        const auto ms =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
        std::fprintf(stderr, "  %s %lld ms\n", what, static_cast<long long>(ms));
    }
};

}  // namespace

// ------------------------------------------------------------------ build

HomeIndex HomeIndex::empty(std::uint64_t generation) {
    HomeIndex ix;
    ix.generation = generation;
    return ix;
}

Result<HomeIndex> HomeIndex::build(db::Connection& conn, std::uint64_t generation) {
    const Trace trace;
    HomeIndex ix = empty(generation);

    // Photos.
    std::vector<std::string> lr_ids;
    std::vector<std::int64_t> session_start;
    std::vector<std::uint8_t> geo_ok;
    {
        // The enclosing block ends this statement and its stream before the detection query is
        // prepared on the same connection.
        auto st = TRY(prepare_streamed(conn, photo_query_sql()));
        auto stream = TRY(st.execute_streaming());
        auto parts = TRY(par_consume<PhotoPart>(
            stream, [&] { return PhotoPart{empty(generation), {}, {}, {}}; }, consume_photos));
        // Both the order of the parts and the rows inside them depend on thread timing. The sort
        // by photo id below removes that dependence.
        for (auto& p : parts) {
            const auto t = translation(ix.strs, p.ix.strs);
            append(ix.photo_id, p.ix.photo_id);
            append(ix.thumb_version, p.ix.thumb_version);
            append_ids(ix.catalog, p.ix.catalog, t);
            append(ix.captured_ms, p.ix.captured_ms);
            append_ids(ix.lens, p.ix.lens, t);
            append_ids(ix.camera, p.ix.camera, t);
            append_ids(ix.country, p.ix.country, t);
            append_ids(ix.country_code, p.ix.country_code, t);
            append_ids(ix.place, p.ix.place, t);
            append_ids(ix.place_key, p.ix.place_key, t);
            append_ids(ix.place_qualified, p.ix.place_qualified, t);
            append(ix.lat, p.ix.lat);
            append(ix.lon, p.ix.lon);
            append(ix.rating, p.ix.rating);
            append_ids(ix.color_label, p.ix.color_label, t);
            append_ids(ix.format, p.ix.format, t);
            append(ix.focal_mm, p.ix.focal_mm);
            append_ids(ix.rel_dir, p.ix.rel_dir, t);
            append(ix.session_id, p.ix.session_id);
            append(ix.iso, p.ix.iso);
            for (auto& id : p.lr_ids) lr_ids.push_back(std::move(id));
            append(session_start, p.session_start_ms);
            append(geo_ok, p.geo_ok);
        }
    }
    const std::size_t n = ix.photo_id.size();
    // Checked before row numbers are cast to 32 bits. The limit itself is excluded, since that
    // value means none.
    if (n >= kRowLimit) return fail("{} photos are more than the index holds", n);

    std::vector<std::uint32_t> order(n);
    for (std::size_t i = 0; i < n; ++i) order[i] = static_cast<std::uint32_t>(i);
    // `order[i]` is the old row that belongs at position i. Every photo column, and the three side
    // vectors as well, must be permuted by it, or a photo would end up with another one's values.
    std::sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) { return ix.photo_id[a] < ix.photo_id[b]; });
    permute(ix.photo_id, order);
    permute(ix.thumb_version, order);
    permute(ix.catalog, order);
    permute(ix.captured_ms, order);
    for (auto* col : {&ix.lens, &ix.camera, &ix.country, &ix.country_code, &ix.place, &ix.place_key,
                      &ix.place_qualified, &ix.color_label, &ix.format, &ix.rel_dir})
        permute(*col, order);
    permute(ix.lat, order);
    permute(ix.lon, order);
    permute(ix.rating, order);
    permute(ix.focal_mm, order);
    permute(ix.session_id, order);
    permute(ix.iso, order);
    permute(lr_ids, order);
    permute(session_start, order);
    permute(geo_ok, order);

    // One more entry than there are photos: the id of photo i runs from offset i to offset i + 1.
    // Ids "ab", "" and "c" give the text "abc" and offsets 0, 2, 2, 3.
    ix.lr_id_offsets.reserve(n + 1);
    ix.lr_id_offsets.push_back(0);
    // A 64-bit sum, so it can pass the 32-bit limit and be caught before an offset is cut short.
    std::uint64_t bytes = 0;
    for (const auto& id : lr_ids) {
        bytes += id.size();
        if (bytes >= kRowLimit) return fail("the photos' ids are longer than the index holds");
        ix.lr_id_text += id;
        ix.lr_id_offsets.push_back(static_cast<std::uint32_t>(bytes));
    }
    // Rounds up to whole 64-bit words: 64 photos need 1 word, 65 need 2, and none need 0.
    const std::size_t words = (n + 63) / 64;
    ix.has_geo.assign(words, 0);
    ix.has_session_start.assign(words, 0);
    // Marks photos captured more than 24 hours after their session started. Exactly 24 hours is
    // not marked, nor is a capture before the start.
    ix.implausible.assign(words, 0);
    for (std::size_t i = 0; i < n; ++i) {
        if (geo_ok[i]) set_bit(ix.has_geo, i);
        if (session_start[i] == kMissing) continue;
        set_bit(ix.has_session_start, i);
        // A missing capture time is the smallest value and never counts.
        if (session_start[i] + 86'400'000 < ix.captured_ms[i]) set_bit(ix.implausible, i);
    }
    trace.line("photos read");

    // Detections.
    std::vector<std::int64_t> det_id;
    {
        auto st = TRY(prepare_streamed(conn, detection_query_sql()));
        auto stream = TRY(st.execute_streaming());
        // The workers share this column by reference. That works because the photos are final by
        // now and the merge below starts only after `par_consume` has returned.
        const std::vector<std::int64_t>& ids = ix.photo_id;
        auto parts = TRY(par_consume<DetPart>(
            stream, [&] { return DetPart{empty(generation), {}, {}, {}, {}}; },
            [&](DetPart& p, const db::Chunk& c) { consume_detections(p, c, ids); }));
        struct TripleHash {
            std::size_t operator()(const std::array<std::uint32_t, 3>& k) const noexcept {
                // The fourth slot is a constant filler, so the hash depends on the three ids
                // alone.
                return DetPart::KeyHash{}({k[0], k[1], k[2], 0});
            }
        };
        // Shared by all parts and keyed by index ids, because the same triple can have different
        // ids in two parts.
        std::unordered_map<std::array<std::uint32_t, 3>, std::uint32_t, TripleHash> triples;
        for (auto& p : parts) {
            const auto t = translation(ix.strs, p.ix.strs);
            append(ix.det_photo, p.ix.det_photo);
            append(ix.det_confidence, p.ix.det_confidence);
            append(ix.det_flags, p.ix.det_flags);
            append_ids(ix.species, p.ix.species, t);
            append_ids(ix.species_key, p.ix.species_key, t);
            append_ids(ix.order, p.ix.order, t);
            append_ids(ix.common_name, p.ix.common_name, t);
            append_ids(ix.breed, p.ix.breed, t);
            append_ids(ix.breed_lower, p.ix.breed_lower, t);
            append(ix.cover_score, p.ix.cover_score);
            append(ix.aesthetics, p.ix.aesthetics);
            append(ix.iucn_score, p.ix.iucn_score);
            append(ix.iucn_code, p.ix.iucn_code);
            append_ids(ix.focus_label, p.ix.focus_label, t);
            append(ix.bbox, p.ix.bbox);
            append(ix.top_confidence, p.ix.top_confidence);
            append(det_id, p.det_id);
            for (const auto& tr : p.taxon_triples) {
                std::array<std::uint32_t, 3> key;
                for (int k = 0; k < 3; ++k) key[k] = tr[k] == kNone ? kNone : t[tr[k]];
                // A new triple gets the next position in `class_keys`, and a known one keeps its
                // own. Triples A, B, A give class keys 0, 1, 0 and two stored entries.
                auto [it, fresh] = triples.try_emplace(key, static_cast<std::uint32_t>(ix.class_keys.size()));
                if (fresh) ix.class_keys.push_back(key);
                ix.class_key.push_back(it->second);
            }
        }
    }
    const std::size_t m = ix.det_photo.size();
    // Must come before the grouping, which stores detection rows and offsets in 32 bits.
    if (m >= kRowLimit) return fail("{} detections are more than the index holds", m);
    trace.line("detections read");

    // `det_photo` and `det_id` must both still be in arrival order here, as the grouping matches
    // them by row.
    auto grouped = group_order(ix.det_photo, det_id, n);
    const auto& o = grouped.order;
    // Only the offsets are moved out; `o` still refers to the order inside `grouped`, which the
    // permutations below use.
    ix.det_offsets = std::move(grouped.offsets);
    // `class_key` is permuted but `class_keys` is not: the latter is looked up by triple id, not
    // by detection row. After this step `det_photo` is ascending and agrees with `det_offsets`.
    for (auto* col : {&ix.det_photo, &ix.species, &ix.species_key, &ix.class_key, &ix.order, &ix.common_name,
                      &ix.breed, &ix.breed_lower, &ix.focus_label})
        permute(*col, o);
    permute(ix.det_confidence, o);
    permute(ix.det_flags, o);
    permute(ix.cover_score, o);
    permute(ix.aesthetics, o);
    permute(ix.iucn_score, o);
    permute(ix.iucn_code, o);
    permute(ix.bbox, o);
    permute(ix.top_confidence, o);
    trace.line("grouped");
    return ix;
}

}  // namespace quillo_core::home_index
