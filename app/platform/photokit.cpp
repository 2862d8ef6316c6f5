/*
 * Serves a photo library described by a JSON manifest, or a restricted one when no usable manifest
 * is named. Loading builds assets, collection tree and keywords, then lays the saved state of
 * earlier runs over them. Pictures travel from request_image through pixels_at and rgba_to_tiff to
 * the handler, on the caller's thread or on one kept in async_. mu_ guards the status, counters,
 * hold and hang flags and decoded pictures, while tree_mu_ guards collections, keywords, revealed
 * items and the scripted failure counts. Changes to the library are made on a copy, written to
 * disk and only then put in memory.
 */
#include "app/platform/photokit.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/decode/image_source.h"
#include "core/support/atomic_file.h"

namespace quillo_tauri::platform {

namespace fs = std::filesystem;
using nlohmann::json;
namespace image_source = quillo_core::image_source;

// One picture of the manifest with the switches that steer request_image. load fills it;
// afterwards only the decoded source and its flag change, so the rest is read without a lock.
struct ManifestPhotoKit::Asset {
    PkAsset meta;
    std::optional<fs::path> file;
    std::optional<fs::path> original;
    // Long side of the copy on this machine. When unset, the full size counts as local.
    std::optional<std::uint32_t> local_side;
    bool cloud_only = false, degraded_first = false, degraded_only = false, cloud_fails = false, two_calls = false, error = false;
    bool unreadable_tiff = false, no_tiff = false, hang = false, crash = false, edited = false;
    std::optional<std::int64_t> request_id;
    // Size claimed to the handler in place of the rendered one; the TIFF keeps its real
    // dimensions.
    std::optional<std::pair<double, double>> reported_size;
    std::chrono::milliseconds async_delay{0};
    // The decoded `file`, read on first use (under the library's mutex).
    mutable std::optional<image_source::DecodedFrame> source;
    // Set before the first attempt to read, so a file that fails to decode is not tried again.
    mutable bool source_read = false;
};

// A folder holds children and an album holds member asset ids; only the list that fits is_folder
// is written to the saved state.
struct ManifestPhotoKit::Node {
    PkCollection collection;
    std::vector<Node> children;
    std::vector<std::string> members;
};

namespace {

// Gives nothing when the file cannot be opened; an empty file gives an empty vector, which is
// still a result.
std::optional<std::vector<std::uint8_t>> read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    if (!in) return std::nullopt;
    return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// Low byte first, to match the "II" byte order in the TIFF header: 0x0102 is stored as 02 01.
void put16(std::vector<std::uint8_t>& b, std::uint16_t v) {
    b.push_back(static_cast<std::uint8_t>(v));
    b.push_back(static_cast<std::uint8_t>(v >> 8));
}
void put32(std::vector<std::uint8_t>& b, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// A missing key and an explicit null both give the fallback. A value of the wrong type throws a
// json exception, so callers need a handler, as load has.
template <class T>
T member(const json& j, const char* key, T fallback) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return fallback;
    return it->get<T>();
}

// Only a bad id is reported as a failure here, and TRY hands such a failure from a child straight
// up. Other wrong types throw and are caught in load.
quillo_core::Result<ManifestPhotoKit::Node> parse_node(const json& j) {
    if (!j.is_object() || !j.contains("id") || !j["id"].is_string())
        return quillo_core::fail("a collection needs a text \"id\"");
    ManifestPhotoKit::Node n;
    n.collection.local_id = j["id"].get<std::string>();
    if (j.contains("title") && j["title"].is_string()) n.collection.title = j["title"].get<std::string>();
    n.collection.is_folder = member(j, "folder", false);
    if (auto it = j.find("children"); it != j.end())
        for (const auto& c : *it) n.children.push_back(TRY(parse_node(c)));
    if (auto it = j.find("members"); it != j.end())
        for (const auto& m : *it) n.members.push_back(m.get<std::string>());
    return n;
}

// Declared ahead because the two functions call each other, one level of the tree at a time.
json node_to_json(const ManifestPhotoKit::Node& n);

json nodes_to_json(const std::vector<ManifestPhotoKit::Node>& nodes) {
    // Starts as an array so that no nodes are written as [] and not as null.
    json out = json::array();
    for (const auto& n : nodes) out.push_back(node_to_json(n));
    return out;
}

// Writes the keys parse_node reads, so a saved tree loads back; a change to one side needs the
// same change in the other.
json node_to_json(const ManifestPhotoKit::Node& n) {
    json j{{"id", n.collection.local_id}, {"folder", n.collection.is_folder}};
    if (n.collection.title) j["title"] = *n.collection.title;
    if (n.collection.is_folder)
        j["children"] = nodes_to_json(n.children);
    else
        j["members"] = n.members;
    return j;
}

// Searches depth first and returns the first match. The pointer leads into the vectors themselves,
// so adding or removing nodes can leave it dangling; look the node up again after such a change.
ManifestPhotoKit::Node* find_mutable(std::vector<ManifestPhotoKit::Node>& nodes, const std::string& id) {
    for (auto& n : nodes) {
        if (n.collection.local_id == id) return &n;
        if (auto* in = find_mutable(n.children, id)) return in;
    }
    return nullptr;
}

// Moves the node out with its whole subtree and returns at once, since erase makes the loop's
// iterator invalid. When the id is not found, out is left untouched.
bool remove_node(std::vector<ManifestPhotoKit::Node>& nodes, const std::string& id,
                 ManifestPhotoKit::Node& out) {
    for (auto it = nodes.begin(); it != nodes.end(); ++it) {
        if (it->collection.local_id == id) {
            out = std::move(*it);
            nodes.erase(it);
            return true;
        }
        if (remove_node(it->children, id, out)) return true;
    }
    return false;
}

}  // namespace

// Numbered by the position in the block, counting changes of every kind: create, add_child, create
// gives placeholder:1 and placeholder:3. Changes are only appended, so the names stay distinct.
std::string PkChangeBlock::next_placeholder() {
    return "placeholder:" + std::to_string(changes_.size() + 1);
}

// Queues the change and touches no library. The returned placeholder stands for the folder in
// later changes of the same block, until perform_changes gives it a real id.
std::string PkChangeBlock::create_folder(std::string title) {
    PkChange c{PkChange::Kind::create_folder, {}, std::move(title), next_placeholder(), {}, {}};
    changes_.push_back(c);
    return c.placeholder;
}

// Works as create_folder does, but the resulting collection takes assets and not children.
std::string PkChangeBlock::create_album(std::string title) {
    PkChange c{PkChange::Kind::create_album, {}, std::move(title), next_placeholder(), {}, {}};
    changes_.push_back(c);
    return c.placeholder;
}

// Either id may be a placeholder from this block. Its create call must come first, because the
// changes are applied in order.
void PkChangeBlock::add_child(std::string folder, std::string child) {
    changes_.push_back(PkChange{PkChange::Kind::add_child, std::move(folder), {}, {}, std::move(child), {}});
}

// The album may be a placeholder, but the assets must be ids of existing pictures: perform_changes
// does not resolve them.
void PkChangeBlock::add_assets(std::string album, std::vector<std::string> assets) {
    changes_.push_back(PkChange{PkChange::Kind::add_assets, std::move(album), {}, {}, {}, std::move(assets)});
}

void PkChangeBlock::remove_assets(std::string album, std::vector<std::string> assets) {
    changes_.push_back(PkChange{PkChange::Kind::remove_assets, std::move(album), {}, {}, {}, std::move(assets)});
}

void UnavailablePhotoKit::request_authorization(std::function<void(int)> handler) {
    // A restricted library never shows a prompt; the answer is at once.
    if (handler) handler(kAuthRestricted);
}

// Builds an uncompressed little-endian TIFF in memory: header, one directory, the bit depths, then
// the pixels as a single strip. Expects width * height * 4 bytes of RGBA, rows from the top and no
// padding; the length is not checked.
std::vector<std::uint8_t> rgba_to_tiff(std::span<const std::uint8_t> rgba, std::uint32_t width,
                                       std::uint32_t height) {
    constexpr std::uint16_t kEntries = 11;
    constexpr std::uint32_t kIfd = 8;
    // The directory is a 2-byte count, 12 bytes per entry and a 4-byte link: 8 + 2 + 132 + 4 puts
    // the depths at 146 and the pixels at 154. kEntries must equal the number of entry calls
    // below, or both offsets are wrong.
    constexpr std::uint32_t kBits = kIfd + 2 + kEntries * 12 + 4;
    constexpr std::uint32_t kData = kBits + 8;
    std::vector<std::uint8_t> b;
    b.reserve(kData + rgba.size());
    for (std::uint8_t c : {std::uint8_t{'I'}, std::uint8_t{'I'}, std::uint8_t{42}, std::uint8_t{0}}) b.push_back(c);
    put32(b, kIfd);
    put16(b, kEntries);
    auto entry = [&](std::uint16_t tag, std::uint16_t type, std::uint32_t count, std::uint32_t value) {
        put16(b, tag);
        put16(b, type);
        put32(b, count);
        // A single SHORT sits in the first two bytes of the value field and is padded. Anything
        // else fills all four bytes, either as a value or as an offset to data too large to fit.
        if (type == 3 && count == 1) {
            put16(b, static_cast<std::uint16_t>(value));
            put16(b, 0);
        } else {
            put32(b, value);
        }
    };
    // Tags must stay in ascending order, as the TIFF format demands.
    entry(256, 4, 1, width);
    entry(257, 4, 1, height);
    entry(258, 3, 4, kBits);  // 8 bits per sample, the four values at kBits
    entry(259, 3, 1, 1);      // no compression
    entry(262, 3, 1, 2);      // RGB
    entry(273, 4, 1, kData);
    entry(277, 3, 1, 4);
    // Rows per strip equals the height, which is what makes the single strip offset and byte count
    // sufficient.
    entry(278, 4, 1, height);
    entry(279, 4, 1, static_cast<std::uint32_t>(rgba.size()));
    entry(284, 3, 1, 1);  // chunky
    entry(338, 3, 1, 2);  // unassociated alpha
    // A zero link says that no further directory follows.
    put32(b, 0);
    // These eight bytes are the gap between kBits and kData, so they must come right before the
    // pixels.
    for (int i = 0; i < 4; ++i) put16(b, 8);
    b.insert(b.end(), rgba.begin(), rgba.end());
    return b;
}

// Reads the manifest first and the saved state second. Any error gives up the whole library rather
// than returning a partly filled one.
quillo_core::Result<std::shared_ptr<ManifestPhotoKit>> ManifestPhotoKit::load(const fs::path& manifest) {
    auto bytes = read_file(manifest);
    if (!bytes) return quillo_core::fail("cannot read {}", manifest.string());
    // With exceptions turned off here, broken JSON comes back as a discarded value, which the next
    // line tests.
    json j = json::parse(bytes->begin(), bytes->end(), nullptr, false);
    if (j.is_discarded() || !j.is_object()) return quillo_core::fail("{} is not a JSON object", manifest.string());
    std::shared_ptr<ManifestPhotoKit> kit(new ManifestPhotoKit());
    kit->dir_ = manifest.parent_path();
    kit->state_path_ = manifest;
    // Appends to the file name without a separator, so photos.json keeps its state next to it in
    // photos.json.state.json.
    kit->state_path_ += ".state.json";
    try {
        kit->status_ = member(j, "status", kAuthAuthorized);
        kit->prompt_answer_ = member(j, "prompt_answer", kAuthAuthorized);
        kit->fetch_delay_ = std::chrono::milliseconds(member<std::int64_t>(j, "fetch_delay_ms", 0));
        for (const auto& a : j.value("assets", json::array())) {
            auto asset = std::make_shared<Asset>();
            // at() throws when the id is missing, which ends the load through the catch below.
            asset->meta.local_id = a.at("id").get<std::string>();
            if (a.contains("created") && a["created"].is_number()) asset->meta.created = a["created"].get<double>();
            if (a.contains("modified") && a["modified"].is_number())
                asset->meta.modified = a["modified"].get<double>();
            // These sizes hold when the manifest gives none and there is no file to measure.
            asset->meta.pixel_width = member<std::uint64_t>(a, "width", 800);
            asset->meta.pixel_height = member<std::uint64_t>(a, "height", 600);
            if (a.contains("location") && a["location"].is_array() && a["location"].size() == 2)
                asset->meta.location = std::pair{a["location"][0].get<double>(), a["location"][1].get<double>()};
            if (a.contains("file")) {
                // Relative names are taken from the manifest's folder; an absolute path replaces
                // that folder altogether.
                asset->file = kit->dir_ / a["file"].get<std::string>();
                // A real picture gives its own size unless the manifest says otherwise.
                if (!a.contains("width") || !a.contains("height")) {
                    // Giving only one of width and height is not enough: both are then taken from
                    // the file. The picture must decode for this, so a bad file fails the load
                    // here, while with both sizes given it only shows up in pixels_at.
                    auto bytes = read_file(*asset->file);
                    auto f = bytes ? image_source::decode_image_bytes(*bytes, asset->file->string())
                                   : std::expected<image_source::DecodedFrame, image_source::DecodeError>(
                                         std::unexpected(image_source::DecodeError{}));
                    if (!f) return quillo_core::fail("asset {}: cannot read {}", asset->meta.local_id,
                                                     asset->file->string());
                    asset->meta.pixel_width = f->width;
                    asset->meta.pixel_height = f->height;
                    // Kept so that pixels_at need not read and decode the file a second time.
                    asset->source = std::move(*f);
                    asset->source_read = true;
                }
            }
            if (a.contains("original")) asset->original = kit->dir_ / a["original"].get<std::string>();
            if (a.contains("local_side")) asset->local_side = a["local_side"].get<std::uint32_t>();
            asset->cloud_only = member(a, "cloud_only", false);
            asset->degraded_first = member(a, "degraded_first", false);
            asset->degraded_only = member(a, "degraded_only", false);
            asset->cloud_fails = member(a, "cloud_fails", false);
            asset->two_calls = member(a, "two_calls", false);
            asset->error = member(a, "error", false);
            asset->unreadable_tiff = member(a, "unreadable_tiff", false);
            asset->no_tiff = member(a, "no_tiff", false);
            asset->hang = member(a, "hang", false);
            asset->crash = member(a, "crash", false);
            asset->edited = member(a, "edited", false);
            if (a.contains("request_id")) asset->request_id = a["request_id"].get<std::int64_t>();
            if (a.contains("reported_size"))
                asset->reported_size =
                    std::pair{a["reported_size"][0].get<double>(), a["reported_size"][1].get<double>()};
            asset->async_delay = std::chrono::milliseconds(member<std::int64_t>(a, "async_delay_ms", 0));
            if (a.contains("keywords"))
                kit->keywords_[asset->meta.local_id] = a["keywords"].get<std::vector<std::string>>();
            // pixels_at divides by the longer side and scales both, so a zero must not get in.
            if (asset->meta.pixel_width == 0 || asset->meta.pixel_height == 0)
                return quillo_core::fail("asset {}: a picture has a width and a height", asset->meta.local_id);
            kit->assets_.push_back(std::move(asset));
        }
        for (const auto& c : j.value("collections", json::array())) kit->roots_.push_back(TRY(parse_node(c)));
        kit->changes_fail_ = member(j, "changes_fail", 0);
        kit->scripts_fail_ = member(j, "scripts_fail", 0);
    } catch (const json::exception& e) {
        return quillo_core::fail("{}: {}", manifest.string(), e.what());
    }
    // What earlier runs changed in the library is still there.
    if (auto saved = read_file(kit->state_path_)) {
        json st = json::parse(saved->begin(), saved->end(), nullptr, false);
        if (st.is_discarded() || !st.is_object())
            return quillo_core::fail("{} is not a JSON object", kit->state_path_.string());
        try {
            // The saved tree replaces the manifest's collections entirely. It is built aside, so
            // roots_ changes only after every node has parsed.
            std::vector<Node> roots;
            for (const auto& c : st.value("collections", json::array())) roots.push_back(TRY(parse_node(c)));
            kit->roots_ = std::move(roots);
            const json keywords = st.value("keywords", json::object());
            // Keywords are merged per item: a saved list, even an empty one, wins over the
            // manifest's, and items without a saved list keep theirs.
            for (const auto& [id, kw] : keywords.items())
                kit->keywords_[id] = kw.get<std::vector<std::string>>();
            kit->revealed_ = st.value("revealed", std::vector<std::string>{});
        } catch (const json::exception& e) {
            return quillo_core::fail("{}: {}", kit->state_path_.string(), e.what());
        }
    }
    return kit;
}

// The order matters: requests that hang or wait must be let go before the join, or it would never
// end. mu_ is not held while joining because the answers take it themselves. The threads use this
// object and its assets, so they must finish before the members go.
ManifestPhotoKit::~ManifestPhotoKit() {
    release_hangs();
    release();
    async_.clear();  // joins the answers still on their way
}

// Needs no lock, since the asset list is fixed after load. If two assets share an id, the first
// one is used.
const ManifestPhotoKit::Asset* ManifestPhotoKit::find(const std::string& id) const {
    for (const auto& a : assets_)
        if (a->meta.local_id == id) return a.get();
    return nullptr;
}

// Depth-first search for reading. Callers hold tree_mu_ for as long as they use the returned
// pointer.
const ManifestPhotoKit::Node* ManifestPhotoKit::find_node(const std::vector<Node>& nodes,
                                                          const std::string& id) const {
    for (const auto& n : nodes) {
        if (n.collection.local_id == id) return &n;
        if (const Node* in = find_node(n.children, id)) return in;
    }
    return nullptr;
}

// Blocks while hold() is in force. It takes mu_ itself, so it must be called without that lock.
void ManifestPhotoKit::wait_if_held() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !held_; });
}

