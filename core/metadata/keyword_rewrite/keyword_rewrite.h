// Recognising the keyword paths the system wrote, and rewriting them.
//
// After a naming change (root keyword, language, detail, leaf format) the
// keywords written earlier are still on the photos in their old form. To
// replace them without touching the photographer's own keywords, a photo's
// *shapes* list every name sequence and leaf the system may ever have
// written for it; a path built from those is the system's own, anything
// else is the photographer's.
//
// A keyword path is names joined by "|", top level first; its segments are
// the pieces between the bars, untrimmed (an empty text is one empty
// segment). Everything here is pure and never fails; the shapes of a photo
// are read from the database in core/keywords/photo_shapes.h. The XMP
// editor rewrites a file's lineages with these rules, so they live below
// the keyword naming.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/support/error.h"

namespace quillo_core::keyword_rewrite {

using Names = std::vector<std::string>;

// The root the system writes under unless the user names another; always
// swept, since every photo may carry lineages written under it.
inline constexpr std::string_view kDefaultRoot = "Quillo Tree Of Life";

// The shapes of one photo. Every list keeps insertion order and holds no
// two equal entries (exact bytes; element by element for name lists).
struct QuilloShapes {
    // Sequences under which full-detail lineages hang their leaves: a chain
    // followed by one or two leaves, or the first two or more names of a
    // chain, is the system's own.
    std::vector<Names> chains;
    // Simple-detail sequences: a group label (any language) followed by the
    // middle names of a simple lineage.
    std::vector<Names> groups;
    // Every leaf keyword the system may have written for the photo.
    Names leaves;

    void push_unique(std::string name);
    void push_chain(Names chain);
    void push_group(Names group);

    bool operator==(const QuilloShapes&) const = default;
};

// The roots whose trees are the system's: the current root (when given),
// the default root, then the earlier roots, each trimmed, without repeats.
// A blank current root or a blank earlier root means lineages were written
// with no root at all while it was in force; the list then holds one empty
// entry, which matches no first segment but lets root-less paths be
// recognised (`is_quillo_path`).
Names roots_to_sweep(const std::optional<std::string>& current, std::span<const std::string> earlier);

// Whether the path of these segments is one the system wrote. A path under
// a root is matched against the shapes without its root; a path under no
// root only while `roots` says lineages may have been written without one,
// so a photographer's own "Animalia|Chordata|…" tree is never taken.
bool is_quillo_path(std::span<const std::string> segments, std::span<const std::string> roots,
                    const QuilloShapes& shapes);

// The segments of a keyword path.
Names split_path(std::string_view path);

// The photo's keyword paths after the rewrite: every old-form path of the
// system and every ancestor of a wanted path (unless wanted itself)
// dropped, the photographer's
// paths kept in their place and order, repeats dropped, then the wanted
// paths (the non-empty lineages joined with "|") that are not there yet.
Names rewrite_paths(std::span<const std::string> current, std::span<const Names> lineages,
                    std::span<const std::string> roots, const QuilloShapes& shapes);

// One photo's rewrite as it travels to the plug-in and is parked: its JSON
// object has exactly the keys "keywords", "roots", "chains", "groups",
// "leaves" and "mark", in this order.
struct RewriteWire {
    Names keywords;  // the wanted paths, root already in front
    Names roots;
    Names chains;    // each chain joined with "|"
    Names groups;    // each group joined with "|"
    Names leaves;
    std::vector<std::int64_t> mark;  // detections to mark written once confirmed

    // The wire of new lineages, with an empty `mark`.
    static RewriteWire make(std::span<const Names> lineages, std::span<const std::string> roots,
                            const QuilloShapes& shapes);

    std::string to_json() const;
    // The strict reader: the first five keys are required, "mark" may be
    // absent (empty), a key given twice or a value of the wrong type is
    // refused with the reader's message ("missing field `groups`",
    // "duplicate field `mark`", ...). Unknown keys are passed over.
    static Result<RewriteWire> from_json(std::string_view text);

    bool operator==(const RewriteWire&) const = default;
};

}  // namespace quillo_core::keyword_rewrite
