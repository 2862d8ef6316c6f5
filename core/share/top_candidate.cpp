/*
 * Walks the candidates text once with a hand-written JSON scanner and keeps up to four strings of
 * the first array element. top_candidate drives Scanner::run, which holds a stack of open
 * containers and gives each value a role and a slot before reading it; string, number and literal
 * consume the tokens and move the shared cursor. The rest is checked for grammar and dropped, so a
 * fault anywhere in the text empties the result. candidates_of turns the strings back into a JSON
 * list.
 */
#include "core/share/top_candidate.h"

#include <clocale>
#include <cmath>
#include <cstdlib>
#include <locale.h>
#include <vector>

namespace quillo_core::share {
namespace {

// Which member of interest a string value lands in.
enum class Slot { none, cls, genus, species, common };

// Borrows the text, which must outlive it, and is good for one run, since the cursor is not set
// back.
class Scanner {
public:
    explicit Scanner(std::string_view s) : p_(s.data()), end_(s.data() + s.size()) {}

    // False when the text is not one JSON value.
    bool run(TopCandidate& out);

private:
    // What an open container is: the root array, the top candidate, its
    // taxonomy, or anything else.
    enum class Role { other, root, top, taxonomy };
    // One open container: the role decides whether its keys are decoded, the count whether a comma
    // is due and which element is first.
    struct Frame {
        bool object = false;
        Role role = Role::other;
        std::size_t count = 0;  // elements or members met so far
    };

