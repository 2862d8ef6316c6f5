// Metadata routing over 1,000 JPEGs (copies of darknet's eagle.jpg, written
// into themselves) and 1,000 raw photos with sidecars: title, description,
// headline and keywords from the templates, the GPS position and country,
// and the analysis block, one routing call per photo with the batch's one
// settings copy. Beside it, in the same run, exiftool writes the same four
// fields and the place to the same files in one invocation (argument file);
// it has no definition of the program's own namespace, so it writes no
// analysis block. Our writes are flushed (fsync before and after the
// rename); exiftool's are not. The routing runs one call at a time, each
// photo committing alone, and as the batch callers run it (over copies of
// the same files): 16 photos a group, their facts read ahead together and
// their database work committed together.
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "app/metadata/file_writes.h"
#include "app/metadata/route_metadata.h"
#include "app/runtime/settings_mirrors.h"
#include "app/wiring/state.h"
#include "bench_support.h"
#include "core/migrations/migrations.h"

namespace fs = std::filesystem;
namespace srv = quillo_tauri::server;
namespace ms = quillo_core::metadata_sync;

namespace {

constexpr int kFiles = 1000;

struct Library {
    fs::path root;
    std::optional<srv::ServerState> state;
    ms::MetaSettings settings;
    std::vector<std::string> jpegs, raws;
    std::vector<std::string> grouped_jpegs, grouped_raws;  // the same, for the grouped routing
    std::string error;

    Library() {
        const auto home = quillo_bench::bench_home("route-bench");
        if (!home) {
            error = "no temporary folder";
            return;
        }
        root = *home;
        const fs::path eagle = quillo_bench::fixtures() / "darknet" / "eagle.jpg";
        if (!fs::exists(eagle)) {
            error = "eagle.jpg missing: run scripts/bootstrap";
            return;
        }
        auto gate = quillo_core::db::DbGate::open((root / "q.duckdb").string());
        if (!gate) {
            error = gate.error().to_string();
            return;
        }
        fill(*gate->writer->lock(), eagle);
        fs::create_directories(root / "thumbnails");
        auto s = srv::ServerState::build({*gate, root, root / "thumbnails", nullptr, nullptr});
        if (!s) {
            error = s.error().to_string();
            return;
        }
        state.emplace(std::move(*s));
    }

    void fill(quillo_core::db::Connection& c, const fs::path& eagle) {
        auto* w = &c;
        (void)quillo_core::database_migrations::run_migrations(*w);
        (void)w->exec("INSERT INTO catalogs (name, kind) VALUES ('F', 'folder')");
        (void)w->exec("INSERT INTO settings (key, value) VALUES ('auto_write_keywords_jpeg', '1'), "
                      "('auto_write_location', '1'), ('sync.title.enabled', '1'), ('sync.description.enabled', '1'), "
                      "('sync.headline.enabled', '1'), ('sync.title.template', '{specie}'), "
                      "('sync.description.template', 'An image of {specie} taken on {date}'), "
                      "('sync.headline.template', '{specie} in {location}'), ('sync.keywords.template', '{specie}')");
        fs::create_directories(root / "photos");
        for (int i = 0; i < kFiles; ++i) {
            jpegs.push_back((root / "photos" / fmt::format("IMG_{}.jpg", i)).string());
            fs::copy_file(eagle, jpegs.back());
            raws.push_back((root / "photos" / fmt::format("RAW_{}.CR2", i)).string());
            std::ofstream(raws.back()) << "raw";
            grouped_jpegs.push_back((root / "photos" / fmt::format("GIMG_{}.jpg", i)).string());
            fs::copy_file(eagle, grouped_jpegs.back());
            grouped_raws.push_back((root / "photos" / fmt::format("GRAW_{}.CR2", i)).string());
            std::ofstream(grouped_raws.back()) << "raw";
        }
        for (const auto* list : {&jpegs, &raws, &grouped_jpegs, &grouped_raws})
            for (std::size_t i = 0; i < list->size(); ++i)
                (void)w->execute("INSERT INTO images (lr_id, catalog, lr_path, lat, lon, country, country_code, "
                                 "location, location_manual, captured_at) VALUES (?, 'F', ?, 48.8566, 2.3522, "
                                 "'France', 'fr', 'Paris', TRUE, '2024-05-01 10:00:00')",
                                 quillo_core::db::params((*list)[i], (*list)[i]));
        (void)w->exec("INSERT INTO detections (image_id, state, validated_species, candidates, bbox_x, bbox_y, bbox_w, "
                      "bbox_h, rtdetr_confidence) SELECT id, 'validated', 'Haliaeetus leucocephalus', "
                      "'[{\"label\": \"Haliaeetus leucocephalus\", \"score\": 0.93}]', 0.1, 0.1, 0.5, 0.5, 0.9 FROM images");
        settings = ms::MetaSettings::load_from(*w);
    }
    ~Library() {
        state.reset();
        std::error_code ec;
        if (!root.empty()) fs::remove_all(root, ec);
    }