int ManifestPhotoKit::authorization_status() {
    std::lock_guard lock(mu_);
    return status_;
}

// Only an undetermined status is changed, to the manifest's prompt_answer; a settled one is
// repeated. Each call counts as a prompt either way.
void ManifestPhotoKit::request_authorization(std::function<void(int)> handler) {
    int answer;
    {
        std::lock_guard lock(mu_);
        ++counters_.prompts;
        if (status_ == kAuthNotDetermined) status_ = prompt_answer_;
        answer = status_;
    }
    // The answer comes from another thread, as the framework's queue would.
    std::lock_guard lock(mu_);
    // The handler runs without mu_ held and gets the answer fixed above, even if set_status is
    // called in between.
    async_.emplace_back([handler = std::move(handler), answer] {
        if (handler) handler(answer);
    });
}

// Lists every picture in manifest order, unaffected by hold() or the fetch delay.
std::vector<PkAsset> ManifestPhotoKit::fetch_images() {
    std::vector<PkAsset> out;
    for (const auto& a : assets_) out.push_back(a->meta);
    return out;
}

// Results come in manifest order, not in the order asked. Unknown ids are skipped, and an id given
// twice yields one asset.
std::vector<PkAsset> ManifestPhotoKit::fetch_assets(std::span<const std::string> ids) {
    std::chrono::milliseconds delay;
    {
        // The call is counted before it waits, so the counter already shows a fetch that is being
        // held. The delay is copied out because the sleep must not keep mu_ locked.
        std::lock_guard lock(mu_);
        ++counters_.fetch_assets;
        delay = fetch_delay_;
    }
    wait_if_held();
    if (delay.count() > 0) std::this_thread::sleep_for(delay);
    std::vector<PkAsset> out;
    for (const auto& a : assets_)
        if (std::find(ids.begin(), ids.end(), a->meta.local_id) != ids.end()) out.push_back(a->meta);
    return out;
}

