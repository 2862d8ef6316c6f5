// Edits of the Photos library through the PhotoKit library over the
// manifest stand-in: species albums in the folder "Quillo", keyword batches
// and the showing of an item as AppleScript, each read back from the
// stand-in's state file, where another process would read them.
#include "app/photos/apple_photos.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "app/photos/apple_library.h"
#include "app/photos/apple_routes.h"
#include "app/photos/photos_state.h"
#include "app/platform/script_runner.h"
#include "core/support/config.h"
#include "tests/app/photos/photos_standin.h"
#include "tests/support/test_support.h"

namespace {

namespace ap = quillo_tauri::server::apple_photos;
namespace platform = quillo_tauri::platform;
using nlohmann::json;
using Names = std::vector<std::string>;

constexpr const char* kA = "AAAA/L0/001";
constexpr const char* kB = "BBBB/L0/001";

// A manifest entry. The keywords are written even when empty, as an empty array rather than null.
json asset(const std::string& id, Names keywords = {}) {
    return json{{"id", id}, {"width", 1600}, {"height", 1067}, {"keywords", keywords}};
}

// A stand-in library, its PhotoKit library and the script runner over it.
struct Library {
    quillo_test::IsolatedHome home;
    quillo_test::TempDir dir;
    std::shared_ptr<platform::ManifestPhotoKit> kit;
    std::shared_ptr<ap::PhotoKitAccess> access;
    std::shared_ptr<platform::ManifestScriptRunner> scripts;
    std::shared_ptr<ap::PhotoKitPhotosLibrary> lib;

