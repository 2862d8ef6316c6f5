// Keyword delivery into copies of real photos a photographer already tagged
// with exiftool: 199 darknet JPEGs written in place (with consent) and the
// Canon CR2 with its sidecar, all in one folder source. A batch validation
// of the 200 photos on four workers rewrites each JPEG exactly once per
// action (counted by the renames the directory sees); overrides, deletions
// and reverts then leave the photographer's keywords and the lineages of
// every detection still written, as exiftool and exiv2 both read the files.
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <map>
#include <set>

#include "app/keywords/delivery.h"
#include "app/batch/batch_state.h"
#include "app/keywords/delivery_state.h"
#include "app/metadata/route_metadata.h"
#include "app/review/box_removal.h"
#include "app/wiring/decision_delivery.h"
#include "core/keywords/plan_validate.h"
#include "core/keywords/removal_planning.h"
#include "core/metadata/xmp/container.h"
#include "core/store/file_sync_pending.h"
#include "tests/app/keywords/rewrite_fixture.h"
#include "tests/core/metadata/xmp/xmp_test_util.h"

namespace {

namespace fs = std::filesystem;
namespace srv = quillo_tauri::server;
namespace kwd = quillo_tauri::server::keywords;
namespace kw = quillo_core::keywords;
namespace xu = quillo_test::xmp_util;
using nlohmann::json;
using Set = std::set<std::string>;

constexpr int kJpegs = 199;
const char* const kSources[] = {"dog.jpg", "eagle.jpg", "giraffe.jpg", "horses.jpg", "person.jpg", "kite.jpg"};
const char* const kSpecies[] = {"Turdus merula", "Parus major", "Ardea cinerea", "Anas platyrhynchos",
                                "Erithacus rubecula", "Cyanistes caeruleus", "Corvus corone"};

std::string joined(const std::vector<std::string>& names) {
    std::string out;
    for (const auto& n : names) out += (out.empty() ? "" : "|") + n;
    return out;
}

Set texts(const json& v) {
    Set out;
    if (v.is_string()) out.insert(v.get<std::string>());
    if (v.is_array())
        for (const auto& e : v) out.insert(e.is_string() ? e.get<std::string>() : e.dump());
    return out;
}

// Counts the files renamed into a folder, by name: every program write of
// a JPEG or a sidecar ends in one rename, and nothing is written in place.
class RenameCounter {
public:
    explicit RenameCounter(const fs::path& dir) : fd_(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
        if (fd_ >= 0) inotify_add_watch(fd_, dir.c_str(), IN_MOVED_TO | IN_CLOSE_WRITE);
    }
    ~RenameCounter() {
        if (fd_ >= 0) ::close(fd_);
    }
    bool ok() const { return fd_ >= 0; }
    // Renames onto each name since the last call; names written in place
    // (closed after a write without a rename) go to `in_place`.
    std::map<std::string, int> take(Set& in_place) {
        std::map<std::string, int> renamed;
        alignas(inotify_event) char buf[64 * 1024];
        for (;;) {
            const auto n = ::read(fd_, buf, sizeof buf);
            if (n <= 0) break;
            for (char* p = buf; p < buf + n;) {
                const auto* e = reinterpret_cast<const inotify_event*>(p);
                const std::string name = e->len ? e->name : "";
                EXPECT_FALSE(e->mask & IN_Q_OVERFLOW) << "inotify lost events";
                if (e->mask & IN_MOVED_TO) ++renamed[name];
                if ((e->mask & IN_CLOSE_WRITE) && name.find(".tmp") == std::string::npos) in_place.insert(name);
                p += sizeof(inotify_event) + e->len;
            }
        }
        return renamed;
    }

private:
    int fd_;
};

struct Photo {
    std::string lr_id;
    fs::path file;     // the photo
    fs::path written;  // where its keywords live
    std::int64_t image = 0;
    std::vector<std::int64_t> boxes;
};

struct RealBatch : quillo_test::RewriteFixture {
    fs::path dir = tmp / "photos";
    std::vector<Photo> photos;
    std::map<std::int64_t, std::string> written_species;  // box → species whose keywords the photo carries
    std::map<std::string, std::string> lineage_of;        // species → the path written for it
    std::map<std::string, std::string> leaf_of;           // species → its lineage's leaf
    std::map<std::string, Set> own_subjects, own_paths;   // file name → the photographer's keywords