std::vector<PkCollection> ManifestPhotoKit::top_level_collections() {
    std::lock_guard lock(tree_mu_);
    std::vector<PkCollection> out;
    for (const auto& n : roots_) out.push_back(n.collection);
    return out;
}

// An unknown id and an album both give an empty list, just as an empty folder does.
std::vector<PkCollection> ManifestPhotoKit::collections_in(const std::string& folder_id) {
    std::lock_guard lock(tree_mu_);
    std::vector<PkCollection> out;
    if (const Node* n = find_node(roots_, folder_id); n && n->collection.is_folder)
        for (const auto& c : n->children) out.push_back(c.collection);
    return out;
}

// Follows the order of the ids, unlike fetch_assets, and repeats an album that is asked for twice.
// Folders and unknown ids are left out.
std::vector<PkCollection> ManifestPhotoKit::fetch_albums(std::span<const std::string> ids) {
    std::lock_guard lock(tree_mu_);
    std::vector<PkCollection> out;
    for (const auto& id : ids)
        if (const Node* n = find_node(roots_, id); n && !n->collection.is_folder) out.push_back(n->collection);
    return out;
}

// An empty result can mean an empty album, a folder or an unknown id.
std::vector<std::string> ManifestPhotoKit::album_members(const std::string& album_id) {
    std::lock_guard lock(tree_mu_);
    const Node* n = find_node(roots_, album_id);
    if (!n || n->collection.is_folder) return {};
    return n->members;
}

