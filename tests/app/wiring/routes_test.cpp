/*
 * Builds the server's route table from a fixture state and holds it against a written list, row by
 * row. Each entry the router returns becomes one line of text giving method, path, body kind, body
 * limit, access and lane, and the test compares these lines with the expected ones by position. No
 * server is started and no handler is called: only what was registered is examined. Because
 * position counts as well as content, a route added, dropped, moved or given other options needs
 * the matching edit in the list.
 */
#include "app/wiring/routes.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <fmt/format.h>

#include "tests/app/wiring/state_fixture.h"

namespace {

using namespace quillo_tauri::server;

// One line per route: what the server checks before the handler runs. A
// body limit written as "default" is one the route does not set itself.
std::string describe(const RouteEntry& r) {
    // The last branch takes whatever is neither json nor multipart, so a kind added to BodyKind
    // later would print as "any" until it gets a branch of its own. The word is part of the
    // compared text: POST /settings gives "json", POST /image-hires gives "multipart" and GET
    // /settings gives "any". If POST /settings lost its json setting, its row would read body=any
    // and differ from the list.
    const char* body = r.options.body == BodyKind::json        ? "json"
                       : r.options.body == BodyKind::multipart ? "multipart"
                                                               : "any";
    // Only the two guarded kinds are named; anything else falls through to "open". No row of the
    // list says access=open, so a route that stops asking for the token cannot match its row. The
    // cookie form is expected on four GET routes: /thumbnail/{lr_id}, /image-hires/{lr_id},
    // /system-icon and /v1/photos/{id}/thumbnail. A fifth route that began to accept the cookie
    // would print token_or_cookie where the list has token, and fail in the same way.
    const char* access = r.options.access == Access::token             ? "token"
                         : r.options.access == Access::token_or_cookie ? "token_or_cookie"
                                                                       : "open";
    // Heavy is the fallback here, so a new Lane value would read as "heavy" until it is named. One
    // path can have different lanes for its methods: GET /settings is light while POST /settings
    // is heavy. The flood test in lanes_test.cpp leans on two of these rows: it queues many GET
    // /detections, which is heavy, and expects GET /heartbeat, which is io, to answer meanwhile.
    const char* lane = r.options.lane == Lane::io ? "io" : r.options.lane == Lane::light ? "light" : "heavy";
    // The test is whether a limit is present, not how large it is: a route that set 0 would print
    // "0", not "default". A route that spelled out the same number the server uses by default
    // would print that number too, and so differ from its row. The limits expected in the list are
    // byte counts: 134217728 is 128 * 1024 * 1024, for the two multipart uploads /image-hires and
    // /identify, and 67108864 is 64 * 1024 * 1024, for /collections/sync.
    std::string limit = r.options.body_limit ? std::to_string(*r.options.body_limit) : "default";
    // The field order, the names before each equals sign and the single spaces must be those of
    // the list, since whole strings are compared: a change to this format breaks every row at
    // once. The pattern is printed with its placeholders as registered, so renaming {lr_id} to
    // {id} in a route shows as a difference although the path would match the same requests. For
    // the first route the result is "GET /settings body=any limit=default access=token
    // lane=light".
    return fmt::format("{} {} body={} limit={} access={} lane={}", r.method, r.pattern, body, limit, access, lane);
}

// Every route of the server in registration order. Moving where a route is
// registered must leave this list as it is: a lost route, a changed body
// limit, a route that no longer asks for the token or one that moved to
// another lane shows here.
const std::vector<std::string> kRoutes = {
        "GET /settings body=any limit=default access=token lane=light",
        "POST /settings body=json limit=default access=token lane=heavy",
        "POST /admin/reset body=any limit=default access=token lane=heavy",
        "POST /admin/reset-gpu-accel body=any limit=default access=token lane=heavy",
        "POST /admin/pin-cpu-encoder body=any limit=default access=token lane=heavy",
        "GET /batch body=any limit=default access=token lane=io",
        "GET /batch/processed-ids body=any limit=default access=token lane=io",
        "POST /batch/control body=json limit=default access=token lane=heavy",
        "POST /batch/progress body=any limit=default access=token lane=io",
        "POST /batch/scan-progress body=any limit=default access=token lane=io",
        "POST /batch/done body=any limit=default access=token lane=heavy",
        "POST /processing/done body=any limit=default access=token lane=io",
        "POST /reacquire body=json limit=default access=token lane=heavy",
        "POST /rerun body=json limit=default access=token lane=heavy",
        "GET /rerun/preview body=any limit=default access=token lane=heavy",
        "POST /iucn/recompute body=any limit=default access=token lane=heavy",
        "POST /aesthetics/recompute body=any limit=default access=token lane=heavy",
        "POST /bioclip/skip-pending body=any limit=default access=token lane=heavy",
        "POST /thumbnails/recalculate body=any limit=default access=token lane=heavy",
        "GET /thumbnails/recalculate body=any limit=default access=token lane=io",
        "GET /validate-progress body=any limit=default access=token lane=io",
        "GET /heartbeat body=any limit=default access=token lane=io",
        "GET /debug/apple-status body=any limit=default access=token lane=io",
        "GET /debug/apple-metadata body=any limit=default access=token lane=heavy",
        "GET /debug/photokit-helper body=any limit=default access=token lane=heavy",
        "POST /debug/apple-probe body=any limit=default access=token lane=heavy",
        "POST /debug/apple-ladder body=json limit=default access=token lane=heavy",
        "POST /debug/apple-prefetch body=json limit=default access=token lane=heavy",
        "POST /debug/apple-localfirst body=json limit=default access=token lane=heavy",
        "POST /debug/apple-edited body=json limit=default access=token lane=heavy",
        "POST /debug/apple-parity body=json limit=default access=token lane=heavy",
        "GET /thumbnail/{lr_id} body=any limit=default access=token_or_cookie lane=heavy",
        "GET /thumbnail/{lr_id}/reveal body=any limit=default access=token lane=heavy",
        "POST /image-hires body=multipart limit=134217728 access=token lane=heavy",
        "GET /image-hires/{lr_id} body=any limit=default access=token_or_cookie lane=io",
        "POST /thumbnail/{lr_id}/local-hires body=any limit=default access=token lane=heavy",
        "GET /detections body=any limit=default access=token lane=heavy",
        "GET /image-ids body=any limit=default access=token lane=heavy",
        "POST /images/no-detections body=json limit=default access=token lane=heavy",
        "GET /tree body=any limit=default access=token lane=heavy",
        "GET /browse-shots body=any limit=default access=token lane=heavy",
        "POST /browse-shots body=json limit=default access=token lane=heavy",
        "GET /collections body=any limit=default access=token lane=heavy",
        "GET /collection/{id}/shots body=any limit=default access=token lane=heavy",
        "GET /collection/{id}/species/{name} body=any limit=default access=token lane=heavy",
        "GET /filter/options body=any limit=default access=token lane=heavy",
        "POST /source/add body=json limit=default access=token lane=heavy",
        "POST /source/scan body=json limit=default access=token lane=heavy",
        "POST /source/classify-drop body=json limit=default access=token lane=heavy",
        "POST /source/independent/add body=json limit=default access=token lane=heavy",
        "GET /source/independent/last-drop body=any limit=default access=token lane=light",
        "POST /source/independent/remove-photo body=json limit=default access=token lane=heavy",
        "GET /source/report body=any limit=default access=token lane=heavy",
        "POST /source/report.csv body=json limit=default access=token lane=heavy",
        "GET /source/scope/tree body=any limit=default access=token lane=heavy",
        "GET /source/metadata/catchup body=any limit=default access=token lane=light",
        "POST /source/metadata body=json limit=default access=token lane=heavy",
        "POST /catalog/remove body=json limit=default access=token lane=heavy",
        "POST /photo/open-in-photolab body=json limit=default access=token lane=heavy",
        "GET /system-icon body=any limit=default access=token_or_cookie lane=heavy",
        "POST /open-external body=json limit=default access=token lane=heavy",
        "POST /source/exclusion body=json limit=default access=token lane=heavy",
        "GET /source/tree body=any limit=default access=token lane=heavy",
        "POST /source/scope/count body=json limit=default access=token lane=heavy",
        "POST /identify body=multipart limit=134217728 access=token lane=heavy",
        "GET /keywords/sample body=any limit=default access=token lane=heavy",
        "POST /pending-keywords/flush body=json limit=default access=token lane=heavy",
        "GET /keywords/rewrite/preview body=any limit=default access=token lane=heavy",
        "POST /keywords/rewrite/start body=json limit=default access=token lane=heavy",
        "GET /keywords/rewrite/status body=any limit=default access=token lane=io",
        "POST /keywords/rewrite/cancel body=any limit=default access=token lane=io",
        "POST /keyword-check body=json limit=default access=token lane=heavy",
        "POST /keyword-check/resolve body=json limit=default access=token lane=heavy",
        "GET /pending-keywords body=any limit=default access=token lane=heavy",
        "GET /pending-keywords/flush-status body=any limit=default access=token lane=io",
        "POST /pending-keywords/clear body=json limit=default access=token lane=heavy",
        "POST /lr-keywords/report body=json limit=default access=token lane=heavy",
        "POST /pending-action body=json limit=default access=token lane=heavy",
        "GET /pending-actions body=any limit=default access=token lane=heavy",
        "POST /pending-actions/ack body=json limit=default access=token lane=heavy",
        "POST /heartbeat body=multipart limit=default access=token lane=io",
        "POST /lightroom/wake body=any limit=default access=token lane=heavy",
        "POST /lightroom/launch body=any limit=default access=token lane=heavy",
        "POST /lightroom/open-result body=json limit=default access=token lane=heavy",
        "POST /bring-to-front body=any limit=default access=token lane=io",
        "POST /open-in-quillo body=json limit=default access=token lane=heavy",
        "POST /open-in-quillo/claim body=any limit=default access=token lane=io",
        "POST /lr-scope/count body=json limit=default access=token lane=heavy",
        "GET /lr-scope/tree body=any limit=default access=token lane=heavy",
        "GET /lr-scope/ids body=any limit=default access=token lane=io",
        "POST /lr-selection/report body=json limit=default access=token lane=io",
        "GET /debug/dump-selection body=any limit=default access=token lane=io",
        "GET /debug/last-selection body=any limit=default access=token lane=io",
        "POST /collections/sync body=json limit=67108864 access=token lane=heavy",
        "GET /thesaurus body=any limit=default access=token lane=heavy",
        "PUT /thesaurus body=json limit=default access=token lane=heavy",
        "POST /thesaurus/import body=json limit=default access=token lane=heavy",
        "POST /lr-keywords/import body=json limit=default access=token lane=heavy",
        "GET /taxonomy/common-names body=any limit=default access=token lane=light",
        "POST /taxonomy/common-names body=json limit=default access=token lane=light",
        "GET /taxonomy/name-options body=any limit=default access=token lane=light",
        "POST /taxonomy/name-counts body=json limit=default access=token lane=light",
        "POST /taxonomy/name-choice body=json limit=default access=token lane=heavy",
        "GET /taxonomy/locales body=any limit=default access=token lane=light",
        "GET /taxonomy/search body=any limit=default access=token lane=light",
        "GET /taxonomy/alias-search body=any limit=default access=token lane=light",
        "GET /taxonomy/old-name-search body=any limit=default access=token lane=light",
        "GET /taxonomy/subspecies-search body=any limit=default access=token lane=light",
        "GET /geo/countries body=any limit=default access=token lane=light",
        "GET /geo/land body=any limit=default access=token lane=io",
        "GET /geo/outlines body=any limit=default access=token lane=io",
        "GET /geo/places/search body=any limit=default access=token lane=light",
        "POST /images/{lr_id}/location body=json limit=default access=token lane=heavy",
        "GET /taxonomy/regional-form body=any limit=default access=token lane=light",
        "GET /taxonomy/regional-forms body=any limit=default access=token lane=light",
        "GET /taxonomy/{id}/children body=any limit=default access=token lane=heavy",
        "GET /taxonomy/{id}/ancestors body=any limit=default access=token lane=heavy",
        "GET /taxonomy/{id}/profile body=any limit=default access=token lane=heavy",
        "GET /taxonomy/links body=any limit=default access=token lane=heavy",
        "GET /taxonomy/synonyms body=any limit=default access=token lane=heavy",
        "GET /taxonomy/range body=any limit=default access=token lane=heavy",
        "GET /species-lists body=any limit=default access=token lane=heavy",
        "POST /species-lists body=json limit=default access=token lane=heavy",
        "GET /species-lists/{id} body=any limit=default access=token lane=heavy",
        "PUT /species-lists/{id} body=json limit=default access=token lane=heavy",
        "DELETE /species-lists/{id} body=any limit=default access=token lane=heavy",
        "POST /species-lists/active body=json limit=default access=token lane=heavy",
        "POST /species-lists/generate body=json limit=default access=token lane=heavy",
        "GET /taxonomy/overview body=any limit=default access=token lane=heavy",
        "GET /taxonomy/marine body=any limit=default access=token lane=heavy",
        "POST /taxonomy/marine body=json limit=default access=token lane=heavy",
        "GET /species-catalog-size body=any limit=default access=token lane=heavy",
        "POST /taxonomy/resolve-candidates body=json limit=default access=token lane=heavy",
        "GET /models/status body=any limit=default access=token lane=light",
        "GET /packs body=any limit=default access=token lane=light",
        "GET /models/progress body=any limit=default access=token lane=io",
        "POST /models/download body=any limit=default access=token lane=io",
        "GET /models/insect-index body=any limit=default access=token lane=light",
        "POST /models/insect-index body=any limit=default access=token lane=io",
        "GET /models/breed body=any limit=default access=token lane=light",
        "POST /models/breed body=any limit=default access=token lane=io",
        "GET /models/breed/labels body=any limit=default access=token lane=io",
        "GET /models/focus-advanced body=any limit=default access=token lane=light",
        "POST /models/focus-advanced body=any limit=default access=token lane=io",
        "GET /photo-sidecars body=any limit=default access=token lane=light",
        "GET /images/{lr_id}/file-sync body=any limit=default access=token lane=heavy",
        "GET /images/{lr_id}/location body=any limit=default access=token lane=heavy",
        "POST /image-metadata body=json limit=default access=token lane=heavy",
        "POST /settings/sync/fields body=json limit=default access=token lane=heavy",
        "POST /sync/preview body=json limit=default access=token lane=heavy",
        "POST /detections/{id}/bbox body=json limit=default access=token lane=heavy",
        "POST /detections/manual body=json limit=default access=token lane=heavy",
        "POST /refine body=json limit=default access=token lane=heavy",
        "POST /detections/reclassify body=json limit=default access=token lane=heavy",
        "POST /detections/{id}/delete body=any limit=default access=token lane=heavy",
        "POST /detections/restore body=json limit=default access=token lane=heavy",
        "POST /detections/{id}/validate body=json limit=default access=token lane=heavy",
        "POST /detections/batch-validate body=json limit=default access=token lane=heavy",
        "POST /detections/{id}/form body=json limit=default access=token lane=heavy",
        "POST /detections/batch-form body=json limit=default access=token lane=heavy",
        "POST /detections/{id}/breed body=json limit=default access=token lane=heavy",
        "POST /models/breed/one body=json limit=default access=token lane=heavy",
        "POST /detections/{id}/keywords body=json limit=default access=token lane=heavy",
        "POST /lrcloud/connect body=any limit=default access=token lane=light",
        "GET /lrcloud/status body=any limit=default access=token lane=light",
        "GET /source/lrcloud/albums body=any limit=default access=token lane=heavy",
        "POST /lrcloud/disconnect body=any limit=default access=token lane=heavy",
        "POST /source/lrcloud/reveal body=json limit=default access=token lane=heavy",
        "POST /debug/lrcloud/album-probe/cleanup body=any limit=default access=token lane=heavy",
        "POST /debug/lrcloud/album-probe body=json limit=default access=token lane=heavy",
        "GET /catalogs body=any limit=default access=token lane=heavy",
        "GET /catalog/remove-progress body=any limit=default access=token lane=light",
        "GET /catalog/preview-coverage body=any limit=default access=token lane=heavy",
        "POST /catalog/relink body=json limit=default access=token lane=heavy",
        "GET /orphans body=any limit=default access=token lane=heavy",
        "POST /orphans/remove body=json limit=default access=token lane=heavy",
        "POST /debug/dump-keywords body=json limit=default access=token lane=io",
        "GET /debug/lr-keywords/{lr_id} body=any limit=default access=token lane=io",
        "POST /audit/counts/start body=json limit=default access=token lane=heavy",
        "POST /lr-audit/report body=json limit=default access=token lane=light",
        "GET /audit/counts body=any limit=default access=token lane=light",
        "POST /google/connect body=any limit=default access=token lane=light",
        "POST /google/disconnect body=any limit=default access=token lane=heavy",
        "GET /google/status body=any limit=default access=token lane=heavy",
        "POST /source/google/reveal body=json limit=default access=token lane=heavy",
        "POST /catalog/open body=json limit=default access=token lane=heavy",
        "GET /stacks body=any limit=default access=token lane=heavy",
        "GET /stacks/readiness body=any limit=default access=token lane=heavy",
        "POST /stacks/exclude body=json limit=default access=token lane=heavy",
        "POST /stacks/cover body=json limit=default access=token lane=heavy",
        "POST /stacks/apply body=json limit=default access=token lane=heavy",
        "GET /trips body=any limit=default access=token lane=heavy",
        "POST /trips body=json limit=default access=token lane=heavy",
        "PUT /trips/{id} body=json limit=default access=token lane=heavy",
        "DELETE /trips/{id} body=any limit=default access=token lane=heavy",
        "POST /trips/resolve body=json limit=default access=token lane=heavy",
        "POST /trips/import/preview body=json limit=default access=token lane=heavy",
        "POST /trips/import body=json limit=default access=token lane=heavy",
        "GET /v1/photos/{id}/thumbnail body=any limit=default access=token_or_cookie lane=heavy",
        "GET /v1/sources body=any limit=default access=token lane=heavy",
};

using RouteTable = ingest_test::StateFixture;

// Uses the shared fixture only for its state, which SetUp has built over a migrated database
// before this body runs. The check has two parts: the text of each row, and the presence of a
// handler, which the text does not show. When a route is added on purpose, its line goes into the
// list at the place where it is registered, not at the end by habit.
TEST_F(RouteTable, EveryRouteKeepsItsMethodPathAndOptions) {
    // The router is kept in a named variable so that it outlives the loop over its routes, whether
    // routes() hands back a reference or a copy. The fixture passes null for the last two parts of
    // the state, and the full list is expected all the same: registration may not depend on those
    // parts being there.
    Router router = build_router(state);
    // The rows are gathered first and compared afterwards, so that the number of routes can be
    // checked before any index is used. Each row is a string of its own and holds nothing that
    // points back into the router.
    std::vector<std::string> got;
    // The order is the one routes() gives, and it is left unsorted on purpose of the comparison:
    // sorting both sides would hide a route whose registration moved. Entries are taken by
    // reference, which spares a copy of each handler.
    for (const auto& r : router.routes()) {
        // The row is stored before the handler is looked at, so an entry without a handler still
        // takes its place. Left out, it would shift the rows after it and turn one failure into
        // many.
        got.push_back(describe(r));
        // A route can have the right method, path and options and still have nothing to run, which
        // the comparison of rows would let pass. This is an expectation, not an assertion, so that
        // one empty handler does not keep the remaining routes from being checked. The description
        // is streamed into the message to name the route, as the failed condition alone would not
        // say which one it was.
        EXPECT_TRUE(r.handler) << describe(r);
    }
    // This has to stop the test, because the loop below indexes both vectors with the size of one.
    // With more routes than rows, it would read past the end of the list; with fewer, the missing
    // tail would go unnoticed. If only the last route, GET /v1/sources, were lost, every remaining
    // row would still match and the size alone would tell. The price is that a wrong count reports
    // two numbers and no route name.
    ASSERT_EQ(got.size(), kRoutes.size());
    // Every differing position is reported, not only the first. Numbers start at 0, so "route #3"
    // is POST /admin/reset-gpu-accel. The pattern of failures tells what happened: one row means a
    // changed option or a replaced route, two neighbouring rows mean a swap, and a route moved
    // from position 2 to position 5 makes rows 2, 3, 4 and 5 differ, since those between slide up
    // by one.
    for (std::size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], kRoutes[i]) << "route #" << i;
}

}  // namespace