    std::int64_t add_box(const Photo& p, const std::string& first_candidate) {
        auto w = state->writer->lock();
        auto id = w->query_i64(
            "INSERT INTO detections (image_id, state, candidates, bbox_x, bbox_y, bbox_w, bbox_h) "
            "VALUES (?, 'to_review', ?, 0.1, 0.1, 0.3, 0.3) RETURNING id",
            quillo_core::db::params(p.image, fmt::format(R"([{{"label": "{}", "score": 0.9}}])", first_candidate)));
        EXPECT_TRUE(id && *id);
        return id && *id ? **id : 0;
    }

    // Plans the validation of `box` as `species` from the stored state and
    // stores the decision, as the review handlers do.
    std::optional<kw::KwAction> validate(std::int64_t box, const std::string& species) {
        const std::string spec = kw::keyword_lang(*state->naming);
        const auto detail = kw::keyword_detail(*state->naming);
        auto w = state->writer->lock();
        std::pair<std::optional<kw::KwAction>, bool> plan;
        {
            std::lock_guard tax(state->taxonomy->mu);
            auto planned = kw::plan_validate_detail(*w, box, species, true, &*state->taxonomy->db, spec, detail);
            EXPECT_TRUE(planned) << planned.error().to_string();
            if (!planned) return std::nullopt;
            plan = std::move(*planned);
        }
        auto first = w->query_str("SELECT json_extract_string(candidates, '$[0].label') FROM detections WHERE id = ?",
                                  quillo_core::db::params(box));
        const std::string decided = first && *first && **first == species ? "validated" : "overridden";
        EXPECT_TRUE(w->execute("UPDATE detections SET state = ?, validated_species = ?, keywords_written = ? WHERE id = ?",
                               quillo_core::db::params(decided, species, plan.second, box)));
        if (plan.first && !plan.first->add_lineage.empty()) {
            auto lineage = kw::with_root(plan.first->add_lineage, state->naming->keyword_root_node.get());
            lineage_of[species] = joined(lineage);
            leaf_of[species] = lineage.back();
        }
        if (plan.second) written_species[box] = species;
        return plan.first;
    }

    // Sends boxes of one photo back to review.
    std::optional<kw::KwAction> revert(const std::vector<std::int64_t>& boxes) {
        const std::string spec = kw::keyword_lang(*state->naming);
        const auto detail = kw::keyword_detail(*state->naming);
        auto w = state->writer->lock();
        std::optional<kw::KwAction> action;
        {
            std::lock_guard tax(state->taxonomy->mu);
            auto planned = kw::plan_revert_boxes(*w, boxes, &*state->taxonomy->db, spec, detail);
            EXPECT_TRUE(planned) << planned.error().to_string();
            if (planned) action = std::move(planned->first);
        }
        for (auto b : boxes) {
            EXPECT_TRUE(w->execute("UPDATE detections SET state = 'to_review', validated_species = NULL, "
                                   "keywords_written = FALSE WHERE id = ?",
                                   quillo_core::db::params(b)));
            written_species.erase(b);
        }
        return action;
    }

    // The single-decision road: keywords, then the photo's write-back.
    void deliver_one(const std::optional<kw::KwAction>& action) {
        if (!action) return;
        kwd::route_kw_action(ctx(), *action, false, std::nullopt);
        srv::route_metadata_with(srv::MetadataContext(*state), action->lr_id, false, nullptr);
    }