    // exiftool's argument file writing the same values to `files`.
    fs::path argfile(const std::vector<std::string>& files, bool sidecars) {
        const fs::path p = root / (sidecars ? "sidecars.args" : "jpegs.args");
        std::ofstream out(p);
        for (const char* a :
             {"-q", "-overwrite_original", "-XMP-dc:Title=Haliaeetus leucocephalus",
              "-XMP-dc:Description=An image of Haliaeetus leucocephalus taken on 2024-05-01",
              "-XMP-photoshop:Headline=Haliaeetus leucocephalus in Paris", "-XMP-dc:Subject=Haliaeetus leucocephalus",
              "-XMP-exif:GPSLatitude=48.8566", "-XMP-exif:GPSLatitudeRef=N", "-XMP-exif:GPSLongitude=2.3522",
              "-XMP-exif:GPSLongitudeRef=E", "-XMP-photoshop:Country=France", "-XMP-iptcCore:CountryCode=FR"})
            out << a << '\n';
        for (const std::string& f : files) out << (sidecars ? fs::path(f).replace_extension("xmp").string() : f) << '\n';
        return p;
    }
};

Library& library() {
    static Library lib;
    return lib;
}

void route_all(benchmark::State& state, const std::vector<std::string>& files) {
    Library& lib = library();
    if (!lib.error.empty()) return state.SkipWithError(lib.error.c_str());
    const srv::MetadataContext ctx(*lib.state);
    for (auto _ : state)
        for (const std::string& id : files)
            if (!srv::route_metadata_with(ctx, id, true, &lib.settings)) state.SkipWithError("routing failed");
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(files.size()));
    state.counters["flushed"] = 1;
}

// As the batch callers route: `group` photos at a time, their facts read
// ahead together and their database work committed together.
void route_in_groups(benchmark::State& state, const std::vector<std::string>& files) {
    Library& lib = library();
    if (!lib.error.empty()) return state.SkipWithError(lib.error.c_str());
    const srv::MetadataContext ctx(*lib.state);
    const auto group = static_cast<std::size_t>(state.range(0));
    for (auto _ : state)
        for (std::size_t start = 0; start < files.size(); start += group) {
            const std::span<const std::string> ids(files.data() + start, std::min(group, files.size() - start));
            srv::OwnWriteGroup g(ctx);
            srv::RouteReadAhead ahead(ctx, ids, &lib.settings);
            for (const std::string& id : ids)
                if (!srv::route_metadata_with(ctx, id, true, &lib.settings)) state.SkipWithError("routing failed");
            if (!g.commit()) state.SkipWithError("group commit failed");
        }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(files.size()));
    state.counters["flushed"] = 1;
}

void exiftool_all(benchmark::State& state, const std::vector<std::string>& files, bool sidecars) {
    Library& lib = library();
    if (!lib.error.empty()) return state.SkipWithError(lib.error.c_str());
    const std::string cmd = "exiftool -@ '" + lib.argfile(files, sidecars).string() + "' >/dev/null 2>&1";
    for (auto _ : state)
        if (std::system(cmd.c_str()) != 0) state.SkipWithError("exiftool failed");
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(files.size()));
    state.counters["flushed"] = 0;
}

void BM_RouteJpegs(benchmark::State& state) { route_all(state, library().jpegs); }
void BM_RouteSidecars(benchmark::State& state) { route_all(state, library().raws); }
void BM_RouteJpegsInGroups(benchmark::State& state) { route_in_groups(state, library().grouped_jpegs); }
void BM_RouteSidecarsInGroups(benchmark::State& state) { route_in_groups(state, library().grouped_raws); }
void BM_ExiftoolJpegs(benchmark::State& state) { exiftool_all(state, library().jpegs, false); }
void BM_ExiftoolSidecars(benchmark::State& state) { exiftool_all(state, library().raws, true); }

}  // namespace

// One pass each: a second routing pass over unchanged facts writes nothing.
BENCHMARK(BM_RouteJpegs)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_RouteJpegsInGroups)->Arg(16)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_ExiftoolJpegs)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_RouteSidecars)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_RouteSidecarsInGroups)->Arg(16)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_ExiftoolSidecars)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK_MAIN();
