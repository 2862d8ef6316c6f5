#include "core/share/top_shareable.h"

#include <algorithm>
#include <unordered_map>

#include "core/review/collections/detection_taxonomy.h"
#include "core/share/card_points.h"

namespace quillo_core::share {

Result<std::vector<ShareShot>> top_shareable(db::Connection& conn, std::optional<std::int64_t> session,
                                             std::size_t limit) {
    // The photo's row id last: one to one with its unique lr_id, it keys
    // the photos without hashing texts.
    std::string sql =
        "SELECT i.lr_id, i.country, CAST(i.captured_at AS VARCHAR), i.shot_type, d.state, d.validated_species, "
        "COALESCE(d.candidates, '[]'), d.focus_score, COALESCE(d.iucn_rarity_score, 0.0), i.id "
        "FROM detections d JOIN images i ON d.image_id = i.id WHERE 1=1";
    db::Params p;
    if (session) {
        sql += " AND d.session_id = ?";
        p.emplace_back(*session);
    }
    auto res = conn.query(sql, p);
    if (!res) return std::unexpected(res.error());

    // The rows stay in the chunks the database gave: each box is scored
    // where it lies, and only the photos returned have their texts copied.
    const auto chunks = res->chunks();
    if (!chunks) return std::unexpected(chunks.error());
    struct Scored {
        std::string_view photo_id;
        std::uint32_t chunk = 0, row = 0;
        float score = 0.0f;
    };
    // Best box per photo; among equal scores the first row met stays. A
    // photo is keyed by its row id, one to one with its unique lr_id.
    std::vector<Scored> kept;
    std::unordered_map<std::int64_t, std::uint32_t> index;
    for (std::uint32_t c = 0; c < chunks->size(); ++c) {
        const db::Chunk& ch = (*chunks)[c];
        for (std::uint32_t r = 0; r < ch.size(); ++r) {
            const auto id = ch.opt_text(0, r);
            if (!id) continue;
            const auto focus = ch.opt_f64(7, r);
            const float score = share_score(ch.opt_text(4, r).value_or(std::string_view{}),
                                            ch.opt_text(3, r).value_or(std::string_view{}),
                                            focus ? static_cast<float>(*focus) : 0.0f,
                                            static_cast<float>(ch.opt_f64(8, r).value_or(0.0)));
            auto [it, fresh] = index.try_emplace(ch.opt_i64(9, r).value_or(0), static_cast<std::uint32_t>(kept.size()));
            if (fresh) kept.push_back({*id, c, r, score});
            else if (score > kept[it->second].score) kept[it->second] = {*id, c, r, score};
        }
    }

    // Highest score first; equal or incomparable scores by photo id. Photo
    // ids are unique, so only the first `limit` need ordering.
    const std::size_t n = std::min(limit, kept.size());
    std::partial_sort(kept.begin(), kept.begin() + static_cast<std::ptrdiff_t>(n), kept.end(),
                      [](const Scored& a, const Scored& b) {
                          if (a.score > b.score) return true;
                          if (b.score > a.score) return false;
                          return a.photo_id < b.photo_id;
                      });
    kept.resize(n);

    std::vector<ShareShot> out;
    out.reserve(kept.size());
    auto text = [](const db::Chunk& ch, std::size_t col, std::size_t row) -> std::optional<std::string> {
        if (auto t = ch.opt_text(col, row)) return std::string(*t);
        return std::nullopt;
    };
    for (const auto& k : kept) {
        const db::Chunk& ch = (*chunks)[k.chunk];
        ShareRaw raw{std::string(k.photo_id), text(ch, 4, k.row).value_or(""), text(ch, 6, k.row).value_or("[]"),
                     text(ch, 1, k.row), text(ch, 2, k.row), text(ch, 3, k.row), text(ch, 5, k.row),
                     std::nullopt, static_cast<float>(ch.opt_f64(8, k.row).value_or(0.0))};
        if (auto f = ch.opt_f64(7, k.row)) raw.focus = static_cast<float>(*f);
        auto [sci, label] = collections::species_label(raw.state, raw.validated_species, raw.candidates);
        out.push_back({std::move(raw.photo_id), std::move(label), std::move(sci), std::move(raw.country),
                       std::move(raw.captured_at), k.score});
    }
    return out;
}

}  // namespace quillo_core::share
