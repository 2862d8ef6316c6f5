// The keys that GET and POST /settings expose, registered by the subsystems
// that own them.
//
// Each subsystem registers its keys once while the server state is built:
// the kind of value, the default read on a miss, the rule that validates and
// normalises a posted value, a callback that updates its in-memory mirror
// and an optional side effect. The registry then turns a posted JSON object
// into validated writes and builds the JSON that GET answers. It knows
// nothing of HTTP or of the server state: everything it touches outside the
// database goes through the callbacks.
//
// A posted key that is not registered, or that carries a value of the wrong
// type, is left alone: the rest of the body still applies.
#pragma once

#include <cstddef>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/db/duckdb.h"
#include "core/support/error.h"

namespace quillo_core::database_migrations {

// Custom: a value the owning subsystem validates and stores itself (a JSON
// list of names, for instance); the registry only routes it.
enum class SettingKind { Bool, Number, Text, List, Custom };

// A setting's value as the mirrors see it: Bool → bool, Number → double,
// Text → string, List → list of strings.
using SettingValue = std::variant<bool, double, std::string, std::vector<std::string>>;

// A number: posted values are clamped to [min, max]. An integral number is
// stored as integer text and accepts only whole JSON numbers; a number that
// refuses negatives ignores them instead of clamping them.
struct NumberRule {
    double min = -std::numeric_limits<double>::max();
    double max = std::numeric_limits<double>::max();
    bool integral = false;
    bool reject_negative = false;
};

// A list kept as one text: split at `separator`, each piece trimmed of white
// space, empty pieces and pieces of `max_item_bytes` bytes or more dropped,
// at most `max_items` kept; stored joined with the separator.
struct ListRule {
    char separator = ',';
    std::size_t max_item_bytes = std::numeric_limits<std::size_t>::max();
    std::size_t max_items = std::numeric_limits<std::size_t>::max();
};

std::vector<std::string> parse_list_setting(std::string_view text, const ListRule& rule);
std::string join_list_setting(const std::vector<std::string>& items, char separator);

// What a side effect learns of the write that triggered it.
struct SettingChange {
    const SettingValue& value;              // the posted value, validated
    std::optional<std::string> previous;    // the stored text before the write; none when absent
};

// One registered key. Build it with a factory, then chain the callbacks:
//   SettingKey::number("thumbnail_size", 1600, {256, 1600, true})
//       .on_apply([&](const SettingValue& v) { ... });
struct SettingKey {
    std::string key;
    SettingKind kind = SettingKind::Text;
    std::string default_text;  // read on a miss, in stored form
    NumberRule number_rule;
    ListRule list_rule;
    bool true_only = false;  // Bool: only a posted true counts
    // Text: the stored form of a posted string, or none to ignore it.
    std::function<std::optional<std::string>(std::string_view)> normalise;
    // Updates the in-memory mirror: with the posted value, and by `load`.
    std::function<void(const SettingValue&)> apply;
    // Runs after the write (also when the write failed), on the same connection.
    std::function<void(db::Connection&, const SettingChange&)> side_effect;
    // Custom: validates and stores a posted value; false when the value is
    // ignored, an error when the write failed.
    std::function<Result<bool>(db::Connection&, const nlohmann::json&)> store;
    // Replaces the value GET reports for this key.
    std::function<nlohmann::json(db::Connection&)> get;
    bool in_get = true;

    static SettingKey boolean(std::string key, bool default_on);
    static SettingKey number(std::string key, double default_value, NumberRule rule);
    static SettingKey text(std::string key, std::string default_value);
    static SettingKey list(std::string key, std::string default_value, ListRule rule);
    // Custom keys report through `get` and keep their own mirror in `store`.
    static SettingKey custom(std::string key,
                             std::function<Result<bool>(db::Connection&, const nlohmann::json&)> store,
                             std::function<nlohmann::json(db::Connection&)> get);

    SettingKey only_true() &&;
    SettingKey normalised_by(std::function<std::optional<std::string>(std::string_view)> fn) &&;
    SettingKey on_apply(std::function<void(const SettingValue&)> fn) &&;
    SettingKey with_side_effect(std::function<void(db::Connection&, const SettingChange&)> fn) &&;
    SettingKey reported_by(std::function<nlohmann::json(db::Connection&)> fn) &&;
    SettingKey hidden_from_get() &&;
};

// What a POST did, key by key (keys in registration order).
struct SettingsPostOutcome {
    std::vector<std::string> stored;   // validated and written (or already equal)
    std::vector<std::string> ignored;  // registered, but the value had the wrong type or shape
    std::vector<std::string> unknown;  // not registered
    std::vector<std::pair<std::string, Error>> failed;  // validated, but the write failed
};

// Filled once while the server state is built, then only read: `add` must
// not race with the other members.
class SettingsRegistry {
public:
    // Registers a key; a key registered twice is a programmer error.
    void add(SettingKey key);
    // A value that GET reports without a key of its own (computed per request).
    void add_get_value(std::string name, std::function<nlohmann::json(db::Connection&)> get);

    bool contains(std::string_view key) const;

    // Applies a posted object: for each registered key it carries, in
    // registration order, validates the value, stores it with set_setting,
    // updates the mirror and runs the side effect. A failed write is reported in the outcome and does not
    // stop the other keys; the mirror still takes the posted value. A body
    // that is not an object fails with code "not_an_object".
    Result<SettingsPostOutcome> apply_post(db::Connection& conn, const nlohmann::json& body) const;

    // The GET object: each registered key's stored value (its default on a
    // miss) as a JSON value of its kind, then the computed values.
    nlohmann::json build_get(db::Connection& conn) const;

    // Fills every mirror from the stored values (defaults on a miss or
    // unparsable text), as the server state does once at start.
    void load(db::Connection& conn) const;

private:
    const SettingKey* find(std::string_view key) const;

    std::vector<SettingKey> keys_;
    std::vector<std::pair<std::string, std::function<nlohmann::json(db::Connection&)>>> computed_;
};

}  // namespace quillo_core::database_migrations