    // A constructor cannot report a failed load, so it leaves the pointers null. A test therefore
    // asserts lib (or kit) before anything else, and saved() must not be called before that, as it
    // goes through kit.
    explicit Library(json collections, json assets = json::array({asset(kA), asset(kB)})) {
        kit = quillo_test::load_standin(dir.path(), {{"assets", assets}, {"collections", collections}});
        if (!kit) return;
        access = std::make_shared<ap::PhotoKitAccess>(kit);
        // Scripts and change blocks work on the same kit, so keyword edits, album edits and shown
        // items all end up in one state file.
        scripts = std::make_shared<platform::ManifestScriptRunner>(kit);
        lib = std::make_shared<ap::PhotoKitPhotosLibrary>(access, scripts);
    }
    // The state as the stand-in wrote it to disk ({} before any change).
    json saved() const {
        std::ifstream in(kit->state_path());
        if (!in) return json::object();
        // With exceptions switched off, a malformed file gives a discarded value instead of ending
        // the test with a throw.
        return json::parse(in, nullptr, false);
    }
    // The Photos debug log's messages, without their time stamps.
    static Names debug_lines() {
        // The place of the log comes from the configuration and not from a Library, so the
        // function is static and also sees what other library objects of the same test logged.
        Names out;
        auto dir = quillo_core::config::log_dir();
        if (!dir) return out;
        std::ifstream in(*dir / "quillo-apple-debug.log");
        for (std::string line; std::getline(in, line);) {
            // Cuts after the first "] " only, so a later bracket within the message stays. A line
            // without that mark is kept whole.
            auto at = line.find("] ");
            out.push_back(at == std::string::npos ? line : line.substr(at + 2));
        }
        return out;
    }
};

// A missing key read with [] gives null, which becomes an empty list here: the test then fails on
// a comparison that prints both sides instead of on a type error.
Names names_of(const json& j) { return j.is_array() ? j.get<Names>() : Names{}; }

// The saved tree as "title{members}" for albums and "title[children]" for
// folders, in order, so a test states the whole library in one line.
std::string tree_text(const json& nodes) {
    // Calls itself for the children of a folder, so nesting shows as brackets within brackets. A
    // null tree has nothing to walk and gives an empty text.
    std::string out;
    for (const auto& n : nodes) {
        if (!out.empty()) out += " ";
        // A node without a title prints "?", while one with an empty title prints nothing before
        // its braces, as in the " {} " of a tree expected below.
        out += n.value("title", "?");
        if (n.value("folder", false)) {
            out += "[" + tree_text(n.value("children", json::array())) + "]";
        } else {
            std::string m;
            for (const auto& id : n.value("members", json::array())) m += (m.empty() ? "" : ",") + id.get<std::string>();
            out += "{" + m + "}";
        }
    }
    return out;
}

TEST(PhotoKitSpeciesAlbums, FirstAlbumsMakeTheFolderBesideOneDifferingInCaseInOneChangeBlock) {
    // "quillo" in lower case is someone else's folder.
    Library l(json::array({{{"id", "F0"}, {"title", "quillo"}, {"folder", true},
                            {"children", {{{"id", "X1"}, {"title", "A"}, {"members", json::array()}}}}}}));
    ASSERT_TRUE(l.lib);

    // Three things are missing at this point: the folder, album A and album B. All are made and
    // filled with the asset in the one change block counted next.
    ASSERT_TRUE(l.lib->add_to_species_albums(kA, Names{"A", "B"}));
    EXPECT_EQ(l.kit->change_blocks(), 1u);
    // The other folder's album A stays empty although its title matches, so both the folder and
    // its albums are looked up by exact case.
    EXPECT_EQ(tree_text(l.saved()["collections"]), "quillo[A{}] Quillo[A{AAAA/L0/001} B{AAAA/L0/001}]");
    // The whole log is compared, so an extra line would fail the test as surely as a missing one.
    EXPECT_EQ(Library::debug_lines(), (Names{"add_to_species_albums AAAA/L0/001: 2 titles = [\"A\", \"B\"]",
                                             "add: Quillo folder absent → will create",
                                             "add: to_create=2 to_add_existing=0 (existing albums under Quillo: 0)",
                                             "add: performChangesAndWait ok=true for AAAA/L0/001"}));

    // The folder is found again, by a library loaded afresh from its state.
    auto reloaded = platform::ManifestPhotoKit::load(l.dir.path() / "photos-standin.json");
    ASSERT_TRUE(reloaded) << reloaded.error().to_string();
    ap::PhotoKitPhotosLibrary again(std::make_shared<ap::PhotoKitAccess>(*reloaded), l.scripts);
    // The result is dereferenced on the next line, so an absent folder has to stop the test here.
    ASSERT_TRUE(again.find_top_folder());
    EXPECT_EQ(again.child_albums(*again.find_top_folder()).size(), 2u);
    // B exists and already holds the first asset, C does not exist: adding to one album and making
    // the other still takes a single block.
    ASSERT_TRUE(again.add_to_species_albums(kB, Names{"B", "C"}));
    // The count belongs to the reloaded kit and starts from zero, so it is 1 and not 2. The first
    // kit, l.kit, knows nothing of this change, which is why the tree is read from the reloaded
    // one.
    EXPECT_EQ((*reloaded)->change_blocks(), 1u);
    EXPECT_EQ(tree_text((*reloaded)->state()["collections"]),
              "quillo[A{}] Quillo[A{AAAA/L0/001} B{AAAA/L0/001,BBBB/L0/001} C{BBBB/L0/001}]");

    // Already filed: no change block at all.
    ASSERT_TRUE(again.add_to_species_albums(kB, Names{"B", "C"}));
    EXPECT_EQ((*reloaded)->change_blocks(), 1u);
    EXPECT_EQ(Library::debug_lines().back(), "add: nothing to do (already filed)");
}

TEST(PhotoKitSpeciesAlbums, OnlyDirectTitledAlbumsOfTheFolderCountAndTheFirstOfTwinsIsUsed) {
    // Each child tests one rule of the lookup: two albums of the same title, an album one folder
    // deeper, an album with an empty title, and a title with quotes whose album already holds the
    // asset.
    const json quillo = {{"id", "Q"},
                         {"title", "Quillo"},
                         {"folder", true},
                         {"children",
                          {{{"id", "H1"}, {"title", "Heron"}, {"members", json::array()}},
                           {{"id", "H2"}, {"title", "Heron"}, {"members", json::array()}},
                           {{"id", "S"},
                            {"title", "Sub"},
                            {"folder", true},
                            {"children", {{{"id", "T1"}, {"title", "Teal"}, {"members", json::array()}}}}},
                           {{"id", "E1"}, {"title", ""}, {"members", json::array()}},
                           {{"id", "M1"}, {"title", "Mallard \"quoted\""}, {"members", {kA}}}}}};
    Library l(json::array({quillo}));
    ASSERT_TRUE(l.lib);

    // Heron goes into H1, the first twin. Teal exists only inside Sub, so a new Teal is made
    // directly under Quillo. Mallard holds the asset already and is left alone.
    ASSERT_TRUE(l.lib->add_to_species_albums(kA, Names{"Heron", "Teal", "Mallard \"quoted\""}));
    EXPECT_EQ(tree_text(l.saved()["collections"]),
              "Quillo[Heron{AAAA/L0/001} Heron{} Sub[Teal{}] {} Mallard \"quoted\"{AAAA/L0/001} Teal{AAAA/L0/001}]");
    const Names log = Library::debug_lines();
    // Guards the indexing below: a shorter log would otherwise be read past its end.
    ASSERT_GE(log.size(), 4u);
    EXPECT_EQ(log[0], "add_to_species_albums AAAA/L0/001: 3 titles = [\"Heron\", \"Teal\", \"Mallard \\\"quoted\\\"\"]");
    EXPECT_EQ(log[1], "add: Quillo folder exists");
    // Two existing albums are counted from five children: the twins share one title, the empty
    // title is passed over and Sub is a folder. Of the three titles, Teal is to create and Heron
    // to add to, while Mallard needs nothing.
    EXPECT_EQ(log[2], "add: to_create=1 to_add_existing=1 (existing albums under Quillo: 2)");

    // Removal: only the albums holding the asset; emptied albums stay.
    ASSERT_TRUE(l.lib->remove_from_species_albums(kA, Names{"Heron", "Mallard \"quoted\"", "Nope"}));
    // "Nope" has no album and is passed over without an error, so two of the three titles are
    // counted.
    EXPECT_EQ(Library::debug_lines().back(), "remove: performChangesAndWait ok=true removed_from=2 albums for AAAA/L0/001");
    EXPECT_EQ(tree_text(l.saved()["collections"]),
              "Quillo[Heron{} Heron{} Sub[Teal{}] {} Mallard \"quoted\"{} Teal{AAAA/L0/001}]");

    // Nothing to do: no change block, no failure.
    const auto blocks = l.kit->change_blocks();
    // Removing an asset the library does not know succeeds, as no album can hold it. Adding the
    // same asset is an error, checked at the end of this test.
    EXPECT_TRUE(l.lib->remove_from_species_albums("ZZZZ/L0/001", Names{"Teal"}));
    EXPECT_TRUE(l.lib->remove_from_species_albums(kB, Names{"Teal", "Heron"}));
    EXPECT_TRUE(l.lib->remove_from_species_albums(kA, Names{}));
    // Taken after the removals, so that anything they log is not blamed on the empty addition that
    // follows.
    const auto lines = Library::debug_lines().size();
    EXPECT_TRUE(l.lib->add_to_species_albums(kA, Names{}));
    EXPECT_EQ(Library::debug_lines().size(), lines) << "an empty title list logs nothing";
    EXPECT_EQ(l.kit->change_blocks(), blocks);

    auto unknown = l.lib->add_to_species_albums("ZZZZ/L0/001", Names{"Teal"});
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().to_string(), "apple: asset ZZZZ/L0/001 not found");
}