// Renders the picture so that its longer side is at most long_side, from the file if it has one
// and from a drawn pattern if not. Gives nothing for an unknown asset, a zero side or an
// unreadable file. May take mu_, so the caller must not hold it.
std::optional<ManifestPhotoKit::Pixels> ManifestPhotoKit::pixels_at(const std::string& asset_id,
                                                                    std::uint32_t long_side) const {
    const Asset* a = find(asset_id);
    if (!a || long_side == 0) return std::nullopt;
    const double w = static_cast<double>(a->meta.pixel_width), h = static_cast<double>(a->meta.pixel_height);
    // Capped at 1, so pictures are shrunk but never enlarged: 800x600 at 120 gives 0.15 and
    // 120x90, while at 2000 it stays 800x600.
    const double scale = std::min(1.0, long_side / std::max(w, h));
    Pixels p;
    // At least one pixel is kept: 1000x1 at 100 would otherwise round to a height of 0.
    p.width = static_cast<std::uint32_t>(std::max(1.0, std::round(w * scale)));
    p.height = static_cast<std::uint32_t>(std::max(1.0, std::round(h * scale)));
    const image_source::DecodedFrame* src = nullptr;
    if (a->file) {
        std::lock_guard lock(mu_);
        if (!a->source_read) {
            a->source_read = true;
            if (auto bytes = read_file(*a->file))
                if (auto f = image_source::decode_image_bytes(*bytes, a->file->string())) a->source = std::move(*f);
        }
        if (!a->source) return std::nullopt;
        // The pointer may be used after the lock is gone, because source_read lets the frame be
        // stored only once.
        src = &*a->source;
    }
    p.rgba.resize(std::size_t{p.width} * p.height * 4);
    for (std::uint32_t y = 0; y < p.height; ++y) {
        for (std::uint32_t x = 0; x < p.width; ++x) {
            std::uint8_t* px = &p.rgba[(std::size_t{y} * p.width + x) * 4];
            if (src) {
                // Nearest source pixel: the stand-in's own resampling.
                const auto sx = static_cast<std::uint32_t>(std::uint64_t{x} * src->width / p.width);
                // The product is taken in 64 bits so that it cannot overflow, and rounding down
                // keeps the row inside the source: from 600 rows to 90, row 1 reads 6 and row 89
                // reads 593. The source's own size is used here, so a manifest size of another
                // shape stretches the picture.
                const auto sy = static_cast<std::uint32_t>(std::uint64_t{y} * src->height / p.height);
                std::copy_n(&src->rgba[(std::size_t{sy} * src->width + sx) * 4], 4, px);
            } else {
                // A picture that looks the same at every size: gradients over
                // the whole frame, a diagonal band.
                const double u = (x + 0.5) / p.width, v = (y + 0.5) / p.height;
                px[0] = static_cast<std::uint8_t>(u * 255.0);
                px[1] = static_cast<std::uint8_t>(v * 255.0);
                px[2] = std::fabs(u - v) < 0.1 ? 240 : 40;
                px[3] = 255;
            }
        }
    }
    return p;
}

