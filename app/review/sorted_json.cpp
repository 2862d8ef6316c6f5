/*
 * Turns a JSON text into flat arrays and writes it back with sorted keys. `read` has the subset
 * scanner call `Builder`, which puts values in `nodes_`, characters in `store_` and child indices
 * in `kids_`; the writers and lookups then walk these from `root_`. They index the root unchecked,
 * so call them only after `read` has returned true. Links are indices and offsets, not pointers,
 * so they hold while the vectors grow.
 */
#include "app/review/sorted_json.h"

#include <algorithm>

#include "app/review/json_subset.h"

namespace quillo_tauri::server::detections {

// The subset reader's events as nodes. A container's children are kept on
// `pending` while it is open and moved to `kids_` in one run when it
// closes (an object's sorted by key), so each container's children sit
// together after those of the containers inside it.
struct SortedJson::Builder {
    SortedJson& doc;
    // Shared by all open containers as a stack: the innermost one's children are at the end, from
    // its `first` on.
    std::vector<std::uint32_t> pending;
    struct Open {
        std::uint32_t node;
        std::size_t first;  // its first child on `pending`
    };
    std::vector<Open> open;

    // A node added while no container is open is the root; any other waits on `pending` as a child
    // of the innermost open one.
    std::uint32_t add(Node n) {
        const auto at = static_cast<std::uint32_t>(doc.nodes_.size());
        doc.nodes_.push_back(n);
        if (open.empty())
            doc.root_ = at;
        else
            pending.push_back(at);
        return at;
    }
    Node text_node(const std::string& s) {
        Node n;
        n.kind = Kind::string;
        n.at = static_cast<std::uint32_t>(doc.store_.size());
        n.size = static_cast<std::uint32_t>(s.size());
        doc.store_.append(s);
        return n;
    }