TEST(PhotoKitSpeciesAlbums, ARefusedChangeBlockIsAnErrorAndChangesNothing) {
    Library l(json::array({{{"id", "Q"}, {"title", "Quillo"}, {"folder", true},
                            {"children", {{{"id", "H1"}, {"title", "Heron"}, {"members", {kA}}}}}}}));
    ASSERT_TRUE(l.lib);
    // Two refusals, one for the addition and one for the removal below.
    l.kit->fail_changes(2);
    // A copy taken before the attempts, to compare the whole state with and not just the albums
    // named.
    const json before = l.kit->state();

    // Heron would be added to and Teal created, so a block applied in part would show in the
    // state.
    auto add = l.lib->add_to_species_albums(kB, Names{"Heron", "Teal"});
    ASSERT_FALSE(add);
    EXPECT_EQ(add.error().to_string(), "apple: performChangesAndWait (add albums) failed for BBBB/L0/001");
    EXPECT_EQ(Library::debug_lines().back(), "add: performChangesAndWait ok=false for BBBB/L0/001");
    auto remove = l.lib->remove_from_species_albums(kA, Names{"Heron"});
    ASSERT_FALSE(remove);
    EXPECT_EQ(remove.error().to_string(), "apple: performChangesAndWait (remove albums) failed for AAAA/L0/001");
    EXPECT_EQ(l.kit->state(), before);
    // The state file first appears with a successful change, so its absence shows that nothing
    // reached the disk either.
    EXPECT_FALSE(std::filesystem::exists(l.kit->state_path()));

    // A block naming an asset the library does not know is refused whole.
    platform::PkChangeBlock block;
    // This half is valid on its own, so the unchanged state proves that the block is checked or
    // undone as a whole.
    block.add_assets("H1", {kB});
    block.add_assets("H1", {"ZZZZ/L0/001"});
    EXPECT_FALSE(l.kit->perform_changes(block));
    EXPECT_EQ(l.kit->state(), before);
}