// Builds the whole answer as one callable and runs it now or on a thread. The handler may be
// called once, twice or not at all, depending on the asset's switches, and mu_ is free during each
// call, so it may call back into the library.
std::int64_t ManifestPhotoKit::request_image(const std::string& asset_id, std::uint32_t side,
                                             const PkImageOptions& opts, bool caching_manager,
                                             PkImageHandler handler) {
    (void)caching_manager;
    const Asset* a = find(asset_id);
    std::int64_t id;
    {
        std::lock_guard lock(mu_);
        ++counters_.image_requests;
        counters_.options.push_back(opts);
        // An unknown asset is counted as a request, but its handler is never called and the id is
        // 0.
        if (!a) return 0;
        // value_or evaluates its argument in any case, so the running number advances even when
        // the asset brings its own id.
        id = a->request_id.value_or(next_request_++);
    }
    if (a->crash) std::abort();

    // What the library can deliver: without network access, only the copy
    // on this machine, and nothing for a picture kept in the cloud alone.
    auto answer = [this, a, side, opts, handler = std::move(handler)] {
        // Waits until release_hangs and then ends without calling the handler. A synchronous
        // request blocks its caller for that time.
        if (a->hang) {
            std::unique_lock lock(mu_);
            cv_.wait(lock, [&] { return hangs_released_; });
            return;
        }
        // The switches are tested in this order, so hang wins over error, and error over
        // cloud_fails.
        if (a->error) {
            PkInfo info;
            handler(nullptr, &info);
            return;
        }
        // Fails even when network access is allowed, unlike cloud_only, which fails only without
        // it.
        if (a->cloud_fails) {
            PkInfo info{true, false};
            handler(nullptr, &info);
            return;
        }
        const std::uint64_t full = std::max(a->meta.pixel_width, a->meta.pixel_height);
        std::uint32_t target = side;
        bool in_cloud = false;
        if (!opts.network) {
            // cloud_only overrides local_side and counts as no local copy. The full size is
            // clamped before it is narrowed to 32 bits.
            const std::uint32_t local = a->cloud_only ? 0 : a->local_side.value_or(static_cast<std::uint32_t>(
                                                               std::min<std::uint64_t>(full, UINT32_MAX)));
            if (local == 0) {
                PkInfo info{true, false};
                handler(nullptr, &info);
                return;
            }
            // A smaller local copy limits the result: side 1024 with local_side 300 delivers 300.
            target = std::min(target, local);
        } else if (a->cloud_only) {
            in_cloud = true;
        }
        // Makes one handler call. The degraded flag is only passed along; the size comes from
        // long_side.
        auto deliver = [&](std::uint32_t long_side, bool degraded) {
            // Only plain renderings use the one-entry cache. The cache stores real sizes, so an
            // asset with a reported_size would lose its claimed one, and the broken or absent
            // TIFFs must not be replaced by a good one.
            if (!a->unreadable_tiff && !a->no_tiff && !a->reported_size) {
                std::optional<RenderedTiff> kept;
                {
                    // The entry is copied out under the lock, so the handler runs without mu_ and
                    // its TIFF stays alive if another thread replaces last_tiff_.
                    std::lock_guard lock(mu_);
                    if (last_tiff_ && last_tiff_->asset == a->meta.local_id && last_tiff_->long_side == long_side)
                        kept = last_tiff_;
                }
                if (kept) {
                    PkImage img;
                    img.tiff = kept->tiff;
                    img.width = kept->width;
                    img.height = kept->height;
                    PkInfo info{in_cloud, degraded};
                    handler(&img, &info);
                    return;
                }
            }
            auto px = pixels_at(a->meta.local_id, long_side);
            if (!px) {
                PkInfo info{in_cloud, degraded};
                handler(nullptr, &info);
                return;
            }
            PkImage img;
            // The broken data opens like the header rgba_to_tiff writes, but no picture follows.
            // With no_tiff the image is still delivered with its size, just without TIFF data.
            if (a->unreadable_tiff)
                img.tiff = std::make_shared<const std::vector<std::uint8_t>>(
                    std::vector<std::uint8_t>{'I', 'I', 42, 0, 0xff, 0xff, 0xff, 0x7f, 1, 2, 3});
            else if (!a->no_tiff)
                img.tiff = std::make_shared<const std::vector<std::uint8_t>>(rgba_to_tiff(px->rgba, px->width, px->height));
            if (!a->unreadable_tiff && !a->no_tiff && !a->reported_size) {
                std::lock_guard lock(mu_);
                last_tiff_ = RenderedTiff{a->meta.local_id, long_side, px->width, px->height,
                                          img.tiff};
            }
            img.width = a->reported_size ? a->reported_size->first : px->width;
            img.height = a->reported_size ? a->reported_size->second : px->height;
            PkInfo info{in_cloud, degraded};
            handler(&img, &info);
        };
        // The handler sees nothing but a degraded image, and no final one follows.
        if (a->degraded_only) {
            deliver(target, true);
            return;
        }
        // The preview is at most 120 on its long side and smaller if the target is, and it comes
        // before the final image.
        if (a->degraded_first) deliver(std::min<std::uint32_t>(target, 120), true);
        deliver(target, false);
        // Repeats the final image, for callers that must cope with a handler being called again
        // after it is done.
        if (a->two_calls) deliver(target, false);
    };
    // The handler has finished by the time the id is returned. Without synchronous it may run
    // before or after that.
    if (opts.synchronous) {
        answer();
    } else {
        std::lock_guard lock(mu_);
        // The thread uses a and this directly, which holds because the destructor joins it first.
        async_.emplace_back([answer = std::move(answer), delay = a->async_delay] {
            if (delay.count() > 0) std::this_thread::sleep_for(delay);
            answer();
        });
    }
    return id;
}

