// Keywords of Photos-library photos, over the fake library: what each run
// queues, what the library ends up holding, and what the record keeps for
// the next run once the batch was applied or failed.
#include "app/keywords/apple_keywords.h"

#include <gtest/gtest.h>

#include "core/keywords/forms_fixture.h"
#include "tests/app/keywords/photos_keywords_fixture.h"
#include "tests/app/platform/photos_print.h"
#include "tests/support/eventually.h"
#include "tests/support/test_support.h"

namespace {

using quillo_tauri::platform::FakePhotosLibrary;
using quillo_tauri::platform::KeywordEdit;
using quillo_tauri::platform::PhotosCall;
using Kind = PhotosCall::Kind;
using Names = std::vector<std::string>;
using Record = std::optional<std::string>;

// The Photos keyword state over a fresh database and the forms taxonomy
// (Mallard, Grey Heron, ...).
struct PhotosKeywords {
    // Members are built in this order and destroyed in reverse: s works inside tmp's folder, and
    // state and lib are references into s, so both must stay declared after it.
    quillo_test::IsolatedHome home;
    quillo_test::TempDir tmp;
    quillo_test::PhotosKeywordsState s{tmp.path()};
    std::optional<quillo_tauri::server::ServerState>& state = s.state;
    std::shared_ptr<FakePhotosLibrary>& lib = s.lib;

    // The species names the tests expect, such as Mallard for Anas platyrhynchos, come from this
    // taxonomy, so it is put in place before any run.
    PhotosKeywords() { state->taxonomy->db = quillo_test::open_forms_taxonomy(tmp.path()); }

