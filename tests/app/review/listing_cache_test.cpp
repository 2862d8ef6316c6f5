// Pages of GET /detections served through the listing cache, on a library
// in a database file (one in memory has no generation to follow): a page
// from the cache is byte for byte the page computed afresh, and a write is
// seen by the very next page.
#include "app/review/listing_cache.h"

#include <gtest/gtest.h>

#include <bit>
#include <chrono>
#include <functional>
#include <limits>
#include <thread>

#include "app/places/geo_prior_pass.h"
#include "app/review/columnar.h"
#include "app/review/listing.h"
#include "app/review/species_numbers.h"
#include "app/models/species_slot.h"
#include "support/migrated_db.h"
#include "tests/app/wiring/state_fixture.h"
#include "tools/listing_db.h"

namespace {

using namespace quillo_tauri::server;
using namespace quillo_tauri::server::detections;
using nlohmann::json;

struct ListingCacheState : ingest_test::StateFixture {
    void SetUp() override {
        StateFixture::SetUp();
        if (HasFatalFailure()) return;
        auto w = state.writer->lock();
        auto filled = quillo_tools::fill_listing_db(*w, {300, 2000});
        ASSERT_TRUE(filled) << filled.error().to_string();
    }

    // The page as the route serves it.
    std::string served(const QueryMap& m) {
        auto q = parse_detection_query(m);
        EXPECT_TRUE(q);
        auto body = run_listing(state, *q, q->floor_or(0.5f));
        EXPECT_TRUE(body) << body.error().to_string();
        return body ? *body : std::string();
    }
    // The same page computed from the database alone.
    std::string fresh(const QueryMap& m) {
        auto q = parse_detection_query(m);
        EXPECT_TRUE(q);
        auto reader = state.read_pool->lock();
        auto numbers = state.species_numbers->lock(*state.species);
        auto body = listing_body(*reader, *q, q->floor_or(0.5f), numbers.map());
        EXPECT_TRUE(body) << body.error().to_string();
        return body ? *body : std::string();
    }
    std::int64_t first_id(const std::string& body) { return json::parse(body)["detections"][0]["id"]; }
};

TEST_F(ListingCacheState, CachedPagesEqualFreshOnes) {
    ASSERT_TRUE(state.listing_cache->enabled());
    const std::vector<QueryMap> filters = {{}, {{"catalog", "Main"}}, {{"species", "Circus"}}};
    std::size_t pages = 0;
    for (const char* compact : {"0", "1"})
        for (const char* offset : {"0", "40"})
            for (QueryMap m : filters) {
                m["compact"] = compact;
                m["offset"] = offset;
                m["limit"] = "100";
                SCOPED_TRACE(fmt::format("compact {} offset {} {}", compact, offset,
                                         m.contains("catalog") ? "catalog" : m.contains("species") ? "species" : ""));
                const std::string expected = fresh(m);
                ASSERT_GT(json::parse(expected)["count"], 0);
                EXPECT_EQ(served(m), expected);  // built from the database
                EXPECT_EQ(state.listing_cache->use().pages, ++pages);
                EXPECT_EQ(served(m), expected);  // the held page
            }
    // The pages at offset 0 and 40 of one filter share its list of boxes.
    EXPECT_EQ(state.listing_cache->use().id_lists, filters.size());

    // A page cut from held boxes and held cards, and one past the end.
    for (const QueryMap& m : std::vector<QueryMap>{{{"limit", "50"}, {"offset", "320"}},
                                                   {{"limit", "100"}, {"offset", "100000"}},
                                                   {{"limit", "0"}}})
        EXPECT_EQ(served(m), fresh(m)) << m.at("limit");

    // What is not a page, or not a valid one, is computed as before.
    DetectionQuery q;
    q.limit = -1;
    EXPECT_FALSE(run_listing(state, q, 0.5f));
}

TEST_F(ListingCacheState, TheNextPageSeesEveryWrite) {
    const QueryMap first{{"limit", "100"}};
    const std::int64_t photo = i64("SELECT min(id) FROM images").value_or(0);
    struct Case {
        const char* name;
        QueryMap page;
        std::function<std::string(const std::string& before)> write;
    } cases[] = {
        {"a verdict", first,
         [&](const std::string& before) {
             return fmt::format("UPDATE detections SET state = 'validated', validated_species = 'Vulpes vulpes (Red "
                                "Fox)' WHERE id = {}",
                                first_id(before));
         }},
        {"a new box", first,
         [&](const std::string&) {
             return fmt::format("INSERT INTO detections (image_id, animal_class, state, created_at) VALUES ({}, "
                                "'bird', 'to_review', TIMESTAMP '2031-01-01')",
                                photo);
         }},
        {"a deleted photo", {{"compact", "1"}, {"limit", "100"}, {"offset", "200"}},
         [&](const std::string& before) {
             const auto image = i64(fmt::format("SELECT image_id FROM detections WHERE id = {}", first_id(before)));
             return fmt::format("DELETE FROM detections WHERE image_id = {0}; DELETE FROM images WHERE id = {0}",
                                image.value_or(-1));
         }},
        {"a renamed catalog", {{"catalog", "Trips"}, {"limit", "100"}},
         [&](const std::string&) { return std::string("UPDATE images SET catalog = 'Travels' WHERE catalog = 'Trips'"); }},
        {"a renamed species", {{"species", "Red Fox"}, {"limit", "100"}, {"offset", "2"}},
         [&](const std::string&) {
             return std::string("UPDATE detections SET validated_species = 'Vulpes vulpes (Fox)' WHERE "
                                "validated_species = 'Vulpes vulpes (Red Fox)'");
         }},
        {"a moved photo", first,
         [&](const std::string& before) {
             return fmt::format("UPDATE images SET location = 'Elsewhere', country = 'Nowhere' WHERE id = (SELECT "
                                "image_id FROM detections WHERE id = {})",
                                first_id(before));
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string before = served(c.page);
        ASSERT_EQ(served(c.page), before);  // held
        ASSERT_GT(json::parse(before)["count"], 0);
        exec(c.write(before));
        const std::string after = served(c.page);
        EXPECT_NE(after, before);
        EXPECT_EQ(after, fresh(c.page));
    }

    // A new species-number table is a change too, though the database has none.
    const std::string before = served(first);
    std::optional<std::string> key;
    const json page = json::parse(before);
    for (const auto& r : page["detections"])
        if (r["state"] == "to_review" && r["candidates"].is_array() && !r["candidates"].empty()) {
            const json& tax = r["candidates"][0]["taxonomy"];
            key = fmt::format("{} {}", tax["genus"].get<std::string>(), tax["species"].get<std::string>());
            break;
        }
    ASSERT_TRUE(key);
    state.species_numbers->install({{*key, 4242}});
    const std::string after = served(first);
    EXPECT_NE(after, before);
    EXPECT_EQ(after, fresh(first));
}

// Pages whose records are read box and photo apart, with the key texts
// from memory, equal the records DuckDB's own joined statement gives, page
// after page over the whole library: rows at the edges (no photo, a photo
// that is gone, candidate texts that are not JSON, NULL and empty texts,
// coordinates and placeholder roads as locations), breeds and paths set and
// not set. A write to a key text is seen by the next page.
TEST_F(ListingCacheState, PagesReadApartEqualTheJoinedRead) {
    {
        auto w = state.writer->lock();
        auto edges = quillo_tools::add_listing_edge_rows(*w);
        ASSERT_TRUE(edges) << edges.error().to_string();
    }
    exec("UPDATE detections SET breed = 'Border Collie' WHERE id % 11 = 0");
    exec("UPDATE detections SET breed = '' WHERE id % 13 = 0");
    exec("UPDATE images SET lr_path = NULL WHERE id % 9 = 0");
    exec("UPDATE images SET lr_path = '' WHERE id % 10 = 0");
    exec("UPDATE images SET location = '  Unnamed Road ' WHERE id % 8 = 0");
    exec("UPDATE images SET location = '12.5, -3' WHERE id % 7 = 0");
    // Texts to escape (quotes, a backslash, a tab, UTF-8), numbers that are
    // not finite, one candidate and breed alternatives.
    exec(R"sql(UPDATE images SET lens = 'Zeiss "Otus" \ 85/1.4 é' || chr(9) WHERE id % 5 = 0)sql");
    exec("UPDATE detections SET focus_score = 'inf'::FLOAT, breed_prob = 'nan'::FLOAT WHERE id % 17 = 0");
    exec(R"sql(UPDATE detections SET breed_alts = '[{"breed":"Saluki","p":0.25}]' WHERE id % 6 = 0)sql");
    exec(R"sql(UPDATE detections SET candidates = '[{"label":"Vulpes vulpes (Red Fox)","confidence":0.5}]',
               candidates_geo = NULL WHERE id % 19 = 0)sql");
    const std::int64_t listed = i64("SELECT count(*) FROM detections").value_or(0);
    ASSERT_GT(listed, 2000);
    const std::vector<QueryMap> filters = {{}, {{"state", "rejected"}}, {{"catalog", "Folder"}}};
    for (const QueryMap& filter : filters)
        for (const char* compact : {"0", "1"})
            for (std::int64_t offset = 0; offset < listed; offset += 100) {
                QueryMap m = filter;
                m["compact"] = compact;
                m["limit"] = "100";
                m["offset"] = std::to_string(offset);
                SCOPED_TRACE(fmt::format("compact {} offset {} {}", compact, offset, filter.size()));
                ASSERT_EQ(served(m), fresh(m));
            }
    const auto held = state.listing_cache->use().key_text_bytes;
    EXPECT_GT(held, 0u);

    // A write whose writer says what it changed, made while the texts are
    // held, then the next page, asked when texts taken out may be read
    // again (a second after they were last read: writes come in bursts), so
    // that each write finds them held.
    const QueryMap first{{"limit", "100"}};
    const auto after_described = [&](const quillo_core::db::ChangeNote& note, const std::string& sql) {
        EXPECT_GT(state.listing_cache->use().key_text_bytes, 0u);
        {
            auto w = state.writer->lock();
            w.describe(note);
            EXPECT_TRUE(w->exec(sql));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1100));
        const std::string page = served(first);
        EXPECT_EQ(page, fresh(first));
        return page;
    };
    // A box's number written by a pass that says so takes the texts out
    // (they are held now): held still, they would give the box its old
    // focus score.
    const std::int64_t box = first_id(served(first));
    EXPECT_NE(after_described({"detections", {"focus_score"}, {box}},
                              fmt::format("UPDATE detections SET focus_score = 0.140625 WHERE id = {}", box))
                  .find("0.140625"),
              std::string::npos);
    // So does a breed.
    const std::string after = after_described({"detections", {"breed"}, {box}},
                                              fmt::format("UPDATE detections SET breed = 'Saluki' WHERE id = {}", box));
    EXPECT_NE(after.find("Saluki"), std::string::npos);

    // A photo's column written, even by a writer that says so, takes the
    // photos' facts out: held still, the page would show the old lens.
    const std::int64_t photo = json::parse(after)["detections"][0]["imageId"];
    EXPECT_NE(after_described({"images", {"lens"}, {photo}},
                              fmt::format("UPDATE images SET lens = 'Noct 58mm' WHERE id = {}", photo))
                  .find("Noct 58mm"),
              std::string::npos);
}

// A whole-library triage written from the held copy of every box's triage
// values is byte for byte the reply written from DuckDB's own statement,
// for several filters, on a library with rows at the edges (boxes without a
// photo or whose photo is gone, candidate texts that are not JSON, "null",
// empty or empty lists, displayed lists from the geographic verdicts, NULL
// classes, states and boxes, NULL and empty paths, photos with no box). A
// write that changes a triage column shows in the next triage whether it
// says what it changed or not; so does a photo without an identifier.
TEST_F(ListingCacheState, TriageFromTheHeldCopyEqualsTheDatabasesOwn) {
    {
        auto w = state.writer->lock();
        auto edges = quillo_tools::add_listing_edge_rows(*w);
        ASSERT_TRUE(edges) << edges.error().to_string();
    }
    exec("UPDATE detections SET breed = 'Border Collie' WHERE id % 11 = 0");
    exec("UPDATE detections SET candidates = '[]' WHERE id % 17 = 0");
    exec("UPDATE detections SET candidates = 'not json' WHERE id % 19 = 0");
    exec("UPDATE detections SET candidates = NULL, bbox_w = NULL WHERE id % 23 = 0");
    exec("UPDATE images SET lr_path = NULL WHERE id % 9 = 0");
    exec("UPDATE images SET lr_path = '' WHERE id % 10 = 0");
    exec("INSERT INTO images (lr_id, catalog) VALUES ('no box', 'Main')");
    const std::vector<QueryMap> filters = {{{"fields", "triage"}},
                                           {{"fields", "triage"}, {"catalog", "Main"}},
                                           {{"fields", "triage"}, {"state", "rejected"}},
                                           {{"fields", "triage"}, {"min_conf", "0"}, {"limit", "5000000"}}};
    for (const QueryMap& m : filters) {
        SCOPED_TRACE(m.size());
        const std::string expected = fresh(m);
        ASSERT_GT(json::parse(expected)["count"], 0);
        EXPECT_EQ(served(m), expected);  // the copy read for this request
        EXPECT_EQ(served(m), expected);  // the held copy
    }
    EXPECT_GT(state.listing_cache->use().triage_bytes, 0u);

    const QueryMap all{{"fields", "triage"}};
    const std::int64_t box = json::parse(served(all))["dets"]["id"][0];
    struct Write {
        const char* name;
        std::optional<quillo_core::db::ChangeNote> note;  // none: the write does not say what it changed
        std::string sql;
    } writes[] = {
        {"a described verdict", quillo_core::db::ChangeNote{"detections", {"state", "validated_species"}, {box}},
         fmt::format("UPDATE detections SET state = 'validated', validated_species = 'Lynx lynx (Lynx)' WHERE id = {}",
                     box)},
        {"a described column the triage does not send",
         quillo_core::db::ChangeNote{"detections", {"focus_label"}, {box}},
         fmt::format("UPDATE detections SET focus_label = 'blurry' WHERE id = {}", box)},
        {"an undescribed class", std::nullopt,
         fmt::format("UPDATE detections SET animal_class = 'reptiles' WHERE id = {}", box)},
        {"an undescribed photo", std::nullopt,
         fmt::format("UPDATE images SET country = 'Narnia' WHERE id = (SELECT image_id FROM detections WHERE id = {})",
                     box)},
    };
    for (const auto& wr : writes) {
        SCOPED_TRACE(wr.name);
        const std::string before = served(all);
        {
            auto w = state.writer->lock();
            if (wr.note) w.describe(*wr.note);
            ASSERT_TRUE(w->exec(wr.sql));
        }
        const std::string after = served(all);
        EXPECT_EQ(after, fresh(all));
        EXPECT_EQ(after == before, std::string(wr.name).find("does not send") != std::string::npos);
    }

    // A listed box whose photo has no identifier fails the reply, as the
    // statement's reply does.
    exec(fmt::format("UPDATE images SET lr_id = NULL WHERE id = (SELECT image_id FROM detections WHERE id = {})", box));
    auto q = parse_detection_query(all);
    ASSERT_TRUE(q);
    EXPECT_FALSE(run_listing(state, *q, 0.5f));
    auto reader = state.read_pool->lock();
    auto numbers = state.species_numbers->lock(*state.species);
    EXPECT_FALSE(listing_body(*reader, *q, 0.5f, numbers.map()));
}

// A background pass that stores geographic verdicts says which boxes it
// wrote: the next pages show the new verdicts, and what the write cannot
// have changed stays held (the records of the other boxes, the lists of the
// filters that do not read the verdict). A filter that reads it is listed
// again.
TEST_F(ListingCacheState, AVerdictPassKeepsWhatItDidNotTouch) {
    const QueryMap first{{"limit", "100"}}, second{{"limit", "100"}, {"offset", "100"}};
    const QueryMap confident{{"limit", "100"}, {"ident_conf", "0.5"}};
    ASSERT_GT(json::parse(served(first))["count"], 0);
    ASSERT_GT(json::parse(served(second))["count"], 0);
    const std::string confident_before = served(confident);
    ASSERT_EQ(state.listing_cache->use().id_lists, 2u);
    const std::size_t cards = state.listing_cache->use().cards;

    // Boxes of the first page waiting for review, whose leader is below the
    // confidence the third filter asks: a verdict of 0.99 brings them in.
    std::vector<GeoVerdictRow> rows;
    {
        auto r = state.read_pool->lock();
        std::string ids;
        const json page = json::parse(served(first));
        for (const auto& rec : page["detections"])
            ids += (ids.empty() ? "" : ",") + std::to_string(rec["id"].get<std::int64_t>());
        auto res = r->query(fmt::format(
            "SELECT d.id, d.candidates, i.lr_id FROM detections d JOIN images i ON i.id = d.image_id WHERE d.id IN "
            "({}) AND d.state = 'to_review' AND d.candidates_geo IS NULL AND "
            "CAST(json_extract(d.candidates, '$[0].confidence') AS DOUBLE) < 0.5 ORDER BY d.id LIMIT 3",
            ids));
        ASSERT_TRUE(res) << res.error().to_string();
        ASSERT_TRUE(res->for_each([&](const quillo_core::db::Row& row) {
            rows.push_back({row.i64(0), *row.opt_str(1), *row.opt_str(2),
                            R"js([{"label":"Lynx lynx (Lynx)","commonName":"Lynx","confidence":0.99}])js"});
            return true;
        }));
    }
    ASSERT_EQ(rows.size(), 3u);
    {
        quillo_core::db::BackgroundWritesScope background;
        auto w = state.writer->lock();
        w.describe(geo_verdicts_note(rows));
        GeoPriorState set_aside;
        ASSERT_EQ(write_geo_verdicts(*w, rows, set_aside).count, 3u);
    }

    const std::string after = served(first);
    EXPECT_EQ(after, fresh(first));
    EXPECT_NE(after.find("Lynx lynx"), std::string::npos);
    // The other page's records and both lists that do not read verdicts
    // were kept; the three written boxes were read again.
    EXPECT_EQ(state.listing_cache->use().cards, cards);
    EXPECT_EQ(state.listing_cache->use().id_lists, 1u);
    EXPECT_EQ(served(second), fresh(second));
    const std::string confident_after = served(confident);
    EXPECT_EQ(confident_after, fresh(confident));
    EXPECT_NE(confident_after, confident_before);

    // A write that does not say what it changed still empties everything.
    const std::int64_t id = first_id(after);
    exec(fmt::format("UPDATE detections SET validated_species = 'Vulpes vulpes (Red Fox)', state = 'validated' "
                     "WHERE id = {}",
                     id));
    EXPECT_EQ(served(first), fresh(first));
    EXPECT_EQ(state.listing_cache->use().id_lists, 1u);
}

// What a described write takes out of the stores, by table and column.
TEST(ListingCache, DescribedWritesTakeOutWhatTheyTouched) {
    using quillo_core::db::ChangeNote;
    using quillo_core::db::ChangeNotes;
    struct Case {
        const char* name;
        std::optional<ChangeNotes> notes;  // none: the move was not described
        bool card1, card2, geo_list, plain_list, key_texts;
        bool triage = false;
    } cases[] = {
        {"a verdict of box 1", ChangeNotes{{"detections", {"candidates_geo"}, {1}}}, false, true, false, true, true},
        {"a state of box 2", ChangeNotes{{"detections", {"state"}, {2}}}, true, false, true, false, true},
        {"a breed of box 1", ChangeNotes{{"detections", {"breed"}, {1}}}, false, true, true, true, false},
        {"a column neither copy holds", ChangeNotes{{"detections", {"focus_label", "eye_info"}, {1}}}, false, true,
         true, true, true, true},
        // The key texts hold every box's numbers.
        {"a number triage does not send", ChangeNotes{{"detections", {"focus_label", "aesthetics_score"}, {1}}},
         false, true, true, true, false, true},
        {"a number of box 2", ChangeNotes{{"detections", {"crop_long_px"}, {2}}}, true, false, true, true, false,
         true},
        {"an undescribed write", std::nullopt, false, false, false, false, false},
        {"a photo's column", ChangeNotes{{"images", {"catalog"}, {10}}}, false, false, false, false, false},
        {"the order's column", ChangeNotes{{"detections", {"created_at"}, {1}}}, false, false, false, false, false},
        {"the photo of a box", ChangeNotes{{"detections", {"image_id"}, {1}}}, false, false, false, false, false},
    };
    // Every column the triage copy holds takes it out.
    for (const char* column : {"animal_class", "state", "validated_species", "bbox_x", "bbox_y", "bbox_w", "bbox_h",
                               "breed", "iucn_rarity_score", "focus_label_advanced", "candidates", "candidates_geo"})
        EXPECT_TRUE(triage_reads_box_column(column)) << column;
    quillo_test::MigratedDb empty;
    auto read = read_triage_snapshot(empty.c);
    ASSERT_TRUE(read && *read) << (read ? "" : read.error().to_string());
    const std::shared_ptr<const TriageSnapshot> triage = *read;
    const std::vector<ListedBox> ids = {{1, 10}, {2, 10}};
    auto card = std::make_shared<const Card>(Card{true, "f", "c"});
    auto boxes = std::make_shared<const ListedBoxes>(ids);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::pair<std::uint64_t, std::uint64_t>> asked;
        ListingCache cache(true, {}, [&](std::uint64_t from, std::uint64_t to) {
            asked.emplace_back(from, to);
            std::optional<std::vector<std::shared_ptr<const ChangeNotes>>> out;
            if (c.notes) out.emplace(1, std::make_shared<const ChangeNotes>(*c.notes));
            return out;
        });
        const ListingStamp s1{1, 0}, s2{2, 0};
        cache.put_cards(s1, {{1, card}, {2, card}});
        cache.put_boxes(s1, "d.candidates_geo >= ?", boxes);
        cache.put_boxes(s1, "COALESCE(d.state, '') <> 'rejected'", boxes);
        cache.put_page(s1, "p", "body");
        auto texts = std::make_shared<KeyTexts>();
        texts->add_photo(10, {"lr10", std::nullopt, std::nullopt, std::nullopt});
        texts->finish();
        cache.put_key_texts(s1, texts);
        cache.put_triage_snapshot(s1, triage);
        const auto held = cache.cards(s2, ids);
        EXPECT_EQ(asked, (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{0, 1}, {1, 2}}));
        EXPECT_EQ(held[0] != nullptr, c.card1);
        EXPECT_EQ(held[1] != nullptr, c.card2);
        EXPECT_EQ(cache.boxes(s2, "d.candidates_geo >= ?") != nullptr, c.geo_list);
        EXPECT_EQ(cache.boxes(s2, "COALESCE(d.state, '') <> 'rejected'") != nullptr, c.plain_list);
        EXPECT_FALSE(cache.page(s2, "p"));  // pages are made again from what is kept
        EXPECT_EQ(cache.key_texts(s2) != nullptr, c.key_texts);
        EXPECT_EQ(cache.triage_snapshot(s2) != nullptr, c.triage);
    }
    // A new species-number table empties everything, whatever was written.
    ListingCache cache(true, {}, [](std::uint64_t, std::uint64_t) {
        return std::optional<std::vector<std::shared_ptr<const ChangeNotes>>>(std::in_place);
    });
    cache.put_cards({1, 0}, {{1, card}});
    EXPECT_FALSE(cache.cards({1, 1}, std::span(ids).first(1))[0]);
}

