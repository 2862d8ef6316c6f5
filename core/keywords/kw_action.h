// The keyword change planned for one photo when a decision on one of its
// detections changes, and the small readers and matching rules every
// planner shares.
//
// A planner only reads: it runs SELECTs on the connection its caller holds
// and returns a `KwAction`; the caller stores the detection's new state and
// hands the action to delivery, which adds the root keyword and carries it
// out by the photo's source.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "core/db/duckdb.h"
#include "core/store/detections.h"

namespace quillo_core::keywords {

// A path of the user's thesaurus: keyword names root first, as stored.
using ThesaurusPath = std::vector<std::string>;

struct KwAction {
    std::string lr_id;
    // One lineage to add, top rank first, without the root keyword; empty
    // when nothing is added.
    std::vector<std::string> add_lineage;
    // Single keyword names to take off the photo, no two equal.
    std::vector<std::string> remove_names;
    // Thesaurus paths that stand in for `add_lineage` where delivery honours
    // the user's thesaurus.
    std::vector<ThesaurusPath> add_paths;
    std::vector<ThesaurusPath> remove_paths;
    // Carrying the action out writes the detection's own keywords; callers
    // OR it into the detection's `keywords_written`.
    bool marks_written = false;
    // The caller listed the photo as owing this write in the transaction
    // that stored the change, and takes that listing off once the action
    // and the metadata are delivered: delivery neither lists the photo
    // again (that would move its mark on) nor takes it off. How the action
    // is delivered, not what it writes, so left out of the comparison.
    bool owed_write_listed = false;

    bool operator==(const KwAction& o) const {
        return lr_id == o.lr_id && add_lineage == o.add_lineage && remove_names == o.remove_names &&
               add_paths == o.add_paths && remove_paths == o.remove_paths && marks_written == o.marks_written;
    }
};

// The decision on a detection before it changes.
using PriorDetection = store::KeywordDecision;

// The prior decision on detection `id`; none when it has no row or the read
// fails (the planner then plans nothing, which removes nothing).
std::optional<PriorDetection> prior_detection(db::Connection& conn, std::int64_t id);
// The same with a failed read as an error: a plan that adds keywords must not
// take a box it could not read for one that is not there, or the decision is
// stored with its keywords never planned.
Result<std::optional<PriorDetection>> prior_detection_checked(db::Connection& conn, std::int64_t id);

// The photo identifier of image `image_id`; none when it has no row, a NULL
// `lr_id`, or the read fails.
std::optional<std::string> lr_id_for_image(db::Connection& conn, std::int64_t image_id);

// The species a detection stands for: its validated species once a person
// validated or overrode it, else the label of its first candidate; none
// when neither exists (candidates that are not a JSON array included).
std::optional<std::string> effective_species(std::string_view candidates,
                                             const std::optional<std::string>& validated_species,
                                             std::string_view state);

// Names that must stay on a photo. A name is kept when the set holds it or
// holds a name equal to it once both are lower-cased (full Unicode), so
// "Épervier" protects "épervier".
class KeepSet {
public:
    void insert(std::string name);
    template <class Names>
    void insert_all(const Names& names) {
        for (const auto& n : names) insert(n);
    }
    void merge(const KeepSet& other);
    bool contains_exact(std::string_view name) const;
    std::size_t size() const { return names_.size(); }
    bool empty() const { return names_.empty(); }

private:
    friend bool kept(const KeepSet& keep, std::string_view name);
    std::unordered_set<std::string> names_;
    std::unordered_set<std::string> lowered_;
};

bool kept(const KeepSet& keep, std::string_view name);

// `names` without those `keep` keeps, in their order.
std::vector<std::string> not_kept(std::span<const std::string> names, const KeepSet& keep);

// Two thesaurus paths are the same when they have as many names and the
// names at each position are equal ignoring ASCII case.
bool same_path(std::span<const std::string> a, std::span<const std::string> b);

// `paths` without those that are the same as a path of `keep`, in their order.
std::vector<ThesaurusPath> without_same_paths(std::span<const ThesaurusPath> paths, std::span<const ThesaurusPath> keep);

// Appends each path of `more` that `into` does not hold yet (exact comparison).
void append_new_paths(std::vector<ThesaurusPath>& into, std::span<const ThesaurusPath> more);

}  // namespace quillo_core::keywords
