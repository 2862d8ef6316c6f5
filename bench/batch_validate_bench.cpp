// One batch validation of 10,000 boxes (1,000 folder photos of raw files,
// ten boxes each) with its keyword delivery into new XMP sidecars, the whole
// road: selection, planning, one transaction, conservation scores and
// journal, delivery on four workers, the file state. Beside it, in the same
// run, exiftool writing the same keywords (the leaves and the hierarchical
// paths the program wrote) into the same sidecars in one invocation.
//
// Durability: every sidecar write of the program is flushed (file, then
// folder) and followed by its database updates; exiftool flushes nothing.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "app/review/batch_validate.h"
#include "app/runtime/settings_mirrors.h"
#include "app/wiring/batch_validate_services.h"
#include "app/wiring/decision_delivery.h"
#include "app/wiring/state.h"
#include "core/migrations/migrations.h"

namespace fs = std::filesystem;
namespace srv = quillo_tauri::server;

namespace {

// The row inserts, the reply check and the argument file all run to this count, so the two
// benchmarks handle the same photos.
constexpr int kPhotos = 1000;
// Boxes sit side by side at x = 0.09 * k. With ten, the last starts at 0.81 and ends at 0.86; a
// twelfth would start at 0.99 and cross the right edge at 1.
constexpr int kBoxesPerPhoto = 10;
// A tit named with its whole lineage, so planning needs no taxonomy database.
const char* kCandidates =
    R"([{"label":"Parus major","commonName":"Great Tit","confidence":0.9,)"
    R"("taxonomy":{"kingdom":"Animalia","phylum":"Chordata","class":"Aves","order":"Passeriformes",)"
    R"("family":"Paridae","genus":"Parus","species":"major"}}])";

// The constructor reports failure by returning early with `state` empty, so a benchmark must test
// `state` before using it.
struct Library {
    fs::path dir;
    std::optional<srv::ServerState> state;
    std::vector<std::string> lr_ids;