// The expected script, written out by hand: one try block per edit,
// removals before additions, texts quoted.
TEST(PhotosKeywordScript, OneTryBlockPerEditWithRemovalsFirstAndQuotedTexts) {
    // The first edit has both characters that need escaping, the quote and the backslash. The
    // second removes and adds the same keyword, which makes the order of the two steps visible.
    const std::vector<platform::KeywordEdit> edits = {{"AAAA/L0/001", {"Grey \"Heron\"", "C:\\dir"}, {"Old"}},
                                                      {"BBBB/L0/001", {"Both"}, {"Both"}}};
    // The handler is called with "my" because inside a tell block a plain call would be sent to
    // Photos. The try around each edit keeps an item that cannot be found from stopping the edits
    // after it.
    const std::string want =
        "on removeFromList(theList, theItem)\n"
        "set newList to {}\n"
        "repeat with x in theList\n"
        "if (x as text) is not (theItem as text) then set end of newList to (x as text)\n"
        "end repeat\n"
        "return newList\n"
        "end removeFromList\n"
        "tell application \"Photos\"\n"
        "try\n"
        "set targetItem to media item id \"AAAA/L0/001\"\n"
        "set curKw to keywords of targetItem\n"
        "if curKw is missing value then set curKw to {}\n"
        "set curKw to curKw as list\n"
        "set curKw to my removeFromList(curKw, \"Old\")\n"
        "if \"Grey \\\"Heron\\\"\" is not in curKw then set curKw to curKw & {\"Grey \\\"Heron\\\"\"}\n"
        "if \"C:\\\\dir\" is not in curKw then set curKw to curKw & {\"C:\\\\dir\"}\n"
        "set keywords of targetItem to curKw\n"
        "end try\n"
        "try\n"
        "set targetItem to media item id \"BBBB/L0/001\"\n"
        "set curKw to keywords of targetItem\n"
        "if curKw is missing value then set curKw to {}\n"
        "set curKw to curKw as list\n"
        "set curKw to my removeFromList(curKw, \"Both\")\n"
        "if \"Both\" is not in curKw then set curKw to curKw & {\"Both\"}\n"
        "set keywords of targetItem to curKw\n"
        "end try\n"
        "end tell\n";
    EXPECT_EQ(ap::keyword_batch_script(edits), want);
    // Four characters, a, backslash, quote, b, become eight: the backslash and the quote each gain
    // a backslash, and two quotes enclose the text. Escaping the quote alone would leave the
    // backslash before it to swallow the escape.
    EXPECT_EQ(ap::as_script_string("a\\\"b"), "\"a\\\\\\\"b\"");
    EXPECT_EQ(platform::parse_script_string(ap::as_script_string("a\\\"b")), "a\\\"b");
}

