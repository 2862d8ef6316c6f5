// Template submissions and suggestions: the submission check, the contact
// name, the design file's summary and the ticket texts.
#include "core/diagnostics/tickets.h"

#include "support/test_support.h"

namespace {

namespace dg = quillo_core::diagnostics;

// Builds a submission of kind "template" in which every attachment carries the same data, so the
// cases differ only in e-mail, author and file names.
dg::ReportBugBody submission(std::string email, std::optional<dg::TemplateAuthor> author,
                             std::vector<std::string> names) {
    dg::ReportBugBody b;
    b.title = "Field notes";
    b.email = std::move(email);
    b.author = std::move(author);
    for (auto& n : names) b.attachments.push_back({std::move(n), "e30="});
    b.kind = "template";
    return b;
}

// The checks run in the order e-mail, author, file, and the first failure gives the code: the row
// that lacks all three reports "email_required". No code means accepted. One file with the suffix
// is enough, wherever it stands in the list, and the suffix match is case-sensitive.
TEST(Tickets, TemplateSubmissionCheck) {
    const dg::TemplateAuthor ann{"Ann", "Lee", ""};
    struct Case {
        const char* label;
        dg::ReportBugBody body;
        std::optional<std::string> code;
    } cases[] = {
        {"accepted", submission("ann@example.org", ann, {"a.quillo-template.json"}), std::nullopt},
        {"spaces around the e-mail", submission("  ann@example.org ", ann, {"x.png", "a.quillo-template.json"}),
         std::nullopt},
        {"a dot right after the @", submission("ann@.org", ann, {"a.quillo-template.json"}), std::nullopt},
        {"starts with @", submission("@example.org", ann, {"a.quillo-template.json"}), "email_required"},
        {"no dot after the @", submission("ann@example", ann, {"a.quillo-template.json"}), "email_required"},
        {"ends with a dot", submission("ann@example.org.", ann, {"a.quillo-template.json"}), "email_required"},
        {"empty e-mail, checked first", submission("", std::nullopt, {}), "email_required"},
        {"blank last name", submission("ann@example.org", dg::TemplateAuthor{"Ann", "  ", ""},
                                       {"a.quillo-template.json"}),
         "author_required"},
        {"no author", submission("ann@example.org", std::nullopt, {"a.quillo-template.json"}), "author_required"},
        {"upper-case suffix", submission("ann@example.org", ann, {"A.QUILLO-TEMPLATE.JSON"}),
         "template_file_required"},
        {"no file", submission("ann@example.org", ann, {}), "template_file_required"},
    };
    for (const auto& c : cases) EXPECT_EQ(dg::check_template_submission(c.body), c.code) << c.label;
}

TEST(Tickets, ContactName) {
    // Both names are trimmed and joined by one space, and a blank part leaves no stray space. If
    // both are blank the e-mail stands in, and without that the fixed "Quillo user".
    EXPECT_EQ(dg::template_contact_name({" Ann\n", " Lee ", ""}, "a@b.c"), "Ann Lee");
    EXPECT_EQ(dg::template_contact_name({"Ann", "", ""}, "a@b.c"), "Ann");
    EXPECT_EQ(dg::template_contact_name({"", " ", ""}, "a@b.c"), "a@b.c");
    EXPECT_EQ(dg::template_contact_name({}, ""), "Quillo user");
    // Each name is cut to 60 characters before joining, so two of 70 give 60 + 1 + 60 = 121
    // characters; the joined text is not held to 120.
    std::string cut(60, 'f');
    cut.append(" ").append(60, 'l');
    EXPECT_EQ(dg::template_contact_name({std::string(70, 'f'), std::string(70, 'l'), ""}, ""), cut);
}

// The bytes here are already decoded, unlike the base64 data that submission() puts in the request
// body.
dg::DecodedAttachment file(std::string name, std::string bytes) { return {std::move(name), std::move(bytes)}; }

// A field is listed only if its id is a string and "on" is the boolean true, so id 5 and "on": 1
// both drop out. Labels without an id are not counted: three in, "labels: 2" out. Members of the
// wrong type, such as font 12, read as missing, and v -1 becomes 0. Valid JSON without a spec
// still gives a summary of defaults, but a first design file that doesn't parse gives none, and
// the second is not tried.
TEST(Tickets, SpecSummary) {
    struct Case {
        const char* label;
        std::vector<dg::DecodedAttachment> files;
        std::optional<std::string> summary;
    } cases[] = {
        {"full",
         {file("shot.png", "x"),
          file("a.quillo-template.json",
               R"({"spec": {"template": "Field notes", "format": "A4", "font": "Inter", "accent": "#336699", "v": 3,
                   "fields": [{"id": "species", "on": true}, {"id": "date", "on": false}, {"id": "place", "on": true},
                              {"id": 5, "on": true}, {"id": "gear", "on": 1}],
                   "labels": [{"id": "latin"}, {"name": "no id"}, {"id": "common\nname"}]}})")},
         "template Field notes · format A4 · font Inter · accent #336699 · spec v3 · fields: species, place"
         " · labels: 2 (latin, commonname)"},
        {"empty spec", {file("a.quillo-template.json", R"({"spec": {"font": 12, "v": -1}})")},
         "template ? · format ? · font ? · accent ? · spec v0 · fields: none · labels: none"},
        {"no spec member", {file("a.quillo-template.json", "[1]")},
         "template ? · format ? · font ? · accent ? · spec v0 · fields: none · labels: none"},
        {"first file not JSON, second ignored",
         {file("a.quillo-template.json", "{not json"), file("b.quillo-template.json", R"({"spec": {}})")},
         std::nullopt},
        {"upper-case suffix", {file("a.QUILLO-TEMPLATE.JSON", R"({"spec": {}})")}, std::nullopt},
        {"none", {}, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(dg::template_spec_summary(c.files), c.summary) << c.label;
}

TEST(Tickets, TemplateTicket) {
    // The body has no attachments of its own: the ticket's two attachments and its Spec line come
    // from the decoded files passed separately.
    dg::ReportBugBody body = submission("ann@example.org", dg::TemplateAuthor{"Ann", "Lee", ""}, {});
    body.description = "  My design.  ";
    std::vector<dg::DecodedAttachment> files{file("a.quillo-template.json", R"({"spec": {"v": 2}})"),
                                             file("b.png", "png")};
    const auto t = dg::template_ticket({}, body, "Field notes", "ann@example.org", std::string("15.2"), files);
    // Eleven is the count with a macOS version the form has a choice for; without one the last
    // field is left out. The indexes below rely on the form's fixed order, with 5 the subject, 6
    // the description, 7 the e-mail, 8 the contact name and 10 the version.
    ASSERT_EQ(t.fields.size(), 11u);
    EXPECT_EQ(t.fields[5].second, "[Quillo template] Field notes — Ann Lee");
    EXPECT_EQ(t.fields[6].second,
              "My design.\n\nDesign: Field notes\nAuthor: Ann Lee\nCredit as: Ann Lee\n"
              "Spec: template ? · format ? · font ? · accent ? · spec v2 · fields: none · labels: none\n"
              "The author confirmed they created this design and allow BREL to include it in Quillo, credited as "
              "above.\n\n— Quillo 1.0.1\n · macOS 15.2");
    EXPECT_EQ(t.fields[7].second, "ann@example.org");
    EXPECT_EQ(t.fields[8].second, "Ann Lee");
    EXPECT_EQ(t.fields[10].second, "15.x Sequoia");
    ASSERT_EQ(t.attachments.size(), 2u);
    EXPECT_EQ(t.attachments[1].name, "b.png");

    // A named credit, no summary, and a long description cut (footer too) to 3,000 characters.
    body.author->copyright = "Studio L";
    // These 3,500 characters pass the limit by themselves, so 1,000 x and 2,000 y remain and
    // everything added after them is lost, the credit included. All are ASCII, so size() equals
    // the character count.
    body.description = std::string(1000, 'x') + std::string(2500, 'y');
    const auto cut = dg::template_ticket({}, body, "T", "ann@example.org", std::nullopt, {file("x.png", "p")});
    const std::string& d = cut.fields[6].second;
    EXPECT_EQ(d.size(), 3000u);
    EXPECT_EQ(d.find("Credit as"), std::string::npos);
    // Control characters are removed, not turned into spaces, so the tab joins the two words into
    // "StudioL". With no files there is no summary, and the whole Spec line is left out.
    const auto other = dg::template_ticket({}, submission("", dg::TemplateAuthor{"A", "B", " Studio\tL "}, {}), "T",
                                           "", std::nullopt, {});
    EXPECT_NE(other.fields[6].second.find("Credit as: StudioL\n"), std::string::npos);
    EXPECT_EQ(other.fields[6].second.find("Spec:"), std::string::npos);
}

TEST(Tickets, Suggestion) {
    // Both texts are trimmed before the prefix and footer are added, and an absent version leaves
    // the footer without its macOS line.
    auto [subject, description] = dg::suggestion_subject_and_description("  Dark mode ", " please \n", std::nullopt);
    EXPECT_EQ(subject, "[Suggestion] Dark mode");
    EXPECT_EQ(description, "please\n\n— Quillo 1.0.1");
    std::string long_text;
    // The 3,100 characters take 6,200 bytes. A limit counted in bytes would keep only 1,500 of
    // them, so the 6,000 bytes expected below show that characters are counted.
    for (int i = 0; i < 3100; ++i) long_text += "é";
    auto [s2, d2] = dg::suggestion_subject_and_description("x", long_text, std::string("14.1"));
    EXPECT_EQ(d2, long_text.substr(0, 6000));  // 3,000 two-byte characters, no footer left
}

}  // namespace