    bool null() { return add(Node{}), true; }
    bool boolean(bool v) {
        Node n;
        n.kind = Kind::boolean;
        n.flag = v;
        return add(n), true;
    }
    bool number_integer(std::int64_t v) {
        Node n;
        n.kind = Kind::integer;
        n.number.i = v;
        return add(n), true;
    }
    bool number_unsigned(std::uint64_t v) {
        Node n;
        n.kind = Kind::unsigned_integer;
        n.number.u = v;
        return add(n), true;
    }
    // Only the double is kept, so the number is later written from its value and not in its
    // original spelling.
    bool number_float(double v, const std::string&) {
        Node n;
        n.kind = Kind::floating;
        n.number.d = v;
        return add(n), true;
    }
    bool string(std::string& s) { return add(text_node(s)), true; }
    // A key is stored as an ordinary string node, so an object's run on `pending` alternates key
    // and value, which `end_object` relies on.
    bool key(std::string& s) { return string(s); }
    bool start_object(std::size_t) { return start(Kind::object); }
    bool start_array(std::size_t) { return start(Kind::array); }
    bool start(Kind kind) {
        Node n;
        n.kind = kind;
        // Added before it is opened, so the container counts as its parent's child and its own
        // children start just after it.
        const std::uint32_t at = add(n);
        open.push_back({at, pending.size()});
        return true;
    }
    bool end_array() { return end(); }
    bool end_object() {
        // Keys in byte order, as a document's map holds them; of a key given
        // twice the last value, as the document parser keeps it.
        const std::size_t first = open.back().first;
        const std::size_t pairs = (pending.size() - first) / 2;
        std::vector<std::uint32_t> order(pairs);
        for (std::size_t k = 0; k < pairs; ++k) order[k] = static_cast<std::uint32_t>(k);
        const auto key_of = [&](std::uint32_t k) { return doc.text_of(doc.nodes_[pending[first + 2 * k]]); };
        // Stability matters: equal keys stay in text order, so the last one given ends its group.
        // For {"b":1,"a":2,"b":3} the order becomes 1, 0, 2, and the loop below skips pair 0,
        // leaving a:2, b:3.
        std::stable_sort(order.begin(), order.end(),
                         [&](std::uint32_t a, std::uint32_t b) { return key_of(a) < key_of(b); });
        std::vector<std::uint32_t> sorted;
        sorted.reserve(pairs * 2);
        for (std::size_t k = 0; k < pairs; ++k) {
            if (k + 1 < pairs && key_of(order[k]) == key_of(order[k + 1])) continue;
            sorted.push_back(pending[first + 2 * order[k]]);
            sorted.push_back(pending[first + 2 * order[k] + 1]);
        }
        // The sorted run must replace the old one before `end`, which takes the child count from
        // `pending`. Nodes of dropped pairs stay in `nodes_`, but nothing points to them.
        pending.resize(first);
        pending.insert(pending.end(), sorted.begin(), sorted.end());
        return end();
    }
    // Inner containers close first. For [[1]] the nodes are 0 (outer), 1 (inner) and 2 (the
    // number): closing the inner array makes `kids_` [2], closing the outer makes it [2, 1], so
    // the outer array has `at` 1 and `size` 1.
    bool end() {
        const Open o = open.back();
        open.pop_back();
        Node& n = doc.nodes_[o.node];
        n.at = static_cast<std::uint32_t>(doc.kids_.size());
        n.size = static_cast<std::uint32_t>(pending.size() - o.first);
        // Objects count pairs: four entries on `pending` give a size of 2.
        if (n.kind == Kind::object) n.size /= 2;
        doc.kids_.insert(doc.kids_.end(), pending.begin() + static_cast<std::ptrdiff_t>(o.first), pending.end());
        // Cuts back to the parent's children, the last of which is this container itself.
        pending.resize(o.first);
        return true;
    }
};

// One object can read text after text: the arrays are emptied first, which also ends the validity
// of views returned earlier.
bool SortedJson::read(std::string_view text) {
    nodes_.clear();
    kids_.clear();
    store_.clear();
    root_ = 0;
    Builder b{*this, {}, {}};
    return scan_json_subset(text, b, scratch_) == SubsetScan::done && !nodes_.empty();
}

// Recurses once per nesting level. Pair k of an object has its key at `at + 2k` and its value
// right after it.
void SortedJson::write_node(JsonText& out, std::uint32_t node) const {
    const Node& n = nodes_[node];
    switch (n.kind) {
        case Kind::null: out.null(); return;
        case Kind::boolean: out.boolean(n.flag); return;
        case Kind::integer: out.integer(n.number.i); return;
        case Kind::unsigned_integer: out.count(n.number.u); return;
        case Kind::floating: out.number(n.number.d); return;
        case Kind::string: out.text(text_of(n)); return;
        case Kind::array:
            out.raw("[");
            for (std::uint32_t k = 0; k < n.size; ++k) {
                if (k) out.raw(",");
                write_node(out, kids_[n.at + k]);
            }
            out.raw("]");
            return;
        case Kind::object:
            out.raw("{");
            for (std::uint32_t k = 0; k < n.size; ++k) {
                if (k) out.raw(",");
                out.text(text_of(nodes_[kids_[n.at + 2 * k]]));
                out.raw(":");
                write_node(out, kids_[n.at + 2 * k + 1]);
            }
            out.raw("}");
            return;
    }
}

void SortedJson::write(JsonText& out) const { write_node(out, root_); }

void SortedJson::write_first(JsonText& out) const {
    const Node& n = nodes_[root_];
    // An empty array is written whole too, so the first child is read only where one exists.
    if (n.kind != Kind::array || n.size <= 1) return write(out);
    out.raw("[");
    write_node(out, kids_[n.at]);
    out.raw("]");
}

bool SortedJson::first_is_object() const {
    const Node& n = nodes_[root_];
    // The size is tested before the child is looked up, as an empty array's `at` may point past
    // the end of `kids_`.
    return n.kind == Kind::array && n.size > 0 && nodes_[kids_[n.at]].kind == Kind::object;
}

// A linear search; keys are unique once an object has closed, so the first match is the only one.
std::optional<std::uint32_t> SortedJson::member(std::uint32_t object, std::string_view key) const {
    const Node& n = nodes_[object];
    if (n.kind != Kind::object) return std::nullopt;
    for (std::uint32_t k = 0; k < n.size; ++k)
        if (text_of(nodes_[kids_[n.at + 2 * k]]) == key) return kids_[n.at + 2 * k + 1];
    return std::nullopt;
}

// For [{"a":{"b":"x"}}], asking for "a" and "b" gives x. The view points into `store_`, so copy it
// if it must outlast the next `read` or this object.
std::optional<std::string_view> SortedJson::first_member_text(std::string_view object, std::string_view name) const {
    if (!first_is_object()) return std::nullopt;
    const auto inner = member(kids_[nodes_[root_].at], object);
    if (!inner) return std::nullopt;
    const auto value = member(*inner, name);
    if (!value || nodes_[*value].kind != Kind::string) return std::nullopt;
    return text_of(nodes_[*value]);
}

}  // namespace quillo_tauri::server::detections
