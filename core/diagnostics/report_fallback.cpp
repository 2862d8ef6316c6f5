/*
 * Stops one report from being posted twice, tracks how far each report has got, and prepares the
 * texts and attachments of a report kept locally. dedupe_key yields a key, ReportSlots hands out
 * the shared slot under that key, and send_once runs the posting task while holding the slot's
 * lock. ReportSlots and ReportPhases each guard an in-memory map with a mutex of their own, and
 * old entries are dropped when a slot is requested or a phase is set, not by a timer. The
 * remaining functions keep no state.
 */
#include "core/diagnostics/report_fallback.h"

#include <blake3.h>

#include <set>

#include <fmt/format.h>

#include "core/support/applog.h"
#include "core/text/base64.h"
#include "core/text/text.h"

namespace quillo_core::diagnostics::report_fallback {

namespace tx = quillo_core::taxonomy;

namespace {

// The colon is not accepted, so the first ":" in a deduplication key marks the end of the id.
bool is_id_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
}

// Entries whose instant is a whole day old or more.
template <class Map>
void drop_expired(Map& m, Clock::time_point now) {
    // Works on maps whose values are pairs with the time point second; the caller holds the map's
    // mutex. The age is truncated to whole seconds, so an entry 86,399.9 seconds old stays. erase
    // returns the next iterator, which keeps the walk valid.
    for (auto it = m.begin(); it != m.end();) {
        const auto age = std::chrono::duration_cast<std::chrono::seconds>(now - it->second.second);
        if (age >= kRetention) it = m.erase(it);
        else ++it;
    }
}

// Counts every byte that is not a UTF-8 continuation byte, so "é" (C3 A9) is one character.
std::size_t char_count(std::string_view s) {
    std::size_t n = 0;
    for (unsigned char c : s)
        if ((c & 0xC0) != 0x80) ++n;
    return n;
}

}  // namespace

std::optional<std::string> phase_key(std::string_view id) {
    std::string out;
    for (char c : tx::trim_unicode(id)) {
        if (!is_id_char(c)) continue;
        out += c;
        // The cap applies to kept characters, not to input length. For example "Report #12-a"
        // becomes "Report12-a", with the space and "#" costing nothing.
        if (out.size() == 80) break;
    }
    if (out.empty()) return std::nullopt;
    return out;
}

std::optional<std::string> dedupe_key(const std::optional<std::string>& report_id,
                                      const std::optional<std::string>& kind, std::string_view title,
                                      std::string_view description, std::string_view email) {
    // Without a usable id there is no key, even if the texts are identical to an earlier report's.
    if (!report_id) return std::nullopt;
    auto id = phase_key(*report_id);
    if (!id) return std::nullopt;
    blake3_hasher h;
    blake3_hasher_init(&h);
    const char zero = '\0';
    for (std::string_view part : {kind ? std::string_view(*kind) : std::string_view("bug"), title, description, email}) {
        const auto t = tx::trim_unicode(part);
        blake3_hasher_update(&h, t.data(), t.size());
        // The zero byte marks where each part ends; without it title "ab" with description "c"
        // would hash like title "a" with description "bc".
        blake3_hasher_update(&h, &zero, 1);
    }
    unsigned char digest[BLAKE3_OUT_LEN];
    blake3_hasher_finalize(&h, digest, sizeof digest);
    std::string key = *id + ":";
    for (unsigned char b : digest) key += fmt::format("{:02x}", b);
    return key;
}

std::shared_ptr<ReportSlot> ReportSlots::slot(const std::string& key, Clock::time_point now) {
    std::lock_guard lock(mu_);
    drop_expired(slots_, now);
    auto it = slots_.find(key);
    // The time point is that of creation and later lookups do not renew it. A caller still holding
    // a slot after it has left the map keeps it alive through the shared pointer, but the next
    // request for that key gets a fresh slot with sent false.
    if (it == slots_.end()) it = slots_.emplace(key, std::pair{std::make_shared<ReportSlot>(), now}).first;
    return it->second.first;
}

std::expected<Sent, WebToCaseError> send_once(const std::shared_ptr<ReportSlot>& slot, const ReportTask& task) {
    // With no slot there is nothing to lock or remember, so repeated calls each run the task.
    if (!slot) {
        auto r = task();
        if (!r) return std::unexpected(std::move(r.error()));
        return Sent::now;
    }
    // Held through the whole task, so a concurrent caller blocks here and then sees the outcome.
    // After a success it gets Sent::already; after a failure sent is still false and it runs its
    // own task, so a failed post can be retried.
    std::lock_guard hold(slot->lock);
    if (slot->sent) return Sent::already;
    auto r = task();
    if (!r) return std::unexpected(std::move(r.error()));
    slot->sent = true;
    return Sent::now;
}