    kwd::BatchDeliveryReport deliver_batch(const std::vector<kw::KwAction>& actions, std::uint64_t total) {
        kwd::BatchDelivery batch;
        batch.actions = actions;
        batch.total = total;
        batch.as_of = quillo_tauri::server::bridge::unix_now();
        return kwd::deliver_validation_batch(ctx(), batch);
    }

    std::vector<fs::path> files() const {
        std::vector<fs::path> out;
        for (const auto& p : photos) out.push_back(p.written);
        return out;
    }

    // exiftool's keywords of every photo, in one invocation: the flat ones
    // and the paths of the packet, and those of the IIM block.
    struct ToolKeywords {
        Set subjects, paths, iim;
    };
    std::map<std::string, ToolKeywords> exiftool_keywords() const {
        std::string cmd = "exiftool -j -q -XMP-dc:Subject -XMP-lr:HierarchicalSubject -IPTC:Keywords";
        for (const auto& f : files()) cmd += " " + xu::quote(f.string());
        const json listing = json::parse(xu::run(cmd + " 2>/dev/null"), nullptr, false);
        std::map<std::string, ToolKeywords> out;
        EXPECT_TRUE(listing.is_array() && listing.size() == photos.size()) << listing.dump().substr(0, 500);
        if (!listing.is_array()) return out;
        for (const auto& e : listing)
            out[fs::path(e.value("SourceFile", "")).filename().string()] = {
                texts(e.value("Subject", json())), texts(e.value("HierarchicalSubject", json())),
                texts(e.value("Keywords", json()))};
        return out;
    }

    // exiv2's reading of the lineage paths of every photo, in one invocation.
    std::map<std::string, std::string> exiv2_paths() const {
        std::string cmd = "exiv2 -q -PXkv -K Xmp.lr.hierarchicalSubject";
        for (const auto& f : files()) cmd += " " + xu::quote(f.string());
        const std::string out = xu::run(cmd + " 2>/dev/null");
        std::map<std::string, std::string> by_file;
        std::istringstream lines(out);
        for (std::string line; std::getline(lines, line);) {
            // "<file>   Xmp.lr.hierarchicalSubject   a|b, c|d"
            const auto key = line.find("Xmp.lr.hierarchicalSubject");
            if (key == std::string::npos) continue;
            std::string file = line.substr(0, key);
            while (!file.empty() && (file.back() == ' ' || file.back() == ':')) file.pop_back();
            by_file[fs::path(file).filename().string()] += line.substr(key) + "\n";
        }
        return by_file;
    }