// Only notes the id for the counters; an answer on its way still reaches its handler.
void ManifestPhotoKit::cancel_image_request(std::int64_t request_id) {
    std::lock_guard lock(mu_);
    counters_.cancelled.push_back(request_id);
}

// Hands over the file's bytes undecoded. The handler is not called for an unknown asset and gets
// null when there is no readable file. The bytes live only for the duration of the call.
void ManifestPhotoKit::request_image_data(const std::string& asset_id,
                                          const std::function<void(const std::vector<std::uint8_t>*)>& handler) {
    const Asset* a = find(asset_id);
    if (!a) return;
    std::optional<std::vector<std::uint8_t>> bytes;
    // A named original that cannot be read gives null; the rendered file is not used in its place.
    if (a->original)
        bytes = read_file(*a->original);
    else if (a->file)
        bytes = read_file(*a->file);
    handler(bytes ? &*bytes : nullptr);
}

std::vector<int> ManifestPhotoKit::resource_types(const std::string& asset_id) {
    const Asset* a = find(asset_id);
    if (!a) return {};
    std::vector<int> out{1};  // the photo itself
    if (a->edited) out.push_back(kResourceAdjustmentData);
    return out;
}

// Records the ids and prepares nothing, so later requests behave as if it had not been called.
void ManifestPhotoKit::start_caching(std::span<const std::string> asset_ids, std::uint32_t, const PkImageOptions&) {
    std::lock_guard lock(mu_);
    counters_.cached.insert(counters_.cached.end(), asset_ids.begin(), asset_ids.end());
}

