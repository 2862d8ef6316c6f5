#include "core/stacks/bursts.h"

#include <algorithm>
#include <limits>
#include <map>
#include <set>
#include <tuple>
#include <utility>

#include "core/text/text.h"

namespace quillo_core::bursts {

namespace {

using taxonomy::trim_unicode;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The decimal value of text[from, from + n), every byte a digit.
std::int64_t digits_at(std::string_view text, std::size_t from, std::size_t n) {
    std::int64_t v = 0;
    for (std::size_t i = from; i < from + n; ++i) v = v * 10 + (text[i] - '0');
    return v;
}

}  // namespace

std::string camera_key(std::optional<std::string_view> make, std::optional<std::string_view> model) {
    if (model) {
        const auto m = trim_unicode(*model);
        if (!m.empty()) return std::string(m);
    }
    if (make) {
        const auto m = trim_unicode(*make);
        if (!m.empty()) return std::string(m);
    }
    return {};
}

std::optional<std::string> serial_key(std::optional<std::string_view> serial) {
    if (!serial) return std::nullopt;
    const auto s = trim_unicode(*serial);
    if (s.empty()) return std::nullopt;
    return std::string(s);
}

bool has_subsec(std::string_view text) {
    const auto t = trim_unicode(text);
    return t.size() > 20 && t[19] == '.' && is_digit(t[20]);
}

std::optional<std::int64_t> parse_capture_ms(std::string_view text) {
    const auto t = trim_unicode(text);
    if (t.size() < 19) return std::nullopt;
    for (std::size_t i : {0, 1, 2, 3, 5, 6, 8, 9, 11, 12, 14, 15, 17, 18})
        if (!is_digit(t[i])) return std::nullopt;
    if (t[4] != '-' || t[7] != '-' || (t[10] != 'T' && t[10] != ' ') || t[13] != ':' || t[16] != ':')
        return std::nullopt;
    const auto year = digits_at(t, 0, 4), month = digits_at(t, 5, 2), day = digits_at(t, 8, 2);
    const auto hour = digits_at(t, 11, 2), minute = digits_at(t, 14, 2), second = digits_at(t, 17, 2);
    if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60)
        return std::nullopt;
    std::int64_t ms = 0;
    if (t.size() > 20 && t[19] == '.') {
        // The first three digits of the fraction, padded on the right.
        std::size_t i = 20;
        for (int k = 0; k < 3; ++k) {
            ms *= 10;
            if (i < t.size() && is_digit(t[i])) ms += t[i++] - '0';
            else i = t.size();  // the run ended: the rest is padding
        }
    }
    return ((days_from_civil(year, month, day) * 1440 + hour * 60 + minute) * 60000) + second * 1000 + ms;
}

