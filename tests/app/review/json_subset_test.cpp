/*
 * Checks a fast JSON reader against nlohmann's general SAX parser by running both on one text with
 * two identical recorders and comparing the verdicts and the event lists. The comparison passes
 * without a check when the fast reader answers unsure, so a separate test pins texts for which it
 * must give a definite answer. Hand-picked texts, seeded random mutations and handlers that stop
 * partway all go through the same comparison.
 */
#include "app/review/json_subset.h"

#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

using quillo_tauri::server::detections::scan_json_subset;
using quillo_tauri::server::detections::SubsetScan;
using json = nlohmann::json;

namespace {

// Writes down every event as text, and refuses the event numbered `refuse_at`.
struct Recorder {
    using string_t = json::string_t;
    using number_integer_t = json::number_integer_t;
    using number_unsigned_t = json::number_unsigned_t;
    using number_float_t = json::number_float_t;
    using binary_t = json::binary_t;

    std::vector<std::string> events;
    int refuse_at = -1;

    // The event is stored before the refusal is decided, so a refused event is the last one in the
    // list. With refuse_at 0 the first event is recorded and then returns false; -1 equals no
    // index, so nothing is refused.
    bool note(std::string e) {
        events.push_back(std::move(e));
        return static_cast<int>(events.size()) - 1 != refuse_at;
    }
    bool null() { return note("null"); }
    bool boolean(bool v) { return note(v ? "true" : "false"); }
    bool number_integer(number_integer_t v) { return note(fmt::format("int {}", v)); }
    bool number_unsigned(number_unsigned_t v) { return note(fmt::format("uint {}", v)); }
    // The hexadecimal form shows the double exactly, so a difference in the last bit fails the
    // comparison; the source text of the number is compared too.
    bool number_float(number_float_t v, const string_t& s) { return note(fmt::format("float {:a} {}", v, s)); }
    bool string(string_t& v) { return note("str " + v); }
    bool binary(binary_t&) { return note("binary"); }
    // For JSON text the general parser passes its "unknown size" value here, so the fast reader
    // has to pass the same one.
    bool start_object(std::size_t n) { return note(fmt::format("{{ {}", n)); }
    bool key(string_t& k) { return note("key " + k); }
    bool end_object() { return note("}"); }
    bool start_array(std::size_t n) { return note(fmt::format("[ {}", n)); }
    bool end_array() { return note("]"); }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }
};

// The fast reader may give up on any text; when it does not, it must agree
// with the general parser on the outcome and on every event, in order.
void expect_agrees(const std::string& text, int refuse_at = -1) {
    Recorder fast, general;
    fast.refuse_at = general.refuse_at = refuse_at;
    std::string scratch;
    const SubsetScan got = scan_json_subset(text, fast, scratch);
    if (got == SubsetScan::unsure) return;
    // Strict by default: text left after the first value, as in "[] []", makes this false even
    // though events were recorded.
    const bool ok = json::sax_parse(text, &general);
    EXPECT_EQ(got == SubsetScan::done, ok) << text;
    if (ok || got == SubsetScan::refused) {
        EXPECT_EQ(fast.events, general.events) << text;
    }
}

// The j delimiter is needed because the text itself contains a parenthesis followed by a quote,
// after "Red Fox", which would end a plain raw string.
const char* const kStoredList =
    R"j([{"label":"Vulpes vulpes (Red Fox)","commonName":"Red Fox","confidence":0.8125,)j"
    R"j("taxonomy":{"class":"Mammalia","family":"Canidae","genus":"Vulpes","species":"vulpes"}},)j"
    R"j({"label":"Canis lupus","confidence":1e-3,"taxonomy":null,"extra":[1,-2,true,false,{}]}])j";

TEST(JsonSubset, AgreesWithTheGeneralParserWhereverItAnswers) {
    const std::vector<std::string> cases = {
        kStoredList,
        "[]",
        " [ ] ",
        "[{}]",
        R"(["a\"b\\c\/d\b\f\n\r\t"])",
        R"(["Renard roux \u00e9"])",        // \u: left to the general parser
        "[\"Renard roux \xc3\xa9\"]",       // UTF-8 read as is
        "[\"bad \xc3(\"]",                  // not UTF-8
        "[\"\xed\xa0\x80\"]",               // a surrogate's encoding
        "[\"ctl \x01\"]",
        R"([0, -0, 12, -12, 0.5, -0.5, 1e5, 1E+5, 2e-5, 18446744073709551615, -9223372036854775808])",
        R"([18446744073709551616, -9223372036854775809, 1e400])",  // out of range
        R"([01, 1., .5, -, 1e, +1, 0x10])",
        "[1,]",
        "[1 2]",
        R"({"a":1,"a":2})",
        R"({"a" 1})",
        R"({1:2})",
        "[tru]",
        "[nul, true, false, null]",
        "[] []",
        "",
        "   ",
        "[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]",
        "\"just a text\"",
        "42",
        "[\"unterminated",
        "[\"a\\",
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c);
        expect_agrees(c);
        // A handler that stops at each event in turn.
        for (int at = 0; at < 12; ++at) expect_agrees(c, at);
    }
}

TEST(JsonSubset, TheStoredFormIsReadWithoutTheGeneralParser) {
    Recorder r;
    std::string scratch;
    EXPECT_EQ(scan_json_subset(kStoredList, r, scratch), SubsetScan::done);
    EXPECT_EQ(scan_json_subset("[\"Renard roux \xc3\xa9\"]", r, scratch), SubsetScan::done);
    r.refuse_at = 0;
    // note() numbers events by the size of the list, so with the earlier events still there index
    // 0 would not come round again and nothing would be refused.
    r.events.clear();
    EXPECT_EQ(scan_json_subset("[1]", r, scratch), SubsetScan::refused);
}

// Mutations of the stored form: bytes dropped, doubled, replaced by one
// of JSON's delimiters or by any byte.
TEST(JsonSubset, AgreesOnMutatedTexts) {
    // A fixed seed and plain remainders give the same texts on every run and with every standard
    // library.
    std::mt19937 rng(7);
    const std::string base = kStoredList;
    const std::string delimiters = "{}[]\",:\\ 0-.eE";
    for (int n = 0; n < 4000; ++n) {
        std::string t = base;
        const int edits = 1 + static_cast<int>(rng() % 3);
        // An empty text would make the remainder below divide by zero.
        for (int e = 0; e < edits && !t.empty(); ++e) {
            const std::size_t at = rng() % t.size();
            switch (rng() % 4) {
                case 0: t.erase(at, 1); break;
                case 1: t.insert(at, 1, t[at]); break;
                case 2: t[at] = delimiters[rng() % delimiters.size()]; break;
                default: t[at] = static_cast<char>(rng() % 256); break;
            }
        }
        expect_agrees(t);
        // Unmutated, events 0 to 19 run from the opening bracket to the end of the first record.
        expect_agrees(t, static_cast<int>(rng() % 20));
    }
}

}  // namespace
