/*
 * Looks up places, capture times and camera makes for a list of photo ids. Each reader returns an
 * empty map for an empty list, and otherwise hands its statement head and a row callback to
 * per_chunk, which fills the map chunk by chunk. Camera makes take a longer path: the stored
 * packet is turned into text, inflated if need be, and then searched for a tag. A photo without a
 * usable time or make gets no entry.
 */
#include "core/lightroom/facts.h"

#include <zlib.h>

#include <array>

#include "core/lightroom/sqlite_rows.h"
#include "core/text/text.h"

namespace quillo_core::lrcat {

namespace {

// Runs `sql_head` + placeholders + ")" once per chunk of ids, binding each
// chunk in order and handing every row to `take`. A statement that cannot
// be prepared or bound fails the call, and so does a chunk whose stepping
// stops before its last row: the rows read so far would pass for the whole.
template <class Id, class Take>
Result<> per_chunk(sqlite3* db, std::string_view sql_head, std::span<const Id> ids, Take&& take) {
    for (auto chunk : chunks_of(ids, kIdsPerStatement)) {
        std::string sql(sql_head);
        sql += taxonomy::sql_placeholders(chunk.size());
        sql += ')';
        auto st = TRY(prepare(db, sql));
        // SQLite numbers its parameters from 1.
        int i = 1;
        for (const auto& id : chunk) {
            if constexpr (std::is_same_v<Id, std::string>)
                TRY(bind_text(st.get(), i++, id));
            else
                TRY(bind_int(st.get(), i++, id));
        }
        // Checked before the next chunk starts. Rows already handed to `take` stay in the caller's
        // map, which the caller drops when it returns the error.
        TRY(whole(each_row(st.get(), take)));
    }
    return {};
}

bool blank(std::string_view s) { return taxonomy::trim_unicode(s).empty(); }

// One zlib inflater, reset between packets (a fresh one per packet costs
// more than the inflation of a small one).
class Inflater {
public:
    // A failed init is remembered: compressed packets then yield none, while plain ones can still
    // be read.
    Inflater() { ok_ = inflateInit(&z_) == Z_OK; }
    ~Inflater() {
        if (ok_) inflateEnd(&z_);
    }
    // Two copies would share zlib's internal state and both would release it.
    Inflater(const Inflater&) = delete;
    Inflater& operator=(const Inflater&) = delete;