TEST(PhotosKeywordScript, TheStandInLibraryCarriesOutTheBatchAndSkipsUnknownItems) {
    Library l(json::array(), json::array({asset(kA, {"Old", "Keep"}), asset(kB, {"Both"})}));
    ASSERT_TRUE(l.lib);
    // The unknown item stands in the middle, so the edit after it shows that the batch went on.
    const std::vector<platform::KeywordEdit> edits = {{kA, {"Grey \"Heron\"", "C:\\dir", "Keep"}, {"Old"}},
                                                      {"GONE/L0/001", {"X"}, {}},
                                                      {kB, {"Both"}, {"Both"}}};
    ASSERT_TRUE(l.lib->apply_keyword_edits(edits));
    json saved = l.saved();
    // From Old and Keep, Old is removed first. Keep is asked for again but already there, so it is
    // not doubled, and the two new keywords follow in the order given.
    EXPECT_EQ(names_of(saved["keywords"][kA]), (Names{"Keep", "Grey \"Heron\"", "C:\\dir"}));
    EXPECT_EQ(names_of(saved["keywords"][kB]), (Names{"Both"})) << "a keyword both removed and added stays";
    EXPECT_FALSE(saved["keywords"].contains("GONE/L0/001"));
    // The log counts the edits asked for, so the skipped item is among the three.
    EXPECT_EQ(Library::debug_lines().back(), "write_keywords_batch: 3 item(s)");
    ASSERT_EQ(l.scripts->scripts().size(), 1u);
    EXPECT_EQ(l.scripts->scripts()[0], ap::keyword_batch_script(edits));

    // A script ending with status 1 changes nothing and carries its error.
    l.kit->fail_scripts(1);
    auto failed = l.lib->apply_keyword_edits(std::vector<platform::KeywordEdit>{{kA, {}, {"Keep"}}});
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().to_string(),
              "osascript keyword batch failed: execution error: Photos is not responding. (-1712)");
    // The file is read again here, since the earlier copy in saved could not show a change.
    EXPECT_EQ(names_of(l.saved()["keywords"][kA]), (Names{"Keep", "Grey \"Heron\"", "C:\\dir"}));
    EXPECT_TRUE(l.lib->apply_keyword_edits({})) << "an empty batch runs nothing";
    // The script that worked and the one that failed are both recorded; the empty batch added
    // none.
    EXPECT_EQ(l.scripts->scripts().size(), 2u);

    // Same library but no script runner: the error speaks of the start of osascript, not of a
    // script that ran and failed.
    ap::PhotoKitPhotosLibrary without(l.access, std::make_shared<platform::UnavailableScriptRunner>());
    auto spawn = without.apply_keyword_edits(edits);
    ASSERT_FALSE(spawn);
    EXPECT_EQ(spawn.error().to_string(), "osascript spawn: osascript is not available on this platform");
}

TEST(PhotosKeywordScript, EditsGatheredTogetherGoOutAsOneScript) {
    Library l(json::array(), json::array({asset(kA), asset(kB)}));
    ASSERT_TRUE(l.lib);
    auto runner = std::make_shared<platform::RecordingScriptRunner>();
    {
        // The context and this pointer hold the state, and both end with the block. Leaving it
        // sends what is still queued, so the script can be checked right after the brace without
        // waiting for the pause.
        auto state = std::make_shared<ap::PhotosState>();
        state->library.set(std::make_shared<ap::PhotoKitPhotosLibrary>(l.access, runner));
        // A pause no test waits out: the three edits are queued before it ends.
        state->keywords.gathering_ms = 3'600'000;
        ap::PhotosContext ctx;
        ctx.photos = state;
        ap::enqueue_keywords(ctx, kA, {"Mallard"}, {});
        ap::enqueue_keywords(ctx, kB, {"Teal"}, {});
        ap::enqueue_keywords(ctx, kA, {"Heron"}, {"Mallard"});
    }
    ASSERT_EQ(runner->scripts().size(), 1u);
    // The two edits of the first asset are not merged: Mallard is added by one try block and taken
    // away by a later one, so queue order decides the result.
    const std::string script = runner->scripts()[0];
    std::size_t tries = 0;
    // The line break before "try" keeps "end try" from matching. The search resumes one character
    // on, because the closing line break of one match may open the next.
    for (auto at = script.find("\ntry\n"); at != std::string::npos; at = script.find("\ntry\n", at + 1)) ++tries;
    EXPECT_EQ(tries, 3u);
    EXPECT_EQ(Library::debug_lines().back(), "write_keywords_batch: 3 item(s)");
}

