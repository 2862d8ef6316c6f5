// The stored JSON text written without a document must be, byte for byte,
// what nlohmann's parse and dump write for it; whatever the reader declines
// is left to that road.
#include "app/review/sorted_json.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

using quillo_tauri::server::detections::JsonText;
using quillo_tauri::server::detections::SortedJson;
using json = nlohmann::json;

namespace {

// What the document road writes: the reply serializer's dump (invalid
// UTF-8 replaced, as every reply writes it).
std::string dumped(const json& v) { return v.dump(-1, ' ', false, json::error_handler_t::replace); }

struct Written {
    bool read = false;
    std::string whole, first;
};

Written write(const std::string& text) {
    SortedJson doc;
    Written w;
    w.read = doc.read(text);
    if (!w.read) return w;
    JsonText whole(w.whole), first(w.first);
    doc.write(whole);
    doc.write_first(first);
    return w;
}

// Taken: equal to the document road. Declined: fine only where `may_decline`.
void expect_as_document(const std::string& text, bool may_decline = false) {
    const Written w = write(text);
    const json doc = json::parse(text, nullptr, false);
    if (!w.read) {
        EXPECT_TRUE(may_decline || doc.is_discarded()) << "declined: " << text;
        return;
    }
    ASSERT_FALSE(doc.is_discarded()) << "took what the parser refuses: " << text;
    EXPECT_EQ(w.whole, dumped(doc)) << text;
    const json first = doc.is_array() && doc.size() > 1 ? json::array({doc[0]}) : doc;
    EXPECT_EQ(w.first, dumped(first)) << text;
}

TEST(SortedJson, WritesWhatTheDocumentDumps) {
    const std::vector<std::string> cases{
        // A stored candidate list, members in the order the classifier wrote them.
        R"J([{"label":"Ardea cinerea (Grey Heron)","taxonomy":{"kingdom":"Animalia","class":"Aves","family":"Ardeidae","genus":"Ardea","species":"cinerea"},"commonName":"Grey Heron","confidence":0.47,"catalogId":4},{"label":"Vulpes vulpes (Red Fox)","taxonomy":{"genus":"Vulpes","species":"vulpes"},"confidence":0.052222222222222225,"catalogId":6}])J",
        "[]", "{}", "[{}]", "[[]]", "[1]", "[1,2]", "null", "true", "false", "0", "-0", "\"x\"", " [ 1 , 2 ] \n",
        // Numbers as the parser types them and the serializer writes them.
        "[1e5,1E-7,0.1,-0.0,2.50,123456789.0,1.7976931348623157e308,5e-324,-12.5e+2]",
        "[9223372036854775807,-9223372036854775808,18446744073709551615,-1]",
        // Keys sorted bytewise, nested; a repeated key keeps its last value.
        R"({"b":1,"a":{"d":[3,{"z":0,"y":1}],"c":null},"B":2,"":3,"ab":4,"a b":5})",
        R"({"k":1,"k":2,"j":0,"k":3})",
        // Texts: escapes, UTF-8 (sorted by bytes), the one-character escapes decoded.
        R"({"é":"Rüppell's Griffon","e":"tab\there","z":"quote \" slash \\ \/","É":"x"})",
        R"(["line\nbreak","\b\f\r","日本語","🦅"])",
        // Declined by the reader, left to the document road.
        "[\"\\u00e9\"]", "[18446744073709551616]", "[-9223372036854775809]", "[1e400]",
        "\xEF\xBB\xBF[1]", std::string(40, '[') + std::string(40, ']'),
        // Not JSON at all.
        "", " ", "[1,]", "[01]", "{\"a\" 1}", "[1] x", "[\"\x01\"]", "[\"\xC3\"]", "nul", "[.5]", "[1.]", "{'a':1}",
    };
    for (const auto& text : cases) expect_as_document(text, true);
    // The common cases are taken, not declined.
    for (const char* text : {"[]", "[1,2]", R"({"b":1,"a":2})", "[0.47,\"é\"]", "null"})
        EXPECT_TRUE(write(text).read) << text;
}

TEST(SortedJson, FindsTheFirstCandidatesTaxonomy) {
    struct Case {
        const char* text;
        bool first_is_object;
        const char* genus;  // none: nullptr
    };
    const std::vector<Case> cases{
        {R"([{"taxonomy":{"species":"cinerea","genus":"Ardea"}},{"taxonomy":{"genus":"Other"}}])", true, "Ardea"},
        {R"([{"taxonomy":{"genus":"A"},"taxonomy":{"genus":"B"}}])", true, "B"},  // the last value, as parsed
        {R"([{"taxonomy":{"genus":7}}])", true, nullptr},
        {R"([{"taxonomy":"Ardea"}])", true, nullptr},
        {R"([{"label":"x"}])", true, nullptr},
        {R"([["taxonomy"]])", false, nullptr},
        {R"({"taxonomy":{"genus":"A"}})", false, nullptr},
        {"[]", false, nullptr},
    };
    for (const auto& c : cases) {
        SortedJson doc;
        ASSERT_TRUE(doc.read(c.text)) << c.text;
        EXPECT_EQ(doc.first_is_object(), c.first_is_object) << c.text;
        const auto genus = doc.first_member_text("taxonomy", "genus");
        // The document's own answer to the same question.
        const json parsed = json::parse(c.text);
        std::optional<std::string> expected;
        if (parsed.is_array() && !parsed.empty() && parsed[0].is_object()) {
            const auto tax = parsed[0].find("taxonomy");
            if (tax != parsed[0].end() && tax->is_object()) {
                const auto g = tax->find("genus");
                if (g != tax->end() && g->is_string()) expected = g->get<std::string>();
            }
        }
        EXPECT_EQ(genus ? std::optional<std::string>(std::string(*genus)) : std::nullopt, expected) << c.text;
        EXPECT_EQ(genus ? std::optional<std::string>(std::string(*genus)) : std::nullopt,
                  c.genus ? std::optional<std::string>(c.genus) : std::nullopt)
            << c.text;
    }
}

// Random documents written with their members in random order and random
// spacing, and random cuts and byte flips of them: every text the reader
// takes writes as the document does.
TEST(SortedJson, RandomTextsWriteAsTheDocument) {
    std::mt19937 rng(20261230);
    const std::vector<std::string> words{"label", "taxonomy", "genus", "species", "a", "b", "é", "Z", "", "k k"};
    std::function<json(int)> make = [&](int depth) -> json {
        switch (std::uniform_int_distribution<int>(0, depth > 3 ? 5 : 7)(rng)) {
            case 0: return nullptr;
            case 1: return std::uniform_int_distribution<int>(0, 1)(rng) == 1;
            case 2: return std::uniform_int_distribution<std::int64_t>(-1'000'000, 1'000'000)(rng);
            case 3: return std::uniform_real_distribution<double>(-1e6, 1e6)(rng);
            case 4: return std::ldexp(std::uniform_real_distribution<double>(0.5, 1)(rng),
                                      std::uniform_int_distribution<int>(-1070, 1020)(rng));
            case 5: return words[rng() % words.size()] + "\t\"x\"";
            case 6: {
                json a = json::array();
                for (int k = std::uniform_int_distribution<int>(0, 4)(rng); k > 0; --k) a.push_back(make(depth + 1));
                return a;
            }
            default: {
                json plain = json::object();
                for (int k = std::uniform_int_distribution<int>(0, 5)(rng); k > 0; --k)
                    plain[words[rng() % words.size()]] = make(depth + 1);
                return plain;
            }
        }
    };
    int taken = 0;
    for (int round = 0; round < 2000; ++round) {
        const json doc = make(0);
        // Members in a random order: the ordered form, built from a shuffle.
        std::function<nlohmann::ordered_json(const json&)> shuffled = [&](const json& v) -> nlohmann::ordered_json {
            if (v.is_array()) {
                nlohmann::ordered_json a = nlohmann::ordered_json::array();
                for (const auto& e : v) a.push_back(shuffled(e));
                return a;
            }
            if (!v.is_object()) return nlohmann::ordered_json::parse(v.dump());
            std::vector<std::string> keys;
            for (const auto& [k, e] : v.items()) keys.push_back(k);
            std::shuffle(keys.begin(), keys.end(), rng);
            nlohmann::ordered_json o = nlohmann::ordered_json::object();
            for (const auto& k : keys) o[k] = shuffled(v[k]);
            return o;
        };
        std::string text = shuffled(doc).dump(round % 3 == 0 ? 1 : -1);
        const Written w = write(text);
        if (w.read) ++taken;
        expect_as_document(text, false);
        // A cut or a flipped byte: taken only where the parser takes it too.
        std::string cut = text.substr(0, rng() % (text.size() + 1));
        expect_as_document(cut, true);
        std::string flipped = text;
        flipped[rng() % flipped.size()] = static_cast<char>(rng());
        expect_as_document(flipped, true);
    }
    EXPECT_EQ(taken, 2000);
}

}  // namespace
