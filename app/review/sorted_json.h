// A stored JSON text (a box's candidate list) written as dumping its
// document would write it, without building the document: the members of
// each object in byte order of their keys (the last of a repeated key
// kept), numbers and strings through the reply serializer. A page of
// records spends more time parsing and dumping these lists as documents
// than reading their rows.
//
// It reads what the subset reader (json_subset.h) takes and declines the
// rest, so the caller then parses the text as a document, which decides.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/review/json_text.h"

namespace quillo_tauri::server::detections {

class SortedJson {
public:
    // Reads `text`; false when it is beyond the subset reader (or not JSON),
    // and then nothing may be written from it.
    bool read(std::string_view text);

    // The text read, as its document dumps.
    void write(JsonText& out) const;
    // An array of more than one element as an array of its first alone,
    // anything else whole (the compact record's candidate list).
    void write_first(JsonText& out) const;

    // Whether the value is an array with a first element that is an object.
    bool first_is_object() const;
    // The text member `name` of the object member `object` of the first
    // element of the array read, when all three are there; else none.
    std::optional<std::string_view> first_member_text(std::string_view object, std::string_view name) const;

    // What the reader's events build; public for its handler.
    enum class Kind : std::uint8_t { null, boolean, integer, unsigned_integer, floating, string, array, object };
    struct Node {
        Kind kind = Kind::null;
        bool flag = false;        // a boolean's value
        std::uint32_t at = 0;     // a string's offset in the text store; a container's first child in `kids_`
        std::uint32_t size = 0;   // a string's length; a container's child count (objects: key, value pairs)
        union {
            std::int64_t i;
            std::uint64_t u;
            double d;
        } number{};
    };
    struct Builder;

private:
    void write_node(JsonText& out, std::uint32_t node) const;
    std::string_view text_of(const Node& n) const { return std::string_view(store_).substr(n.at, n.size); }
    // The value of member `key` of object node `object`, if any.
    std::optional<std::uint32_t> member(std::uint32_t object, std::string_view key) const;

    std::vector<Node> nodes_;
    std::vector<std::uint32_t> kids_;  // each container's children, consecutive; objects key then value
    std::string store_;                // the texts of strings and keys
    std::string scratch_;
    std::uint32_t root_ = 0;
};

}  // namespace quillo_tauri::server::detections
