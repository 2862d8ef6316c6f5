/*
 * Converts vectors of floats to and from half-precision blobs and writes them as rows of
 * detection_embeddings. The conversions work on the bits, with separate branches for infinities
 * and NaN, subnormals and normal values. Both public writers end in the same multi-row insert; the
 * replacing one deletes the old rows first.
 */
#include "core/stacks/stack_species/embeddings.h"

#include <bit>
#include <cmath>

#include <fmt/format.h>

namespace quillo_core::stack_species {

std::uint16_t float_to_half(float f) {
    const auto x = std::bit_cast<std::uint32_t>(f);
    const auto sign = static_cast<std::uint16_t>((x >> 16) & 0x8000u);
    const std::uint32_t abs = x & 0x7fffffffu;
    if (abs >= 0x7f800000u) {  // infinity or NaN (a NaN stays a quiet NaN)
        return static_cast<std::uint16_t>(sign | 0x7c00u | (abs > 0x7f800000u ? 0x200u | ((abs >> 13) & 0x3ffu) : 0u));
    }
    if (abs >= 0x477ff000u) return static_cast<std::uint16_t>(sign | 0x7c00u);  // 65520 and up round to infinity
    if (abs < 0x38800000u) {
        // Below the smallest normal half: a multiple of 2^-24, rounded to
        // nearest even (the scaling by 2^24 is exact).
        const float v = std::bit_cast<float>(abs);
        // A value just below 2^-14 can round up to 1024, which is 0x0400, the smallest normal
        // half, so this carry needs no case of its own.
        const auto m = static_cast<std::uint32_t>(std::nearbyint(v * 16777216.0f));
        return static_cast<std::uint16_t>(sign | m);
    }
    // Moves the exponent from bias 127 to bias 15: 1.0f has 127 stored, which becomes 15 and gives
    // 0x3c00. The branches above keep the result within 1..30.
    const std::uint32_t exp = (abs >> 23) - 127 + 15;
    const std::uint32_t mant = abs & 0x7fffffu;
    std::uint32_t h = (exp << 10) | (mant >> 13);
    const std::uint32_t rest = mant & 0x1fffu;
    // A tie goes to the even neighbour: 1 + 2^-11 stays 0x3c00, while 1 + 3 * 2^-11 starts as
    // 0x3c01 and goes up to 0x3c02.
    if (rest > 0x1000u || (rest == 0x1000u && (h & 1u))) ++h;  // a carry moves into the exponent, as it should
    return static_cast<std::uint16_t>(sign | h);
}

float half_to_float(std::uint16_t h) {
    const std::uint32_t sign = static_cast<std::uint32_t>(h & 0x8000u) << 16;
    const std::uint32_t exp = (h >> 10) & 0x1fu;
    const std::uint32_t mant = h & 0x3ffu;
    if (exp == 0) {
        const float v = std::ldexp(static_cast<float>(mant), -24);
        // Negating the float, not the integer, keeps negative zero: 0x8000 comes back as -0.0f.
        return sign ? -v : v;
    }
    if (exp == 31) return std::bit_cast<float>(sign | 0x7f800000u | (mant << 13));
    return std::bit_cast<float>(sign | ((exp - 15 + 127) << 23) | (mant << 13));
}

std::vector<std::uint8_t> encode_embedding(std::span<const float> values) {
    std::vector<std::uint8_t> out;
    out.reserve(values.size() * 2);
    for (float v : values) {
        const auto h = float_to_half(v);
        // Shifts fix the byte order whatever the host uses: 1.0f is stored as 00 3c.
        out.push_back(static_cast<std::uint8_t>(h & 0xffu));
        out.push_back(static_cast<std::uint8_t>(h >> 8));
    }
    return out;
}

std::optional<std::vector<float>> decode_embedding(std::span<const std::uint8_t> blob) {
    if (blob.size() % 2 != 0) return std::nullopt;
    std::vector<float> out;
    out.reserve(blob.size() / 2);
    for (std::size_t i = 0; i < blob.size(); i += 2)
        out.push_back(half_to_float(static_cast<std::uint16_t>(blob[i] | (blob[i + 1] << 8))));
    return out;
}

namespace {

Result<> insert_rows(db::Connection& conn, std::string_view model,
                     std::span<const std::pair<std::int64_t, std::vector<float>>> rows) {
    std::string sql = "INSERT INTO detection_embeddings (detection_id, model, dim, embedding) VALUES ";
    // Four parameters per row, in the order of the columns: row i fills slots 4i to 4i + 3,
    // matching its group of placeholders.
    db::Params p(rows.size() * 4);
    for (std::size_t i = 0; i < rows.size(); ++i) {
        sql += i ? ", (?, ?, ?, ?)" : "(?, ?, ?, ?)";
        p[i * 4].emplace<std::int64_t>(rows[i].first);
        p[i * 4 + 1].emplace<std::string>(model);
        p[i * 4 + 2].emplace<std::int64_t>(static_cast<std::int32_t>(rows[i].second.size()));
        p[i * 4 + 3].emplace<db::Blob>(encode_embedding(rows[i].second));
    }
    TRY_CTX("insert embeddings", conn.execute(sql, p));
    return {};
}

Result<> replace_rows(db::Connection& conn, std::string_view model,
                      std::span<const std::pair<std::int64_t, std::vector<float>>> rows) {
    // All ids travel as one list parameter, so the delete text stays the same for any number of
    // rows.
    db::Params ids(1);
    auto& list = ids[0].emplace<db::IntList>();
    list.items.reserve(rows.size());
    for (const auto& r : rows) list.items.push_back(r.first);
    TRY_CTX("delete old embeddings",
            conn.execute("DELETE FROM detection_embeddings WHERE detection_id IN (SELECT unnest(?))", ids));
    return insert_rows(conn, model, rows);
}

}  // namespace

Result<> insert_new_embeddings(db::Connection& conn, std::string_view model,
                               std::span<const std::pair<std::int64_t, std::vector<float>>> rows) {
    // With no rows the statement would end after VALUES and be invalid SQL.
    if (rows.empty()) return {};
    return insert_rows(conn, model, rows);
}

Result<> store_embeddings(db::Connection& conn, std::string_view model,
                          std::span<const std::pair<std::int64_t, std::vector<float>>> rows) {
    if (rows.empty()) return {};
    if (conn.in_transaction()) return replace_rows(conn, model, rows);
    // The commit is reached only when both the delete and the insert succeeded; TRY returns early
    // otherwise.
    auto tx = TRY(db::Transaction::begin(conn));
    TRY(replace_rows(conn, model, rows));
    return tx.commit();
}

}  // namespace quillo_core::stack_species
