/*
 * Stores the references other applications give to photos and builds the link that shows a photo
 * in Vantor. Decoders turn JSON into typed bodies, handlers then take the writer for links or a
 * pooled reader for reveals, and the storage helpers work on the connection they are handed. The
 * single and batch link calls both separate an unknown photo from a failed write.
 */
#include "app/api/photo_links.h"

#include <exception>

#include <fmt/format.h>

#include "app/api/api_error.h"
#include "app/http/extract.h"
#include "app/platform/launcher.h"
#include "app/runtime/blocking_pool.h"
#include "core/sources/vantor_link.h"
#include "core/store/frame_facts.h"
#include "core/store/photo_docs.h"
#include "core/support/applog.h"

namespace quillo_tauri::server::v1 {

using nlohmann::json;
namespace store = quillo_core::store;

namespace {

// Used both as the default `app` of a link and as the name looked up in stored references and
// source links.
constexpr std::string_view kVantor = "vantor";

// Whether a source's `links` text holds an element of the sibling
// application.
bool linked_to_vantor(const std::optional<std::string>& links) {
    // Missing, broken or non-array text all mean not linked. [{"app": "vantor"}] matches, while
    // ["vantor"] does not, because elements that are not objects are skipped.
    if (!links) return false;
    const json parsed = json::parse(*links, nullptr, false);
    if (parsed.is_discarded() || !parsed.is_array()) return false;
    for (const auto& e : parsed) {
        if (!e.is_object()) continue;
        const auto app = e.find("app");
        // `is_string` has to come first: `get_ref` throws on a value of another type.
        if (app != e.end() && app->is_string() && app->get_ref<const std::string&>() == kVantor) return true;
    }
    return false;
}

}  // namespace

quillo_core::Result<bool> store_external_ref(quillo_core::db::Connection& writer, std::string_view lr_id,
                                             std::string_view app, std::string_view ref) {
    // Three outcomes: false for an unknown photo, true once stored, an error when a database call
    // fails. An error from this check returns through TRY and is not logged here, unlike a failed
    // write.
    if (!TRY(store::photo_exists(writer, lr_id))) return false;
    auto stored = store::replace_external_ref(writer, lr_id, app, ref);
    if (!stored) {
        quillo_core::applog::durable(fmt::format("external ref of {}: {}", lr_id, stored.error().to_string()));
        return std::unexpected(stored.error());
    }
    return true;
}

bool set_external_ref(quillo_core::db::Connection& writer, std::string_view lr_id, std::string_view app,
                      std::string_view ref) {
    auto stored = store_external_ref(writer, lr_id, app, ref);
    // Folds an unknown photo and a failed write into one false; callers that must tell them apart
    // use `store_external_ref`.
    return stored && *stored;
}

std::optional<std::string> vantor_url_of(quillo_core::db::Connection& conn, std::string_view lr_id) {
    auto source = store::photo_source_facts(conn, lr_id);
    if (!source || !*source) return std::nullopt;
    const auto& facts = **source;
    auto ref = store::external_ref_of(conn, lr_id, kVantor);
    // A reference that cannot be read is treated like one that was never stored, and the link is
    // still attempted from the source's facts. Failed or missing source facts, by contrast, end
    // the search above.
    const std::optional<std::string> representation = ref ? *ref : std::nullopt;
    return quillo_core::vantor_link::vantor_reveal_url(facts.kind, facts.path, lr_id, representation,
                                                       linked_to_vantor(facts.links));
}

std::map<std::string, std::string> render_sigs_of(quillo_core::db::Connection& conn, std::string_view lr_id) {
    std::map<std::string, std::string> out;
    auto rows = store::render_sig_rows(conn, lr_id);
    // A failed read gives an empty map, the same as a photo without stamps.
    if (!rows) return out;
    // One kind on several rows: the last read wins.
    for (auto& [kind, sig] : *rows) out[std::move(kind)] = std::move(sig);
    return out;
}

quillo_core::Result<LinkPhotoBody> decode_link_photo_body(const json& body) {
    if (!body.is_object())
        return quillo_core::fail("invalid type: {}, expected struct LinkPhotoBody", extract::detail::json_kind(body));
    LinkPhotoBody out;
    // {"vantor_ref": "a1"} decodes to app "vantor" and ref "a1". When `ref` is present it wins and
    // `vantor_ref` is not even looked at.
    out.app = TRY(extract::optional_field<std::string>(body, "app")).value_or(std::string(kVantor));
    auto ref = TRY(extract::optional_field<std::string>(body, "ref"));
    if (!ref) ref = TRY(extract::optional_field<std::string>(body, "vantor_ref"));
    if (!ref) return quillo_core::fail("missing field `ref`");
    out.ref = std::move(*ref);
    return out;
}

quillo_core::Result<LinkPhotosBody> decode_link_photos_body(const json& body) {
    if (!body.is_object())
        return quillo_core::fail("invalid type: {}, expected struct LinkPhotosBody", extract::detail::json_kind(body));
    const auto it = body.find("links");
    if (it == body.end()) return quillo_core::fail("missing field `links`");
    if (!it->is_array())
        return quillo_core::fail("links: invalid type: {}, expected a sequence", extract::detail::json_kind(*it));
    LinkPhotosBody out;
    out.links.reserve(it->size());
    // One bad element refuses the whole batch. Items need `photoId` and `ref`; the `vantor_ref`
    // spelling of the single form is not accepted here. The number of links is checked later, in
    // `link_photos`.
    for (const auto& e : *it) {
        if (!e.is_object())
            return quillo_core::fail("links: invalid type: {}, expected struct LinkPhotosItem",
                                     extract::detail::json_kind(e));
        LinkPhotosItem item;
        item.photo_id = TRY(extract::field<std::string>(e, "photoId"));
        item.app = TRY(extract::optional_field<std::string>(e, "app")).value_or(std::string(kVantor));
        item.ref = TRY(extract::field<std::string>(e, "ref"));
        out.links.push_back(std::move(item));
    }
    return out;
}

quillo_core::Result<RevealBody> decode_reveal_body(const json& body) {
    if (!body.is_object())
        return quillo_core::fail("invalid type: {}, expected struct RevealBody", extract::detail::json_kind(body));
    // This body spells the photo's key `lr_id`, not `photoId` as the batch links do.
    return RevealBody{TRY(extract::field<std::string>(body, "lr_id"))};
}

Response link_photo(const ApiContext& ctx, std::string_view id, const LinkPhotoBody& body) {
    // Held to the end, so the existence check and the write happen under one hold of the writer.
    auto w = ctx.writer->lock();
    auto stored = store_external_ref(*w, id, body.app, body.ref);
    // The error test must precede `*stored`, which may only be read on success.
    if (!stored) return errors::reply(errors::links_not_stored);
    if (!*stored) return errors::reply(errors::photo_not_found);
    return Response::json(json{{"app", body.app}, {"photoId", id}, {"ref", body.ref}});
}

Response link_photos(const ApiContext& ctx, const LinkPhotosBody& body) {
    // A batch of exactly `kMaxLinksPerCall` is accepted.
    if (body.links.size() > kMaxLinksPerCall) return errors::reply(errors::too_many_links);
    // Declared outside the block because the reply needs it after the writer is released.
    json missing = json::array();
    {
        // One hold for the batch: no other write interleaves with it. One
        // transaction of a few statements too, whatever the batch's size: a
        // failed write aborts it, so the batch is stored whole or not at
        // all, and a failure is never answered as a photo that is missing.
        auto w = ctx.writer->lock();
        // The lambda gives TRY a Result to return into, so each failing step leaves with `tx`
        // uncommitted and reaches the single error reply below.
        auto stored = [&]() -> quillo_core::Result<> {
            auto tx = TRY(quillo_core::db::Transaction::begin(*w));
            std::vector<std::string> ids;
            ids.reserve(body.links.size());
            for (const auto& item : body.links) ids.push_back(item.photo_id);
            const auto present = TRY(store::photos_present(*w, ids));
            std::vector<store::ExternalRef> refs;
            refs.reserve(body.links.size());
            for (const auto& item : body.links) {
                // An unknown photo does not stop the batch: its link is left out and its id
                // reported, once for every item that names it.
                if (present.contains(item.photo_id))
                    refs.push_back({item.photo_id, item.app, item.ref});
                else
                    missing.push_back(item.photo_id);
            }
            TRY(store::replace_external_refs(*w, refs));
            return tx.commit();
        }();
        if (!stored) {
            quillo_core::applog::durable(fmt::format("photo references: {}", stored.error().to_string()));
            return errors::reply(errors::links_not_stored);
        }
    }
    // Counts items, not photos: 5 links of which 2 name unknown photos give 3, even if those 3
    // share a photo. It must be computed before `missing` is moved into the reply.
    const auto linked = static_cast<std::int64_t>(body.links.size() - missing.size());
    return Response::json(json{{"linked", linked}, {"missing", std::move(missing)}});
}

Response handle_vantor_reveal(const ApiContext& ctx, platform::Launcher* launcher, const RevealBody& body) {
    std::optional<std::string> url;
    {
        // The reader is returned before the launch, so no pooled connection waits on another
        // application.
        auto r = ctx.read_pool->lock();
        url = vantor_url_of(*r, body.lr_id);
    }
    if (!url) return Response::json(json{{"error", "not_known_to_vantor"}, {"ok", false}});
    bool ok = false;
    try {
        // With no launcher, or when opening throws, `ok` stays false and the reply still carries
        // the URL.
        ok = launcher && platform::open_in_vantor(*launcher, *url);
    } catch (const std::exception& e) {
        quillo_core::applog::durable(fmt::format("[quillo] reveal in Vantor: {}", e.what()));
    }
    return Response::json(json{{"ok", ok}, {"url", *url}});
}

Response handle_vantor_reveal_url(const ApiContext& ctx, std::string_view lr_id) {
    std::optional<std::string> url;
    {
        auto r = ctx.read_pool->lock();
        url = vantor_url_of(*r, lr_id);
    }
    // The same lookup without opening anything; a photo that has no link answers with a null
    // `url`.
    return Response::json(json{{"url", url ? json(*url) : json(nullptr)}});
}

void register_reveal_routes(Router& r, const ApiContext& ctx, LauncherSource launcher) {
    r.post("/vantor/reveal", blocking_handler(*ctx.blocking, [ctx, launcher](Request& req) {
               auto body = extract::json_as<RevealBody>(req, decode_reveal_body);
               if (!body) return body.error().response();
               // The launcher is fetched anew for each request, and `l` keeps it alive while the
               // handler uses the bare pointer. An empty source passes null, which the handler
               // accepts.
               const auto l = launcher ? launcher() : nullptr;
               return handle_vantor_reveal(ctx, l.get(), *body);
           }),
           RouteOptions().json());
    r.get("/vantor/reveal-url/{lr_id}", blocking_handler(*ctx.blocking, [ctx](Request& req) {
              return handle_vantor_reveal_url(ctx, req.param("lr_id"));
          }));
}

}  // namespace quillo_tauri::server::v1
