// Batch validation as a user meets it: the built program started on a
// library of 200 JPEGs (copies of darknet's eagle.jpg, two boxes each,
// writing into JPEGs allowed), one POST /detections/batch-validate of every
// box, and the clock stopped once exiftool reads the species' keyword path
// in every file. Beside it, in the same run, exiftool writing the keywords
// the program wrote into copies of the same 200 files with one argument
// file (-@), and the bare floor of the same work: each copy read whole, the
// program's finished bytes of that photo written to a temporary sibling,
// flushed, renamed over the copy and the folder flushed.
//
// The program is asked once its start-up one-shot passes have finished
// (passes_s: from listening to the last one's end), so the figure is the
// route's own and not shared with them.
//
// Our time runs from the request to its reply when every file already reads
// with the species then (the check itself is off the clock); else to the
// first check that finds them all. Counters: ours_s, exiftool_s, floor_s
// and the ratios x_exiftool (exiftool_s / ours_s; goal >= 1.5) and x_floor
// (floor_s / ours_s; goal >= 0.5).
//
// Durability: every write of the program is flushed (file, then folder) and
// followed by its database updates; exiftool flushes nothing; the floor
// flushes as the program does.
//
// BM_SingleValidationsOverHttp is the same library decided one box at a
// time, as a user validating photo after photo does: one POST
// /detections/{id}/validate per photo (its first box), each sent once the
// one before has answered, with the same two peers beside it.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "bench_support.h"
#include "core/db/gate.h"
#include "core/migrations/migrations.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr int kPhotos = 200;
constexpr int kPort = 18917;
const char* kSpecies = "Haliaeetus leucocephalus";
const char* kCandidates =
    R"([{"label":"Haliaeetus leucocephalus","commonName":"Bald Eagle","confidence":0.9,)"
    R"("taxonomy":{"kingdom":"Animalia","phylum":"Chordata","class":"Aves","order":"Accipitriformes",)"
    R"("family":"Accipitridae","genus":"Haliaeetus","species":"leucocephalus"}}])";

std::string slurp(const fs::path& p) {
    std::ifstream in(p);
    return {std::istreambuf_iterator<char>(in), {}};
}

std::string capture(const std::string& cmd) {
    std::string out;
    if (FILE* p = ::popen(cmd.c_str(), "r")) {
        char buf[4096];
        for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
        ::pclose(p);
    }
    return out;
}

