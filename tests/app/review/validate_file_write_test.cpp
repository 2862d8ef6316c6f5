// Validating a box of a folder photo writes its keywords into the JPEG, and
// the reply says "written" only when the file holds them: exiftool is the
// reader. The database is fresh, so every setting but the user's consent to
// write into JPEG files is at its default.
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/metadata/file_target.h"
#include "app/taxonomy/taxonomy_slot.h"
#include "core/decode/image_source/fixtures.h"
#include "core/metadata/iptc/iim.h"
#include "core/metadata/xmp/container.h"
#include "core/metadata/xmp/packet.h"
#include "tests/app/http/test_client.h"
#include "tests/app/http/test_server.h"
#include "tests/app/metadata/metadata_state.h"
#include "tests/core/keywords/forms_fixture.h"
#include "tests/core/metadata/xmp/xmp_test_util.h"

namespace {

namespace srv = quillo_tauri::server;
namespace xmp = quillo_core::xmp;
namespace iptc = quillo_core::iptc;
namespace fs = std::filesystem;
using fixtures::Bytes;
using nlohmann::json;
using quillo_test::xmp_util::read_bytes;

struct ValidateIntoJpeg : quillo_test::MetadataState {
    quillo_test::TestServer server = quillo_test::serve_routes(*state);
    quillo_test::Client client{server.port};

    ValidateIntoJpeg() {
        add_catalog("Pics", "folder");
        auto tax = quillo_test::open_forms_taxonomy(tmp.path());
        EXPECT_TRUE(tax);
        if (tax) srv::install_taxonomy(*state->taxonomy, std::move(*tax), *state->writer);
        // What the user answers when asked for consent to write into JPEGs.
        post_settings({{"auto_write_keywords_jpeg", true}});
    }
    // A photo of the folder with one box to review.
    void photo(const std::string& lr_id, const fs::path& file, std::int64_t box) {
        const std::int64_t id = add_photo(lr_id, "Pics", file.string());
        exec("INSERT INTO detections (id, image_id, state, keywords_written, candidates) "
             "VALUES (?, ?, 'to_review', FALSE, '[]')",
             quillo_core::db::params(box, id));
    }
    json validate(std::int64_t box, const std::string& species) {
        const auto r = client.request("POST", "/detections/" + std::to_string(box) + "/validate",
                                      {"Content-Type: application/json"}, json{{"species", species}}.dump());
        EXPECT_EQ(r.status, 200) << r.body;
        return json::parse(r.body, nullptr, false);
    }
};

Bytes text_bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

// A JPEG whose IIM block holds the photographer's keyword and whose XMP
// segment holds a packet cut off before its closing tags.
Bytes jpeg_with_truncated_packet() {
    const std::string full = xmp::set_keywords_in_packet(xmp::empty_packet(), std::vector<std::string>{"Kenya 2026"});
    const std::string cut = full.substr(0, full.find("</rdf:RDF>"));
    Bytes iim = text_bytes(std::string_view("Photoshop 3.0\0", 14));
    const std::vector<iptc::Dataset> datasets{{2, 25, text_bytes("Kenya 2026")}};
    const Bytes res = fixtures::resource(iptc::kIimResourceId, iptc::serialize_iim(datasets));
    iim.insert(iim.end(), res.begin(), res.end());
    Bytes jpeg = fixtures::with_segment(fixtures::encode_jpeg_solid(32, 24), 0xED, iim);
    return fixtures::with_segment(jpeg, 0xE1, text_bytes(std::string(xmp::kJpegXmpId) + cut));
}

std::vector<std::string> texts(const json& v) {
    if (v.is_string()) return {v.get<std::string>()};
    std::vector<std::string> out;
    if (v.is_array())
        for (const auto& e : v) out.push_back(e.is_string() ? e.get<std::string>() : e.dump());
    return out;
}

}  // namespace

