// Writes a small seed corpus for every fuzz target: OUT/<target>/<n>.
#include <spawn.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <zlib.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <iterator>
#include <tuple>
#include <vector>

#include "core/decode/image_source/fixtures.h"
#include "core/terrain/pack_writer.h"
#include "core/terrain/png_writer.h"

// Builds the starting inputs of the fuzz targets and writes them as numbered files in one
// directory per target. main first makes a set of picture fixtures from one 24x16 pixel buffer,
// then goes target by target, turning fixtures and literals into bytes for save. File numbers come
// from literal indexes or from counters in main, and a number must not repeat within a target,
// since save replaces a file of the same name. cjpeg_file runs an external encoder with scratch
// files in the output directory, so its calls must follow one another. A catalog script that
// SQLite rejects ends the run with code 1, leaving the seeds already written.
extern char** environ;

namespace fs = std::filesystem;
using fixtures::Bytes;

namespace {

// Writes b to dir/target/n. The target directory is made on first use, and create_directories
// accepts one that is already there, so callers need no set-up. Opening the stream truncates, so a
// second run into the same directory replaces the seeds of equal number and leaves files with
// other numbers alone.
void save(const fs::path& dir, const std::string& target, int n, const Bytes& b) {
    fs::create_directories(dir / target);
    // Binary mode keeps the bytes exact on platforms that translate line ends. The stream is a
    // temporary, so the file is flushed and closed at the end of this statement.
    std::ofstream(dir / target / std::to_string(n), std::ios::binary)
        .write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

// Wraps cmt1 in the box nesting moov > uuid > CMT1, between an ftyp box and an mdat box of 32 zero
// bytes. The nesting is built from the inside out because box takes its payload as finished bytes.
// The caller's block goes in unchanged.
Bytes cr3_like(const Bytes& cmt1) {
    static const std::uint8_t uuid[16] = {0x85, 0xC0, 0xB6, 0x87, 0x82, 0x0F, 0x11, 0xE0,
                                          0x81, 0x11, 0xF4, 0xCE, 0x46, 0x2B, 0x6A, 0x48};
    // The payload of a uuid box opens with its 16-byte identifier, so the CMT1 child has to be
    // appended after it and not before.
    Bytes canon(uuid, uuid + 16);
    fixtures::append(canon, fixtures::box("CMT1", cmt1));
    // The payload is the four-character brand, trailing blank included, followed by four more
    // bytes.
    Bytes file = fixtures::box("ftyp", {'c', 'r', 'x', ' ', 0, 0, 0, 1});
    fixtures::append(file, fixtures::box("moov", fixtures::box("uuid", canon)));
    fixtures::append(file, fixtures::box("mdat", Bytes(32, 0)));
    return file;
}

// Small JPEGs written by libjpeg-turbo's cjpeg from a textured picture (the
// decoder under test must not read only what our own encoder writes): empty
// when cjpeg is missing or fails.
Bytes cjpeg_file(const fs::path& dir, std::vector<std::string> args) {
    // Both names are fixed, so two calls working in the same directory at once would overwrite
    // each other's picture.
    const fs::path ppm = dir / "seed.ppm", jpg = dir / "seed.jpg";
    {
        // Neither side is a multiple of 8: 67 = 8*8 + 3 and 45 = 5*8 + 5. The last block column
        // and block row are therefore partly filled, a case the 24x16 pictures of main do not give
        // at 8x8 blocks.
        const unsigned w = 67, h = 45;
        // The stream lives in its own block so that it is closed, and the picture wholly on disk,
        // before cjpeg opens the file.
        std::ofstream f(ppm, std::ios::binary);
        // Binary PPM header: magic, width and height, largest sample value. A single newline ends
        // it, and three bytes per pixel follow at once.
        f << "P6\n" << w << " " << h << "\n255\n";
        // A fixed start value makes the picture the same on every run, so the texture does not
        // vary between corpora.
        std::uint32_t x = 12345;
        for (unsigned y = 0; y < h; ++y)
            for (unsigned i = 0; i < w; ++i) {
                // Linear congruential step. The product wraps modulo 2^32, which is well defined
                // for unsigned values.
                x = x * 1103515245u + 12345u;
                // Takes bits 16 to 21, giving 0 to 63. The low bits of such a generator repeat
                // after very short periods and would draw a visible pattern instead of noise.
                const unsigned n = (x >> 16) & 63;
                // A horizontal ramp in red, a vertical one in green and a flat blue, each with
                // noise added. Red can pass 255 in the last two columns: at i = 66 and n = 63 it
                // is 198 + 63 = 261, stored as 5. Green peaks at 44*5 + 31 = 251 and blue at 191,
                // so neither wraps.
                const char p[3] = {static_cast<char>(i * 3 + n), static_cast<char>(y * 5 + n / 2),
                                   static_cast<char>(128 + n)};
                f.write(p, 3);
            }
    }
    // args came in by value, so adding to it leaves the caller's option list alone. The program
    // name has to come first, as argv[0].
    args.insert(args.begin(), "cjpeg");
    // The input file goes last, after the options, as cjpeg expects on its command line.
    args.insert(args.end(), {"-outfile", jpg.string(), ppm.string()});
    // These pointers lead into the strings of args, so they may be taken only after the last
    // insertion. A later one could move the strings and leave the pointers dangling.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    // The spawn call finds the end of the argument list by this null pointer.
    argv.push_back(nullptr);
    pid_t pid = 0;
    int status = 0;
    Bytes out;
    // The tests run in a needed order: waitpid has a valid pid only if the spawn returned 0, and
    // status means something only once waitpid has returned that pid. A missing program can show
    // up as a spawn error or as a child exiting with 127, depending on the C library. Both leave
    // out empty. The child inherits this process's environment, and the program is looked up on
    // PATH.
    if (posix_spawnp(&pid, "cjpeg", nullptr, nullptr, argv.data(), environ) == 0 && waitpid(pid, &status, 0) == pid &&
        WIFEXITED(status) && WEXITSTATUS(status) == 0) {
        // The stream buffer iterator copies raw bytes. A formatted stream iterator would skip
        // bytes that look like white space and damage the JPEG.
        std::ifstream f(jpg, std::ios::binary);
        out.assign(std::istreambuf_iterator<char>(f), {});
    }
    // Runs on success and on failure alike, so no scratch file stays among the target directories.
    // fs::remove returns false for a file that does not exist, which covers a cjpeg that never
    // wrote its output.
    fs::remove(ppm);
    fs::remove(jpg);
    return out;
}

}  // namespace

// Returns 0 when the whole corpus is written, 1 when a catalog script fails and 2 on a wrong
// argument count. The fixtures at the top are shared by several targets and stay const, apart from
// raw and psd, which are built up in steps. Later blocks may shadow outer names such as n or raw
// with variables of their own.
int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: fuzz_seeds OUT_DIR\n");
        return 2;
    }
    const fs::path out = argv[1];
    // The directory must exist before the TIFF fixtures and cjpeg_file are called, since both are
    // given it as a place to work in. save comes later and makes its own subdirectories.
    fs::create_directories(out);
    const std::uint32_t w = 24, h = 16;
    // One pixel buffer feeds the JPEG, PNG, TIFF, WebP, BMP, PSD and HEIF encoders, so those seeds
    // show the same picture in different containers.
    const Bytes px = fixtures::quadrants(w, h);
    // Exif orientation 6 is a quarter turn, so a reader that applies it swaps the sides: 24x16 is
    // shown as 16x24. The block is also used alone, as a TIFF directory without a picture.
    const Bytes exif = fixtures::exif_orientation_block(6);
    const Bytes jpeg = fixtures::with_exif(fixtures::encode_jpeg(px, w, h), exif);
    // Joins the Exif block, 64 filler bytes, a JPEG with Exif and a second JPEG at another
    // quality. The first JPEG therefore starts well inside the data, and there are two to choose
    // from. The result goes to jpeg_markers, raw_road and decode.
    Bytes raw = exif;
    raw.insert(raw.end(), 64, 0x11);
    fixtures::append(raw, jpeg);
    fixtures::append(raw, fixtures::encode_jpeg(px, w, h, 60));
    const Bytes tiff = fixtures::encode_tiff(out, px, w, h, true, 5);
    const Bytes tiff_jpeg = fixtures::encode_tiff(out, px, w, h, false, 0, true);
    // Uncompressed strips, as a rendering hands them over.
    const Bytes tiff_plain = fixtures::encode_tiff(out, px, w, h, true, 0, false, true);
    // Comes after the last encode_tiff call, which was handed out as its directory, and keeps this
    // file from lying between the target directories.
    fs::remove(out / "t.tif");
    // One spec serves two files. build_psd is called on the first state, then a few fields change
    // and it is called again, so size, planes and resources carry over to the second file.
    fixtures::PsdSpec psd;
    psd.width = w, psd.height = h, psd.channels = 4, psd.planes = fixtures::rgb_planes(px, true);
    psd.resources = fixtures::resource(1058, exif, "e");
    // Resource blocks are simply laid end to end, so a second one is appended to the bytes of the
    // first.
    fixtures::append(psd.resources, fixtures::resource(1060, {'<', 'x', '/', '>'}));
    const Bytes psd_raw = fixtures::build_psd(psd);
    // Must stay below the first build_psd call, or psd_raw would take on these settings too.
    psd.compression = 1, psd.version = 2, psd.layers = {0, 0, 0, 0, 0, 0, 0, 2, 0xFF, 0xFF};
    const Bytes psb_rle = fixtures::build_psd(psd);
    // This result can be empty, so both places that store it test for that first.
    const Bytes heif = fixtures::encode_heif(px, w, h, true);

    save(out, "jpeg_markers", 0, jpeg);
    save(out, "jpeg_markers", 1, raw);
    // Preview files as Lightroom Classic writes them: a header, then the
    // pyramid's JPEG renderings of growing size with bytes between them.
    {
        // The header is 4 letters and 60 zero bytes, 64 bytes in all before the first JPEG.
        Bytes lrprev = {'A', 'g', 'H', 'g'};
        lrprev.insert(lrprev.end(), 60, 0x00);
        std::uint32_t side = 8;
        // Three levels with sides 8, 16 and 32. Integer division gives the heights 5, 10 and 21,
        // and the quality rises from 70 over 80 to 90.
        for (int level = 0; level < 3; ++level, side *= 2) {
            fixtures::append(lrprev, fixtures::encode_jpeg(fixtures::quadrants(side, side * 2 / 3), side,
                                                           side * 2 / 3, 70 + 10 * level));
            // The gaps differ in length and value: 17 bytes of 0x5A, 18 of 0x5B, 19 of 0x5C. A
            // reader cannot step from one rendering to the next by a fixed distance.
            lrprev.insert(lrprev.end(), 17 + level, static_cast<std::uint8_t>(0x5A + level));
        }
        save(out, "jpeg_markers", 2, lrprev);
        // The same file cut inside its largest rendering.
        save(out, "jpeg_markers", 3, Bytes(lrprev.begin(), lrprev.end() - 40));
    }
    save(out, "tiff_ifd", 0, tiff);
    save(out, "tiff_ifd", 1, tiff_jpeg);
    // The Exif block has the layout of a TIFF file, so it can stand here without any image
    // container around it.
    save(out, "tiff_ifd", 2, exif);
    save(out, "cr3_boxes", 0, cr3_like(exif));
    // Without a HEIF result, cr3_boxes has just its seed 0. An empty file would add nothing to the
    // corpus.
    if (!heif.empty()) save(out, "cr3_boxes", 1, heif);
    save(out, "psd", 0, psd_raw);
    save(out, "psd", 1, psb_rle);
    save(out, "raw_road", 0, raw);
    save(out, "raw_road", 1, cr3_like(exif));
    // The packet mixes forms a parser must treat alike: values in double and in single quotes, an
    // entity in text, properties as attributes and as elements, and a self-closing list item. The
    // latitude is in degrees and decimal minutes, so 48,51.396N is 48 + 51.396/60, about 48.8566
    // degrees.
    const std::string packet =
        "<?xpacket begin=\"\xEF\xBB\xBF\" id=\"W5M0MpCehiHzreSzNTczkc9d\"?>\n"
        "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\">\n <rdf:RDF xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\">\n"
        "  <rdf:Description rdf:about=\"\" xmlns:xmp=\"http://ns.adobe.com/xap/1.0/\" xmp:Rating=\"3\"\n"
        "   xmp:Label='Red' exif:GPSLatitude=\"48,51.396N\">\n"
        "   <dc:subject>\n    <rdf:Bag>\n     <rdf:li>Bird &amp; Co</rdf:li>\n    </rdf:Bag>\n   </dc:subject>\n"
        "   <dc:title>\n    <rdf:Alt>\n     <rdf:li xml:lang=\"x-default\">T</rdf:li>\n"
        "     <rdf:li xml:lang='fr'/>\n    </rdf:Alt>\n   </dc:title>\n"
        "  </rdf:Description>\n </rdf:RDF>\n</x:xmpmeta>\n<?xpacket end=\"w\"?>";
    const Bytes packet_bytes(packet.begin(), packet.end());
    // An APP1 segment holding XMP opens with this identifier and its closing NUL, 29 bytes in all,
    // ahead of the packet. The NUL is written out because a character list adds none by itself.
    Bytes app1 = {'h', 't', 't', 'p', ':', '/', '/', 'n', 's', '.', 'a', 'd', 'o', 'b', 'e', '.',
                  'c', 'o', 'm', '/', 'x', 'a', 'p', '/', '1', '.', '0', '/', 0};
    fixtures::append(app1, packet_bytes);
    save(out, "xmp_packet", 0, packet_bytes);
    save(out, "xmp_packet", 1, fixtures::with_segment(jpeg, 0xE1, app1));
    // JPEGs with a packet segment and an IIM block, and resource blocks.
    Bytes iim = {0x1C, 1, 90, 0, 3, 0x1B, '%', 'G', 0x1C, 2, 5, 0, 5, 'T', 'i', 't', 'l', 'e',
                 0x1C, 2, 25, 0x80, 0x04, 0, 0, 0, 2, 'k', 'w', 0x1C, 2, 80, 0, 2, 'B', 'y'};
    // The same IIM bytes serve twice: wrapped in a resource block, for the JPEG segment and iim
    // seed 0, and bare as iim seed 1.
    Bytes resources = fixtures::resource(0x0404, iim);
    fixtures::append(resources, fixtures::resource(0x0425, Bytes(16, 0), "d"));
    // An APP13 segment carries this signature with its NUL before the resource blocks.
    Bytes app13 = {'P', 'h', 'o', 't', 'o', 's', 'h', 'o', 'p', ' ', '3', '.', '0', 0};
    fixtures::append(app13, resources);
    // The inner call adds the APP13 segment and the outer one adds APP1 to that result, so seed 0
    // holds both kinds of metadata. Seed 1 holds the packet alone.
    save(out, "jpeg_xmp", 0, fixtures::with_segment(fixtures::with_segment(jpeg, 0xED, app13), 0xE1, app1));
    save(out, "jpeg_xmp", 1, fixtures::with_segment(jpeg, 0xE1, app1));
    save(out, "iim", 0, resources);
    save(out, "iim", 1, iim);
    // Puts the packet behind binary data, so a scan has to find it away from the start of the
    // file.
    Bytes raw_xmp = exif;
    fixtures::append(raw_xmp, packet_bytes);
    save(out, "xmp_packet", 2, raw_xmp);
    // The program's own records beside the lineages they describe.
    const std::string own =
        "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\">\n <rdf:RDF xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\">\n"
        "  <rdf:Description rdf:about=\"\" xmlns:lr=\"http://ns.adobe.com/lightroom/1.0/\"\n"
        "    xmlns:dc=\"http://purl.org/dc/elements/1.1/\" xmlns:ns1=\"http://ns.quillo.app/xmp/1.0/\">\n"
        "   <lr:hierarchicalSubject><rdf:Bag><rdf:li>Root|Aves|Robin</rdf:li><rdf:li>Trips|Robin</rdf:li>"
        "<rdf:li>Robin</rdf:li></rdf:Bag></lr:hierarchicalSubject>\n"
        "   <dc:subject><rdf:Bag><rdf:li>Robin</rdf:li><rdf:li>Cory&#39;s Shearwater</rdf:li></rdf:Bag></dc:subject>\n"
        "   <ns1:LineageLeaves><rdf:Bag><rdf:li>Robin</rdf:li></rdf:Bag></ns1:LineageLeaves>\n"
        "   <ns1:Written><rdf:Bag><rdf:li rdf:parseType=\"Resource\"><ns1:Field>title</ns1:Field>"
        "<ns1:Value>A &amp; B</ns1:Value><ns1:Mode>replace</ns1:Mode></rdf:li>"
        "<rdf:li ns1:Field=\"headline\" ns1:Mode=\"other\"/></rdf:Bag></ns1:Written>\n"
        "   <ns1:Analysis rdf:parseType=\"Resource\"><ns1:SchemaVersion>1.0</ns1:SchemaVersion></ns1:Analysis>\n"
        "  </rdf:Description>\n </rdf:RDF>\n</x:xmpmeta>";
    // Unlike seed 0, this text has no xpacket lines around it. It also gives one list entry as
    // child elements and another purely as attributes, and it has a numeric character reference.
    save(out, "xmp_packet", 3, Bytes(own.begin(), own.end()));
    {
        int k = 0;
        // One element has to name the vector type, because the bare inner braces give the compiler
        // nothing to deduce it from. The sets vary chroma sampling, optimized Huffman tables,
        // restart markers after each MCU row, a single component and progressive scans.
        for (const std::vector<std::string>& args :
             {std::vector<std::string>{"-quality", "85"}, {"-quality", "95", "-sample", "1x1"},
              {"-quality", "70", "-sample", "2x1", "-optimize"}, {"-quality", "80", "-restart", "1"},
              {"-grayscale", "-quality", "90"}, {"-progressive"}}) {
            const Bytes b = cjpeg_file(out, args);
            // k moves on only when a file was made, so a failed run of cjpeg leaves no gap in the
            // numbers.
            if (!b.empty()) save(out, "jpeg_parallel", k++, b);
        }
        // Stored whatever became of cjpeg. Without that program the target still gets this one
        // file, as number 0.
        save(out, "jpeg_parallel", k++, jpeg);
    }
    // The decode target reads its road from the first byte (see fuzz_decode.cpp).
    const std::pair<std::uint8_t, Bytes> roads[] = {
        {0, jpeg}, {1, fixtures::encode_png(px, w, h, exif)}, {2, tiff}, {3, fixtures::encode_webp(px, w, h)},
        {4, fixtures::encode_bmp(px, w, h)}, {5, psd_raw}, {6, heif}, {8, raw},
        {9, fixtures::encode_gif_quadrants(w, h, 1)}, {2, tiff_plain}};
    // Counts stored seeds and is not the road. Road 2 appears twice, so the road byte could not
    // serve as a file name.
    int n = 0;
    for (const auto& [road, bytes] : roads) {
        // A fixture that came back empty would leave a seed of nothing but its road byte.
        if (bytes.empty()) continue;
        // The braces make a vector holding the one value road. With parentheses, road 5 would give
        // five zero bytes instead.
        Bytes b{road};
        fixtures::append(b, bytes);
        save(out, "decode", n++, b);
    }

    // DxO PhotoLab sidecars in the layout PhotoLab writes.
    const std::string sidecars[] = {
        "Sidecar = {\n\tSoftware = \"DxO PhotoLab 7.1.0\",\n\tSource = {\n\t\tItems = {\n\t\t\t{\n"
        "\t\t\t\tCreationDate = \"2024-05-01T08:00:00Z\",\n\t\t\t\tIPTC = {\n"
        "\t\t\t\t\tstatusTitle = \"Heron\",\n\t\t\t\t}\n\t\t\t\t,\n\t\t\t\tKeywords = {\n\t\t\t\t\t{\n"
        "\t\t\t\t\t\t\"Animals\",\n\t\t\t\t\t\t\"Birds\",\n\t\t\t\t\t}\n\t\t\t\t\t,\n\t\t\t\t}\n\t\t\t\t,\n"
        "\t\t\t\tModificationDate = \"2024-05-01T09:00:00Z\",\n\t\t\t\tRating = 3,\n\t\t\t\tRotation = -90,\n"
        "\t\t\t\tSettings = {\n\t\t\t\t\tBase = {\n\t\t\t\t\t\tCropActive = true,\n\t\t\t\t\t\tCropRect = {\n"
        "\t\t\t\t\t\t\t0.1,\n\t\t\t\t\t\t\t0.2,\n\t\t\t\t\t\t\t0.5,\n\t\t\t\t\t\t\t0.6,\n\t\t\t\t\t\t}\n"
        "\t\t\t\t\t\t,\n\t\t\t\t\t}\n\t\t\t\t\t,\n\t\t\t\t}\n\t\t\t\t,\n\t\t\t\tUuid = \"A-1\",\n"
        "\t\t\t}\n\t\t\t,\n\t\t}\n\t\t,\n\t}\n\t,\n}\n",
        "-- x\nSidecar = {\n  Source = {\n    Items = {\n      {\n        Uuid = 'b\\'c',\n"
        "        GPSLatitude = 1.5,\n        GPSLongitude = -2e1,\n      },\n    },\n  },\n}\nrating: 4\n",
    };
    // The first text has tabs and puts separating commas on lines of their own. The second has a
    // comment line, blanks for indent, single quotes with an escaped quote, a number with an
    // exponent, and a further line after the closing brace.
    int d = 0;
    for (const auto& text : sidecars) save(out, "dop", d++, Bytes(text.begin(), text.end()));

    // Keyword thesaurus files: a text export, a CSV export, and UTF-16 in
    // both byte orders.
    const std::string keyword_files[] = {
        "Animals\n\tBirds\n\t\tParus major\n\t\t{Great Tit}\n\t[Mammals]\n\t\tVulpes vulpes\r\n",
        "\xEF\xBB\xBFInclude on Export,Export Containing Keywords,Export Synonyms,Synonyms,Keyword\r\n"
        "1,1,1,,Animals\r\n1,1,1,,\"\tBirds, \"\"all\"\"\"\r\n1,1,1,,\t\t{Aves}\r\n",
    };
    // t runs on into the UTF-16 loop: the two texts become 0 and 1, then little endian 2 and big
    // endian 3. In the CSV text, the quoted field reads as a tab followed by Birds, "all", since a
    // doubled quote stands for one quote inside a quoted field.
    int t = 0;
    for (const auto& text : keyword_files) save(out, "thesaurus_file", t++, Bytes(text.begin(), text.end()));
    for (const bool little : {true, false}) {
        // The byte order mark U+FEFF comes first, stored as FF FE in little endian and as FE FF in
        // big endian.
        Bytes utf16 = little ? Bytes{0xFF, 0xFE} : Bytes{0xFE, 0xFF};
        // 0xD83E and 0xDD89 form a surrogate pair for one character, U+1F989. The later 0xDC00 is
        // a low surrogate with no partner, so the text as a whole is not valid UTF-16.
        const char16_t units[] = {u'A', u'\n', u'\t', 0xD83E, 0xDD89, u'\n', u'\t', u'{', 0xDC00, u'}'};
        for (const char16_t u : units) {
            // Splits the unit by arithmetic, so the output does not depend on the machine's byte
            // order. u'A' is 0x0041 and becomes 41 00 in little endian, 00 41 in big endian.
            const auto hi = static_cast<std::uint8_t>(u >> 8), lo = static_cast<std::uint8_t>(u & 0xFF);
            utf16.push_back(little ? lo : hi);
            utf16.push_back(little ? hi : lo);
        }
        save(out, "thesaurus_file", t++, utf16);
    }

    // Stored keyword rewrites: a whole wire, one without "mark", one whose
    // photo paths hold the old root and an ancestor.
    const std::string wires[] = {
        R"({"keywords":["Quillo Tree Of Life|Aves|Turdidae|Blackbird"],"roots":["Quillo Tree Of Life","Old",""],)"
        R"("chains":["Animalia|Chordata|Aves","Animalia|Chordata|Aves|Turdidae|Turdus"],)"
        R"("groups":["Birds|Passeriformes|Turdidae"],"leaves":["Blackbird","Merle noir","Turdus merula"],"mark":[3,-1]})",
        R"({"keywords":["Old|A|B|Leaf","Old|A"],"roots":["Old"],"chains":["A|B"],"groups":[],"leaves":["Leaf"]})",
        R"({"keywords":[""],"roots":["  "],"chains":["|"],"groups":["x"],"leaves":[""],"mark":[9223372036854775807]})",
    };
    // The last wire is made of blank or near-blank entries, and its mark is the largest signed
    // 64-bit integer.
    int r = 0;
    for (const auto& text : wires) save(out, "rewrite_wire", r++, Bytes(text.begin(), text.end()));

    // Plug-in actions of several kinds, one refused, and poll answers.
    const std::string actions[] = {
        R"({"type":"write_keywords","lr_id":"P","keywords":["Aves|Brace {x}"]})",
        R"({"lr_id":"P","type":"remove_keywords","keywords":[],"root":""})",
        R"({"type":"rewrite_keywords","lr_id":"P","keywords":[],"roots":["R"],"chains":[],"groups":[],"leaves":[],"mark":[-1,2]})",
        R"({"type":"request_hires","lr_id":"P","size":1600,"prio":"screen"})",
        R"({"type":"write_location","lr_id":"P","gps_lat":48.85,"gps_lon":2.35,"iso_country_code":"FR"})",
        R"({"type":"write_fields","lr_id":"P","title":"T","title_mode":"append","keywords":[],"keywords_prev":["a"]})",
        R"({"type":"analyze_catalog","scope":"all","selection_token":"ab","selection_count":3})",
        R"({"type":"dump_keywords","lr_id":"P","lr_id":"Q"})",
    };
    // Two targets share this list. The number must rise in the second save, so that one action has
    // the same number in both directories.
    int pa = 0;
    for (const auto& text : actions) {
        save(out, "pending_action", pa, Bytes(text.begin(), text.end()));
        save(out, "brace_escape", pa++, Bytes(text.begin(), text.end()));
    }

    // Lightroom Classic catalogs: the tables the readers use, rows of the
    // right and wrong storage classes, a keyword cycle, a preview index.
    const char* catalogs[] = {
        "CREATE TABLE Adobe_images (id_local INTEGER PRIMARY KEY, id_global, pick, rating, colorLabels, captureTime,"
        " rootFile, orientation, fileWidth, fileHeight, masterImage);"
        "CREATE TABLE AgLibraryRootFolder (id_local INTEGER PRIMARY KEY, absolutePath);"
        "CREATE TABLE AgLibraryFolder (id_local INTEGER PRIMARY KEY, rootFolder, pathFromRoot);"
        "CREATE TABLE AgLibraryFile (id_local INTEGER PRIMARY KEY, folder, idx_filename);"
        "CREATE TABLE AgHarvestedExifMetadata (image, gpsLatitude, gpsLongitude, hasGPS, focalLength, aperture,"
        " shutterSpeed, isoSpeedRating, cameraModelRef, lensRef);"
        "CREATE TABLE AgInternedExifCameraModel (id_local INTEGER PRIMARY KEY, value);"
        "CREATE TABLE AgInternedExifLens (id_local INTEGER PRIMARY KEY, value);"
        "CREATE TABLE AgHarvestedIptcMetadata (image, countryRef, isoCountryCodeRef, cityRef, locationRef, stateRef);"
        "CREATE TABLE AgInternedIptcCountry (id_local INTEGER PRIMARY KEY, value);"
        "CREATE TABLE AgInternedIptcIsoCountryCode (id_local INTEGER PRIMARY KEY, value);"
        "CREATE TABLE AgInternedIptcCity (id_local INTEGER PRIMARY KEY, value);"
        "CREATE TABLE AgInternedIptcLocation (id_local INTEGER PRIMARY KEY, value);"
        "CREATE TABLE AgInternedIptcState (id_local INTEGER PRIMARY KEY, value);"
        "CREATE TABLE Adobe_AdditionalMetadata (image, xmp);"
        "CREATE TABLE Adobe_libraryImageDevelopHistoryStep (image);"
        "CREATE TABLE AgLibraryKeyword (id_local INTEGER PRIMARY KEY, parent, name);"
        "CREATE TABLE AgLibraryKeywordSynonym (keyword, name);"
        "CREATE TABLE AgLibraryKeywordImage (image, tag);"
        "CREATE TABLE ImageCacheEntry (imageId, uuid, digest, orientation);"
        "INSERT INTO AgLibraryRootFolder VALUES (1, '/Volumes/Disk/');"
        "INSERT INTO AgLibraryFolder VALUES (1, 1, '2024/May/'), (2, 1, NULL);"
        "INSERT INTO AgLibraryFile VALUES (1, 1, 'IMG_1.CR3'), (2, 2, 'IMG_2.CR3');"
        "INSERT INTO Adobe_images VALUES (1, 'A-1', -1, 3, ' Rouge ', '2024-05-01T10:00:00', 1, 'BC', 6000, 4000, NULL),"
        " (2, 'A-2', NULL, NULL, 'GRÜN', '  ', 2, NULL, 0, NULL, 1), (3, 77, 0, 0, 5, NULL, NULL, 'AB', 1, 1, NULL);"
        "INSERT INTO AgInternedExifCameraModel VALUES (1, 'EOS R5');"
        "INSERT INTO AgHarvestedExifMetadata VALUES (1, 48.8, 2.3, 1, 600, 5, 8, 100.4, 1, NULL),"
        " (2, 1.0, 2.0, 0, '85mm', -1, -0.4, 0, NULL, NULL);"
        "INSERT INTO AgInternedIptcCity VALUES (1, '   '), (2, ' Arles');"
        "INSERT INTO AgHarvestedIptcMetadata VALUES (1, NULL, NULL, 1, NULL, NULL), (2, NULL, NULL, 2, NULL, NULL);"
        "INSERT INTO Adobe_AdditionalMetadata VALUES (1, CAST('<x tiff:Make=\"Canon\"/>' AS BLOB)), (2, NULL);"
        "INSERT INTO Adobe_libraryImageDevelopHistoryStep VALUES (1), (1), (2);"
        "INSERT INTO AgLibraryKeyword VALUES (1, NULL, NULL), (2, 1, 'Birds'), (3, 2, ' Raptors '), (4, 4, 'Loop');"
        "INSERT INTO AgLibraryKeywordImage VALUES (1, 3), (2, 4), (1, 2);"
        "INSERT INTO ImageCacheEntry VALUES (1, '2A1B3C4D-AAAA', '5e6f', 'AB'), (1, '../x', 'y', NULL), (9, 'ABCD', 'd', 'BC');",
    };
    // Many columns have no declared type, so SQLite keeps each value's storage class as inserted:
    // the number 77 stays an integer in a column whose other rows hold text. Keyword 4 is its own
    // parent, which makes the cycle, and keyword 1 has neither name nor parent.
    int c = 0;
    for (const char* sql : catalogs) {
        sqlite3* db = nullptr;
        // A memory database belongs to this connection alone, so every script starts from an empty
        // schema and leaves no file behind.
        sqlite3_open(":memory:", &db);
        // sqlite3_exec runs all statements of the script in turn and stops at the first that
        // fails.
        if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) {
            std::fprintf(stderr, "seed catalog: %s\n", sqlite3_errmsg(db));
            return 1;
        }
        sqlite3_int64 n = 0;
        // Gives the database as the bytes its file would have on disk, and puts their count in n.
        // With flags 0, SQLite returns a buffer that the caller owns.
        unsigned char* bytes = sqlite3_serialize(db, "main", &n, 0);
        save(out, "lrcat_db", c++, Bytes(bytes, bytes + n));
        // The buffer comes from SQLite's allocator and must go back through sqlite3_free. Bytes
        // has copied it by then.
        sqlite3_free(bytes);
        sqlite3_close(db);
    }

    // Stored XMP packets, plain and compressed behind 4 bytes; colour
    // labels; crop texts.
    const std::string xmp_seed = "<x:xmpmeta><rdf:Description tiff:Make=\"AT&amp;T\"/><tiff:Make>NIKON</tiff:Make></x:xmpmeta>";
    int t2 = 0;
    save(out, "lrcat_text", t2++, Bytes(xmp_seed.begin(), xmp_seed.end()));
    {
        // compressBound gives the largest size the result can have. compress reads n as the room
        // available and overwrites it with the size used.
        uLongf n = compressBound(xmp_seed.size());
        // Leaves four zero bytes in front, which is why compress writes from offset 4.
        Bytes z(4 + n, 0);
        compress(z.data() + 4, &n, reinterpret_cast<const Bytef*>(xmp_seed.data()), xmp_seed.size());
        // Cuts the buffer to the size really used. Otherwise the unused room would trail the
        // stream as zero bytes.
        z.resize(4 + n);
        save(out, "lrcat_text", t2++, z);
        // 1 << 20 is 1048576 blanks. Deflate shrinks such a run about a thousandfold, so a seed of
        // roughly a kilobyte unpacks to a megabyte and reaches limits on the unpacked size.
        const std::string blanks(1 << 20, ' ');
        uLongf m = compressBound(blanks.size());
        Bytes bomb(4 + m, 0);
        compress(bomb.data() + 4, &m, reinterpret_cast<const Bytef*>(blanks.data()), blanks.size());
        bomb.resize(4 + m);
        save(out, "lrcat_text", t2++, bomb);
    }
    // Labels come with outer blanks and with letters outside ASCII. The last two texts are five
    // numbers between colons, once tight and once padded.
    for (std::string text : {"\x09tiff:Make<tiff:Make> Sony </tiff:Make>", " Rouge ", "GRÜN", "0.1:0.2:0.9:0.8:0",
                             " 1 : 2 : 3 : 4 : 5 "})
        save(out, "lrcat_text", t2++, Bytes(text.begin(), text.end()));

    // Catalog keyword paths (one per line, levels split by '>') and
    // candidate lists.
    int ks = 0;
    // The first two texts are keyword paths, with the scientific name in round or square brackets
    // or as a level of its own. The third is a JSON list whose second label is a number where a
    // string is usual.
    for (std::string text : {"Birds>House Sparrow (Passer domesticus)\nPasser domesticus>adult>male",
                             "Oiseaux>Corneille noire [Corvus corone]>T\nRook, Corvus frugilegus;",
                             "[{\"label\":\" Corvus corone (Carrion Crow) \",\"confidence\":0.9},{\"label\":3}]"})
        save(out, "keyword_species", ks++, Bytes(text.begin(), text.end()));

    // One detection's fields split at NUL: state, validated text,
    // candidates, validated taxonomy, group map, detector label.
    int dt = 0;
    // The second entry has the genus in capitals, a species with a capital letter and another
    // class, which exercises comparisons that ignore case or check the class.
    const std::string tit = "[{\"label\":\"Parus major\",\"commonName\":\"Great Tit\",\"taxonomy\":{\"kingdom\":"
                            "\"Animalia\",\"class\":\"Aves\",\"family\":\"Paridae\",\"genus\":\"Parus\","
                            "\"species\":\"major\"}},{\"taxonomy\":{\"class\":\"Mammalia\",\"genus\":\"PARUS\","
                            "\"species\":\"Ater\"}}]";
    // Rows hold six fields in the fixed order named above. Empty, blank and malformed values take
    // a field's place, because a field is known by its position alone.
    for (const std::vector<std::string>& fields : std::vector<std::vector<std::string>>{
             {"validated", "Parus ater (Coal Tit)", tit, "", "{\"cls\":{\"aves\":\"birds\"},\"other\":\"x\"}", "bird"},
             {"to_review", "", tit, "{\"class\":\"Aves\",\"family\":\"Laridae\"}", "{\"fam\":{\"laridae\":\"sea\"}}",
              "Bird "},
             {"overridden", "Corvus sp. ( )", "[]", "{\"class\":\"\"}", "not json", ""},
             {"validated", " (", "{}", "  ", "{\"raw\":{\"bird\":\"b\"}}", "mammal"},
         }) {
        std::string text;
        for (std::size_t i = 0; i < fields.size(); ++i) {
            // The NUL goes between fields and not after the last, so six fields give five NULs.
            // The third row's last field is empty, so its text ends in a NUL. A push_back is
            // needed because appending the literal "\0" would add nothing.
            if (i) text.push_back('\0');
            text += fields[i];
        }
        save(out, "detection_taxonomy", dt++, Bytes(text.begin(), text.end()));
    }
    // The Photos render helper: child output streams (first byte: the
    // piece size) and request lines.
    int pr = 0;
    // In the first stream, len is 8 for a 2x1 frame: 2 * 1 * 4 bytes of RGBA. The next marker
    // follows those 8 bytes with no line break, so a reader has to count. The first bytes 7, 1 and
    // 3 cut the streams at different places, down to single bytes.
    for (std::string text : {std::string("\x07log line\n#QUILLO-PK#{\"kind\":\"frame\",\"w\":2,\"h\":1,\"len\":8,"
                                         "\"in_cloud\":false}\nRGBARGBA#QUILLO-PK#{\"kind\":\"unavailable\","
                                         "\"in_cloud\":true,\"degraded\":false}\n"),
                             std::string("\x01#QUILLO-PK#{\"kind\":\"error\",\"msg\":\"apple: asset x not found\"}\n"),
                             std::string("\x03#QUILLO-PK#{\"err\":\"requete illisible: x\"}\n")})
        save(out, "photokit_reply", pr++, Bytes(text.begin(), text.end()));
    int pq = 0;
    // Besides a full request there are an empty object, a negative target with a string where a
    // boolean is usual, and a line that is not JSON.
    for (std::string text : {"{\"id\":\"A1B2/L0/001\",\"target\":800,\"analyse\":false}", "{}",
                             "{\"target\":-5,\"analyse\":\"yes\"}", "not json"})
        save(out, "photokit_request", pq++, Bytes(text.begin(), text.end()));
    // The Photos scan's journals (cut short, interleaved, ended) and poison lists.
    int aj = 0;
    // The first journal has an S line for b and no D line. The second closes with E, the third
    // repeats an S line, and the fourth stops without a newline. The fifth is a bare list with
    // CRLF, an empty line and padding. The last has an S line with nothing after its blank.
    for (std::string text : {"S a\nS b\nD a\n", "S a\nD a\nE\n", "S a\nS a\nD a\n", "S A1/L0/001\nD A1/L0/001\nS B2",
                             "x\r\n\n  y  \n", "S \nD\nX z\n"})
        save(out, "apple_journal", aj++, Bytes(text.begin(), text.end()));
    // Crash reports: a header line and a body, whole and cut short.
    int ips = 0;
    // Thread indexes count from 0, so faultingThread 1 is the thread named w. Its second frame
    // refers to image 3 although usedImages has one entry, and its third frame is empty. The other
    // reports have an empty body, a faulting thread of -1 with a number in place of a frame, and a
    // header with no body line at all.
    for (std::string text :
         {std::string("{\"bug_type\":\"309\",\"app_name\":\"Quillo\",\"app_version\":\"1.0\",\"os_version\":\"macOS 15\","
                      "\"timestamp\":\"2026-12-01 10:11:12.00 +0100\"}\n{\"exception\":{\"type\":\"EXC_BAD_ACCESS\","
                      "\"signal\":\"SIGSEGV\"},\"faultingThread\":1,\"usedImages\":[{\"name\":\"ImageA\"}],\"threads\":["
                      "{\"queue\":\"main\"},{\"name\":\"w\",\"frames\":[{\"imageIndex\":0,\"symbol\":\"CFStreamClose\","
                      "\"symbolLocation\":12},{\"imageIndex\":3,\"imageOffset\":4096},{}]}]}"),
          std::string("{\"bug_type\":\"288\"}\n{}"), std::string("{}\n{\"faultingThread\":-1,\"threads\":[{\"frames\":[1]}]}"),
          std::string("{\"bug_type\":309}")})
        save(out, "parse_ips", ips++, Bytes(text.begin(), text.end()));
    // Lightroom Classic's preference tables, as it writes them and cut short.
    int pt = 0;
    // The second table has CRLF line ends, escapes inside the key and no closing brace. The third
    // has a quote in the middle of a key.
    for (std::string text : {std::string("t = {\n\t[\"app.quillo.lightroom-plugin\"] = true,\n\t[\"/a/b\"] = true,\n}"),
                             std::string("t = {\r\n\t[\"C:\\\\x\\034\"] = true,\r\n"), std::string("[\"a\"b\"] [\"c\"]")})
        save(out, "pref_table", pt++, Bytes(text.begin(), text.end()));

    // Relief packs (both versions), Terrarium tiles and the layers' data sets.
    {
        const auto png = quillo_test::flat_terrarium(128, 0, 0);
        quillo_test::PackSpec v1{.version = 1, .min_zoom = 0, .max_zoom = 1, .tiles = {}, .raw_entries = {}};
        // Tile keys start with the zoom level, which lies within min_zoom and max_zoom of the
        // pack. At zoom 2 the coordinates run from 0 to 3, so the tile of v2 is the last one in
        // both directions.
        v1.tiles[{0, 0, 0}] = png;
        // Keeps 40 bytes of the tile. The PNG signature takes 8 and the IHDR chunk 25, so the cut
        // falls 7 bytes into the next chunk, and the tile looks like a PNG without being readable
        // as one.
        v1.tiles[{1, 1, 0}] = std::vector<std::uint8_t>(png.begin(), png.begin() + 40);
        quillo_test::PackSpec v2{.version = 2, .min_zoom = 2, .max_zoom = 2, .tiles = {}, .raw_entries = {}};
        v2.tiles[{2, 3, 3}] = png;
        int pk = 0;
        // Naming the specs in a list copies them, which costs little at this size. Version 1
        // becomes pack 0 and version 2 pack 1.
        for (const auto& spec : {v1, v2}) {
            const std::string bytes = quillo_test::pack_bytes(spec);
            save(out, "pack", pk++, Bytes(bytes.begin(), bytes.end()));
        }
        save(out, "decode_terrarium", 0, Bytes(png.begin(), png.end()));
        // A second tile with an alpha channel, where the first two samples follow x and y. At
        // 256x256 both stay within 0 to 255 and fit the 8-bit depth.
        const auto rgba = quillo_test::encode_png({256, 256, PNG_COLOR_TYPE_RGB_ALPHA, 8,
                                                   [](std::uint32_t x, std::uint32_t y) {
                                                       return std::vector<std::uint16_t>{std::uint16_t(x), std::uint16_t(y), 7, 255};
                                                   },
                                                   {}});
        save(out, "decode_terrarium", 1, Bytes(rgba.begin(), rgba.end()));
        int gj = 0;
        // The raw strings need the delimiter J because the text has a closing parenthesis directly
        // before a quote, which would end a plain raw string. The features hold two keys that
        // differ in case, a closed ring whose first point is repeated at the end, and a line of a
        // single point.
        for (std::string text :
             {std::string(R"J({"type":"FeatureCollection","features":[{"type":"Feature","properties":{"featurecla":"Lake",)J"
                          R"J("ne_id":5,"FEATURECLA":"International boundary (verify)"},"geometry":{"type":"Polygon",)J"
                          R"J("coordinates":[[[1,44],[3,44],[3,42],[1,42],[1,44]]]}},{"type":"Feature","properties":{},)J"
                          R"J("geometry":{"type":"MultiLineString","coordinates":[[[1,44],[2,43.5]],[[2,2]]]}}]})J"),
              std::string(R"([{"id":5,"level":-409.0,"name":"Dead Sea"}])")})
            save(out, "geojson_layers", gj++, Bytes(text.begin(), text.end()));
    }

    // Response heads (offset, length, Content-Range) and digest texts.
    {
        int tf = 0;
        // The first case is consistent: from offset 500, 500 bytes end at 999, as its range line
        // says. The second has an empty range line and a digest in capitals. The third has a range
        // without bounds and a short digest behind a no-break space.
        for (const auto& [offset, length, text] :
             {std::tuple<std::uint64_t, std::uint64_t, std::string>{500, 500, "bytes 500-999/1000\n"
                                                                              "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855  terrain-base.pack\n"},
              {1, 1000, "\nE3B0C44298FC1C149AFBF4C8996FB92427AE41E4649B934CA495991B7852B855"},
              {0, 0, "bytes */ +1000 \n\xc2\xa0 e3b0\n"}}) {
            // Parentheses give 16 zero bytes, room for the two 64-bit numbers. The text goes
            // behind them.
            Bytes b(16);
            // memcpy stores the numbers in the byte order of the machine that runs this, so on
            // little endian an offset of 500 starts with F4 01.
            std::memcpy(b.data(), &offset, 8);
            std::memcpy(b.data() + 8, &length, 8);
            b.insert(b.end(), text.begin(), text.end());
            save(out, "total_from", tf++, b);
        }
    }

    // Window command arguments: one valid object for every command of the
    // table (the keys of all of them together, each in its own form), and
    // the array forms of a report and of shared files.
    {
        const std::vector<std::string> args = {
            "{}",
            R"({"path":"/p","kind":"folder","lang":"fr-CA","filename":"owl.png","body":{"catalog":"c"}})",
            R"({"dir":"/tmp","filename":"a.JPEG","data":[137,80,78,71,0,255]})",
            R"({"filename":"a","data":[1],"anchor":[1,2.5,3,4]})",
            R"({"files":[{"filename":"a.png","data":[1,2]},["b.mp4",[3]]],"anchor":null})",
            R"({"page":"references","html":"<p>","source":"gbif","pane":"full-disk","subtitle":"s"})",
            R"({"url":"https://gbif.org/","title":"T","onlyIfOpen":true,"hideOnDeactivate":null})",
            R"({"report":{"kind":"bug","title":"t","description":"d","email":"e","failure":"f","reportId":null,)"
            R"("attachments":[{"name":"a","data":"AA=="},["b","AA=="]]},"fileName":"r.zip"})",
            R"({"report":["bug","t","d","e","f","id",[]],"fileName":"r"})",
            R"({"subject":"s","body":"b","kind":"k","failure":"f","action":{"type":"x"}})",
        };
        // Among the objects, binary data comes as number arrays and as Base64 text, and
        // attachments come both as named objects and as positional arrays.
        int wa = 0;
        for (const auto& text : args) save(out, "window_args", wa++, Bytes(text.begin(), text.end()));
        const std::string frame = R"({"x":100,"y":50.5,"width":1200,"height":800,"maximized":false})";
        save(out, "window_frame", 0, Bytes(frame.begin(), frame.end()));
        // Twelve doubles, copied byte for byte below into a seed of 12 * 8 = 96 bytes. A raw copy
        // keeps the exact values, with nothing lost through text.
        const double numbers[] = {1500, 30, 2000, 900, 0, 0, 1920, 1080, 1920, 0, 2560, 1440};
        Bytes raw(sizeof numbers);
        std::memcpy(raw.data(), numbers, sizeof numbers);
        save(out, "window_frame", 1, raw);
    }

    // Update manifests, and "signature NUL key NUL message" of the update
    // fixtures' prehashed signature.
    {
        const std::string sig =
            "untrusted comment: signature from minisign secret key\n"
            "RUSbXyRsx7oR9D5ffg3STd3soII2ZlOCuV9Ma6gvSAo9o34cqGOWNG9Us9ycli4CASqLEYj451BknUxsw56UMhcQqwRfM5o/1Qk=\n"
            "trusted comment: quillo 2.0.0\n"
            "h3jjH2WqF95ai1hvNtoxYVLC6Q9CsrZruIXSegPgV61wdjpQd0l6gg9uoNFwnn5ojKHaGpm7oYMpafWAXVuACw==\n";
        std::string escaped;
        // A JSON string may not contain a raw line break, so each becomes a backslash and an n.
        // The signature text has no quotes or backslashes, so nothing else needs an escape.
        for (char ch : sig) escaped += ch == '\n' ? std::string("\\n") : std::string(1, ch);
        // The signature is spliced between two raw strings: the first leaves its JSON quote open
        // and the last closes it.
        const std::string manifest =
            R"({"version":"2.0.0","notes":"Faster.","url":"https://updates.example/quillo-2.0.0.tar.gz",)"
            R"("signature":")" + escaped + R"("})";
        save(out, "update_manifest", 0, Bytes(manifest.begin(), manifest.end()));
        std::string joined = sig;
        // Adds the separator as a single character, since the literal "\0" would append nothing.
        // In this seed the signature keeps its real line breaks.
        joined += '\0';
        joined += "RWSbXyRsx7oR9PReSki2dU9wiV59r0SZM+FxSemEi9RdLDeQlUYnIsXE";
        joined += '\0';
        joined += "quillo";
        save(out, "update_manifest", 1, Bytes(joined.begin(), joined.end()));
    }

    // Lightroom cloud pages and records, sign-in answers and links.
    const std::vector<std::string> pages = {
        "while (1) {}\n{\"base\":\"https://lr.adobe.io/v2/\",\"resources\":[{\"id\":\"a1\",\"subtype\":\"image\","
        "\"updated\":\"2024-05-06T07:08:09.123Z\",\"links\":{\"/rels/rendition_type/2048\":{}},\"payload\":{"
        "\"captureDate\":\"2023-01-01T10:11:12\",\"importSource\":{\"fileName\":\"a.jpg\",\"fileSize\":12,"
        "\"originalWidth\":\"4000\",\"originalHeight\":3000},\"location\":{\"latitude\":45.5,\"longitude\":\"4.8\"},"
        "\"xmp\":{\"tiff\":{\"Make\":\"Canon\"}},\"ratings\":{\"x\":{\"rating\":4}},\"develop\":{\"b\":1,\"a\":[true,null,1.5]}}}],"
        "\"links\":{\"next\":{\"href\":\"assets?page=2\"}}}",
        "{\"resources\":[{\"id\":\"al\",\"subtype\":\"collection_set\",\"payload\":{\"name\":\"Birds\",\"parent\":{\"id\":\"p\"}}}]}",
        "{\"id\":\"u\",\"full_name\":\"Ann\",\"entitlement\":{\"status\":\"subscriber\"}}",
        "\"2024-05-06 07:08\"",
        // A negative zero once wrote a canonical form that read back as 0.
        "-0.0",
    };
    // The first page starts with a line of script before its JSON, so it does not parse from its
    // first byte. It also gives the width and longitude as strings but the height and latitude as
    // numbers.
    int l = 0;
    for (const auto& text : pages) save(out, "lrcloud_records", l++, Bytes(text.begin(), text.end()));
    const std::vector<std::string> tokens = {
        "{\"access_token\":\"a\",\"refresh_token\":\"r\",\"expires_in\":3600}",
        "{\"access_token\":\"a\",\"expires_in\":\" 86400 \"}",
        "{\"error\":\"invalid_grant\",\"error_description\":\"expired\"}",
        "while (1) {}{\"code\":1000,\"description\":\"gone\"}",
    };
    // The lifetime comes once as a number and once as a padded string. The last answer has the
    // script prefix directly against its JSON, without a line break.
    int tk = 0;
    for (const auto& text : tokens) save(out, "ims_token", tk++, Bytes(text.begin(), text.end()));
    const std::vector<std::string> links = {
        "https://lr.adobe.io/v2/catalogs/c/\nassets?page=2&captured_before=2024-01-01",
        "https://lr.adobe.io:443/v2/x/y/\n../../z?a=1#f",
        "http://a/b/c/d;p?q\n//g",
        "120\n?code=a+b%2Bc&state=s&code=%C3%A9",
    };
    // The first line is what the second is applied to: a base address and a link. The links are
    // relative, climb above their folder or name a host of their own. The last text has a number
    // and a query that gives code twice.
    int k = 0;
    for (const auto& text : links) save(out, "lrcloud_links", k++, Bytes(text.begin(), text.end()));
    const std::vector<std::string> redirects = {
        "st\nGET /?code=4%2F0A&scope=x&state=st HTTP/1.1\r\nHost: 127.0.0.1:5000\r\n\r\n",
        "st\nGET /?error=access_denied&state=st HTTP/1.1\r\n\r\n",
        "st\nGET /?code=a&code=b&state=zz#f HTTP/1.1\r\n\r\n",
        "st\nGET\r\n\r\n",
    };
    // The line before the request holds st. The first two requests repeat it as state, the third
    // sends zz and two code values, and the last has no path.
    int rd = 0;
    for (const auto& text : redirects) save(out, "oauth_redirect", rd++, Bytes(text.begin(), text.end()));
    const std::vector<std::string> quillo_urls = {
        "quillo://open?ids=a,%20b%20,,c&ids=d&focus=b",
        "quillo://OPEN/whatever?ids=a+b&focus=a%2Bb#x",
        "quillo://home/",
        "quillo://user@background:1/",
        "ids=%E3%80%80x%E3%80%80,y&focus=x",
    };
    // Lists come with padded and empty entries, a repeated key, and a plus sign both bare and as
    // %2B, which differ if plus is read as a blank. In the last text %E3%80%80 is the ideographic
    // space, blank but outside ASCII.
    int qu = 0;
    for (const auto& text : quillo_urls) save(out, "quillo_url", qu++, Bytes(text.begin(), text.end()));
    const std::vector<std::string> match_bodies = {
        R"({"candidates":[{"ref":"r1","quillo":{"photo_id":"42","install_id":"ABC"}},)"
        R"({"ref":"r2","host":{"kind":"lightroom","catalog_path":"/c/Cat.lrcat/","external_id":"42"}},)"
        R"({"ref":"r3","paths":["/p/a/IMG_0001.JPG"],"file":{"name":"img_0001.jpg","size":10,"mtime":1700000000,)"
        R"("captured_at":"2023-06-01 07:08:09","width":6000,"height":4000}}]})",
        R"({"candidates":[{"ref":"a","paths":["/r/x/N.JPG"],"file":{"size":1,"mtime":-5,"captured_at":"2023-06-01T07:08:09.5"}},)"
        R"({"ref":"b","paths":["/r/x/n.jpg"],"file":{"name":"N.JPG","size":1,"mtime":9000000000000000000,)"
        R"("captured_at":"2023-06-01T07:08:09Z","width":4000,"height":6000}}]})",
        R"({"ref":"solo","host":{"kind":"apple","external_id":"UUID/L0/001"},"paths":null,"file":null})",
        R"({"candidates":[{"ref":"x","host":{"kind":"unknown"}},{"ref":7},{"paths":[1]},[]]})",
        R"({"candidates":[{"ref":"lo","paths":["/x/a.jpg"],"file":{"size":1,"mtime":-9223372036854775807}},)"
        R"({"ref":"hi","paths":["/x/a.jpg"],"file":{"size":1,"mtime":9223372036854775807}}]})",
    };
    // Two times in the last body lie at opposite ends of the signed 64-bit range, so their
    // difference does not fit in 64 bits. The third body is a single candidate without the
    // surrounding list, and the fourth has candidates with a missing, numeric or unusable ref.
    int mb = 0;
    for (const auto& text : match_bodies) save(out, "match_body", mb++, Bytes(text.begin(), text.end()));
    // Stored candidate lists, as the classifier and older versions wrote them.
    const std::vector<std::string> stored_json = {
        R"J([{"label":"Ardea cinerea (Grey Heron)","taxonomy":{"kingdom":"Animalia","class":"Aves","family":"Ardeidae","genus":"Ardea","species":"cinerea"},"commonName":"Grey Heron","confidence":0.47,"catalogId":4},{"label":"Vulpes vulpes (Red Fox)","taxonomy":{"genus":"Vulpes","species":"vulpes"},"confidence":0.052222222222222225,"catalogId":6}])J",
        R"J({"b":[1,-0,2.5e-3,18446744073709551615],"a":{"é":"tab\t \" \u00e9","a":null,"a":true}})J",
        "[]",
    };
    // The second text has keys out of order, one key twice, a negative zero, the largest unsigned
    // 64-bit integer, and the same letter written both directly and as an escape.
    int sj = 0;
    for (const auto& text : stored_json) save(out, "sorted_json", sj++, Bytes(text.begin(), text.end()));
    const std::vector<std::string> picker = {
        R"({"id":"s1","pickerUri":"https://photos.google.com/picker/s1","pollingConfig":{"pollInterval":"5s","timeoutIn":"1799.5s"},"mediaItemsSet":true})",
        R"({"mediaItems":[{"id":"a","createTime":"2023-06-01T07:08:09.120Z","type":"PHOTO","mediaFile":{"baseUrl":"https://x/a","filename":"a.jpg","mediaFileMetadata":{"width":4,"height":3,"photoMetadata":{"focalLength":400,"apertureFNumber":5.6,"isoEquivalent":"800"}}}}],"nextPageToken":"t"})",
        "2023-06-01T07:08:09.123456Z",
        "0.5s",
        R"({"access_token":"a","refresh_token":"r","expires_in":3599})",
    };
    // Two entries are a bare time and a bare duration, values that otherwise appear inside the
    // JSON answers.
    int pk = 0;
    for (const auto& text : picker) save(out, "picker_records", pk++, Bytes(text.begin(), text.end()));
    // Capture times as catalogs and metadata write them.
    int ct = 0;
    // Fractions have one, three or six digits, or none after the dot. One text names 30 February
    // and second 60, one has no separators, and one starts at year 0.
    for (std::string text : {"2024-05-01T07:30:12.500+02:00", "2024-05-01 07:30:12.5", " 2024-02-30 23:59:60Z ",
                             "2024-05-01T07:30:12.", "20240501T073012", "0000-01-01 00:00:00.999999"})
        save(out, "capture_time", ct++, Bytes(text.begin(), text.end()));
    // Trip lists as spreadsheets export them, and dates as people type them.
    int tc = 0;
    // The literal is split inside the word because a hex escape takes every hex digit that
    // follows, and the next letter, b, is one. In the texts, 03/05/2024 can be read day first or
    // month first, while 03/25/2024 works only month first. The third uses commas as decimal
    // marks, so its fields are split by semicolons.
    for (std::string text : {std::string("Nom;D\xC3\xA9" "but;Fin;Lieu\n# 2024\nNamibie;03/05/2024;;Windhoek (Namibia)\n"
                                         "Jour;1er juin 2024;2 juin 2024;\n"),
                             std::string("\xEF\xBB\xBF" "start,end,place\r\n2024-03-01,2024-03-10,\"The \"\"Pan\"\", "
                                         "Etosha\"\r\n"),
                             std::string("2024-03-01;2024-03-10;Etosha;-19,05;16,35;12,5\n03/25/2024;;x\n"),
                             std::string("5 mars 2024\t21 avril 2024\tLyon\tFrance\n\t\n2024-03-01\n")})
        save(out, "trip_csv", tc++, Bytes(text.begin(), text.end()));
    int td = 0;
    // The capital spelling is split for the same reason: C is a hex digit and would join the
    // escape. 05/03/24 leaves the order of day and month open, 03/25/2024 does not.
    for (std::string text : {"2024-03-05", "05/03/24", "03/25/2024", "5. M\xC3\xA4rz 2024", "March 5th, 2024",
                             "5 de marzo de 2024", "1er mars 2024", "21 D\xC3\x89" "CEMBRE 2025", "2024.03.05 10:00",
                             "the 3rd of December 2025"})
        save(out, "trip_date", td++, Bytes(text.begin(), text.end()));
    // Browse parameters: a threshold byte, then "key=value" lines.
    int bf = 0;
    // The threshold byte is a string of its own because letters such as a and b would otherwise be
    // read as part of the hex escape. The four values are 128, 64, 16 and 255, the last being the
    // largest a byte can hold.
    for (std::string text : {std::string("\x80") + "species=Aquila chrysaetos\nids=a, ,b\nthreshold=keep\norder=best",
                             std::string("\x40") + "animals=without\nfams=Birds,Mammals\ncatalog=Main\ndir=a_b%\nlimit=+20",
                             std::string("\x10") + "breed= none \nplaces=FR|Paris\nlens=A|B\niucn=cr\nfrom=2024-01-01",
                             std::string("\xff") + "groups={\"Aves\":\"Birds\"}\nclasses=Aves,\nrating=3\nfocal_op=gt\nfocal_min=100"})
        save(out, "browse_filter", bf++, Bytes(text.begin(), text.end()));
    // Dashboard query strings as the web interface sends them, and a few
    // the router refuses.
    int dq = 0;
    // The first query is empty. %7B is an opening brace and %2B a plus, so %2B20 arrives as +20.
    // Others repeat a key, escape an equals sign within a name, use %ZZ, which is no valid escape,
    // or send %FF%FE, which is not UTF-8.
    for (std::string text : {"", "res=hour&groups=%7B%22cls%22%3A%7B%22aves%22%3A%22Birds%22%7D%7D",
                             "axis=cameraModel&shape=cells&catalog=Main&from=2024-01-01",
                             "ids=a,%20b,,c&sci=Parus%20major%7C%7CVulpes", "limit=%2B20&places=FR%7CParis",
                             "catalog=%20Main&tot_groups=,%20,", "a=%01&b=%02=x&a%3D1=2", "catalog=a&catalog=b",
                             "x=%ZZ", "groups=%7Bbad", "limit=%2B-5&since=2024-01-01%2012:00:00.5&min_conf=0.3",
                             "min_conf=abc&since=%FF%FE&lens=a", "tot_groups=bird,%20,mammal&limit=45&min_conf=1e-3"})
        save(out, "dashboard_query", dq++, Bytes(text.begin(), text.end()));
    // Card scopes over the small index: a floor byte, then two scopes of
    // "key=value" lines separated by 0xff.
    int hs = 0;
    // The third text passes its length, because a string made from a bare literal would stop at
    // the NUL and lose the floor byte. 0xff can part the scopes since it never occurs in UTF-8. In
    // the last text, lens and camera hold the same bytes when run together, though they are split
    // differently, so a comparison that joins them without a separator would take the two scopes
    // for one.
    for (std::string text : {std::string("\x64") + "catalog=Main\nfrom=2024-02-29\nto=2024-03-01\xff" "lens=A|B\ncamera=Cam",
                             std::string("\x78") + "places=France|Paris (Spain)\nrating=>=:2\nfocal_op==\nfocal_min=400"
                                 "\xff" "colors=Red\nformat=RAW\ndir=2024/a\nsession=7",
                             std::string("\x00", 1) + "species=Parus major|Strix aluco\nident_conf=0.6\xff"
                                 "breeds= Labrador \ntext_places=Kenya\niucn=vu|cr\nfocus=SHARP",
                             std::string("\xc8") + "individuals=>:1\nspecies_count==:2\xff" "from=1969-12-31\ndir=a_b",
                             std::string("\x64") + "lens=A\x01" "B\xff" "lens=A\ncamera=\x01" "B"})
        save(out, "home_scope", hs++, Bytes(text.begin(), text.end()));
    // Data URLs: the base64 test vectors of RFC 4648 (section 10) and the
    // examples of RFC 2397.
    int st = 0;
    // The Base64 payloads decode to 0, 1, 2, 3, 4, 5 and 6 bytes, which covers every padding: Zg==
    // is one byte, Zm8= two and Zm9v three. The text/plain address contains %fg, which is not a
    // valid escape because g is no hex digit.
    for (std::string text : {"data:image/png;base64,", "data:image/png;base64,Zg==", "data:image/jpeg;base64,Zm8=",
                             "data:image/webp;base64,Zm9v", "data:image/png;base64,Zm9vYg==",
                             "data:image/png;base64,Zm9vYmE=", "data:image/png;base64,Zm9vYmFy",
                             "data:,A%20brief%20note", "data:text/plain;charset=iso-8859-7,%be%fg%be",
                             "data:image/gif;base64,R0lGODdhMAAwAPAAAAAAAP///ywAAAAAMAAwAAAC8IyPqcvt3wCcDkiLc7C0qwy"})
        save(out, "share_thumb", st++, Bytes(text.begin(), text.end()));
    // Frame forms as curl -F sends them (boundary made the fuzz target's):
    // meta from a UTF-8 file, then from a UTF-16LE file with its mark.
    const std::vector<std::string> frame_forms = {
        std::string("--------------------------bfc9b67953a0ab12\x0d""\x0a""Content-Disposition: form-data; name=\"meta\"; filename=\"m.json\"\x0d""\x0a""Content-Type: application/json\x0d""\x0a""\x0d""\x0a""{\"run_id\":\"0123456789abcdef\",\"host\":{\"kind\":\"folder\",\"catalog_path\":\"/photos\"},\"master\":{\"path\":\"/photos/a.jpg\",\"size\":10,\"mtime\":1700000000},\"geometry\":{\"crop\":\"0:0:1:1\"},\"render_sig\":\"s\",\"render_sig_kind\":\"folder_file\"}\x0d""\x0a""--------------------------bfc9b67953a0ab12\x0d""\x0a""Content-Disposition: form-data; name=\"image\"; filename=\"f.jpg\"\x0d""\x0a""Content-Type: image/jpeg\x0d""\x0a""\x0d""\x0a""\xff""\xd8""\xff""\xe0""\x00""\x10""JFIF\x00""\x01""\x01""\x00""\x00""\x01""\x00""\x01""\x00""\x00""\xff""\xd9""\x0d""\x0a""--------------------------bfc9b67953a0ab12--\x0d""\x0a""", 571),
        std::string("--------------------------bfc9b67953a0ab12\x0d""\x0a""Content-Disposition: form-data; name=\"meta\"; filename=\"m16.json\"\x0d""\x0a""Content-Type: application/json;charset=utf-16\x0d""\x0a""\x0d""\x0a""\xff""\xfe""{\x00""\"\x00""r\x00""u\x00""n\x00""_\x00""i\x00""d\x00""\"\x00"":\x00""\"\x00""0\x00""1\x00""2\x00""3\x00""4\x00""5\x00""6\x00""7\x00""8\x00""9\x00""a\x00""b\x00""c\x00""d\x00""e\x00""f\x00""\"\x00"",\x00""\"\x00""h\x00""o\x00""s\x00""t\x00""\"\x00"":\x00""{\x00""\"\x00""k\x00""i\x00""n\x00""d\x00""\"\x00"":\x00""\"\x00""f\x00""o\x00""l\x00""d\x00""e\x00""r\x00""\"\x00"",\x00""\"\x00""c\x00""a\x00""t\x00""a\x00""l\x00""o\x00""g\x00""_\x00""p\x00""a\x00""t\x00""h\x00""\"\x00"":\x00""\"\x00""/\x00""p\x00""h\x00""o\x00""t\x00""o\x00""s\x00""\"\x00""}\x00"",\x00""\"\x00""m\x00""a\x00""s\x00""t\x00""e\x00""r\x00""\"\x00"":\x00""{\x00""\"\x00""p\x00""a\x00""t\x00""h\x00""\"\x00"":\x00""\"\x00""/\x00""p\x00""h\x00""o\x00""t\x00""o\x00""s\x00""/\x00""a\x00"".\x00""j\x00""p\x00""g\x00""\"\x00"",\x00""\"\x00""s\x00""i\x00""z\x00""e\x00""\"\x00"":\x00""1\x00""0\x00"",\x00""\"\x00""m\x00""t\x00""i\x00""m\x00""e\x00""\"\x00"":\x00""1\x00""7\x00""0\x00""0\x00""0\x00""0\x00""0\x00""0\x00""0\x00""0\x00""}\x00"",\x00""\"\x00""g\x00""e\x00""o\x00""m\x00""e\x00""t\x00""r\x00""y\x00""\"\x00"":\x00""{\x00""\"\x00""c\x00""r\x00""o\x00""p\x00""\"\x00"":\x00""\"\x00""0\x00"":\x00""0\x00"":\x00""1\x00"":\x00""1\x00""\"\x00""}\x00"",\x00""\"\x00""r\x00""e\x00""n\x00""d\x00""e\x00""r\x00""_\x00""s\x00""i\x00""g\x00""\"\x00"":\x00""\"\x00""s\x00""\"\x00"",\x00""\"\x00""r\x00""e\x00""n\x00""d\x00""e\x00""r\x00""_\x00""s\x00""i\x00""g\x00""_\x00""k\x00""i\x00""n\x00""d\x00""\"\x00"":\x00""\"\x00""f\x00""o\x00""l\x00""d\x00""e\x00""r\x00""_\x00""f\x00""i\x00""l\x00""e\x00""\"\x00""}\x00""\x0d""\x0a""--------------------------bfc9b67953a0ab12\x0d""\x0a""Content-Disposition: form-data; name=\"image\"; filename=\"f.jpg\"\x0d""\x0a""Content-Type: image/jpeg\x0d""\x0a""\x0d""\x0a""\xff""\xd8""\xff""\xe0""\x00""\x10""JFIF\x00""\x01""\x01""\x00""\x00""\x01""\x00""\x01""\x00""\x00""\xff""\xd9""\x0d""\x0a""--------------------------bfc9b67953a0ab12--\x0d""\x0a""", 811),
    };
    // The run body as curl --data-binary sends it.
    const std::string run_body = "{\"client\":\"vantor\",\"catalog\":\"Trips\",\"total\":12}";
    // fp runs through all three shapes below, so they share one sequence of numbers. The bodies
    // above pass their length because they contain NUL bytes, where a bare literal would end.
    int fp = 0;
    for (const auto& body : frame_forms) {
        // std::string(1, '\0') makes a string of one NUL. Built from the literal "\0" it would be
        // empty, and the seed would lose its shape byte.
        std::string seed = std::string(1, '\0') + body;  // shape 0: the raw body
        save(out, "frame_parts", fp++, Bytes(seed.begin(), seed.end()));
    }
    // The second meta gives its geometry as an array of text and numbers, where the first form
    // body has an object.
    for (std::string meta : {std::string(R"({"host":{"kind":"vantor"},"vantor_ref":"0F8FAD5B-D9CB-469F-A165-70867728950E","edited":false})"),
                             std::string(R"({"geometry":["0.1:0.1:0.5:0.5",90,1.5],"metadata":{"lat":45.5,"rating":3}})")}) {
        std::string seed = std::string(1, '\1') + meta;  // shape 1: the meta part
        save(out, "frame_parts", fp++, Bytes(seed.begin(), seed.end()));
    }
    {
        // Shape 2 is an encoding name, a NUL and then the encoded bytes. The length 4 keeps the
        // NULs within the text: a and é as two little endian UTF-16 units.
        std::string seed = std::string(1, '\2') + "utf-16" + std::string(1, '\0') + std::string("a\0\xE9\0", 4);
        save(out, "frame_parts", fp++, Bytes(seed.begin(), seed.end()));
    }
    int rb = 0;
    // Beside a normal body there are an empty one, one of white space alone, and objects whose
    // values are null.
    for (std::string body : {run_body, std::string(""), std::string(" \f\r\n"), std::string(R"({"total":null,"client":null})"),
                             std::string(R"({"photo_ids":["vt:0f8fad5b-d9cb-469f-a165-70867728950e","fp:1"]})"),
                             std::string(R"({"photo_ids":null})")})
        save(out, "raw_body", rb++, Bytes(body.begin(), body.end()));

    // Attachment names as pickers give them, and report bodies of the three
    // kinds.
    int sn = 0;
    // Names come with slash and with backslash paths, leading dots and blanks, quotes and a tab.
    // The last ends its stem with C2 85, the UTF-8 form of the control character U+0085, which a
    // test for ASCII control codes would miss.
    for (std::string text : {"/Users/ann/Desktop/shot.png", "C:\\pics\\shot.png", "  ..hidden.. ", "say \"hi\".txt",
                             "tab\there.log", "caf\xc3\xa9\xc2\x85.txt"})
        save(out, "sanitize_name", sn++, Bytes(text.begin(), text.end()));
    int rp = 0;
    // The line breaks inside these raw strings become part of the seed, as plain white space
    // between JSON tokens. The first body names no kind, the other two do.
    for (std::string text :
         {R"({"title": "Crash", "description": "It stops.", "email": "a@b.c", "report_id": "r1",
              "attachments": [{"name": "shot.png", "data": "Zm9vYmFy"}, {"name": "log.txt", "data": "Zg=="}]})",
          R"({"title": "Field notes", "kind": "template", "email": "ann@example.org",
              "author": {"first": "Ann", "last": "Lee", "copyright": ""},
              "attachments": [{"name": "a.quillo-template.json",
                               "data": "eyJzcGVjIjogeyJ2IjogMiwgImZpZWxkcyI6IFt7ImlkIjogInNwZWNpZXMiLCAib24iOiB0cnVlfV19fQ=="}]})",
          R"({"title": "Dark mode", "kind": "suggestion", "skip_diagnostics": true})"})
        save(out, "report_body", rp++, Bytes(text.begin(), text.end()));
    return 0;
}