std::string quote(const std::string& s) {
    std::string out = "'";
    for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

const fs::path& eagle() {
    static const fs::path p = quillo_bench::fixtures() / "darknet" / "eagle.jpg";
    return p;
}

// How many of the folder's JPEGs exiftool reads the species' path in.
int files_with_species(const fs::path& dir) {
    const json listing = json::parse(
        capture("exiftool -j -q -XMP-lr:HierarchicalSubject -ext jpg " + quote(dir.string()) + " 2>/dev/null"),
        nullptr, false);
    if (!listing.is_array()) return 0;
    int n = 0;
    for (const auto& e : listing) {
        const json v = e.value("HierarchicalSubject", json());
        const std::string text = v.is_array() ? v.dump() : v.is_string() ? v.get<std::string>() : "";
        if (text.find(kSpecies) != std::string::npos) ++n;
    }
    return n;
}

struct Home {
    fs::path dir;
    Home() {
        std::string tmpl = (fs::temp_directory_path() / "quillo-batch-http-XXXXXX").string();
        if (::mkdtemp(tmpl.data())) dir = tmpl;
    }
    ~Home() {
        std::error_code ec;
        if (!dir.empty()) fs::remove_all(dir, ec);
    }
};

// The library, and the first box of each photo in photo order (empty when
// it could not be built).
std::vector<std::int64_t> build_library(const fs::path& home) {
    const fs::path data = home / "data", photos = home / "photos";
    fs::create_directories(data);
    fs::create_directories(photos);
    auto gate = quillo_core::db::DbGate::open((data / "quillo.duckdb").string());
    if (!gate) return {};
    auto w = gate->writer->lock();
    if (!quillo_core::database_migrations::run_migrations(*w)) return {};
    if (!w->exec("INSERT INTO catalogs (name, kind) VALUES ('F', 'folder')")) return {};
    if (!w->exec("INSERT INTO settings (key, value) VALUES ('auto_write_keywords_jpeg', '1'), "
                 "('auto_write_hierarchical', '1')"))
        return {};
    for (int i = 0; i < kPhotos; ++i) {
        const fs::path p = photos / ("IMG_" + std::to_string(i) + ".jpg");
        fs::copy_file(eagle(), p, fs::copy_options::overwrite_existing);
        if (!w->execute("INSERT INTO images (lr_id, catalog, lr_path, rev) VALUES (?, 'F', ?, 0)",
                        quillo_core::db::params("fp:" + std::to_string(i), p.string())))
            return {};
    }
    if (!w->execute(
        "INSERT INTO detections (image_id, bbox_x, bbox_y, bbox_w, bbox_h, animal_class, rtdetr_confidence, state, "
        "candidates) SELECT id, 0.1 + 0.4 * k, 0.2, 0.3, 0.4, 'bird', 0.9, 'to_review', ? FROM images, range(2) t(k)",
        quillo_core::db::params(std::string(kCandidates))))
        return {};
    std::vector<std::int64_t> first_boxes;
    auto q = w->query("SELECT min(d.id) FROM detections d JOIN images i ON i.id = d.image_id "
                      "GROUP BY i.id ORDER BY i.id");
    if (!q) return {};
    auto rows = q->rows();
    if (!rows) return {};
    for (const auto& r : *rows) first_boxes.push_back(r.i64(0));
    if (first_boxes.size() != static_cast<std::size_t>(kPhotos)) return {};
    return first_boxes;
}

pid_t start_program(const fs::path& home) {
    const std::string exe = (fs::read_symlink("/proc/self/exe").parent_path() / "quillo").string();
    // The start-up one-shot passes run at once and say when each finished
    // (the release file exists before the start), so the route is timed
    // once they are over, not beside them.
    const fs::path released = home / "passes-released";
    std::ofstream(released) << "go";
    std::vector<std::string> env_s{"HOME=" + home.string(), "QUILLO_DATA_DIR=" + (home / "data").string(),
                                   "PATH=/usr/bin:/bin", "QUILLO_PORT=" + std::to_string(kPort),
                                   "QUILLO_HOLD_ONE_SHOT=" + released.string()};
    std::vector<char*> envp;
    for (auto& e : env_s) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string exe_arg = exe;
    char* argv[] = {exe_arg.data(), nullptr};
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    const std::string err = (home / "quillo.stderr").string();
    posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    if (posix_spawn(&pid, exe.c_str(), &fa, nullptr, argv, envp.data()) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&fa);
    return pid;
}

// The program started on a fresh library, with its local token; stopped
// when it leaves.
struct Program {
    Home home;
    std::vector<std::int64_t> first_boxes;
    pid_t pid = -1;
    std::string token;
    std::string error;
    double passes_s = 0;  // from listening to the last start-up pass's end

    Program() {
        if (!fs::exists(eagle())) {
            error = "eagle.jpg missing: run scripts/bootstrap";
            return;
        }
        if (home.dir.empty() || (first_boxes = build_library(home.dir)).empty()) {
            error = "cannot build the library";
            return;
        }
        pid = start_program(home.dir);
        if (pid <= 0) {
            error = "cannot start the program";
            return;
        }
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        while (slurp(home.dir / "quillo.stderr").find("listening on") == std::string::npos &&
               std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        // The one-shot passes of the start, each waited for to its end.
        const auto t_up = std::chrono::steady_clock::now();
        for (const char* pass :
             {"aesthetics", "thumbnail versions", "geography", "lrcat backfills", "taxonomy backfills",
              "geographic context"}) {
            const std::string line = fmt::format("one-shot pass {} finished", pass);
            while (slurp(home.dir / "quillo.stderr").find(line) == std::string::npos &&
                   std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            if (slurp(home.dir / "quillo.stderr").find(line) == std::string::npos) {
                error = fmt::format("the start-up pass {} did not finish", pass);
                return;
            }
        }
        passes_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t_up).count();
        token = slurp(home.dir / ".local/share/quillo/local-api-token");
        while (!token.empty() && (token.back() == '\n' || token.back() == '\r')) token.pop_back();
    }
    ~Program() { stop(); }
    Program(const Program&) = delete;
    Program& operator=(const Program&) = delete;
    void stop() {
        if (pid <= 0) return;
        ::kill(pid, SIGTERM);
        ::waitpid(pid, nullptr, 0);
        pid = -1;
    }
    std::string url(const std::string& route) const { return "http://127.0.0.1:" + std::to_string(kPort) + route; }
    // From `t0` to the reply when every file reads with the species then
    // (the look itself is off the clock), else to the first look that
    // finds them all.
    double until_all_written(std::chrono::steady_clock::time_point t0, int& seen) const {
        const auto t_reply = std::chrono::steady_clock::now();
        const auto deadline = t_reply + std::chrono::seconds(600);
        seen = files_with_species(home.dir / "photos");
        auto t_end = t_reply;
        while (seen < kPhotos && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            seen = files_with_species(home.dir / "photos");
            t_end = std::chrono::steady_clock::now();
        }
        return std::chrono::duration<double>(t_end - t0).count();
    }
};

// exiftool and the floor over copies of the originals, beside `ours_s`.
void peers_beside(const Program& prog, benchmark::State& state, double ours_s) {
    const Home& home = prog.home;
    // The peer: the same keywords, as exiftool reads them in the program's
    // first file, into copies of the same originals.
    const fs::path copies = home.dir / "copies";
    fs::create_directories(copies);
    const json doc = json::parse(capture("exiftool -j -XMP-dc:Subject -XMP-lr:HierarchicalSubject " +
                                         quote((home.dir / "photos" / "IMG_0.jpg").string())),
                                 nullptr, false);
    const fs::path args = home.dir / "copies.args";
    {
        std::ofstream out(args);
        out << "-overwrite_original\n";
        auto each = [&](const char* tag, const json& v) {
            if (v.is_array())
                for (const auto& e : v) out << "-" << tag << "=" << e.get<std::string>() << "\n";
            else if (v.is_string())
                out << "-" << tag << "=" << v.get<std::string>() << "\n";
        };
        if (doc.is_array() && !doc.empty()) {
            each("XMP-dc:Subject", doc[0].value("Subject", json()));
            each("XMP-lr:HierarchicalSubject", doc[0].value("HierarchicalSubject", json()));
        }
        for (int i = 0; i < kPhotos; ++i) {
            const fs::path c = copies / ("IMG_" + std::to_string(i) + ".jpg");
            fs::copy_file(eagle(), c, fs::copy_options::overwrite_existing);
            out << c.string() << "\n";
        }
    }
    const auto t0 = std::chrono::steady_clock::now();
    const int rc = std::system(("exiftool -q -@ " + quote(args.string()) + " >/dev/null 2>&1").c_str());
    const double peer_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (rc != 0 || files_with_species(copies) < kPhotos) return state.SkipWithError("exiftool failed");

    // The floor: fresh copies of the originals, each rewritten whole into
    // the bytes the program left in its photo, flushed and renamed.
    const fs::path floor_dir = home.dir / "floor";
    fs::create_directories(floor_dir);
    std::vector<std::string> finished(kPhotos);
    for (int i = 0; i < kPhotos; ++i) {
        finished[i] = slurp(home.dir / "photos" / ("IMG_" + std::to_string(i) + ".jpg"));
        fs::copy_file(eagle(), floor_dir / ("IMG_" + std::to_string(i) + ".jpg"), fs::copy_options::overwrite_existing);
    }
    const auto f0 = std::chrono::steady_clock::now();
    const int dir_fd = ::open(floor_dir.c_str(), O_RDONLY | O_DIRECTORY);
    bool floor_ok = dir_fd >= 0;
    for (int i = 0; i < kPhotos && floor_ok; ++i) {
        const fs::path target = floor_dir / ("IMG_" + std::to_string(i) + ".jpg");
        const fs::path tmp = floor_dir / (".IMG_" + std::to_string(i) + ".jpg.tmp");
        std::string original = slurp(target);
        benchmark::DoNotOptimize(original);
        const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        floor_ok = fd >= 0 && ::write(fd, finished[i].data(), finished[i].size()) ==
                                  static_cast<ssize_t>(finished[i].size()) &&
                   ::fsync(fd) == 0;
        if (fd >= 0) ::close(fd);
        floor_ok = floor_ok && ::rename(tmp.c_str(), target.c_str()) == 0 && ::fsync(dir_fd) == 0;
    }
    if (dir_fd >= 0) ::close(dir_fd);
    const double floor_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - f0).count();
    if (!floor_ok) return state.SkipWithError("the floor's rewrite failed");

    state.SetItemsProcessed(state.iterations() * kPhotos);
    state.counters["flushed"] = 1;
    state.counters["passes_s"] = prog.passes_s;
    state.counters["ours_s"] = ours_s;
    state.counters["exiftool_s"] = peer_s;
    state.counters["exiftool_photos_per_s"] = kPhotos / peer_s;
    state.counters["floor_s"] = floor_s;
    state.counters["x_exiftool"] = ours_s > 0 ? peer_s / ours_s : 0;
    state.counters["x_floor"] = ours_s > 0 ? floor_s / ours_s : 0;
}

void BM_BatchValidateOverHttp(benchmark::State& state) {
    Program prog;
    if (!prog.error.empty()) return state.SkipWithError(prog.error.c_str());
    const Home& home = prog.home;
    json body{{"species", kSpecies}, {"all_boxes", true}, {"lr_ids", json::array()}};
    for (int i = 0; i < kPhotos; ++i) body["lr_ids"].push_back("fp:" + std::to_string(i));
    const fs::path body_file = home.dir / "body.json";
    std::ofstream(body_file) << body.dump();
    const std::string post = "curl -s -m 600 -H " + quote("X-Quillo-Token: " + prog.token) +
                             " -H 'Content-Type: application/json' --data-binary @" + quote(body_file.string()) +
                             " " + prog.url("/detections/batch-validate");
    int seen = 0;
    double ours_s = 0;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        const json reply = json::parse(capture(post), nullptr, false);
        if (!reply.is_object() || !reply.value("ok", false)) {
            state.SkipWithError(("batch validation failed: " + reply.dump()).c_str());
            break;
        }
        ours_s = prog.until_all_written(t0, seen);
    }
    prog.stop();
    // The program's own account of where the time went.
    std::string line;
    for (std::istringstream log(slurp(home.dir / "quillo.stderr")); std::getline(log, line);)
        if (line.find("batch-validate:") != std::string::npos) state.SetLabel(line.substr(line.find("batch-validate:")));
    if (seen < kPhotos) return state.SkipWithError("exiftool does not read the species in every file");
    peers_beside(prog, state, ours_s);
}