void ManifestPhotoKit::stop_caching(std::span<const std::string> asset_ids, std::uint32_t, const PkImageOptions&) {
    std::lock_guard lock(mu_);
    counters_.uncached.insert(counters_.uncached.end(), asset_ids.begin(), asset_ids.end());
}

// Applies a block of changes in order under tree_mu_. Any early return drops the working copy, and
// with it every earlier step of the block.
bool ManifestPhotoKit::perform_changes(const PkChangeBlock& block) {
    std::lock_guard lock(tree_mu_);
    ++change_blocks_;
    // A scripted failure still counts in change_blocks_ and uses up one of the planned failures.
    if (changes_fail_ > 0) {
        --changes_fail_;
        return false;
    }
    // Applied to a copy, which replaces the tree only once every change
    // went in and the state is on disk: all or nothing.
    std::vector<Node> roots = roots_;
    std::map<std::string, std::string> placed;  // placeholder → new collection id
    std::uint64_t next = next_collection_;
    // Skips ids already in the tree, which matters after a restart because the counter is not part
    // of the saved state. With next at 7 the id is QUILLO-NEW-0007/L0/040.
    auto fresh_id = [&] {
        for (;;) {
            std::string id = fmt::format("QUILLO-NEW-{:04}/L0/040", next++);
            if (!find_mutable(roots, id)) return id;
        }
    };
    // Anything that is not a placeholder of this block passes through as it is and must then be a
    // real id.
    auto resolve = [&](const std::string& ref) {
        auto it = placed.find(ref);
        return it == placed.end() ? ref : it->second;
    };
    for (const auto& c : block.changes()) {
        switch (c.kind) {
            case PkChange::Kind::create_folder:
            case PkChange::Kind::create_album: {
                // A repeated placeholder would make later references ambiguous, so the block is
                // refused.
                if (c.placeholder.empty() || placed.contains(c.placeholder)) return false;
                Node n;
                n.collection.local_id = fresh_id();
                n.collection.title = c.title;
                n.collection.is_folder = c.kind == PkChange::Kind::create_folder;
                placed[c.placeholder] = n.collection.local_id;
                // A new collection starts at the top level of the library.
                roots.push_back(std::move(n));
                break;
            }
            case PkChange::Kind::add_child: {
                const std::string folder = resolve(c.target), child = resolve(c.child);
                Node* f = find_mutable(roots, folder);
                // Checked before anything is taken out. A collection cannot be put into itself.
                if (!f || !f->collection.is_folder || folder == child) return false;
                Node moved;
                if (!remove_node(roots, child, moved)) return false;
                // Looked up again because taking the child out can shift nodes in memory and leave
                // the old pointer wrong.
                f = find_mutable(roots, folder);
                if (!f) return false;  // the child held the folder
                f->children.push_back(std::move(moved));
                break;
            }
            case PkChange::Kind::add_assets:
            case PkChange::Kind::remove_assets: {
                Node* album = find_mutable(roots, resolve(c.target));
                if (!album || album->collection.is_folder) return false;
                for (const auto& asset : c.assets) {
                    // An unknown asset fails the whole block, for removal as well as for adding.
                    if (!find(asset)) return false;
                    auto at = std::find(album->members.begin(), album->members.end(), asset);
                    if (c.kind == PkChange::Kind::add_assets) {
                        // Adding a member that is already there and removing one that is not are
                        // both accepted and change nothing, so an album lists an asset added here
                        // only once.
                        if (at == album->members.end()) album->members.push_back(asset);
                    } else if (at != album->members.end()) {
                        album->members.erase(at);
                    }
                }
                break;
            }
        }
    }
    // Disk comes first: if the write fails, memory still matches the last saved state.
    if (!save_state_locked(roots, keywords_, revealed_)) return false;
    roots_ = std::move(roots);
    // Moved on only after success, so a failed block uses up no ids.
    next_collection_ = next;
    return true;
}

// No value means an unknown item; an empty list means a known item without keywords.
std::optional<std::vector<std::string>> ManifestPhotoKit::keywords_of(const std::string& item_id) const {
    if (!find(item_id)) return std::nullopt;
    std::lock_guard lock(tree_mu_);
    auto it = keywords_.find(item_id);
    return it == keywords_.end() ? std::vector<std::string>{} : it->second;
}

