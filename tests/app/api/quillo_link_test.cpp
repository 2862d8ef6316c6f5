#include "app/api/quillo_link.h"

#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/support/test_support.h"

namespace {

using quillo_tauri::server::v1::parse_quillo_url;
using quillo_tauri::server::v1::QuilloLink;

// Leaving out the focus states that the link had none or that it was dropped; the parser reports
// both alike.
QuilloLink open_of(std::vector<std::string> ids, std::optional<std::string> focus = std::nullopt) {
    return QuilloLink{QuilloLink::Open{std::move(ids), std::move(focus)}};
}
const QuilloLink kHome{QuilloLink::Home{}};
const QuilloLink kBackground{QuilloLink::Background{}};

// An empty want means that the link must be refused.
struct Case {
    std::string url;
    std::optional<QuilloLink> want;
};

TEST(QuilloLink, AcceptedAndRefusedForms) {
    // In the first open link, "a,%20b%20,,c" gives a, b and c: pieces are trimmed and empty ones
    // dropped, and the second ids key adds d. "y%2Cz" gives two identifiers, so commas split after
    // decoding. A focus that is not among the identifiers is dropped without refusing the link,
    // but a link with no identifiers is refused. A further path is tolerated after open, not after
    // home or background.
    const std::vector<Case> cases = {
        {"quillo://home", kHome},
        {"quillo://home/", kHome},
        {"quillo://HOME", kHome},
        {"QUILLO://Home/", kHome},
        {"quillo://home/x", std::nullopt},
        {"quillo:home", std::nullopt},
        {"quillo://background", kBackground},
        {"quillo://background/", kBackground},
        {"quillo://BackGround", kBackground},
        {"quillo://background/now", std::nullopt},
        {"quillo://open?ids=a,%20b%20,,c&ids=d&focus=b", open_of({"a", "b", "c", "d"}, "b")},
        {"quillo://open?ids=a&focus=z", open_of({"a"})},
        {"quillo://open?focus=a", std::nullopt},
        {"quillo://open?ids=,,", std::nullopt},
        {"quillo://open", std::nullopt},
        {"quillo://open/whatever?ids=a", open_of({"a"})},
        {"quillo://OPEN?ids=a", open_of({"a"})},
        // Form decoding: "+" is a space (then trimmed), escapes are bytes.
        {"quillo://open?ids=+x+,y%2Cz&focus=z", open_of({"x", "y", "z"}, "z")},
        {"quillo://open?ids=%C3%A9t%C3%A9&focus=%C3%A9t%C3%A9", open_of({"\xC3\xA9t\xC3\xA9"}, "\xC3\xA9t\xC3\xA9")},
        // The last focus wins; keys compare exactly; duplicates stay.
        {"quillo://open?ids=a,b&focus=a&focus=b", open_of({"a", "b"}, "b")},
        {"quillo://open?IDS=a&Focus=a", std::nullopt},
        {"quillo://open?ids=a,a&focus=a", open_of({"a", "a"}, "a")},
        {"quillo://open?ids=a&focus=", open_of({"a"})},
        {"quillo://open?ids=a#ids=b", open_of({"a"})},
        {"quillo:open?ids=a", std::nullopt},
        {"quillo:///open?ids=a", std::nullopt},
        {"quillo://elsewhere?ids=a", std::nullopt},
        {"other://open?ids=a", std::nullopt},
        {"https://home", std::nullopt},
        {"quillo://open?ids=a b", std::nullopt},  // white space: not a URL
        {"", std::nullopt},
        {"home", std::nullopt},
        {"quillo://user@home", kHome},
        {"quillo://home:8080", kHome},
        {"quillo://home:x", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_quillo_url(c.url), c.want) << c.url;
}

// A focus must be among the identifiers that are kept, not merely among those in the link.
TEST(QuilloLink, KeepsTheFirst5000IdsAndDropsAFocusBeyondThem) {
    std::string ids;
    std::vector<std::string> first;
    for (int i = 1; i <= 6000; ++i) {
        if (i > 1) ids += ',';
        ids += "id" + std::to_string(i);
        if (i <= 5000) first.push_back("id" + std::to_string(i));
    }
    // id5001 is in the link but one past the cut, so the link opens without a focus; id5000 is the
    // last one kept.
    EXPECT_EQ(parse_quillo_url("quillo://open?ids=" + ids + "&focus=id5001"), open_of(first));
    EXPECT_EQ(parse_quillo_url("quillo://open?ids=" + ids + "&focus=id5000"), open_of(first, "id5000"));
    // The bound counts identifiers over repeated keys too.
    const auto split = parse_quillo_url("quillo://open?ids=" + ids.substr(0, ids.find(",id3001")) +
                                        "&ids=" + ids.substr(ids.find("id3001")));
    // The two keys carry 3000 identifiers each, so neither reaches the bound alone; only a count
    // over both stops at id5000.
    EXPECT_EQ(split, open_of(first));
}

TEST(QuilloLink, OnlyABackgroundLinkLaunchesInTheBackground) {
    using quillo_tauri::server::v1::launches_in_background;
    // One background link anywhere in the list is enough, even after a home link. An empty list
    // gives false.
    const std::vector<std::pair<std::vector<std::string>, bool>> cases = {
        {{}, false},
        {{"quillo://background"}, true},
        {{"QUILLO://Background/"}, true},
        {{"quillo://home", "quillo://background"}, true},
        {{"quillo://background/x"}, false},  // no link at all
        {{"quillo:background"}, false},
        {{"quillo://home", "quillo://open?ids=a"}, false},
        {{"adobe+x://background"}, false},
        {{"quillo://open?ids=background"}, false},
    };
    for (const auto& [urls, want] : cases)
        EXPECT_EQ(launches_in_background(urls), want) << nlohmann::json(urls).dump();
}

// Generated open links against an independent reading of the same rules
// over Python's own URL and form parsing.
namespace oracle {

// keep_blank_values lets an empty "focus=" replace an earlier focus, as the last one wins. The cut
// to 5000 comes before the focus check, so a focus beyond it is dropped here too. urlsplit lowers
// the scheme itself.
constexpr const char* kScript = R"PY(
import json, sys
from urllib.parse import urlsplit, parse_qsl
out = []
for url in json.load(open(sys.argv[1])):
    u = urlsplit(url)
    host = (u.hostname or "").lower()
    if u.scheme != "quillo" or host != "open":
        out.append(None); continue
    ids, focus = [], None
    for k, v in parse_qsl(u.query, keep_blank_values=True):
        if k == "ids":
            ids += [p.strip() for p in v.split(",") if p.strip()]
        elif k == "focus":
            focus = v
    ids = ids[:5000]
    if focus not in ids: focus = None
    out.append({"ids": ids, "focus": focus} if ids else None)
print(json.dumps(out))
)PY";

}  // namespace oracle

TEST(QuilloLink, GeneratedOpenLinksAgreeWithPythonsUrlParsing) {
    // Running an empty program proves that python3 starts, not merely that a file of that name
    // exists.
    QUILLO_NEED_FIXTURES(quillo_test::command_output({"python3", "-c", "pass"})
                             ? std::nullopt
                             : std::optional<std::string>("missing python3: run scripts/bootstrap"));
    // Separators, key names, whole and broken escapes are mixed so that random joins give repeated
    // keys, empty values and encoded commas.
    const std::vector<std::string> atoms = {"a", "b", "B", ",", "%20", "+", "%2C", "%2c", "%2B", "=", "&", "ids=",
                                            "focus=", "&ids=", "&focus=", "%C3%A9", "%E3%80%80", "%", "%4", "x%zz",
                                            "ids", ";", "%26", "%3D", "/"};
    // The standard fixes the output of mt19937 for a seed, and the plain remainders below avoid
    // library-specific distributions, so the same links come up everywhere.
    std::mt19937 rng(66);
    std::vector<std::string> urls;
    for (int i = 0; i < 400; ++i) {
        // Takes turns between an upper-case host, a further path and the plain form. All three are
        // open links, so a refusal comes from the query.
        std::string url = i % 3 == 0 ? "quillo://OPEN" : (i % 3 == 1 ? "quillo://open/p" : "quillo://open");
        url += "?";
        const int n = 1 + static_cast<int>(rng() % 12);
        for (int j = 0; j < n; ++j) url += atoms[rng() % atoms.size()];
        urls.push_back(url);
    }
    quillo_test::TempDir tmp;
    const auto script = tmp / "oracle.py", input = tmp / "urls.json";
    // Each temporary stream is closed at the end of its statement, so both files are complete
    // before Python reads them.
    std::ofstream(script) << oracle::kScript;
    std::ofstream(input) << nlohmann::json(urls).dump();
    const auto out = quillo_test::command_output({"python3", script.string(), input.string()});
    ASSERT_TRUE(out);
    const auto want = nlohmann::json::parse(*out);
    // Guards the indexing of want in the loop below.
    ASSERT_EQ(want.size(), urls.size());
    int opened = 0;
    for (std::size_t i = 0; i < urls.size(); ++i) {
        const auto got = parse_quillo_url(urls[i]);
        // Stays null for a refused link, which is how Python's None arrives.
        nlohmann::json as_json = nullptr;
        if (got) {
            // Throws if the parser took the link for another kind, which also fails the test.
            const auto& open = std::get<QuilloLink::Open>(got->value);
            as_json = {{"ids", open.ids}, {"focus", open.focus ? nlohmann::json(*open.focus) : nlohmann::json()}};
            ++opened;
        }
        EXPECT_EQ(as_json, want[i]) << urls[i];
    }
    // If both sides refused everything they would agree as well, so enough links must really open.
    EXPECT_GT(opened, 50);  // the table reaches the open links, not only refusals
}

}  // namespace