    // Every photo carries exactly the photographer's paths and those of its
    // detections still written; its subjects hold the photographer's and
    // the written leaves, and no leaf of a species it no longer carries.
    void expect_keywords(const std::string& step) {
        SCOPED_TRACE(step);
        const auto tool = exiftool_keywords();
        const auto exiv2 = exiv2_paths();
        for (const auto& p : photos) {
            const std::string name = p.written.filename().string();
            SCOPED_TRACE(name);
            Set want_paths = own_paths.at(name), leaves;
            for (auto b : p.boxes)
                if (auto s = written_species.find(b); s != written_species.end()) {
                    want_paths.insert(lineage_of.at(s->second));
                    leaves.insert(leaf_of.at(s->second));
                }
            ASSERT_TRUE(tool.contains(name));
            const auto& [subjects, paths, iim] = tool.at(name);
            EXPECT_EQ(paths, want_paths);
            for (const auto& own : own_subjects.at(name)) EXPECT_TRUE(subjects.contains(own)) << own;
            for (const auto& l : leaves) EXPECT_TRUE(subjects.contains(l)) << l;
            for (const auto& [species, leaf] : leaf_of) {
                if (!leaves.contains(leaf) && !own_subjects.at(name).contains(leaf)) {
                    EXPECT_FALSE(subjects.contains(leaf)) << leaf;
                    EXPECT_FALSE(iim.contains(leaf)) << leaf << " left in the IIM block";
                }
            }
            const std::string seen = exiv2.contains(name) ? exiv2.at(name) : "";
            for (const auto& path : want_paths) EXPECT_NE(seen.find(path), std::string::npos) << path << "\n" << seen;
            for (const auto& [species, path] : lineage_of) {
                if (!want_paths.contains(path)) {
                    EXPECT_EQ(seen.find(path), std::string::npos) << path;
                }
            }
        }
        auto w = state->writer->lock();
        auto owed = quillo_core::store::file_sync_pending_ids(*w);
        ASSERT_TRUE(owed);
        EXPECT_TRUE(owed->empty()) << "no photo owes a write: " << owed->size();
    }
};

TEST(BatchDeliveryReal, EachJpegRewrittenOncePerActionAndEveryDecisionKeepsWhatOthersWrote) {
    const fs::path fx = quillo_test::fixtures_dir();
    std::vector<fs::path> need = {fx / "files" / "IMG_5952.CR2", "/usr/bin/exiftool", "/usr/bin/exiv2"};
    for (const char* s : kSources) need.push_back(fx / "darknet" / s);
    QUILLO_NEED_FIXTURES(quillo_test::missing_fixture(need));

    RealBatch f;
    ASSERT_TRUE(f.state && f.state->taxonomy->db);
    f.state->mirrors->auto_write_keywords_jpeg.set(true);
    fs::create_directories(f.dir);
    for (int i = 0; i <= kJpegs; ++i) {
        Photo p;
        p.lr_id = fmt::format("fp:{}", i);
        if (i < kJpegs) {
            p.file = f.dir / fmt::format("p{:03}.jpg", i);
            fs::copy_file(fx / "darknet" / kSources[i % std::size(kSources)], p.file);
            p.written = p.file;
        } else {
            p.file = f.dir / "IMG_5952.CR2";
            fs::copy_file(fx / "files" / "IMG_5952.CR2", p.file);
            p.written = quillo_core::xmp::sidecar_path(p.file);
        }
        p.image = f.photo(p.lr_id, "Walks", "folder", p.file.string());
        f.photos.push_back(std::move(p));
    }
    // The photographer's own keywords, flat and hierarchical, in the JPEGs
    // and in a sidecar exiftool makes for the raw (kite.jpg brings its own
    // Lightroom keywords besides).
    {
        const std::string tags = " -XMP-dc:Subject+=Camargue -XMP-lr:HierarchicalSubject+='Trips|Camargue'";
        std::string cmd = "exiftool -q -overwrite_original" + tags;
        for (int i = 0; i < kJpegs; ++i) cmd += " " + xu::quote(f.photos[i].file.string());
        ASSERT_EQ(std::system((cmd + " >/dev/null 2>&1").c_str()), 0);
        const Photo& raw = f.photos.back();
        ASSERT_EQ(std::system(("exiftool -q -o " + xu::quote(raw.written.string()) + tags + " " +
                               xu::quote(raw.file.string()) + " >/dev/null 2>&1")
                                  .c_str()),
                  0);
        for (const auto& [name, kw] : f.exiftool_keywords()) {
            f.own_subjects[name] = kw.subjects;
            f.own_paths[name] = kw.paths;
            ASSERT_TRUE(kw.paths.contains("Trips|Camargue")) << name;
        }
    }
    // One box a photo; every fourth photo has a second one, of the same
    // species on every eighth (the photo then needs the lineage twice).
    for (std::size_t i = 0; i < f.photos.size(); ++i) {
        auto& p = f.photos[i];
        const std::string a = kSpecies[i % std::size(kSpecies)];
        p.boxes.push_back(f.add_box(p, a));
        if (i % 4 == 1) p.boxes.push_back(f.add_box(p, i % 8 == 1 ? a : kSpecies[(i + 3) % std::size(kSpecies)]));
    }

    // The batch: every box validated as its first candidate, one
    // transaction's worth of decisions, then delivered on four workers.
    RenameCounter renames(f.dir);
    ASSERT_TRUE(renames.ok());
    std::vector<kw::KwAction> actions;
    std::map<std::string, int> actions_of;  // photo → actions that change it
    std::map<std::string, Set> added;
    std::uint64_t decisions = 0;
    for (std::size_t i = 0; i < f.photos.size(); ++i)
        for (std::size_t k = 0; k < f.photos[i].boxes.size(); ++k, ++decisions) {
            auto a = f.validate(f.photos[i].boxes[k], kSpecies[(k == 0 ? i : (i % 8 == 1 ? i : i + 3)) % std::size(kSpecies)]);
            if (!a) continue;
            // A second action adding the lineage the photo already gets
            // leaves its file as it is.
            const std::string path = joined(kw::with_root(a->add_lineage, f.state->naming->keyword_root_node.get()));
            if (added[f.photos[i].file.filename().string()].insert(path).second)
                ++actions_of[f.photos[i].file.filename().string()];
            actions.push_back(std::move(*a));
        }
    ASSERT_GE(actions.size(), f.photos.size());
    const auto report = f.deliver_batch(actions, decisions);
    EXPECT_EQ(report.delivered, decisions);
    EXPECT_EQ(f.state->batches->validate_progress.get(), (srv::ValidateProgress{true, decisions, decisions}));
    Set in_place;
    const auto renamed = renames.take(in_place);
    EXPECT_TRUE(in_place.empty()) << "a file was written in place: " << *in_place.begin();
    for (int i = 0; i < kJpegs; ++i) {
        const std::string name = f.photos[i].file.filename().string();
        EXPECT_EQ(renamed.contains(name) ? renamed.at(name) : 0, actions_of[name]) << name << ": one rewrite per action";
    }
    EXPECT_GE(renamed.contains("IMG_5952.xmp") ? renamed.at("IMG_5952.xmp") : 0, 1);
    f.expect_keywords("after the batch validation");

    // A batch of overrides: every tenth photo's first box is given another
    // species; again one rewrite per action.
    actions.clear();
    actions_of.clear();
    for (std::size_t i = 0; i < f.photos.size(); i += 10) {
        auto a = f.validate(f.photos[i].boxes[0], kSpecies[(i + 1) % std::size(kSpecies)]);
        ASSERT_TRUE(a) << "an override changes the photo's keywords";
        ++actions_of[f.photos[i].file.filename().string()];
        actions.push_back(std::move(*a));
    }
    f.deliver_batch(actions, actions.size());
    const auto overridden = renames.take(in_place);
    for (const auto& [name, n] : actions_of) {
        if (name.ends_with(".jpg")) {
            EXPECT_EQ(overridden.contains(name) ? overridden.at(name) : 0, n) << name;
        }
    }
    f.expect_keywords("after the overrides");

    // Single decisions: the second box deleted on photos 1, 9, 17, ... (the
    // first of them keep a box of the same species), sent back to review on
    // photos 5, 13, ...; the only box of photos 3, 13, 23, ... sent back.
    const srv::ReviewContext review(*f.state);
    const srv::DecisionDelivery road = srv::decision_delivery(*f.state);
    for (std::size_t i = 1; i < f.photos.size(); i += 4) {
        auto& p = f.photos[i];
        if (i % 8 == 1) {
            EXPECT_EQ(srv::handle_delete_detection(review, p.boxes[1], road).status, 200u);
            f.written_species.erase(p.boxes[1]);
            p.boxes.pop_back();
        } else {
            f.deliver_one(f.revert({p.boxes[1]}));
        }
    }
    for (std::size_t i = 3; i < f.photos.size(); i += 10)
        if (f.photos[i].boxes.size() == 1) f.deliver_one(f.revert({f.photos[i].boxes[0]}));
    renames.take(in_place);
    EXPECT_TRUE(in_place.empty());
    f.expect_keywords("after the deletions and reverts");
}

}  // namespace
