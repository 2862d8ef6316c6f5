#include "core/share/top_shareable.h"

#include <algorithm>
#include <unordered_map>

#include "core/review/collections/detection_taxonomy.h"
#include "core/share/card_points.h"

namespace quillo_core::share {

Result<std::vector<ShareShot>> top_shareable(db::Connection& conn, std::optional<std::int64_t> session,
                                             std::size_t limit) {
    std::string sql =
        "SELECT i.lr_id, i.country, CAST(i.captured_at AS VARCHAR), i.shot_type, d.state, d.validated_species, "
        "COALESCE(d.candidates, '[]'), d.focus_score, COALESCE(d.iucn_rarity_score, 0.0) "
        "FROM detections d JOIN images i ON d.image_id = i.id WHERE 1=1";
    db::Params p;
    if (session) {
        sql += " AND d.session_id = ?";
        p.emplace_back(*session);
    }
    auto res = conn.query(sql, p);
    if (!res) return std::unexpected(res.error());

    struct Scored {
        ShareRaw row;
        float score = 0.0f;
    };
    // Best box per photo; among equal scores the first row met stays.
    std::vector<Scored> kept;
    std::unordered_map<std::string, std::size_t> index;
    auto read = res->for_each([&](const db::Row& r) {
        auto id = r.opt_str(0);
        if (!id) return true;
        ShareRaw raw{*id, r.str(4), r.str(6, "[]"), r.opt_str(1), r.opt_str(2), r.opt_str(3), r.opt_str(5),
                     std::nullopt, static_cast<float>(r.f64(8))};
        if (auto f = r.opt_f64(7)) raw.focus = static_cast<float>(*f);
        const float score = share_score(raw.state, raw.shot_type.value_or(""), raw.focus.value_or(0.0f), raw.rarity);
        auto [it, fresh] = index.try_emplace(raw.photo_id, kept.size());
        if (fresh) kept.push_back({std::move(raw), score});
        else if (score > kept[it->second].score) kept[it->second] = {std::move(raw), score};
        return true;
    });
    if (!read) return std::unexpected(read.error());

    // Highest score first; equal or incomparable scores by photo id.
    std::sort(kept.begin(), kept.end(), [](const Scored& a, const Scored& b) {
        if (a.score > b.score) return true;
        if (b.score > a.score) return false;
        return a.row.photo_id < b.row.photo_id;
    });
    if (kept.size() > limit) kept.resize(limit);

    std::vector<ShareShot> out;
    out.reserve(kept.size());
    for (auto& k : kept) {
        auto [sci, label] = collections::species_label(k.row.state, k.row.validated_species, k.row.candidates);
        out.push_back({std::move(k.row.photo_id), std::move(label), std::move(sci), std::move(k.row.country),
                       std::move(k.row.captured_at), k.score});
    }
    return out;
}

}  // namespace quillo_core::share
