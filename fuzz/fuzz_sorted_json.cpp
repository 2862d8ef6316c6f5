// A stored JSON text (a box's candidate list, whatever a database holds)
// written without a document: whenever the reader takes the text, what it
// writes is exactly what parsing and dumping the text as a document writes,
// and the first element of an array likewise.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include <nlohmann/json.hpp>

#include "app/review/sorted_json.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using nlohmann::json;
    namespace d = quillo_tauri::server::detections;
    const std::string text(reinterpret_cast<const char*>(data), size);
    d::SortedJson doc;
    if (!doc.read(text)) return 0;
    const json parsed = json::parse(text, nullptr, false);
    if (parsed.is_discarded()) std::abort();  // taken what the parser refuses
    std::string whole, first;
    d::JsonText w(whole), f(first);
    doc.write(w);
    doc.write_first(f);
    const auto dump = [](const json& v) { return v.dump(-1, ' ', false, json::error_handler_t::replace); };
    if (whole != dump(parsed)) std::abort();
    if (first != dump(parsed.is_array() && parsed.size() > 1 ? json::array({parsed[0]}) : parsed)) std::abort();
    return 0;
}