    // Accepts two forms: a packet whose first non-blank byte is "<" is plain text, and anything
    // else is four leading bytes followed by a zlib stream. Ill-formed UTF-8 is repaired in the
    // first form but refused in the second.
    std::optional<std::string> text(std::span<const std::uint8_t> blob) {
        std::size_t i = 0;
        while (i < blob.size() &&
               (blob[i] == '\t' || blob[i] == '\n' || blob[i] == '\f' || blob[i] == '\r' || blob[i] == ' '))
            ++i;
        if (i == blob.size()) return std::nullopt;
        if (blob[i] == '<')
            return taxonomy::utf8_lossy(std::string_view(reinterpret_cast<const char*>(blob.data()), blob.size()));
        // Under six bytes, less than the two-byte zlib header would remain after the four skipped
        // ones. The reset also clears whatever an earlier, damaged packet left behind.
        if (blob.size() < 6 || !ok_ || inflateReset(&z_) != Z_OK) return std::nullopt;
        const auto in = blob.subspan(4);
        z_.next_in = const_cast<Bytef*>(in.data());
        z_.avail_in = static_cast<uInt>(std::min<std::size_t>(in.size(), UINT32_MAX));
        std::string out;
        std::size_t have = 0;
        int rc = Z_OK;
        while (rc == Z_OK) {
            // Grows only when full: 1000 input bytes start with 4256 bytes of room, then 8512,
            // never beyond the cap.
            if (have == out.size()) {
                if (out.size() >= kMaxXmpBytes) return std::nullopt;  // more would pass the cap
                out.resize(std::min(kMaxXmpBytes, std::max<std::size_t>(in.size() * 4 + 256, out.size() * 2)));
            }
            // Set anew on each pass, because resize may have moved the buffer.
            z_.next_out = reinterpret_cast<Bytef*>(out.data() + have);
            z_.avail_out = static_cast<uInt>(out.size() - have);
            // Truncated input ends the loop too: with nothing left to read, inflate makes no
            // progress and returns Z_BUF_ERROR instead of Z_OK.
            rc = inflate(&z_, Z_NO_FLUSH);
            have = out.size() - z_.avail_out;
        }
        if (rc != Z_STREAM_END) return std::nullopt;  // damaged or truncated
        out.resize(have);
        if (!taxonomy::valid_utf8(out)) return std::nullopt;
        return out;
    }

private:
    z_stream z_{};
    bool ok_ = false;
};


void replace_all(std::string& s, std::string_view from, std::string_view to) {
    std::size_t at = 0;
    while ((at = s.find(from, at)) != std::string::npos) {
        s.replace(at, from.size(), to);
        // Steps over the inserted text so that it is not matched again.
        at += to.size();
    }
}

}  // namespace

Result<std::unordered_map<std::string, IptcPlace>> read_places(sqlite3* catalog, std::span<const std::string> ids) {
    std::unordered_map<std::string, IptcPlace> out;
    if (ids.empty()) return out;
    out.reserve(ids.size());
    std::string head = "SELECT i.id_global, ";
    head += kIptcColumns;
    head += " FROM Adobe_images i";
    head += kIptcJoins;
    head += " WHERE i.id_global IN (";
    TRY(per_chunk(catalog, head, ids, [&](Row& r) {
        auto id = r.text(0);
        std::array<std::optional<std::string>, 5> v;
        // Columns 1 to 5 must come in the order of IptcPlace's members, since the values are
        // assigned by position.
        for (int c = 0; c < 5; ++c) v[static_cast<std::size_t>(c)] = r.text_or_null(1 + c);
        if (!r.ok()) return false;
        IptcPlace p{place_value(std::move(v[0])), place_value(std::move(v[1])), place_value(std::move(v[2])),
                    place_value(std::move(v[3])), place_value(std::move(v[4]))};
        out.insert_or_assign(std::move(id), std::move(p));
        return true;
    }));
    return out;
}

Result<std::unordered_map<std::string, std::string>> read_capture_times(sqlite3* catalog,
                                                                        std::span<const std::string> ids) {
    std::unordered_map<std::string, std::string> out;
    if (ids.empty()) return out;
    out.reserve(ids.size());
    TRY(per_chunk(catalog, "SELECT id_global, captureTime FROM Adobe_images WHERE id_global IN (", ids,
                  [&](Row& r) {
                      auto id = r.text(0);
                      auto when = r.text_or_null(1);
                      // A null or blank time is never stored, so an entry in the map always has
                      // visible text.
                      if (!r.ok() || !when || blank(*when)) return false;
                      out.insert_or_assign(std::move(id), std::move(*when));
                      return true;
                  }));
    return out;
}

Result<std::unordered_map<std::int64_t, std::string>> read_camera_makes(sqlite3* catalog,
                                                                        std::span<const std::int64_t> ids) {
    std::unordered_map<std::int64_t, std::string> out;
    if (ids.empty()) return out;
    out.reserve(ids.size());
    // One inflater serves all chunks.
    Inflater inflater;
    TRY(per_chunk(catalog, "SELECT image, xmp FROM Adobe_AdditionalMetadata WHERE image IN (", ids, [&](Row& r) {
        const auto image = r.integer(0);
        auto blob = r.blob_or_null(1);
        if (!r.ok() || !blob) return false;
        auto text = inflater.text(*blob);
        if (!text) return false;
        auto make = xmp_tag_value(*text, "tiff:Make");
        if (!make) return false;
        out.insert_or_assign(image, std::move(*make));
        return true;
    }));
    return out;
}

std::optional<std::string> xmp_packet_text(std::span<const std::uint8_t> blob) { return Inflater().text(blob); }

// Tries the attribute form, tag="value", and turns to the element form only if that is not found.
// An opening without its end gives none.
std::optional<std::string> xmp_tag_value(std::string_view xmp, std::string_view tag) {
    if (tag.empty()) return std::nullopt;
    std::string value;
    const std::string attr = std::string(tag) + "=\"";
    if (auto at = xmp.find(attr); at != std::string_view::npos) {
        const std::size_t from = at + attr.size();
        const auto end = xmp.find('"', from);
        if (end == std::string_view::npos) return std::nullopt;
        value = xmp.substr(from, end - from);
    } else {
        const std::string open = "<" + std::string(tag) + ">";
        auto el = xmp.find(open);
        if (el == std::string_view::npos) return std::nullopt;
        const std::size_t from = el + open.size();
        const auto end = xmp.find("</", from);
        if (end == std::string_view::npos) return std::nullopt;
        value = xmp.substr(from, end - from);
    }
    replace_all(value, "&quot;", "\"");
    replace_all(value, "&apos;", "'");
    replace_all(value, "&lt;", "<");
    replace_all(value, "&gt;", ">");
    // The ampersand comes last: "&amp;lt;" stands for the text "&lt;", and decoding it earlier
    // would turn that into "<".
    replace_all(value, "&amp;", "&");
    auto t = taxonomy::trim_unicode(value);
    // A tag that is present but blank counts as missing.
    if (t.empty()) return std::nullopt;
    return std::string(t);
}

}  // namespace quillo_core::lrcat