    void exec(const std::string& sql) { s.exec(sql); }
    // A failed ASSERT returns only from the helper it stands in, which also has to return void;
    // the failure is reported, but the calling test goes on.
    void photo(const std::string& lr_id, const Names& species) { ASSERT_TRUE(s.photo(lr_id, species)); }
    void record(const std::string& lr_id, const std::string& value) { ASSERT_TRUE(s.record(lr_id, value)); }
    Record recorded(const std::string& lr_id) { return s.recorded(lr_id); }
    void setting(const std::string& key, const std::string& value) { ASSERT_TRUE(s.setting(key, value)); }
    // With settings left null the run goes by the stored sync.* rows; a given object takes their
    // place.
    void run(const std::string& lr_id, const quillo_core::metadata_sync::MetaSettings* settings = nullptr) {
        s.run(lr_id, settings);
    }
    void settle() { ASSERT_TRUE(s.settle()); }
    std::vector<KeywordEdit> edits() const { return s.edits(); }
};

TEST(AppleKeywords, EachRunQueuesTheTemplateKeywordsAndTakesOffItsStaleOnes) {
    // An empty `queued` means the run must send the library nothing. An empty `after` means no
    // record at all, which differs from "[]", the record of a photo whose keywords were all taken
    // off.
    struct Case {
        const char* name;
        std::string lr_id;
        Names species;
        Record before;  // the record of an earlier run
        std::vector<std::pair<std::string, std::string>> settings;
        std::optional<KeywordEdit> queued;
        Record after;
    };
    // Each case has its own photo id because all share one database. What is removed is the old
    // record minus the keywords now wanted, compared without letter case: in A6 the record splits
    // into Mallard and Grey Heron, Grey Heron is still wanted, so only Mallard goes. An unknown
    // mode (A8) leaves both library and record alone.
    const Case cases[] = {
        {"first run", "ap:A1", {"Anas platyrhynchos"}, {}, {}, KeywordEdit{"A1", {"Mallard"}, {}}, R"(["Mallard"])"},
        {"species changed", "ap:A2", {"Ardea cinerea"}, R"(["Mallard"])", {},
         KeywordEdit{"A2", {"Grey Heron"}, {"Mallard"}}, R"(["Grey Heron"])"},
        {"two species, one new", "ap:A3", {"Anas platyrhynchos", "Ardea cinerea"}, R"(["Mallard"])", {},
         KeywordEdit{"A3", {"Grey Heron", "Mallard"}, {}}, R"(["Grey Heron","Mallard"])"},
        {"letter case only: nothing removed", "ap:A4", {"Anas platyrhynchos"}, R"(["mallard"])", {},
         KeywordEdit{"A4", {"Mallard"}, {}}, R"(["Mallard"])"},
        {"every box removed", "ap:A5", {}, R"(["Mallard","Grey Heron"])", {},
         KeywordEdit{"A5", {}, {"Mallard", "Grey Heron"}}, "[]"},
        {"a comma record of an older version", "ap:A6", {"Ardea cinerea"}, "Mallard, Grey Heron", {},
         KeywordEdit{"A6", {"Grey Heron"}, {"Mallard"}}, R"(["Grey Heron"])"},
        {"nothing to add or remove", "ap:A7", {}, {}, {}, {}, {}},
        {"a mode text the program does not know", "ap:A8", {"Anas platyrhynchos"}, R"(["Grey Heron"])",
         {{"sync.keywords.mode", "Append"}}, {}, R"(["Grey Heron"])"},
        {"keywords not written", "ap:A9", {"Anas platyrhynchos"}, {}, {{"sync.keywords.enabled", "0"}}, {}, {}},
        {"the species template and the global one", "ap:B1", {"Anas platyrhynchos"}, {},
         {{"sync.keywords.template", "{specie}"}, {"sync.keywords.global_template", "Wildlife"}},
         KeywordEdit{"B1", {"Anas platyrhynchos", "Wildlife"}, {}}, R"(["Anas platyrhynchos","Wildlife"])"},
        {"several prefixes", "ap:ap:B2", {"Ardea cinerea"}, {}, {}, KeywordEdit{"B2", {"Grey Heron"}, {}},
         R"(["Grey Heron"])"},
        {"no prefix: the whole id", "B3", {"Ardea cinerea"}, {}, {}, KeywordEdit{"B3", {"Grey Heron"}, {}},
         R"(["Grey Heron"])"},
    };
    PhotosKeywords f;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Settings outlive a case: without this, the enabled = 0 of A9 would keep B1 from queuing
        // anything.
        f.exec("DELETE FROM settings WHERE key LIKE 'sync.%'");
        f.photo(c.lr_id, c.species);
        if (c.before) f.record(c.lr_id, *c.before);
        for (const auto& [k, v] : c.settings) f.setting(k, v);

        // The list of edits grows over all cases, so a case is judged by what it adds to this
        // count.
        const auto before = f.edits().size();
        f.run(c.lr_id);
        // Edits are applied in the background; reading before they settle could miss a late edit,
        // or see the old record.
        f.settle();

        const auto edits = f.edits();
        if (c.queued) {
            // Stops the test here if nothing was queued, as back() on an empty list is undefined.
            ASSERT_EQ(edits.size(), before + 1);
            EXPECT_EQ(edits.back(), *c.queued);
        } else {
            EXPECT_EQ(edits.size(), before);
        }
        EXPECT_EQ(f.recorded(c.lr_id), c.after);
    }
}

// The stored rows alone would queue nothing, and the default template would give Mallard; the
// scientific name shows that both the switch and the template come from the given settings.
TEST(AppleKeywords, GivenSettingsAreUsedInsteadOfTheStoredOnes) {
    PhotosKeywords f;
    f.photo("ap:A", {"Anas platyrhynchos"});
    f.setting("sync.keywords.enabled", "0");
    quillo_core::metadata_sync::MetaSettings given;
    auto keywords = quillo_core::metadata_sync::FieldConfig::defaults("keywords");
    keywords.template_text = "{specie}";
    given.fields.push_back({"keywords", keywords});

    f.run("ap:A", &given);
    f.settle();
    EXPECT_EQ(f.edits(), (std::vector<KeywordEdit>{{"A", {"Anas platyrhynchos"}, {}}}));
}

