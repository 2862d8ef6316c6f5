/*
 * Translates an animal-group key into a display label and finds the group behind a written label,
 * using one constant table. A language string is cut to a two-letter code, the code picks a
 * column, the key picks a row, and the cell is returned as a copy. group_label falls back to
 * English or to the key itself, while group_label_exact reports the same misses as no value. The
 * alias functions scan the rows instead, so they need no language.
 */
#include "core/taxonomy/group_label.h"

#include <algorithm>
#include <array>

#include "core/text/text.h"

namespace quillo_core::group_label {

namespace {

// The position here is the column in Group::labels, and English has to stay first because
// group_label falls back to column 0.
constexpr std::array<std::string_view, 6> kLanguages = {"en", "fr", "de", "es", "it", "ja"};

struct Group {
    std::string_view key;
    std::array<std::string_view, 6> labels;  // in the order of kLanguages
};

constexpr std::array<Group, 6> kGroups = {{
    {"bird", {"Birds", "Oiseaux", "Vögel", "Aves", "Uccelli", "鳥類"}},
    {"mammal", {"Mammals", "Mammifères", "Säugetiere", "Mamíferos", "Mammiferi", "哺乳類"}},
    {"reptiles", {"Reptiles", "Reptiles", "Reptilien", "Reptiles", "Rettili", "爬虫類"}},
    {"amphibian", {"Amphibians", "Amphibiens", "Amphibien", "Anfibios", "Anfibi", "両生類"}},
    {"insect",
     {"Insects & Arachnids", "Insectes et Arachnides", "Insekten & Spinnentiere", "Insectos y arácnidos",
      "Insetti e Aracnidi", "昆虫・クモ類"}},
    {"marine animals",
     {"Under the Sea", "Sous la mer", "Unter dem Meer", "Bajo el mar", "Sotto il mare", "海の生き物"}},
}};

const Group* group_of(std::string_view key) {
    auto it = std::find_if(kGroups.begin(), kGroups.end(), [&](const Group& g) { return g.key == key; });
    return it == kGroups.end() ? nullptr : &*it;
}

// The first two bytes, ASCII letters lower-cased, when they form whole
// characters; none otherwise.
std::optional<std::string> language_code(std::string_view language) {
    // "fr-FR" and "FR" both give "fr"; a cut that would split a multi-byte character gives no
    // code.
    if (language.size() < 2 || !taxonomy::valid_utf8(language.substr(0, 2))) return std::nullopt;
    return taxonomy::ascii_lower(language.substr(0, 2));
}

// The column of a language code, or none.
std::optional<std::size_t> column_of(std::string_view code) {
    auto it = std::find(kLanguages.begin(), kLanguages.end(), code);
    if (it == kLanguages.end()) return std::nullopt;
    return static_cast<std::size_t>(it - kLanguages.begin());
}

}  // namespace

std::string group_label(std::string_view key, std::string_view language) {
    const Group* g = group_of(key);
    if (!g) return std::string(key);
    auto code = language_code(language);
    // An unusable language becomes "en", and a code without a column, such as "pt", becomes column
    // 0.
    std::size_t col = column_of(code.value_or("en")).value_or(0);
    return std::string(g->labels[col]);
}

std::optional<std::string> group_label_exact(std::string_view key, std::string_view language) {
    const Group* g = group_of(key);
    auto code = language_code(language);
    if (!g || !code) return std::nullopt;
    auto col = column_of(*code);
    if (!col) return std::nullopt;
    return std::string(g->labels[*col]);
}

std::vector<std::string> aliases_of_label(std::string_view text) {
    std::string_view t = taxonomy::trim_unicode(text);
    // The comparison is case-sensitive, so "Reptiles" matches as a label and "reptiles" as the
    // key.
    for (const Group& g : kGroups)
        if (g.key == t || std::find(g.labels.begin(), g.labels.end(), t) != g.labels.end())
            return group_label_aliases(g.key);
    return {};
}

std::vector<std::string> group_label_aliases(std::string_view key) {
    // An unknown key still yields itself. For "reptiles" the list has five entries, because
    // "Reptiles" serves three languages but is added once.
    std::vector<std::string> out{std::string(key)};
    if (const Group* g = group_of(key))
        for (std::string_view l : g->labels)
            if (std::find(out.begin(), out.end(), l) == out.end()) out.emplace_back(l);
    return out;
}

}  // namespace quillo_core::group_label
