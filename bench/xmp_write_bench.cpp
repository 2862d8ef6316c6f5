// Keyword writes into 1,000 JPEGs (copies of darknet's eagle.jpg) and into
// 1,000 sidecars, beside exiftool adding the same keywords to the same
// files in one invocation, and beside a bare read–rewrite–rename of each
// file (the I/O floor), all in one run.
//
// Durability: every write of the library and of the floor is flushed
// (fsync of the file, then of its folder, before and after the rename);
// exiftool does not flush. Goal: at least 0.8 times the floor's files per
// second, and ahead of exiftool.
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench_support.h"
#include "core/metadata/xmp/file_write.h"
#include "core/metadata/xmp/packet.h"
#include "core/support/atomic_file.h"

namespace fs = std::filesystem;
namespace xmp = quillo_core::xmp;

namespace {

constexpr int kFiles = 1000;

struct Folder {
    fs::path root;
    Folder() {
        std::string tmpl = (fs::temp_directory_path() / "quillo-xmp-bench-XXXXXX").string();
        if (::mkdtemp(tmpl.data())) root = tmpl;
    }
    ~Folder() {
        std::error_code ec;
        if (!root.empty()) fs::remove_all(root, ec);
    }
};

std::vector<fs::path> jpeg_copies(const fs::path& dir) {
    const fs::path eagle = quillo_bench::fixtures() / "darknet" / "eagle.jpg";
    std::vector<fs::path> out;
    if (!fs::exists(eagle)) return out;
    for (int i = 0; i < kFiles; ++i) {
        out.push_back(dir / ("IMG_" + std::to_string(i) + ".jpg"));
        fs::copy_file(eagle, out.back(), fs::copy_options::overwrite_existing);
    }
    return out;
}

xmp::PacketEdit add_lineage(const std::string& leaf) {
    return [leaf](const std::optional<std::string>& cur) -> std::optional<std::string> {
        std::string p = cur ? *cur : xmp::empty_packet();
        auto items = xmp::bag_items(p, "dc:subject");
        items.push_back(leaf);
        p = xmp::set_dc_subject_in_packet(p, items);
        auto paths = xmp::bag_items(p, "lr:hierarchicalSubject");
        paths.push_back("Quillo Tree Of Life|Aves|" + leaf);
        return xmp::set_tag_in_packet(p, "lr:hierarchicalSubject", xmp::kDeclLr,
                                      xmp::hierarchical_subject_block(paths));
    };
}


void BM_KeywordsIntoJpegs(benchmark::State& state) {
    Folder f;
    const auto files = jpeg_copies(f.root);
    if (files.empty()) return state.SkipWithError("eagle.jpg missing: run scripts/bootstrap");
    for (auto _ : state)
        for (const fs::path& p : files)
            if (!xmp::edit_jpeg_packet(p, add_lineage("Haliaeetus leucocephalus"))) state.SkipWithError("write failed");
    state.SetItemsProcessed(state.iterations() * kFiles);
    state.counters["flushed"] = 1;
}

void BM_KeywordsIntoSidecars(benchmark::State& state) {
    Folder f;
    for (auto _ : state)
        for (int i = 0; i < kFiles; ++i)
            if (!xmp::edit_sidecar_packet(f.root / ("IMG_" + std::to_string(i) + ".xmp"),
                                          add_lineage("Haliaeetus leucocephalus")))
                state.SkipWithError("write failed");
    state.SetItemsProcessed(state.iterations() * kFiles);
    state.counters["flushed"] = 1;
}

// The floor: read each JPEG, write the same bytes to a unique sibling with
// fsync, rename it over the file and flush the folder.
void BM_BareRewriteFloor(benchmark::State& state) {
    Folder f;
    const auto files = jpeg_copies(f.root);
    if (files.empty()) return state.SkipWithError("eagle.jpg missing: run scripts/bootstrap");
    for (auto _ : state)
        for (const fs::path& p : files) {
            auto bytes = quillo_core::read_file(p);
            if (!bytes || !quillo_core::write_file_atomic(p, *bytes)) state.SkipWithError("rewrite failed");
        }
    state.SetItemsProcessed(state.iterations() * kFiles);
    state.counters["flushed"] = 1;
}

// exiftool over the same 1,000 files in one invocation (not flushed).
void BM_Exiftool(benchmark::State& state) {
    Folder f;
    const auto files = jpeg_copies(f.root);
    if (files.empty()) return state.SkipWithError("eagle.jpg missing: run scripts/bootstrap");
    const std::string cmd = "exiftool -q -overwrite_original '-XMP-dc:Subject+=Haliaeetus leucocephalus' "
                            "'-XMP-lr:HierarchicalSubject+=Quillo Tree Of Life|Aves|Haliaeetus leucocephalus' '" +
                            f.root.string() + "' >/dev/null 2>&1";
    for (auto _ : state)
        if (std::system(cmd.c_str()) != 0) state.SkipWithError("exiftool failed");
    state.SetItemsProcessed(state.iterations() * kFiles);
    state.counters["flushed"] = 0;
}

}  // namespace

BENCHMARK(BM_KeywordsIntoJpegs)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_KeywordsIntoSidecars)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_BareRewriteFloor)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_Exiftool)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK_MAIN();