// Replaces the whole list. An empty one is stored as an entry of its own, so it also overrides the
// manifest's keywords at the next load.
bool ManifestPhotoKit::set_keywords(const std::string& item_id, std::vector<std::string> keywords) {
    if (!find(item_id)) return false;
    std::lock_guard lock(tree_mu_);
    auto kw = keywords_;
    kw[item_id] = std::move(keywords);
    if (!save_state_locked(roots_, kw, revealed_)) return false;
    keywords_ = std::move(kw);
    return true;
}

// Appends to the saved list of revealed items; revealing the same one again adds it again.
bool ManifestPhotoKit::spotlight(const std::string& item_id) {
    if (!find(item_id)) return false;
    std::lock_guard lock(tree_mu_);
    auto revealed = revealed_;
    revealed.push_back(item_id);
    if (!save_state_locked(roots_, keywords_, revealed)) return false;
    revealed_ = std::move(revealed);
    return true;
}

std::vector<std::string> ManifestPhotoKit::revealed() const {
    std::lock_guard lock(tree_mu_);
    return revealed_;
}

// Each true uses up one planned failure, so after fail_scripts(2) two calls return true and the
// next returns false.
bool ManifestPhotoKit::take_script_failure() {
    std::lock_guard lock(tree_mu_);
    if (scripts_fail_ <= 0) return false;
    --scripts_fail_;
    return true;
}

// Sets the number of coming blocks that fail, replacing any remainder; 0 stops the failures.
void ManifestPhotoKit::fail_changes(int n) {
    std::lock_guard lock(tree_mu_);
    changes_fail_ = n;
}

void ManifestPhotoKit::fail_scripts(int n) {
    std::lock_guard lock(tree_mu_);
    scripts_fail_ = n;
}

std::uint64_t ManifestPhotoKit::change_blocks() const {
    std::lock_guard lock(tree_mu_);
    return change_blocks_;
}

json ManifestPhotoKit::state() const {
    std::lock_guard lock(tree_mu_);
    return state_locked(roots_, keywords_, revealed_);
}

// Builds the JSON from its arguments and not from the members, so that a change can be written
// before it is taken over. The keys are those load reads back.
json ManifestPhotoKit::state_locked(const std::vector<Node>& roots,
                                    const std::map<std::string, std::vector<std::string>>& kw,
                                    const std::vector<std::string>& revealed) const {
    return json{{"collections", nodes_to_json(roots)}, {"keywords", kw}, {"revealed", revealed}};
}

// Call with tree_mu_ held. On false the error has been printed and the caller must leave its
// members as they were.
bool ManifestPhotoKit::save_state_locked(const std::vector<Node>& roots,
                                         const std::map<std::string, std::vector<std::string>>& kw,
                                         const std::vector<std::string>& revealed) const {
    // The replace handler swaps invalid UTF-8 for a replacement character; by default dump would
    // throw on it.
    const std::string text =
        state_locked(roots, kw, revealed).dump(2, ' ', false, json::error_handler_t::replace) + "\n";
    auto written = quillo_core::write_file_atomic(state_path_, text);
    if (!written)
        std::fprintf(stderr, "[quillo] photos stand-in: state not saved: %s\n", written.error().to_string().c_str());
    return bool(written);
}

// Setting kAuthNotDetermined makes the next request_authorization take the prompt's answer again.
void ManifestPhotoKit::set_status(int status) {
    std::lock_guard lock(mu_);
    status_ = status;
}

void ManifestPhotoKit::set_fetch_delay(std::chrono::milliseconds delay) {
    std::lock_guard lock(mu_);
    fetch_delay_ = delay;
}

// Stops later fetch_assets calls until release(); one that is already past the wait carries on.
void ManifestPhotoKit::hold() {
    std::lock_guard lock(mu_);
    held_ = true;
}

void ManifestPhotoKit::release() {
    {
        // The flag changes under the lock, so a waiter cannot miss it between its test and its
        // sleep. The notice goes to all because held fetches and hanging requests share cv_.
        std::lock_guard lock(mu_);
        held_ = false;
    }
    cv_.notify_all();
}

// This is for good: nothing sets the flag back, so later requests for a hanging asset return at
// once, still without an answer.
void ManifestPhotoKit::release_hangs() {
    {
        std::lock_guard lock(mu_);
        hangs_released_ = true;
    }
    cv_.notify_all();
}

// Returns a copy taken under the lock, so the caller can compare it while requests go on.
ManifestPhotoKit::Counters ManifestPhotoKit::counters() const {
    std::lock_guard lock(mu_);
    return counters_;
}

// Chooses the library once, from the environment. It always returns one, so callers need no null
// check.
std::shared_ptr<PhotoKit> make_photokit() {
    const char* manifest = std::getenv("QUILLO_PHOTOS_STANDIN");
    if (!manifest || !*manifest) return std::make_shared<UnavailablePhotoKit>();
    auto kit = ManifestPhotoKit::load(manifest);
    // A manifest that fails to load is reported on stderr, and the program goes on with the
    // restricted library.
    if (!kit) {
        std::fprintf(stderr, "[quillo] photos stand-in: %s\n", kit.error().to_string().c_str());
        return std::make_shared<UnavailablePhotoKit>();
    }
    return *kit;
}

}  // namespace quillo_tauri::platform