    void skip_ws() {
        while (p_ < end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r')) ++p_;
    }
    // What follows the word is not looked at: in "nullx" the x fails later, where run expects a
    // separator or the end.
    bool literal(std::string_view word) {
        if (static_cast<std::size_t>(end_ - p_) < word.size() || std::string_view(p_, word.size()) != word)
            return false;
        p_ += word.size();
        return true;
    }
    bool string(std::string* into);
    bool number();
    static bool utf8_tail(const unsigned char*& q, const unsigned char* end);

    const char* p_;
    const char* end_;
};

bool Scanner::utf8_tail(const unsigned char*& q, const unsigned char* end) {
    // Well-formed sequences of RFC 3629: no overlong forms, no surrogates,
    // nothing above U+10FFFF.
    const unsigned char c = *q++;
    int more = 0;
    // Bounds for the first continuation byte alone; the loop puts them back to 80..BF after each
    // step. E0 80 80 is refused because E0 raises lo to A0.
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) more = 1;
    else if (c == 0xE0) more = 2, lo = 0xA0;
    else if (c >= 0xE1 && c <= 0xEC) more = 2;
    else if (c == 0xED) more = 2, hi = 0x9F;
    else if (c >= 0xEE && c <= 0xEF) more = 2;
    else if (c == 0xF0) more = 3, lo = 0x90;
    else if (c >= 0xF1 && c <= 0xF3) more = 3;
    else if (c == 0xF4) more = 3, hi = 0x8F;
    else return false;
    for (int i = 0; i < more; ++i, lo = 0x80, hi = 0xBF) {
        if (q >= end || *q < lo || *q > hi) return false;
        ++q;
    }
    return true;
}

// Reads four characters unchecked, so the caller makes sure they exist. "00e9" gives 233; -1 marks
// a character that is not a hex digit.
int hex4(const char* q) {
    int v = 0;
    for (int i = 0; i < 4; ++i) {
        const char c = q[i];
        v <<= 4;
        if (c >= '0' && c <= '9') v |= c - '0';
        else if (c >= 'a' && c <= 'f') v |= c - 'a' + 10;
        else if (c >= 'A' && c <= 'F') v |= c - 'A' + 10;
        else return -1;
    }
    return v;
}

// U+00E9 takes the two-byte form: E9 >> 6 is 3, giving C3, and the low six bits, 29, give A9. The
// caller joins surrogates first.
void put_utf8(std::string& s, unsigned cp) {
    if (cp < 0x80) s += static_cast<char>(cp);
    else if (cp < 0x800) {
        s += static_cast<char>(0xC0 | (cp >> 6));
        s += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        s += static_cast<char>(0xE0 | (cp >> 12));
        s += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        s += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        s += static_cast<char>(0xF0 | (cp >> 18));
        s += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        s += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        s += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// At the opening quote; the decoded text goes to `into` when given.
bool Scanner::string(std::string* into) {
    ++p_;
    if (into) into->clear();
    while (true) {
        // Plain ASCII is copied in whole runs; a run stops at the closing quote, an escape, a
        // control character, a byte of 80 and up, or the end, each dealt with below.
        const char* run = p_;
        while (p_ < end_ && *p_ != '"' && *p_ != '\\' && static_cast<unsigned char>(*p_) >= 0x20 &&
               static_cast<unsigned char>(*p_) < 0x80)
            ++p_;
        if (into) into->append(run, p_);
        if (p_ >= end_) return false;
        const unsigned char c = static_cast<unsigned char>(*p_);
        if (c == '"') {
            ++p_;
            return true;
        }
        if (c < 0x20) return false;
        if (c >= 0x80) {
            auto q = reinterpret_cast<const unsigned char*>(p_);
            if (!utf8_tail(q, reinterpret_cast<const unsigned char*>(end_))) return false;
            if (into) into->append(p_, reinterpret_cast<const char*>(q));
            p_ = reinterpret_cast<const char*>(q);
            continue;
        }
        // An escape.
        if (end_ - p_ < 2) return false;
        const char e = p_[1];
        p_ += 2;
        char plain = 0;
        switch (e) {
            case '"': plain = '"'; break;
            case '\\': plain = '\\'; break;
            case '/': plain = '/'; break;
            case 'b': plain = '\b'; break;
            case 'f': plain = '\f'; break;
            case 'n': plain = '\n'; break;
            case 'r': plain = '\r'; break;
            case 't': plain = '\t'; break;
            case 'u': {
                if (end_ - p_ < 4) return false;
                int cp = hex4(p_);
                if (cp < 0) return false;
                p_ += 4;
                if (cp >= 0xDC00 && cp <= 0xDFFF) return false;
                // A high half needs an escaped low half right after it: D83D DE00 gives 10000 +
                // (3D << 10) + 200 = 1F600, in hex.
                if (cp >= 0xD800 && cp <= 0xDBFF) {
                    if (end_ - p_ < 6 || p_[0] != '\\' || p_[1] != 'u') return false;
                    const int low = hex4(p_ + 2);
                    if (low < 0xDC00 || low > 0xDFFF) return false;
                    p_ += 6;
                    cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                }
                if (into) put_utf8(*into, static_cast<unsigned>(cp));
                // Goes back to the outer loop, past the append of plain, which would add a zero
                // byte here.
                continue;
            }
            default: return false;
        }
        if (into) *into += plain;
    }
}

// A number in JSON's grammar whose value stays finite as a double.
bool Scanner::number() {
    const char* start = p_;
    if (p_ < end_ && *p_ == '-') ++p_;
    if (p_ >= end_) return false;
    // A leading zero stands alone; in "01" the 1 is left over and run refuses it.
    if (*p_ == '0') ++p_;
    else if (*p_ >= '1' && *p_ <= '9') {
        while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
    } else {
        return false;
    }
    const std::ptrdiff_t integer_digits = p_ - start;
    if (p_ < end_ && *p_ == '.') {
        ++p_;
        if (p_ >= end_ || *p_ < '0' || *p_ > '9') return false;
        while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
    }
    bool exponent = false;
    if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
        exponent = true;
        ++p_;
        if (p_ < end_ && (*p_ == '+' || *p_ == '-')) ++p_;
        if (p_ >= end_ || *p_ < '0' || *p_ > '9') return false;
        while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
    }
    // Without an exponent, up to 300 digits before the point is always
    // finite; anything else is read as the parser reads it, in the C locale.
    if (!exponent && integer_digits <= 300) return true;
    static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
    // strtod_l needs a terminated string, which the view does not promise. 1e400 overflows to
    // infinity and is refused; 1e-400 stays finite and passes.
    const std::string token(start, p_);
    return std::isfinite(strtod_l(token.c_str(), nullptr, c_locale));
}

bool Scanner::run(TopCandidate& out) {
    // A byte order mark is skipped, a partial one refused.
    if (p_ < end_ && static_cast<unsigned char>(*p_) == 0xEF) {
        if (end_ - p_ < 3 || static_cast<unsigned char>(p_[1]) != 0xBB || static_cast<unsigned char>(p_[2]) != 0xBF)
            return false;
        p_ += 3;
    }
    // Nesting is kept here and not in recursive calls, so deep text grows the heap and not the
    // call stack.
    std::vector<Frame> stack;
    std::string key;
    bool root_done = false;
    while (true) {
        skip_ws();
        // The role and slot of the value about to be read.
        Role role = Role::other;
        Slot slot = Slot::none;
        if (stack.empty()) {
            if (root_done) break;
            role = Role::root;
        } else {
            Frame& f = stack.back();
            if (p_ >= end_) return false;
            // Closing, or a separator.
            const char close = f.object ? '}' : ']';
            // Tested before the comma, so after a comma a closing bracket is taken for the next
            // value or key, and [1,] is refused.
            if (*p_ == close) {
                ++p_;
                stack.pop_back();
                if (stack.empty()) root_done = true;
                continue;
            }
            if (f.count > 0) {
                if (*p_ != ',') return false;
                ++p_;
                skip_ws();
            }
            if (f.object) {
                if (p_ >= end_ || *p_ != '"') return false;
                // Keys elsewhere are checked but not decoded; key is then stale, and the role
                // tests below keep it from being read.
                const bool wanted = f.role == Role::top || f.role == Role::taxonomy;
                if (!string(wanted ? &key : nullptr)) return false;
                skip_ws();
                if (p_ >= end_ || *p_ != ':') return false;
                ++p_;
                skip_ws();
                if (f.role == Role::top) {
                    // A later member of the same name replaces the earlier.
                    if (key == "taxonomy") {
                        role = Role::taxonomy;
                        // All three go even if the new value is no object: a taxonomy with a
                        // class, then a second taxonomy of null, leaves no class.
                        out.cls.reset(), out.genus.reset(), out.species.reset();
                    } else if (key == "commonName") {
                        slot = Slot::common;
                        out.common.reset();
                    }
                } else if (f.role == Role::taxonomy) {
                    if (key == "class") slot = Slot::cls, out.cls.reset();
                    else if (key == "genus") slot = Slot::genus, out.genus.reset();
                    else if (key == "species") slot = Slot::species, out.species.reset();
                }
            } else if (f.role == Role::root && f.count == 0) {
                role = Role::top;
            }
            // Counted before the value is read, because a nested container pushes onto the stack
            // and may move this frame.
            ++f.count;
        }
        if (p_ >= end_) return false;
        switch (*p_) {
            case '{':
            case '[': {
                const bool object = *p_ == '{';
                ++p_;
                // Only the root array, an object first in it, and an object
                // under that object's "taxonomy" matter.
                Role r = Role::other;
                // The expected role holds only if the value has the right shape. In
                // [[{"commonName":"x"}]] the first element is an array, so it and the object
                // inside it become other and nothing is taken.
                if (role == Role::root && !object) r = Role::root;
                else if (role == Role::top && object) r = Role::top;
                else if (role == Role::taxonomy && object) r = Role::taxonomy;
                stack.push_back({object, r, 0});
                continue;
            }
            case '"': {
                std::optional<std::string>* target = nullptr;
                switch (slot) {
                    case Slot::cls: target = &out.cls; break;
                    case Slot::genus: target = &out.genus; break;
                    case Slot::species: target = &out.species; break;
                    case Slot::common: target = &out.common; break;
                    case Slot::none: break;
                }
                if (!target) {
                    if (!string(nullptr)) return false;
                } else {
                    std::string value;
                    if (!string(&value)) return false;
                    // The member was reset when its key was read, so an empty string leaves it
                    // none and an earlier duplicate does not come back.
                    if (!value.empty()) *target = std::move(value);
                }
                break;
            }
            case 't':
                if (!literal("true")) return false;
                break;
            case 'f':
                if (!literal("false")) return false;
                break;
            case 'n':
                if (!literal("null")) return false;
                break;
            default:
                if (!number()) return false;
        }
        // Ends the document after a bare scalar such as 5, which is valid JSON but fills no
        // member.
        if (stack.empty()) root_done = true;
    }
    return p_ == end_;
}

}  // namespace

TopCandidate top_candidate(std::string_view candidates_text) {
    TopCandidate out;
    Scanner scan(candidates_text);
    // A fault late in the text can come after members were filled, so out is dropped whole.
    if (!scan.run(out)) return {};
    return out;
}

nlohmann::json candidates_of(const TopCandidate& top) {
    // Missing members are left out and not written as null, while the taxonomy object is there
    // even when empty.
    nlohmann::json taxonomy = nlohmann::json::object();
    if (top.cls) taxonomy["class"] = *top.cls;
    if (top.genus) taxonomy["genus"] = *top.genus;
    if (top.species) taxonomy["species"] = *top.species;
    nlohmann::json first = {{"taxonomy", std::move(taxonomy)}};
    if (top.common) first["commonName"] = *top.common;
    return nlohmann::json::array({std::move(first)});
}

}  // namespace quillo_core::share