TEST(PhotosReveal, TheItemIsShownThroughASpotlightScriptWithItsIdEscaped) {
    // The id holds a quote and a backslash, so both escapes are needed for the script to name the
    // right item.
    const std::string odd = "OD\"D\\/L0/001";
    Library l(json::array(), json::array({asset(kA), asset(odd)}));
    ASSERT_TRUE(l.lib);
    EXPECT_EQ(ap::spotlight_script(odd),
              "tell application \"Photos\"\nactivate\nspotlight media item id \"OD\\\"D\\\\/L0/001\"\nend tell");

    auto state = std::make_shared<ap::PhotosState>();
    state->library.set(l.lib);
    ap::PhotosContext ctx;
    ctx.photos = state;
    struct Case {
        std::string lr_id;
        json answer;
    };
    // The prefix is stripped as often as it occurs, and an id left empty is refused before any
    // script. The failing case comes last because the log's last line is checked after the loop.
    const std::vector<Case> cases = {
        {"ap:", {{"ok", false}, {"error", "empty lr_id"}}},
        {"ap:ap:", {{"ok", false}, {"error", "empty lr_id"}}},
        {"ap:ap:" + std::string(kA), {{"ok", true}}},
        {"ap:" + odd, {{"ok", true}}},
        {"ap:GONE/L0/001",
         {{"ok", false},
          {"error",
           "osascript spotlight failed for GONE/L0/001: execution error: Photos got an error: Can't get media item "
           "id \"GONE/L0/001\". (-1728)"}}},
    };
    for (const auto& c : cases) EXPECT_EQ(json(ap::handle_apple_reveal(ctx, {c.lr_id})), c.answer) << c.lr_id;
    // Only the items really shown are recorded, without their prefixes. The unknown one leaves no
    // trace here, though its attempt is in the log.
    EXPECT_EQ(names_of(l.saved()["revealed"]), (Names{kA, odd}));
    EXPECT_EQ(Library::debug_lines().back(), "reveal_in_photos: spotlight GONE/L0/001");

    // A system without the script runner says so.
    state->library.set(std::make_shared<platform::UnavailablePhotosLibrary>());
    EXPECT_EQ(json(ap::handle_apple_reveal(ctx, {"ap:" + std::string(kA)})),
              json({{"ok", false}, {"error", "osascript spawn: osascript is not available on this platform"}}));
}

TEST(PhotosLibraryChoice, TheStandInGetsThePhotoKitLibraryAndNoLibraryRefusesEveryEdit) {
    Library l(json::array());
    // Only the kit is needed here, since the library under test comes from make_photos_library.
    ASSERT_TRUE(l.kit);
    EXPECT_TRUE(std::dynamic_pointer_cast<ap::PhotoKitPhotosLibrary>(ap::make_photos_library(l.access)));

    // Without a Photos library no edit may answer done: it fails, so the
    // callers keep it pending.
    auto none = std::make_shared<ap::PhotoKitAccess>(std::make_shared<platform::UnavailablePhotoKit>());
    auto lib = ap::make_photos_library(none);
    EXPECT_TRUE(std::dynamic_pointer_cast<platform::UnavailablePhotosLibrary>(lib));
    // A library object is returned even without Photos, so callers get an error from each edit and
    // need no null check.
    ASSERT_TRUE(lib);
    const std::vector<platform::KeywordEdit> edits = {{"AAAA/L0/001", {"Mallard"}, {}}};
    EXPECT_FALSE(lib->apply_keyword_edits(edits));
    EXPECT_FALSE(lib->add_to_species_albums("AAAA/L0/001", Names{"Mallard"}));
}

}  // namespace