std::string_view phase_name(std::uint8_t phase) {
    switch (phase) {
        case collecting: return "collecting";
        case sending: return "sending";
        case done: return "done";
        case error: return "error";
        default: return "unknown";
    }
}

void ReportPhases::set_phase(const std::optional<std::string>& id, std::uint8_t phase, Clock::time_point now) {
    const auto key = id ? phase_key(*id) : std::nullopt;
    // Logged before the key is tested, so a phase with no usable id still leaves a trace in the
    // log.
    applog::durable(fmt::format("[report-bug] {} → {}", key.value_or("(no id)"), phase_name(phase)));
    if (!key) return;
    std::lock_guard lock(mu_);
    drop_expired(phases_, now);
    // Setting a phase again replaces the old one and restarts its day.
    phases_[*key] = {phase, now};
}

std::optional<std::pair<std::uint8_t, Clock::duration>> ReportPhases::phase_of(std::string_view id,
                                                                               Clock::time_point now) const {
    const auto key = phase_key(id);
    if (!key) return std::nullopt;
    std::lock_guard lock(mu_);
    auto it = phases_.find(*key);
    if (it == phases_.end()) return std::nullopt;
    // Lookups do not remove old entries; the returned duration tells the caller how stale the
    // phase is.
    return std::pair{it->second.first, now - it->second.second};
}

// Any kind other than a suggestion, a template included, is headed "Bug report". The id is written
// as received, not in its normalised form.
std::string report_text(const FallbackReport& report, std::string_view macos_version) {
    std::string out = fmt::format("Quillo {}\n\nTitle: {}\nE-mail: {}\n",
                                  is_suggestion_kind(report.kind) ? "Suggestion" : "Bug report",
                                  tx::trim_unicode(report.title), tx::trim_unicode(report.email));
    out += fmt::format("Quillo {} · {} {}\n", app_version(), "macos", macos_version);
    if (report.report_id) out += fmt::format("Report id: {}\n", *report.report_id);
    out += fmt::format("Not sent from the app: {}\n\n", tx::trim_unicode(report.failure));
    out += tx::trim_unicode(report.description);
    out += '\n';
    return out;
}

std::string mailto_encode(std::string_view text) {
    std::string lf;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Drops the CR of a CRLF pair so that "a\r\nb" and "a\nb" both end up as "a%0D%0Ab". A
        // lone CR is kept and encoded as %0D.
        if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
        lf += text[i];
    }
    std::string out;
    for (char c : lf) {
        if (c == '\n') {
            out += "%0D%0A";
        } else if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                   c == '.' || c == '_' || c == '~') {
            out += c;
        } else {
            // The cast matters where char is signed: a byte such as C3 would otherwise be
            // formatted as a negative number. "é" becomes "%C3%A9".
            out += fmt::format("%{:02X}", static_cast<unsigned char>(c));
        }
    }
    return out;
}

std::vector<ZipEntry> attachment_entries(const std::vector<ReportBugAttachment>& attachments,
                                         std::vector<std::string> taken) {
    std::set<std::string> used;
    // Taken names go through the same sanitising as the attachments, so both sides are compared in
    // the same form.
    for (const auto& t : taken) used.insert(sanitize_attachment_name(t));
    std::vector<ZipEntry> out;
    for (const auto& a : attachments) {
        auto bytes = text::decode_base64_strict(a.data);
        if (!bytes || bytes->empty()) continue;
        std::string name = sanitize_attachment_name(a.name);
        if (used.contains(name)) {
            // "stem (k).ext", the stem shortened so the archive's own cut to
            // 120 characters never takes the number off again.
            const auto dot = name.rfind('.');
            // A dot in first position does not start an extension, so ".txt" is all stem;
            // "a.tar.gz" splits into "a.tar" and ".gz".
            const std::string ext = dot != std::string::npos && dot > 0 ? name.substr(dot) : "";
            const std::string stem = name.substr(0, name.size() - ext.size());
            for (int k = 2;; ++k) {
                const std::string tag = fmt::format(" ({})", k);
                // For ".jpg" and " (2)" the stem gets 120 - 4 - 4 = 112 characters. It is worked
                // out again for each k because " (10)" is one longer than " (9)". The comparison
                // comes first because the subtraction is unsigned and would wrap.
                const std::size_t room = 120 > char_count(tag) + char_count(ext) ? 120 - char_count(tag) - char_count(ext) : 1;
                const std::string candidate =
                    sanitize_attachment_name(std::string(tx::utf8_prefix(stem, room)) + tag + ext);
                if (!used.contains(candidate)) {
                    name = candidate;
                    break;
                }
            }
        }
        // Recorded before the next line moves name away.
        used.insert(name);
        out.push_back({std::move(name), std::string(bytes->begin(), bytes->end())});
    }
    return out;
}

}  // namespace quillo_core::diagnostics::report_fallback