std::int64_t days_from_civil(std::int64_t year, std::int64_t month, std::int64_t day) {
    const std::int64_t y = month <= 2 ? year - 1 : year;
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const std::int64_t yoe = y - era * 400;
    const std::int64_t doy = (153 * ((month + 9) % 12) + 2) / 5 + day - 1;
    const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

Stack make_stack(std::span<const BurstPhoto* const> members, std::string key, bool native) {
    Stack s;
    s.key = std::move(key);
    s.native = native;
    // A chosen cover wins; else the sharpest frame, the earliest on a tie.
    // Starting below every number keeps a NaN score from ever winning.
    const BurstPhoto* cover = nullptr;
    for (const auto* p : members)
        if (p->cover) {
            cover = p;
            break;
        }
    if (!cover) {
        cover = members.front();
        float best = -std::numeric_limits<float>::infinity();
        for (const auto* p : members)
            if (p->sharpness > best) {
                best = p->sharpness;
                cover = p;
            }
    }
    s.cover = cover->lr_id;
    std::optional<std::int64_t> lo, hi;
    s.members.reserve(members.size());
    s.times_ms.reserve(members.size());
    s.times_subsec.reserve(members.size());
    for (const auto* p : members) {
        s.members.push_back(p->lr_id);
        s.times_ms.push_back(p->capture_ms);
        s.times_subsec.push_back(p->capture_ms.has_value() && p->subsec);
        if (p->capture_ms) {
            if (!lo || *p->capture_ms < *lo) lo = p->capture_ms;
            if (!hi || *p->capture_ms > *hi) hi = p->capture_ms;
        }
    }
    s.span_ms = lo ? *hi - *lo : 0;
    return s;
}

std::vector<Stack> group(std::span<const BurstPhoto> photos, std::int64_t gap_ms) {
    const std::int64_t gap = std::clamp(gap_ms, kMinGapMs, kMaxGapMs);
    std::vector<Stack> out;

    // Native stacks, per (catalog, native key).
    std::map<std::pair<std::string_view, std::string_view>, std::vector<const BurstPhoto*>> native;
    for (const auto& p : photos)
        if (!p.excluded && p.native_key) native[{p.catalog, *p.native_key}].push_back(&p);
    for (auto& [key, members] : native) {
        if (members.size() < 2) continue;
        std::ranges::stable_sort(members, [](const BurstPhoto* a, const BurstPhoto* b) {
            return std::tie(a->native_position, a->file_name, a->lr_id) <
                   std::tie(b->native_position, b->file_name, b->lr_id);
        });
        out.push_back(make_stack(members, "n:" + std::string(key.second), true));
    }

    // The body of each (catalog, camera) that showed exactly one serial; every
    // photo counts here, excluded and native ones too.
    using Pair = std::pair<std::string_view, std::string_view>;
    std::map<Pair, std::set<std::string_view>> serials;
    {
        // Photos come in long runs of one pair and one serial: the last
        // entry and serial touched are checked before a lookup.
        std::set<std::string_view>* last = nullptr;
        Pair last_pair;
        std::string_view last_serial;
        for (const auto& p : photos) {
            if (!p.serial) continue;
            const Pair pair{p.catalog, p.camera};
            if (!last || pair != last_pair) {
                last = &serials[pair];
                last_pair = pair;
                last->insert(*p.serial);
                last_serial = *p.serial;
            } else if (*p.serial != last_serial) {
                last->insert(*p.serial);
                last_serial = *p.serial;
            }
        }
    }

    // A candidate is kept small, so the sort moves little and reads the
    // photo itself only on a tie of body and time.
    struct Candidate {
        std::int64_t ms;      // the photo's capture time
        std::uint32_t group;  // rank of (catalog, camera, body) in their byte order
        std::uint32_t index;  // position in `photos`
        std::uint32_t count;  // the photo's animal count
    };
    using Group = std::tuple<std::string_view, std::string_view, std::string_view>;
    std::map<Group, std::uint32_t> groups;  // -> number in first-seen order
    std::vector<Candidate> cands;
    {
        std::uint32_t last = 0;
        bool any = false;
        Group last_group;
        for (std::size_t i = 0; i < photos.size(); ++i) {
            const auto& p = photos[i];
            if (p.excluded || p.native_key || !p.capture_ms) continue;
            std::string_view body;
            if (p.serial) {
                body = *p.serial;
            } else if (auto it = serials.find({p.catalog, p.camera}); it != serials.end() && it->second.size() == 1) {
                body = *it->second.begin();
            }
            const Group g{p.catalog, p.camera, body};
            if (!any || g != last_group) {
                last = groups.try_emplace(g, static_cast<std::uint32_t>(groups.size())).first->second;
                last_group = g;
                any = true;
            }
            cands.push_back({*p.capture_ms, last, static_cast<std::uint32_t>(i), p.animal_count});
        }
    }
    // The groups ranked in map order, so comparing ranks compares the texts.
    {
        std::vector<std::uint32_t> rank(groups.size());
        std::uint32_t r = 0;
        for (const auto& [g, seen] : groups) rank[seen] = r++;
        for (auto& c : cands) c.group = rank[c.group];
    }
    std::ranges::stable_sort(cands, [&](const Candidate& a, const Candidate& b) {
        if (a.group != b.group) return a.group < b.group;
        if (a.ms != b.ms) return a.ms < b.ms;
        const auto& pa = photos[a.index];
        const auto& pb = photos[b.index];
        return std::tie(pa.file_name, pa.lr_id) < std::tie(pb.file_name, pb.lr_id);
    });

    // Runs: each frame within the gap of the previous one of the same body.
    auto flush = [&](std::size_t from, std::size_t to) {
        if (to - from < 2) return;
        std::map<std::uint32_t, std::vector<const BurstPhoto*>> parts;
        for (std::size_t i = from; i < to; ++i) parts[cands[i].count].push_back(&photos[cands[i].index]);
        for (const auto& [count, members] : parts) {
            if (members.size() < 2) continue;
            out.push_back(make_stack(members, "t:" + members.front()->lr_id + ":" + std::to_string(count), false));
        }
    };
    std::size_t start = 0;
    for (std::size_t i = 1; i <= cands.size(); ++i) {
        const bool continues = i < cands.size() && cands[i].group == cands[i - 1].group &&
                               cands[i].ms - cands[i - 1].ms <= gap;
        if (!continues) {
            flush(start, i);
            start = i;
        }
    }
    return out;
}

}  // namespace quillo_core::bursts