TEST(AppleKeywords, AFailedBatchKeepsTheRecordSoTheNextRunTakesTheStaleKeywordsOff) {
    PhotosKeywords f;
    // The photographer's own keyword stays through every run.
    f.lib->set_keywords("A", {"Camargue", "Mallard"});
    f.photo("ap:A", {"Anas platyrhynchos"});
    f.record("ap:A", R"(["Mallard"])");
    f.photo("ap:A", {"Ardea cinerea"});

    // Only one batch fails, so the second run below goes through.
    f.lib->fail(Kind::keyword_batch, "Photos is not responding", 1);
    f.run("ap:A");
    f.settle();
    EXPECT_EQ(f.recorded("ap:A"), R"(["Mallard"])") << "the failed batch changed nothing";
    EXPECT_EQ(f.lib->keywords_of("A"), (Names{"Camargue", "Mallard"}));

    // The record still says Mallard, so this run works out the same edit again: add Grey Heron,
    // remove Mallard. Camargue was never in the record and is therefore never removed.
    f.run("ap:A");
    f.settle();
    EXPECT_EQ(f.recorded("ap:A"), R"(["Grey Heron"])");
    EXPECT_EQ(f.lib->keywords_of("A"), (Names{"Camargue", "Grey Heron"}));
    // The library lists the failed attempt as well, hence two equal edits.
    const std::vector<KeywordEdit> both = {{"A", {"Grey Heron"}, {"Mallard"}}, {"A", {"Grey Heron"}, {"Mallard"}}};
    EXPECT_EQ(f.edits(), both);

    // Once applied, a run with the same species asks for nothing new.
    f.run("ap:A");
    // An unchanged species still queues an edit, but one with nothing to remove.
    f.settle();
    EXPECT_EQ(f.edits().size(), 3u);
    EXPECT_EQ(f.edits().back(), (KeywordEdit{"A", {"Grey Heron"}, {}}));
    EXPECT_EQ(f.recorded("ap:A"), R"(["Grey Heron"])");
    auto w = f.state->writer->lock();
    auto row = w->query_row("SELECT mode, written_at FROM lr_written_fields WHERE lr_id = 'ap:A'");
    ASSERT_TRUE(row && *row);
    EXPECT_EQ((*row)->opt_str(0), "append");
    // value_or(0) makes a missing stamp fail too.
    EXPECT_GT((*row)->opt_i64(1).value_or(0), 1) << "stamped when applied";
}

TEST(AppleKeywords, KeywordsAnEarlierBatchPutOnAfterALaterRunReadTheRecordStayRecorded) {
    PhotosKeywords f;
    f.photo("ap:A", {"Anas platyrhynchos"});
    // Must come before the run, or its batch could be applied before the species changes.
    f.lib->hold_keyword_batches();
    f.run("ap:A");  // adds Mallard; its batch waits inside the library
    // Waits until the library has the first edit, so the second run cannot share its batch.
    ASSERT_TRUE(quillo_test::eventually([&] { return f.edits().size() == 1; }));

    // The species is corrected before the first batch is applied: this run
    // still reads the empty record, so it removes nothing.
    f.photo("ap:A", {"Ardea cinerea"});
    f.run("ap:A");
    // Released before settling, since the held batch has to finish first.
    f.lib->release_keyword_batches();
    f.settle();
    EXPECT_EQ(f.lib->keywords_of("A"), (Names{"Mallard", "Grey Heron"}));
    // The second run neither read nor removed Mallard, so applying its edit keeps Mallard beside
    // Grey Heron in the record. Writing Grey Heron alone would leave Mallard in the library with
    // no later run knowing to remove it.
    EXPECT_EQ(f.recorded("ap:A"), R"(["Grey Heron","Mallard"])");

    // Now the record names both and only Grey Heron is wanted, so Mallard is the difference to
    // remove.
    f.run("ap:A");
    f.settle();
    EXPECT_EQ(f.lib->keywords_of("A"), Names{"Grey Heron"}) << "the Mallard the first batch put on is taken off";
    EXPECT_EQ(f.recorded("ap:A"), R"(["Grey Heron"])");
}

}  // namespace
