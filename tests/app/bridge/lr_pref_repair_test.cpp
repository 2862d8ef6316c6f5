// Repairing Lightroom Classic's plug-in tables in preference files made by
// plistutil; Python's plistlib reads them back and lua5.4 loads the tables.
#include "app/bridge/lr_pref_repair.h"

#include <fstream>

#include "app/platform/lightroom.h"
#include "app/platform/pref_store.h"
#include "support/test_support.h"

namespace {

namespace fs = std::filesystem;
namespace br = quillo_tauri::server::bridge;
using quillo_tauri::platform::LrProbe;
using quillo_tauri::platform::PlistPrefStore;
using quillo_tauri::platform::ScriptedLightroom;

// Escapes the three characters that matter in element text. Working character by character means
// the '&' of an entity just written is not escaped again. Quotes can stay, as the values are not
// put into attributes.
std::string xml_escape(std::string_view s) {
    std::string out;
    for (char c : s) {
        if (c == '&') out += "&amp;";
        else if (c == '<') out += "&lt;";
        else if (c == '>') out += "&gt;";
        else out += c;
    }
    return out;
}

// Reads the raw bytes, so a comparison before and after a repair also notices a file that was
// rewritten with equal content but another encoding.
std::string read_bytes(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// A preference file made by plistutil from the string keys given.
void make_plist(const fs::path& file, const std::vector<std::pair<std::string, std::string>>& strings, bool binary) {
    // The integer key is in each file made here, so a test can check that a repair keeps members
    // that are not strings.
    std::string xml = R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0"><dict><key>AgLibrary_activeCatalog</key><integer>3</integer>)";
    for (const auto& [k, v] : strings) xml += "<key>" + xml_escape(k) + "</key><string>" + xml_escape(v) + "</string>";
    xml += "</dict></plist>\n";
    fs::create_directories(file.parent_path());
    // The XML source lies beside the target for a moment and is deleted after the conversion, so
    // that the preferences folder holds nothing but the files a test asked for.
    const fs::path src = file.string() + ".src.xml";
    std::ofstream(src, std::ios::binary) << xml;
    ASSERT_TRUE(quillo_test::command_output(
        {"plistutil", "-i", src.string(), "-o", file.string(), "-f", binary ? "bin" : "xml"}));
    fs::remove(src);
}

// The file as Python's plistlib reads it: every string member, hex-encoded.
std::map<std::string, std::string> plistlib_strings(const fs::path& file) {
    // The values contain tabs and line feeds, while the output is read line by line; as hex each
    // value stays on its line. Other members are printed as text, for example "non-string 3".
    const auto out = quillo_test::command_output(
        {"python3", "-c",
         "import plistlib,sys\n"
         "d=plistlib.load(open(sys.argv[1],'rb'))\n"
         "for k,v in sorted(d.items()):\n"
         "  if isinstance(v,str): print(k, v.encode('utf-8').hex())\n"
         "  else: print(k, 'non-string', v)\n",
         file.string()});
    std::map<std::string, std::string> m;
    // If the file cannot be read back, the map is empty and a later at() throws, which fails the
    // test.
    if (!out) return m;
    std::istringstream in(*out);
    // The key is read up to the first space, so keys must not contain spaces. The rest of the line
    // is the value.
    for (std::string k, v; in >> k && std::getline(in >> std::ws, v);) {
        if (v.starts_with("non-string")) {
            m[k] = v;
            continue;
        }
        std::string bytes;
        // Two hex digits make one byte: "0a" becomes a line feed.
        for (std::size_t i = 0; i + 1 < v.size(); i += 2) bytes += static_cast<char>(std::stoi(v.substr(i, 2), nullptr, 16));
        m[k] = bytes;
    }
    return m;
}

// The keys of a table text as lua5.4 loads them, sorted.
std::optional<std::vector<std::string>> lua_keys(const fs::path& dir, const std::string& table) {
    // Running the text as Lua sets the global t, whose keys are then printed. A badly escaped name
    // would be a syntax error or come back as another key. The keys travel as hex because one of
    // them contains a line feed.
    std::ofstream(dir / "table.lua", std::ios::binary) << table;
    std::ofstream(dir / "keys.lua") << R"LUA(
dofile(arg[1])
local keys = {}
for k in pairs(t) do keys[#keys + 1] = k end
table.sort(keys)
for _, k in ipairs(keys) do io.write((k:gsub('.', function(c) return string.format('%02x', c:byte()) end)), '\n') end
)LUA";
    const auto out = quillo_test::command_output({"lua5.4", (dir / "keys.lua").string(), (dir / "table.lua").string()});
    // No value means that lua5.4 failed, which a caller can tell apart from a table without keys.
    if (!out) return std::nullopt;
    std::vector<std::string> keys;
    std::istringstream in(*out);
    for (std::string hex; std::getline(in, hex);) {
        std::string k;
        for (std::size_t i = 0; i + 1 < hex.size(); i += 2) k += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
        keys.push_back(k);
    }
    return keys;
}

// Writes the entries as they are, with no escaping, so backslashes land in the text unchanged. One
// entry "a" gives a line with a tab, ["a"] = true and a comma; no entries give "t = {", a line
// feed and "}".
std::string table(const std::vector<std::string>& entries) {
    std::string t = "t = {\n";
    for (const auto& e : entries) t += "\t[\"" + e + "\"] = true,\n";
    return t + "}";
}

// home comes first because the paths below are built from it. The installed path is just text
// here; the folder itself is not created by the fixture.
struct LrPrefRepair : ::testing::Test {
    quillo_test::IsolatedHome home;
    fs::path prefs_dir = home.path() / "Library/Preferences";
    fs::path file = prefs_dir / "com.adobe.LightroomClassicCC7.plist";
    std::string installed =
        (home.path() / "Library/Application Support/Adobe/Lightroom/Modules/Quillo.lrplugin").string();
    PlistPrefStore store;
    ScriptedLightroom lr;
};

TEST_F(LrPrefRepair, EnablesTheInstalledCopyAndDisablesTheSecondOne) {
    // The folder a plug-in was last added from holds another copy; its name
    // has a quote, a closing bracket and a line feed.
    const fs::path added = home.path() / "Downloads/odd \"]\n name";
    // The second copy must really exist on disk: a last added folder without a plug-in in it is
    // not entered into the table.
    fs::create_directories(added / "Quillo.lrplugin");
    std::string backslashed = installed;
    // The installed path written with backslashes still names the installed copy, so the repair
    // has to find and remove this form as well.
    std::ranges::replace(backslashed, '/', '\\');
    for (const bool binary : {false, true}) {
        SCOPED_TRACE(binary ? "binary" : "xml");
        // The identifier is listed twice and both entries must go. The last added folder has
        // spaces before it and a line feed after it, which are ignored when looking for the copy
        // but stay in the stored value.
        make_plist(file,
                   {{"AgSdkPluginLoader_disabledPluginIDs",
                     table({"app.quillo.lightroom-plugin", "com.other.plugin", "app.quillo.lightroom-plugin"})},
                    {"AgSdkPluginLoader_disabledPluginPaths", table({backslashed, "/Other/Thing.lrplugin"})},
                    {"AgPluginManager_addPluginDir", "  " + added.string() + "\n"}},
                   binary);
        br::dedupe_quillo_lr_registration(store, lr, installed);

        const auto after = plistlib_strings(file);
        // The entry of the other plug-in survives, in the same layout that Lightroom's tables have
        // here.
        EXPECT_EQ(after.at("AgSdkPluginLoader_disabledPluginIDs"), "t = {\n\t[\"com.other.plugin\"] = true,\n}");
        EXPECT_EQ(after.at("AgPluginManager_addPluginDir"), "  " + added.string() + "\n");
        EXPECT_EQ(after.at("AgLibrary_activeCatalog"), "non-string 3");
        // Loading the result with Lua shows that the quote, the bracket and the line feed in the
        // folder name were escaped so that the key reads back exactly.
        const auto paths = lua_keys(home.path(), after.at("AgSdkPluginLoader_disabledPluginPaths"));
        ASSERT_TRUE(paths) << "lua5.4 could not load " << after.at("AgSdkPluginLoader_disabledPluginPaths");
        // The installed copy is gone from the disabled paths, the foreign one stays and the second
        // copy is added. Both lists are sorted because the order of entries is not part of the
        // check.
        std::vector<std::string> expected = {"/Other/Thing.lrplugin", (added / "Quillo.lrplugin").string()};
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(*paths, expected);
        // The file keeps its format.
        EXPECT_EQ(read_bytes(file).starts_with("bplist00"), binary);

        // A second repair finds nothing to do and leaves the file as it is.
        const std::string bytes = read_bytes(file);
        br::dedupe_quillo_lr_registration(store, lr, installed);
        EXPECT_EQ(read_bytes(file), bytes);
    }
}

TEST_F(LrPrefRepair, ChangesNothingWhenThereIsNothingToRepairOrLightroomRuns) {
    const fs::path own_copy_dir = fs::path(installed).parent_path();
    // The installed copy has to exist for the first case: the last added folder is then the
    // Modules folder itself, and the repair must not disable the very copy it is meant to enable.
    fs::create_directories(installed);
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::string>> keys;
        LrProbe probe;
    };
    // The last case holds entries that would be repaired if Lightroom were not running, so it is
    // the probe alone that holds the repair back.
    const std::vector<Case> cases = {
        {"no identifier, no path, the last added copy is the installed one",
         {{"AgSdkPluginLoader_disabledPluginIDs", table({"com.other.plugin"})},
          {"AgSdkPluginLoader_disabledPluginPaths", table({"/Other/Thing.lrplugin"})},
          {"AgPluginManager_addPluginDir", own_copy_dir.string()}},
         LrProbe::not_running},
        {"the last added folder holds no copy",
         {{"AgPluginManager_addPluginDir", (home.path() / "Nowhere").string()}}, LrProbe::not_running},
        {"Lightroom Classic runs",
         {{"AgSdkPluginLoader_disabledPluginIDs", table({"app.quillo.lightroom-plugin"})},
          {"AgSdkPluginLoader_disabledPluginPaths", table({installed})}},
         LrProbe::running},
    };
    for (const auto& c : cases) {
        make_plist(file, c.keys, true);
        const std::string bytes = read_bytes(file);
        // Sets the answer for this case, replacing what the case before had scripted.
        lr.script_probes({c.probe});
        br::dedupe_quillo_lr_registration(store, lr, installed);
        EXPECT_EQ(read_bytes(file), bytes) << c.name;
    }
}

TEST_F(LrPrefRepair, TheNewestPreferenceFileIsTheOneRepaired) {
    const fs::path older = prefs_dir / "com.adobe.LightroomClassicCC6.plist";
    // This one gets the latest time of the three, but its name does not end in .plist, so it must
    // not be chosen.
    const fs::path other_app = prefs_dir / "com.adobe.LightroomClassicCC9.plist.lockfile";
    const std::vector<std::pair<std::string, std::string>> keys = {
        {"AgSdkPluginLoader_disabledPluginIDs", table({"app.quillo.lightroom-plugin"})}};
    make_plist(older, keys, false);
    make_plist(file, keys, false);
    make_plist(other_app, keys, false);
    // The three files are made within moments of each other, so their times are set by hand to
    // give a definite order.
    ASSERT_TRUE(quillo_test::command_output({"touch", "-d", "2026-01-01 10:00:00", older.string()}));
    ASSERT_TRUE(quillo_test::command_output({"touch", "-d", "2026-01-02 10:00:00", file.string()}));
    ASSERT_TRUE(quillo_test::command_output({"touch", "-d", "2026-01-03 10:00:00", other_app.string()}));
    EXPECT_EQ(br::lr_preference_file(prefs_dir), file);
    const std::string older_bytes = read_bytes(older);
    br::dedupe_quillo_lr_registration(store, lr, installed);
    // Removing the single entry leaves an empty table and not a missing key.
    EXPECT_EQ(plistlib_strings(file).at("AgSdkPluginLoader_disabledPluginIDs"), "t = {\n}");
    EXPECT_EQ(read_bytes(older), older_bytes);
    // A folder that does not exist gives no preference file.
    EXPECT_FALSE(br::lr_preference_file(home.path() / "missing"));
}

TEST_F(LrPrefRepair, RestartQuitsWaitsRepairsAndStarts) {
    struct Case {
        const char* name;
        bool quit_ends;
        std::optional<std::string> start_error;
        int sleeps;
        bool repaired;
    };
    // Quitting at once costs one wait. A Lightroom that stays is waited for 30 times 500 ms, which
    // is 15 s; then the repair is left out, but the start is still requested.
    const std::vector<Case> cases = {
        {"quits at once", true, std::nullopt, 1, true},
        {"refuses to quit", false, std::nullopt, 30, false},
        {"cannot start", true, "No application knows how to open", 1, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        make_plist(file, {{"AgSdkPluginLoader_disabledPluginIDs", table({"app.quillo.lightroom-plugin"})}}, true);
        // A new process for each case, so the counts of quits and starts begin at zero.
        auto process = std::make_shared<ScriptedLightroom>();
        process->script_probes({LrProbe::running});
        process->script_quit_ends(c.quit_ends);
        process->script_start(c.start_error);
        const br::LrPrefContext ctx{std::make_shared<br::LrPluginSetup>(), std::make_shared<PlistPrefStore>(), process};
        int sleeps = 0;
        br::RestartWait wait;
        // Takes the place of real waiting: it checks the length of each pause and counts them, so
        // the 15 s case takes no time.
        wait.sleep = [&](std::chrono::milliseconds d) {
            EXPECT_EQ(d.count(), 500);
            ++sleeps;
        };
        // The message of a failed start is handed back unchanged. A Lightroom that refused to quit
        // is not reported as an error here.
        EXPECT_EQ(br::restart_lr(ctx, wait), c.start_error);
        EXPECT_EQ(process->quits(), 1u);
        EXPECT_EQ(sleeps, c.sleeps);
        EXPECT_EQ(process->starts(), 1u);
        // The file tells whether the repair ran: the single entry is gone after a completed quit,
        // even when the start failed, and still there when Lightroom kept running.
        EXPECT_EQ(plistlib_strings(file).at("AgSdkPluginLoader_disabledPluginIDs") == "t = {\n}", c.repaired);
    }
}

}  // namespace