// The key texts answer what was added, a NULL as none and an empty text as
// itself, whatever the order rows came in.
TEST(ListingCache, KeyTextsAnswerWhatWasAdded) {
    KeyTexts texts;
    texts.add_photo(30, {"gen:30", "/p/30.NEF", std::nullopt, "Camargue"});
    texts.add_photo(7, {"", std::nullopt, "/t/7.jpg", std::nullopt});
    texts.add_photo(-2, {std::nullopt, std::nullopt, std::nullopt, std::nullopt});
    texts.add_breed(900, "Bichon Frisé");
    texts.add_breed(5, "");
    texts.finish();
    using T = std::optional<std::string_view>;
    struct Case {
        std::int64_t id;
        bool known;
        T lr_id, lr_path, thumbnail_path, place_label;
    } cases[] = {
        {30, true, "gen:30", "/p/30.NEF", std::nullopt, "Camargue"},
        {7, true, "", std::nullopt, "/t/7.jpg", std::nullopt},
        {-2, true, std::nullopt, std::nullopt, std::nullopt, std::nullopt},
        {8, false, {}, {}, {}, {}},
        {31, false, {}, {}, {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        const auto p = texts.photo(c.id);
        ASSERT_EQ(p.has_value(), c.known);
        if (!p) continue;
        EXPECT_EQ(p->lr_id, c.lr_id);
        EXPECT_EQ(p->lr_path, c.lr_path);
        EXPECT_EQ(p->thumbnail_path, c.thumbnail_path);
        EXPECT_EQ(p->place_label, c.place_label);
    }
    EXPECT_EQ(texts.breed(900), T("Bichon Frisé"));
    EXPECT_EQ(texts.breed(5), T(""));
    EXPECT_EQ(texts.breed(30), std::nullopt);
}

// Two values of the same kind and the same value, numbers bit for bit.
bool same(const quillo_core::db::Value& a, const quillo_core::db::Value& b) {
    using quillo_core::db::Value;
    if (a.index() != b.index()) return false;
    if (const double* d = std::get_if<double>(&a))
        return std::bit_cast<std::uint64_t>(*d) == std::bit_cast<std::uint64_t>(std::get<double>(b));
    if (const bool* v = std::get_if<bool>(&a)) return *v == std::get<bool>(b);
    if (const auto* v = std::get_if<std::int64_t>(&a)) return *v == std::get<std::int64_t>(b);
    if (const auto* v = std::get_if<std::string>(&a)) return *v == std::get<std::string>(b);
    return a.index() == 0;
}

// A photo's facts come back as they were added, whatever the order photos
// came in: NULLs, booleans, integers, numbers (negative zero, NaN and the
// extremes bit for bit) and texts, shared or not; a photo without facts, or
// not added, has none; a column whose kind changes, or a kind not held,
// makes the facts unusable.
TEST(ListingCache, PhotoFactsAnswerWhatWasAdded) {
    using quillo_core::db::Value;
    using Facts = std::vector<Value>;
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const std::vector<std::pair<std::int64_t, Facts>> added = {
        {40, {Value(std::string("Canon")), Value(std::int64_t{3}), Value(500.0), Value(true), Value()}},
        {-1, {Value(std::string("")), Value(std::int64_t{-9'000'000'000}), Value(-0.0), Value(false), Value()}},
        {12, {Value(), Value(), Value(), Value(), Value()}},
        {13, {Value(std::string("Canon")), Value(std::int64_t{0}), Value(nan), Value(), Value(std::string("Ré"))}},
        {14, {Value(std::string("Nikon")), Value(std::numeric_limits<std::int64_t>::min()),
              Value(std::numeric_limits<double>::max()), Value(true), Value(std::string("Canon"))}},
    };
    KeyTexts texts;
    for (const auto& [id, facts] : added) texts.add_photo(id, {std::to_string(id), {}, {}, {}}, facts);
    texts.add_photo(50, {"50", {}, {}, {}});  // read without facts
    texts.finish();
    ASSERT_TRUE(texts.complete());
    for (const auto& [id, facts] : added) {
        SCOPED_TRACE(id);
        Facts out(facts.size());
        ASSERT_TRUE(texts.photo_facts(id, out));
        for (std::size_t c = 0; c < facts.size(); ++c) EXPECT_TRUE(same(out[c], facts[c])) << "column " << c;
    }
    Facts out(5);
    EXPECT_FALSE(texts.photo_facts(50, out));
    EXPECT_FALSE(texts.photo_facts(41, out));
    Facts fewer(4);
    EXPECT_FALSE(texts.photo_facts(40, fewer));

    struct Bad {
        const char* name;
        Facts first, second;
    } bad[] = {
        {"a column's kind changes", {Value(std::int64_t{1})}, {Value(1.0)}},
        {"another number of columns", {Value(std::int64_t{1})}, {Value(std::int64_t{1}), Value(std::int64_t{2})}},
        {"a kind not held", {Value(std::int64_t{1})}, {Value(quillo_core::db::Blob{})}},
    };
    for (const auto& b : bad) {
        SCOPED_TRACE(b.name);
        KeyTexts t;
        t.add_photo(1, {}, b.first);
        t.add_photo(2, {}, b.second);
        t.finish();
        EXPECT_FALSE(t.complete());
        Facts one(1);
        EXPECT_FALSE(t.photo_facts(1, one));
    }
}

// A box's numbers come back bit for bit as they were added, whatever the
// order boxes came in; a box not added has none. A number a float cannot
// hold, a whole number past 32 bits, a text, a kind that changes or another
// count leaves every box's numbers unusable, and the photos as they were.
TEST(ListingCache, BoxNumbersAnswerWhatWasAdded) {
    using quillo_core::db::Value;
    using Numbers = std::vector<Value>;
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    const std::vector<std::pair<std::int64_t, Numbers>> added = {
        {900, {Value(0.5), Value(std::int64_t{1600}), Value(true), Value()}},
        {-3, {Value(-0.0), Value(std::int64_t{INT32_MIN}), Value(false), Value()}},
        {7, {Value(nan), Value(std::int64_t{INT32_MAX}), Value(), Value(-inf)}},
        {8, {Value(static_cast<double>(std::numeric_limits<float>::max())), Value(), Value(true),
             Value(static_cast<double>(std::numeric_limits<float>::denorm_min()))}},
        {9, {Value(), Value(), Value(), Value()}},
    };
    KeyTexts texts;
    for (const auto& [id, numbers] : added) texts.add_box_numbers(id, numbers);
    texts.finish();
    ASSERT_TRUE(texts.holds_box_numbers());
    for (const auto& [id, numbers] : added) {
        SCOPED_TRACE(id);
        Numbers out(numbers.size());
        ASSERT_TRUE(texts.box_numbers(id, out));
        for (std::size_t c = 0; c < numbers.size(); ++c) EXPECT_TRUE(same(out[c], numbers[c])) << "column " << c;
    }
    Numbers out(4), fewer(3);
    EXPECT_FALSE(texts.box_numbers(10, out));
    EXPECT_FALSE(texts.box_numbers(900, fewer));

    struct Bad {
        const char* name;
        Numbers first, second;
    } bad[] = {
        {"a number a float cannot hold", {Value(0.5)}, {Value(0.1)}},
        {"a whole number past 32 bits", {Value(std::int64_t{1})}, {Value(std::int64_t{INT32_MAX} + 1)}},
        {"a text", {Value(0.5)}, {Value(std::string("0.5"))}},
        {"a column's kind changes", {Value(std::int64_t{1})}, {Value(1.0)}},
        {"another number of columns", {Value(1.0)}, {Value(1.0), Value(2.0)}},
    };
    for (const auto& b : bad) {
        SCOPED_TRACE(b.name);
        KeyTexts t;
        t.add_photo(1, {"lr1", {}, {}, {}});
        t.add_box_numbers(1, b.first);
        t.add_box_numbers(2, b.second);
        t.finish();
        EXPECT_FALSE(t.holds_box_numbers());
        Numbers one(1);
        EXPECT_FALSE(t.box_numbers(1, one));
        EXPECT_TRUE(t.complete());
        EXPECT_EQ(t.photo(1)->lr_id, std::optional<std::string_view>("lr1"));
    }
}

TEST(ListingCache, StampsAndCaps) {
    const ListingStamp s1{1, 0}, s2{2, 0}, s3{2, 1};
    auto card = [](std::size_t bytes) {
        return std::make_shared<const Card>(Card{true, std::string(bytes, 'f'), std::string(bytes, 'c')});
    };
    const std::vector<ListedBox> ids = {{1, 10}, {2, 10}, {3, 11}};

    ListingCache cache(true, {2, 1 << 20, 2, 1 << 20, 2, 1000});
    cache.put_page(s1, "p", "body");
    EXPECT_EQ(cache.page(s1, "p"), "body");
    // An older stamp neither reads nor fills; a newer one empties everything.
    EXPECT_FALSE(cache.page(ListingStamp{0, 0}, "p"));
    cache.put_page(ListingStamp{0, 0}, "q", "old");
    EXPECT_EQ(cache.use().pages, 1u);
    EXPECT_FALSE(cache.page(s2, "p"));
    EXPECT_FALSE(cache.page(s1, "p"));
    cache.put_page(s3, "p", "new");
    EXPECT_FALSE(cache.page(s2, "p"));  // an older species-number table
    EXPECT_EQ(cache.page(s3, "p"), "new");

    // Entries: the least recently used goes first.
    cache.put_cards(s3, {{1, card(10)}, {2, card(10)}});
    ASSERT_TRUE(cache.cards(s3, std::span(ids).first(1))[0]);  // 1 is now the most recent
    cache.put_cards(s3, {{3, card(10)}});
    const auto held = cache.cards(s3, ids);
    EXPECT_TRUE(held[0] && !held[1] && held[2]);
    EXPECT_EQ(cache.use().cards, 2u);

    // Bytes: a page larger than the cap is not kept, smaller ones push out
    // the oldest until they fit.
    cache.put_page(s3, "big", std::string(2000, 'x'));
    EXPECT_FALSE(cache.page(s3, "big"));
    cache.put_page(s3, "a", std::string(400, 'x'));
    cache.put_page(s3, "b", std::string(400, 'x'));
    EXPECT_FALSE(cache.page(s3, "p"));
    EXPECT_LE(cache.use().page_bytes, 1000u);
    cache.put_page(s3, "c", std::string(400, 'x'));
    EXPECT_FALSE(cache.page(s3, "a"));
    EXPECT_TRUE(cache.page(s3, "c"));

    auto boxes = std::make_shared<const ListedBoxes>(ids);
    cache.put_boxes(s3, "f", boxes);
    EXPECT_EQ(cache.boxes(s3, "f"), boxes);

    // A disabled cache holds nothing.
    ListingCache off(false);
    off.put_page(s1, "p", "body");
    EXPECT_FALSE(off.page(s1, "p"));

    for (const auto& [path, ok] : std::vector<std::pair<std::string, bool>>{
             {"", false}, {":memory:", false}, {"/data/quillo.duckdb", true}})
        EXPECT_EQ(ListingCache::can_serve(path), ok) << path;
}

}  // namespace