TEST(ValidateIntoJpeg, AFreshDatabaseWritesTheLineageOfAValidatedBox) {
    QUILLO_NEED_FIXTURES(quillo_test::missing_fixture({"/usr/bin/exiftool"}));
    ValidateIntoJpeg f;
    const fs::path jpg = f.tmp / "wolf.jpg";
    const Bytes plain = fixtures::encode_jpeg_solid(32, 24);
    quillo_test::xmp_util::write_text(jpg, std::string(plain.begin(), plain.end()));
    f.photo("fp:wolf", jpg, 1);

    const json reply = f.validate(1, "Canis lupus");
    EXPECT_EQ(reply["fileSync"], (json{{"status", "written"}, {"target", "image"}})) << reply.dump();
    EXPECT_FALSE(srv::file_sync_is_pending(f.state.value(), "fp:wolf"));

    const json tags = quillo_test::xmp_util::exiftool_json(jpg, "-XMP-lr:HierarchicalSubject -XMP-dc:Subject");
    ASSERT_TRUE(tags.is_object());
    const auto paths = texts(tags.value("XMP-lr:HierarchicalSubject", json()));
    ASSERT_EQ(paths.size(), 1u) << tags.dump();
    // The lineage under the default root, from the kingdom down to the
    // validated species.
    EXPECT_EQ(paths[0].rfind("Quillo Tree Of Life|Animalia|", 0), 0u) << paths[0];
    EXPECT_NE(paths[0].find("|Canidae|"), std::string::npos) << paths[0];
    EXPECT_NE(paths[0].find("|Canis lupus"), std::string::npos) << paths[0];
    EXPECT_FALSE(texts(tags.value("XMP-dc:Subject", json())).empty()) << tags.dump();
}

TEST(ValidateIntoJpeg, ATruncatedPacketIsNeverReportedWritten) {
    QUILLO_NEED_FIXTURES(quillo_test::missing_fixture({"/usr/bin/exiftool"}));
    ValidateIntoJpeg f;
    const fs::path jpg = f.tmp / "cut.jpg";
    const Bytes before = jpeg_with_truncated_packet();
    quillo_test::xmp_util::write_text(jpg, std::string(before.begin(), before.end()));
    f.photo("fp:cut", jpg, 1);

    const json reply = f.validate(1, "Canis lupus");
    EXPECT_EQ(reply["fileSync"], (json{{"status", "pending"}, {"target", "image"}})) << reply.dump();
    EXPECT_TRUE(srv::file_sync_is_pending(f.state.value(), "fp:cut")) << "the photo still owes its write";
    // Neither the packet nor the IIM block was rewritten from what could
    // not be read: the file is byte for byte as it was, and its IIM keyword
    // is still there for exiftool.
    EXPECT_EQ(read_bytes(jpg), before);
    const json tags = quillo_test::xmp_util::exiftool_json(jpg, "-IPTC:Keywords");
    ASSERT_TRUE(tags.is_object());
    EXPECT_EQ(tags.value("IPTC:Keywords", json()), "Kenya 2026") << tags.dump();
}

// The box's keyword lineage and the photo's other metadata go into the JPEG
// in one rewrite: the journal tells one write of the file, and the file
// holds both.
TEST(ValidateIntoJpeg, AValidationRewritesThePhotoOnce) {
    QUILLO_NEED_FIXTURES(quillo_test::missing_fixture({"/usr/bin/exiftool"}));
    ValidateIntoJpeg f;
    const fs::path jpg = f.tmp / "wolf.jpg";
    const Bytes plain = fixtures::encode_jpeg_solid(32, 24);
    quillo_test::xmp_util::write_text(jpg, std::string(plain.begin(), plain.end()));
    f.photo("fp:wolf", jpg, 1);

    const json reply = f.validate(1, "Canis lupus");
    EXPECT_EQ(reply["fileSync"], (json{{"status", "written"}, {"target", "image"}})) << reply.dump();
    std::int64_t writes = -1;
    {
        auto r = f.state->read_pool->lock();
        writes = r->query_i64("SELECT count(*) FROM changes WHERE lr_id = 'fp:wolf' AND kind = 'metadata_written'")
                     ->value_or(-1);
    }
    EXPECT_EQ(writes, 1);
    const json tags = quillo_test::xmp_util::exiftool_json(jpg, "-XMP-lr:HierarchicalSubject -XMP-dc:Subject");
    ASSERT_TRUE(tags.is_object());
    EXPECT_EQ(texts(tags.value("XMP-lr:HierarchicalSubject", json())).size(), 1u) << tags.dump();
    EXPECT_FALSE(texts(tags.value("XMP-dc:Subject", json())).empty()) << tags.dump();
}