// A curl config value in its quoted form.
std::string curl_quoted(const std::string& v) {
    std::string q = "\"";
    for (char c : v) q += c == '"' || c == '\\' ? std::string("\\") + c : std::string(1, c);
    return q + "\"";
}

void BM_SingleValidationsOverHttp(benchmark::State& state) {
    Program prog;
    if (!prog.error.empty()) return state.SkipWithError(prog.error.c_str());
    const Home& home = prog.home;
    // One curl, its requests one after another, each answered before the
    // next is sent.
    const fs::path config = home.dir / "singles.curl";
    {
        std::ofstream out(config);
        const std::string data = json{{"species", kSpecies}, {"state", "validated"}}.dump();
        for (std::size_t i = 0; i < prog.first_boxes.size(); ++i) {
            if (i) out << "next\n";
            out << "url = "
                << curl_quoted(prog.url("/detections/" + std::to_string(prog.first_boxes[i]) + "/validate")) << "\n"
                << "header = " << curl_quoted("X-Quillo-Token: " + prog.token) << "\n"
                << "header = \"Content-Type: application/json\"\n"
                << "data-binary = " << curl_quoted(data) << "\n"
                << "output = \"/dev/null\"\n"
                << "write-out = \"%{http_code}\\n\"\n";
        }
    }
    const std::string run = "curl -s -m 600 -K " + quote(config.string());
    int seen = 0;
    double ours_s = 0;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        std::istringstream codes(capture(run));
        int answered = 0;
        for (std::string code; std::getline(codes, code);) answered += code == "200";
        if (answered != kPhotos) {
            state.SkipWithError(fmt::format("{} of {} validations answered 200", answered, kPhotos).c_str());
            break;
        }
        ours_s = prog.until_all_written(t0, seen);
    }
    prog.stop();
    if (seen < kPhotos) return state.SkipWithError("exiftool does not read the species in every file");
    peers_beside(prog, state, ours_s);
}

}  // namespace

BENCHMARK(BM_BatchValidateOverHttp)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_SingleValidationsOverHttp)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK_MAIN();