    Library() {
        // mkdtemp overwrites the X's in place, hence the mutable string. `dir` is set only on
        // success, so the destructor has nothing to remove otherwise.
        std::string tmpl = (fs::temp_directory_path() / "quillo-batch-bench-XXXXXX").string();
        if (::mkdtemp(tmpl.data()) == nullptr) return;
        dir = tmpl;
        auto gate = quillo_core::db::DbGate::open((dir / "quillo.duckdb").string());
        if (!gate) return;
        fs::create_directories(dir / "raw");
        {
            // The writer lock lives only in this block, so it is released before the server state
            // is built on the same gate.
            auto w = gate->writer->lock();
            if (!quillo_core::database_migrations::run_migrations(*w)) return;
            if (!w->execute("INSERT INTO catalogs (name, path, kind) VALUES ('F', ?, 'folder')",
                            quillo_core::db::params(dir.string())))
                return;
            // These ids and files must match the rows the SQL below makes from range(kPhotos): for
            // i = 7, id raw:7 and file raw/IMG_7.CR2.
            for (int i = 0; i < kPhotos; ++i) {
                lr_ids.push_back("raw:" + std::to_string(i));
                std::ofstream(raw(i)).put('x');
            }
            if (!w->execute("INSERT INTO images (lr_id, catalog, lr_path) SELECT 'raw:' || i, 'F', ? || '/IMG_' || i "
                            "|| '.CR2' FROM range(?) t(i)",
                            quillo_core::db::params((dir / "raw").string(), kPhotos)))
                return;
            // The cross join gives each image ten rows, 1,000 x 10 = 10,000 boxes, all in
            // to_review.
            if (!w->execute("INSERT INTO detections (image_id, candidates, state, rtdetr_confidence, bbox_x, bbox_y, "
                            "bbox_w, bbox_h, animal_class) SELECT im.id, ?, 'to_review', 0.9, 0.09 * k, 0.1, 0.05, "
                            "0.05, 'bird' FROM images im, range(?) t(k)",
                            quillo_core::db::params(kCandidates, kBoxesPerPhoto)))
                return;
        }
        fs::create_directories(dir / "thumbnails");
        auto built = srv::ServerState::build({*gate, dir, dir / "thumbnails", nullptr, nullptr});
        if (!built) return;
        state.emplace(std::move(*built));
        // Set on the running state's mirror, not in the settings table, before any benchmark asks
        // for a validation.
        state->mirrors->auto_write_hierarchical.set(true);
    }
    ~Library() {
        // Members are destroyed only after this body, so the state has to go first, while its
        // database folder still exists.
        state.reset();
        std::error_code ec;
        if (!dir.empty()) fs::remove_all(dir, ec);
    }
    fs::path raw(int i) const { return dir / "raw" / ("IMG_" + std::to_string(i) + ".CR2"); }
    fs::path sidecar(int i) const { return dir / "raw" / ("IMG_" + std::to_string(i) + ".xmp"); }
};

// Built on the first call and kept until exit: the exiftool benchmark needs the sidecars that the
// batch validation leaves here.
Library& library() {
    static Library l;
    return l;
}

std::string capture(const std::string& cmd) {
    std::string out;
    if (FILE* p = ::popen(cmd.c_str(), "r")) {
        char buf[4096];
        // A failed popen or a silent command both end as an empty string; the command's exit
        // status is not kept.
        for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
        ::pclose(p);
    }
    return out;
}

void BM_BatchValidateIntoSidecars(benchmark::State& state) {
    Library& l = library();
    if (!l.state) return state.SkipWithError("cannot build the server state");
    const auto services = srv::batch_validate_services(*l.state, srv::decision_delivery(*l.state));
    nlohmann::json reply;
    for (auto _ : state) {
        srv::BatchValidateBody body;
        body.lr_ids = l.lr_ids;
        body.species = "Parus major";
        reply = srv::batch_validate_core(*l.state, services, std::move(body));
    }
    // Both figures count photos, not boxes: 1,000 is expected here although 10,000 boxes are
    // decided.
    if (reply.value("validated", 0) != kPhotos || reply.value("keywordsQueued", 0) != kPhotos)
        return state.SkipWithError(("batch did not decide every photo: " + reply.dump()).c_str());
    if (!fs::exists(l.sidecar(kPhotos - 1))) return state.SkipWithError("no sidecar written");
    // Items are photos, so the rate reads as photos per second; the box total is a separate
    // counter.
    state.SetItemsProcessed(state.iterations() * kPhotos);
    state.counters["boxes"] = kPhotos * kBoxesPerPhoto;
    state.counters["flushed"] = 1;
}

// The same keywords into the same sidecars: what the program wrote into the
// first one, read back by exiftool itself.
void BM_ExiftoolSameSidecars(benchmark::State& state) {
    Library& l = library();
    if (!l.state) return state.SkipWithError("cannot build the server state");
    if (!fs::exists(l.sidecar(0))) return state.SkipWithError("run after the batch validation");
    // With exceptions off, unreadable output becomes a discarded value, which the array test below
    // turns into a skip.
    const auto doc = nlohmann::json::parse(
        capture("exiftool -j -struct -XMP-dc:Subject -XMP-lr:HierarchicalSubject '" + l.sidecar(0).string() + "'"),
        nullptr, false);
    if (!doc.is_array() || doc.empty()) return state.SkipWithError("exiftool cannot read the program's sidecar");
    const fs::path args = l.dir / "sidecars.args";
    {
        std::ofstream out(args);
        // Without this, exiftool would keep an _original copy beside each sidecar.
        out << "-overwrite_original\n";
        // exiftool's JSON gives a list for several values but a bare string for one, so both forms
        // are handled. Each becomes its own line, such as -XMP-dc:Subject=Parus major; an absent
        // tag, passed as null, writes nothing.
        auto each = [&](const char* tag, const nlohmann::json& v) {
            if (v.is_array())
                for (const auto& e : v) out << "-" << tag << "=" << e.get<std::string>() << "\n";
            else if (v.is_string())
                out << "-" << tag << "=" << v.get<std::string>() << "\n";
        };
        each("XMP-dc:Subject", doc[0].value("Subject", nlohmann::json()));
        each("XMP-lr:HierarchicalSubject", doc[0].value("HierarchicalSubject", nlohmann::json()));
        for (int i = 0; i < kPhotos; ++i) out << l.sidecar(i).string() << "\n";
    }
    // One process takes all the sidecars from the argument file, so exiftool's start-up is paid
    // once.
    const std::string cmd = "exiftool -q -@ '" + args.string() + "' >/dev/null 2>&1";
    for (auto _ : state)
        if (std::system(cmd.c_str()) != 0) state.SkipWithError("exiftool failed");
    state.SetItemsProcessed(state.iterations() * kPhotos);
    state.counters["flushed"] = 0;
}

}  // namespace

// One iteration, because the run uses up its to_review boxes. Real time counts work done on other
// threads or in a child process, which the main thread's CPU time would miss. This registration
// must stay ahead of the exiftool one.
BENCHMARK(BM_BatchValidateIntoSidecars)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_ExiftoolSameSidecars)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK_MAIN();
