#include "app/metadata/route_metadata.h"

#include <algorithm>
#include <chrono>
#include <map>

#include <fmt/format.h>

#include "app/bridge/lr_write.h"
#include "app/keywords/apple_keywords.h"
#include "app/metadata/analysis_document.h"
#include "app/metadata/file_target.h"
#include "app/metadata/file_writes.h"
#include "app/places/photo_places.h"
#include "app/runtime/settings_mirrors.h"
#include "app/taxonomy/taxonomy_slot.h"
#include "core/keywords/analysis_doc.h"
#include "core/keywords/photo_facts.h"
#include "core/metadata/metadata_sync/packet_rewrite.h"
#include "core/metadata/xmp/file_lock.h"
#include "core/metadata/xmp/file_write.h"
#include "core/metadata/xmp/packet.h"
#include "core/share/install_id.h"
#include "core/sources/dop.h"
#include "core/sources/path_text.h"
#include "core/sources/source.h"
#include "core/store/name_choices.h"
#include "core/store/photo_source.h"
#include "core/store/write_back_rows.h"
#include "core/support/applog.h"

namespace quillo_tauri::server {

namespace ms = quillo_core::metadata_sync;
namespace kw = quillo_core::keywords;
namespace xmp = quillo_core::xmp;
namespace store = quillo_core::store;

namespace {

// Read on a pooled reader: the writer is for writes, and routing workers
// must not queue behind one another for their reads.
std::optional<store::PhotoSource> source_of(const MetadataContext& ctx, std::string_view lr_id) {
    auto r = ctx.read_pool->lock();
    auto src = store::photo_source(*r, lr_id);
    if (!src) {
        quillo_core::applog::durable(
            fmt::format("[quillo] sync {}: cannot read the photo's source: {}", lr_id, src.error().to_string()));
        return std::nullopt;
    }
    return *src;  // none for an unknown photo
}

// The plug-in writes of a Lightroom Classic photo: the place first, then
// the fields. False when one of them was neither queued nor parked.
bool route_lightroom(const MetadataContext& ctx, std::string_view lr_id, bool location_on,
                     const ms::MetaSettings* settings) {
    const BridgeContext bridge_ctx(ctx);
    bool routed = true;
    if (location_on)
        if (auto a = bridge::lr_location_action(bridge_ctx, lr_id))
            routed &= bridge::route_lr_write(bridge_ctx, lr_id, std::move(*a), "location") != bridge::RouteOutcome::failed;
    if (auto a = bridge::lr_fields_action(bridge_ctx, lr_id, settings))
        routed &= bridge::route_lr_write(bridge_ctx, lr_id, std::move(*a), "fields") != bridge::RouteOutcome::failed;
    return routed;
}

std::optional<quillo_core::iptc::IimFields> photolab_texts(const std::string& photo_path) {
    auto dop = quillo_core::dop::read_file(quillo_core::path_text::path_bytes(photo_path));
    if (!dop) return std::nullopt;
    quillo_core::iptc::IimFields f;
    f.title = dop->title;
    f.description = dop->description;
    f.headline = dop->headline;
    f.country = dop->country;
    return f;
}

// A photo's rows as read ahead, with the destination its lock is held on.
struct RowsAhead {
    std::filesystem::path locked;
    store::PhotoWriteBackRows rows;
};

}  // namespace

struct RouteReadAhead::State {
    std::map<std::string, std::optional<store::PhotoSource>, std::less<>> sources;
    std::map<std::string, RowsAhead, std::less<>> rows;
    std::vector<std::unique_ptr<xmp::FileEditLock>> locks;
    ms::MetaSettings settings;  // as read with the rows
    store::SpeciesNameChoices choices;
    // Subjects of the photos read ahead, by what they are made from.
    kw::TaxonomyPartMemo subjects;
    std::optional<std::string> install_id;
    std::size_t read = 0;
    std::vector<std::string> busy;
};

namespace {

thread_local RouteReadAhead::State* tl_ahead = nullptr;

// The rows read ahead for `lr_id` under the lock of `target`, taken out:
// routed once, a photo reads its facts again the next time.
std::optional<store::PhotoWriteBackRows> take_rows_ahead(std::string_view lr_id, const std::filesystem::path& target) {
    if (!tl_ahead) return std::nullopt;
    const auto it = tl_ahead->rows.find(lr_id);
    if (it == tl_ahead->rows.end() || it->second.locked != target) return std::nullopt;
    std::optional<store::PhotoWriteBackRows> out(std::move(it->second.rows));
    tl_ahead->rows.erase(it);
    return out;
}

std::string run_id_now() {
    const auto s = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
    return fmt::format("r{}", s);
}

}  // namespace

bool route_metadata_with(const MetadataContext& ctx, std::string_view lr_id, bool explicit_write,
                         const ms::MetaSettings* settings) {
    const bool text_on = explicit_write || ctx.mirrors->auto_write_keywords.get();
    const bool location_on = ctx.mirrors->auto_write_location.get();

    auto ahead_src = read_ahead_source(lr_id);
    const auto src = ahead_src ? *ahead_src : source_of(ctx, lr_id);
    if (!src) return true;
    const std::string path = src->path;
    const std::string kind = src->kind;

    const bool lightroom = quillo_core::source::is_lightroom_kind(kind);
    if (lightroom) {
        // A write neither queued nor parked stays owed, so the replay tries it again.
        if (!route_lightroom(ctx, lr_id, location_on, settings)) {
            mark_file_sync_pending(ctx, lr_id);
            return false;
        }
        if (!ctx.mirrors->lr_write_xmp_sidecar.get()) return true;
    }
    // Photos-library photos have no file here: their keywords go to Photos.
    if (kind == "apple") {
        if (ctx.mirrors->apple_write_keywords.get()) keywords::route_apple_keywords(KeywordsContext(ctx), lr_id, settings);
        return true;
    }

    if (!text_on && !location_on) return true;
    const auto target = meta_target(ctx, path, kind);
    if (!target) {
        if (lightroom || !meta_file_missing(ctx, path, kind)) return true;
        mark_file_sync_pending(ctx, lr_id);
        return false;
    }

    // From the reads below to the rename the file is this routine's: a
    // replay or a batch worker writing the same file waits, and no edit is
    // lost. The facts are read with the lock held: a decision stores its
    // change before it writes the file, so a change stored before the read
    // is in these facts, and one stored after it reaches the file only once
    // this write is done. Read before the lock, a deletion's rewrite could
    // land in between and be undone by this write.
    xmp::FileEditLock lock(target->path);

    // Everything the packet is made from is read in one snapshot on a pooled
    // reader (the photo's row, its detections and the settings in one
    // statement, the chosen names when a detection is confirmed); names
    // come from the taxonomy afterwards.
    const std::string names = kw::names_lang(*ctx.naming);
    const std::string keyword_spec = kw::keyword_lang(*ctx.naming);
    ms::MetaSettings loaded;
    std::optional<store::PhotoWriteBackRows> rows = take_rows_ahead(lr_id, target->path);
    store::SpeciesNameChoices own_choices;
    const store::SpeciesNameChoices* chosen = &own_choices;
    kw::TaxonomyPartMemo* subjects = nullptr;
    std::optional<std::string> unread;
    if (rows) {
        // Read ahead with this file's lock held ever since, in one snapshot
        // with the chosen names and the settings.
        if (!settings) settings = &tl_ahead->settings;
        chosen = &tl_ahead->choices;
        subjects = &tl_ahead->subjects;
    } else {
        auto r = ctx.read_pool->lock();
        auto snapshot = quillo_core::db::Transaction::begin(*r);
        if (!settings) {
            loaded = ms::MetaSettings::load_from(*r);
            settings = &loaded;
        }
        if (auto read = store::photo_write_back_rows(*r, lr_id, ms::kAltLanguagesKey); !read)
            unread = fmt::format("the photo's facts cannot be read: {}", read.error().to_string());
        else
            rows = std::move(*read);
        if (!unread && rows && kw::needs_name_choices(rows->detections)) {
            if (auto c = store::species_name_choices_all(*r); !c)
                unread = fmt::format("the chosen names cannot be read: {}", c.error().to_string());
            else
                own_choices = std::move(*c);
        }
    }
    if (unread) {
        // Written from facts that could not be read, the file would lose
        // what it says: it waits for the replay instead. (The reader is
        // released first: the marking takes the writer.)
        log_unwritable(ctx, lr_id, *unread);
        mark_file_sync_pending(ctx, lr_id);
        return false;
    }
    ms::PacketRewriteInput in;
    std::optional<AnalysisFromDb> analysis_rows;
    const store::SpeciesNameChoices& choices = *chosen;
    kw::FactsFromDb name_part = kw::sync_facts_of_rows(rows, lr_id, names, choices);
    std::optional<kw::FactsFromDb> keyword_part;
    if (keyword_spec != names && settings->field("keywords"))
        keyword_part = kw::sync_facts_of_rows(rows, lr_id, keyword_spec, choices);
    if (location_on && rows) in.location = location_facts_of(rows->location);
    if (text_on && settings->analysis_block)
        analysis_rows = kw::analysis_rows_of(rows, ctx.naming->name_language.get(), choices);
    in.facts =
        kw::sync_facts_taxonomy_part(ctx.taxonomy->mu, ctx.taxonomy->db, std::move(name_part), names, subjects);
    if (keyword_part)
        in.keyword_facts = kw::sync_facts_taxonomy_part(ctx.taxonomy->mu, ctx.taxonomy->db, std::move(*keyword_part),
                                                        keyword_spec, subjects);
    if (analysis_rows) in.analysis = analysis_doc_from_parts(ctx, lr_id, in.facts, *analysis_rows);
    // The automatic-writing switch governs the text fields; with it off only
    // the place is written.
    if (text_on) {
        in.fields = settings->fields;
        in.keywords_global_template = settings->keywords_global_template;
        in.fallbacks = settings->fallbacks;
    }
    in.lr_id = std::string(lr_id);
    in.target = target->kind;
    in.written_at = xmp::now_iso8601();
    in.run_id = run_id_now();

    const xmp::PacketRead current = ms::read_target_packet(*target);
    if (current.state == xmp::PacketRead::State::unreadable) {
        log_unwritable(ctx, lr_id,
                       fmt::format("the XMP of {} cannot be read and is left as it is: {}",
                                   quillo_core::path_text::path_text(target->path.native()), current.reason));
        mark_file_sync_pending(ctx, lr_id);
        return false;
    }
    if (target->kind == MetaTarget::Kind::Jpeg) in.deferred = ms::take_deferred(target->path);
    if (target->kind != MetaTarget::Kind::Sidecar) in.iim = target->iim();
    in.photolab = photolab_texts(path);

    const ms::PacketRewrite out = ms::rewrite_packet(
        current.state == xmp::PacketRead::State::present ? current.packet : xmp::empty_packet(), in);
    for (const std::string& line : out.notes) quillo_core::applog::write_stderr(line + "\n");
    if (out.lineage_missed) {
        log_unwritable(ctx, lr_id,
                       fmt::format("the keyword paths cannot be added to the XMP of {}, which is left as it is",
                                   quillo_core::path_text::path_text(target->path.native())));
        mark_file_sync_pending(ctx, lr_id);
        return false;
    }
    if (!out.dirty && !out.lineage_changed) return true;

    const auto written = target->kind == MetaTarget::Kind::Sidecar
                             ? restamp_sidecar_after_own_write(ctx, lr_id, target->path, *target, out.packet)
                             : restamp_after_own_write(ctx, lr_id, target->path, *target, out.packet, out.iim_keep);
    if (!written) {
        mark_file_sync_pending(ctx, lr_id);
        log_unwritable(ctx, lr_id,
                       fmt::format("sync metadata {}: {}", quillo_core::path_text::path_text(target->path.native()),
                                   written.error().to_string()));
        return false;
    }
    return true;
}

RouteReadAhead::RouteReadAhead(const MetadataContext& ctx, std::span<const std::string> lr_ids,
                               const ms::MetaSettings* settings) {
    if (tl_ahead || lr_ids.empty()) return;
    auto st = std::make_unique<State>();
    {
        auto r = ctx.read_pool->lock();
        auto sources = store::photo_sources_of(*r, lr_ids);
        if (!sources) {
            // Nothing read ahead: each photo reads (and reports) its own.
            quillo_core::applog::durable(
                fmt::format("[quillo] sync: cannot read the sources of {} photos at once: {}", lr_ids.size(),
                            sources.error().to_string()));
            return;
        }
        for (const std::string& id : lr_ids) {
            const auto it = sources->find(id);
            st->sources.insert_or_assign(id, it == sources->end() ? std::nullopt
                                                                    : std::optional<store::PhotoSource>(it->second));
        }
    }
    // The files whose rows are read: those of the file road, each locked
    // only when it is free at once (waiting while holding the others could
    // wait on a thread that waits for one of them).
    std::vector<std::string> locked_ids;
    std::vector<std::filesystem::path> locked_paths;
    for (const auto& [id, src] : st->sources) {
        if (!src || src->kind == "apple") continue;
        const auto dest = meta_destination(ctx, src->path, src->kind);
        if (!dest) continue;
        auto lock = std::make_unique<xmp::FileEditLock>(dest->path, std::try_to_lock);
        if (!lock->owns_lock()) {
            st->busy.push_back(id);
            continue;
        }
        st->locks.push_back(std::move(lock));
        locked_ids.push_back(id);
        locked_paths.push_back(dest->path);
    }
    if (!locked_ids.empty()) {
        auto r = ctx.read_pool->lock();
        auto snapshot = quillo_core::db::Transaction::begin(*r);
        st->settings = settings ? *settings : ms::MetaSettings::load_from(*r);
        auto rows = store::photo_write_back_rows_of(*r, locked_ids, ms::kAltLanguagesKey);
        bool names_needed = false;
        if (rows)
            for (const auto& [_, p] : *rows) names_needed = names_needed || kw::needs_name_choices(p.detections);
        std::optional<store::SpeciesNameChoices> choices;
        if (rows && names_needed)
            if (auto c = store::species_name_choices_all(*r)) choices = std::move(*c);
        if (rows && (!names_needed || choices)) {
            if (choices) st->choices = std::move(*choices);
            for (std::size_t i = 0; i < locked_ids.size(); ++i)
                if (auto it = rows->find(locked_ids[i]); it != rows->end())
                    st->rows.emplace(locked_ids[i], RowsAhead{locked_paths[i], std::move(it->second)});
        }
        // Without a stored id the first photo's document creates it on the writer.
        st->install_id = quillo_core::share::stored_install_id(*r);
    }
    if (st->rows.empty()) st->locks.clear();
    st->read = st->rows.size();
    state_ = std::move(st);
    tl_ahead = state_.get();
}

RouteReadAhead::~RouteReadAhead() {
    if (state_ && tl_ahead == state_.get()) tl_ahead = nullptr;
}

std::size_t RouteReadAhead::rows_read() const { return state_ ? state_->read : 0; }

bool RouteReadAhead::busy(std::string_view lr_id) const {
    return state_ && std::find(state_->busy.begin(), state_->busy.end(), lr_id) != state_->busy.end();
}

std::optional<std::optional<store::PhotoSource>> read_ahead_source(std::string_view lr_id) {
    if (!tl_ahead) return std::nullopt;
    const auto it = tl_ahead->sources.find(lr_id);
    if (it == tl_ahead->sources.end()) return std::nullopt;
    return it->second;
}

std::optional<std::string> read_ahead_install_id() {
    if (!tl_ahead) return std::nullopt;
    return tl_ahead->install_id;
}

}  // namespace quillo_tauri::server
