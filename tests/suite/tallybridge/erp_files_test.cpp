// The ERP library's two XML formats and its folder steps, without a database.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <libxml/parser.h>
#include <libxml/tree.h>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "platform/core/utf16.h"
#include "suite/tallybridge/erp_documents.h"
#include "suite/tallybridge/erp_folder.h"
#include "tests/support/temp_root.h"

namespace {

namespace fs = std::filesystem;
using SpErpMgrNS::ImportValue;

// The stream is a temporary, so it is flushed and closed when the statement ends and the next line
// of a test already sees the full content. Binary mode writes the bytes as given, and an existing
// file of that name is replaced.
void WriteFile(const fs::path& path, const std::string& bytes) { std::ofstream(path, std::ios::binary) << bytes; }

// A directory iterator gives entries in no fixed order, so the names are sorted before they are
// compared with a sorted list. Hidden files, links and subfolders are included, but nothing below
// the subfolders.
std::vector<std::string> FilesIn(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// GoogleTest makes a new fixture object for each test, so each works with a root_ of its own and
// the tests can reuse folder names such as "in" and "real".
class ErpFilesTest : public testing::Test {
protected:
    // Missing parents are made too and an existing folder is no error, so "roots/erp/in/deep" may
    // follow "roots/erp".
    fs::path Dir(const char* name) {
        fs::path dir = fs::path(root_.path()) / name;
        fs::create_directories(dir);
        return dir;
    }
    static std::wstring W(const fs::path& path) { return platform::FromUtf8(path.string()); }

    testsupport::TempRoot root_;
};

TEST_F(ErpFilesTest, AnImportFileGivesItsValuesInDocumentOrder) {
    // The comment, the line breaks between elements, the character reference, the CDATA section
    // and the empty element are all forms that must neither add an entry nor lose one: three Value
    // elements have to give three entries.
    const std::string xml =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!-- from the ERP -->\n<ErpImport vault=\"Sales\">\n"
        " <Item number=\"A-100\"><Value name=\"Description\">Bolt &amp; nut \xC3\xA4</Value>"
        "<Value name=\"Price\"><![CDATA[1.25]]></Value></Item>\n"
        " <Item number=\"B-7\"><Value name=\"Empty\"/></Item>\n</ErpImport>\n";
    std::vector<ImportValue> values;
    std::wstring error;
    ASSERT_TRUE(tallybridge::ParseImportDocument(xml, L"Sales", &values, &error)) << platform::ToUtf8(error);
    // An assertion rather than an expectation, since it ends the test before the indexes below
    // could run past the end.
    ASSERT_EQ(values.size(), 3u);
    EXPECT_EQ(values[0].item, L"A-100");
    EXPECT_EQ(values[0].name, L"Description");
    // The reference &amp; comes out as a plain ampersand, and the two UTF-8 bytes C3 A4 as the one
    // character U+00E4 (3 * 64 + 36 = 228).
    EXPECT_EQ(values[0].value, L"Bolt & nut \u00E4");
    EXPECT_EQ(values[1].value, L"1.25");
    EXPECT_EQ(values[2].item, L"B-7");
    // A Value element without content still gives an entry, with empty text, so a caller can tell
    // an emptied value from one that the file does not name.
    EXPECT_EQ(values[2].value, L"");
}

TEST_F(ErpFilesTest, HostileOrBrokenImportFilesAreRefusedWholeAndReadNothingElse) {
    const fs::path secret = fs::path(root_.path()) / "secret.txt";
    // This text serves as a marker: if it turns up in an error message below, the parser has
    // opened the file.
    WriteFile(secret, "TOPSECRET");
    // A well-formed item put into many of the documents below, so that the refusal must come from
    // what surrounds it.
    const std::string good = "<Item number=\"A\"><Value name=\"v\">1</Value></Item>";
    // Entity a is 16 characters long and each later one repeats the one before 16 times, so
    // expanding &d; would give 16 * 16 * 16 * 16 = 65536 characters from a few hundred bytes.
    const std::string laughs =
        "<?xml version=\"1.0\"?>\n<!DOCTYPE ErpImport [<!ENTITY a \"aaaaaaaaaaaaaaaa\">"
        "<!ENTITY b \"&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;\">"
        "<!ENTITY c \"&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;\">"
        "<!ENTITY d \"&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;\">]>\n"
        "<ErpImport vault=\"Sales\"><Item number=\"A\"><Value name=\"v\">&d;</Value></Item></ErpImport>";
    // A parser that resolves external entities would put the content of secret.txt in the place of
    // &x; and return it as an ordinary value.
    const std::string external = "<?xml version=\"1.0\"?>\n<!DOCTYPE ErpImport [<!ENTITY x SYSTEM \"file://" +
                                 secret.string() + "\">]>\n<ErpImport vault=\"Sales\">" +
                                 "<Item number=\"A\"><Value name=\"v\">&x;</Value></Item></ErpImport>";
    // Apart from its document type line this document is acceptable, so the declaration alone has
    // to cause the refusal.
    const std::string externalDtd = "<?xml version=\"1.0\"?>\n<!DOCTYPE ErpImport SYSTEM \"http://127.0.0.1:1/x.dtd\">"
                                    "<ErpImport vault=\"Sales\">" + good + "</ErpImport>";
    // Each case has a label that is printed on failure. In the half-written one a complete item
    // precedes the cut, so a parser that hands over values as it reads them would leave item A in
    // the result.
    const struct {
        const char* what;
        std::string xml;
    } cases[] = {
        {"billion laughs", laughs},
        {"external entity naming a local file", external},
        {"external DTD", externalDtd},
        {"another vault", "<ErpImport vault=\"Other\">" + good + "</ErpImport>"},
        {"no vault", "<ErpImport>" + good + "</ErpImport>"},
        {"half-written", "<ErpImport vault=\"Sales\">" + good + "<Item number=\"B\"><Val"},
        {"not XML", "Sales;A;v;1"},
        {"empty", ""},
        {"wrong root", "<Import vault=\"Sales\">" + good + "</Import>"},
        {"unknown element", "<ErpImport vault=\"Sales\">" + good + "<Drop/></ErpImport>"},
        {"value with markup", "<ErpImport vault=\"Sales\"><Item number=\"A\"><Value name=\"v\">1<b/></Value></Item></ErpImport>"},
        {"item without number", "<ErpImport vault=\"Sales\"><Item><Value name=\"v\">1</Value></Item></ErpImport>"},
        {"value without name", "<ErpImport vault=\"Sales\"><Item number=\"A\"><Value>1</Value></Item></ErpImport>"},
        {"item number too long", "<ErpImport vault=\"Sales\"><Item number=\"" + std::string(256, 'x') +
                                     "\"><Value name=\"v\">1</Value></Item></ErpImport>"},
        {"not UTF-8", "<ErpImport vault=\"Sales\"><Item number=\"\xFF\xFE\"/></ErpImport>"},
    };
    for (const auto& c : cases) {
        // The list starts with one marker entry. A failed parse must leave it exactly so, which
        // shows both a parser that clears the list early and one that appends before it has
        // checked the whole document.
        std::vector<ImportValue> values{{L"kept", L"kept", L"kept"}};
        std::wstring error;
        EXPECT_FALSE(tallybridge::ParseImportDocument(c.xml, L"Sales", &values, &error)) << c.what;
        EXPECT_FALSE(error.empty()) << c.what;
        EXPECT_EQ(platform::ToUtf8(error).find("TOPSECRET"), std::string::npos) << c.what;
        // For the three documents with a declaration the reason counts too: a refusal because a
        // fetch failed or an expansion limit was hit would mean that the parser had begun to act
        // on the declaration.
        if (c.xml.find("<!DOCTYPE") != std::string::npos) {
            EXPECT_NE(error.find(L"document type declaration"), std::wstring::npos) << c.what;
        }
        ASSERT_EQ(values.size(), 1u) << c.what;
        EXPECT_EQ(values[0].item, L"kept") << c.what;
    }
}

TEST_F(ErpFilesTest, TheExportDocumentHoldsEveryOperationWithItsTextsEscaped) {
    SpErpMgrNS::ExportBatch batch{3, L"Night <&> \"run\"", L"/x", true};
    std::vector<SpErpMgrNS::ExportOperation> operations(2);
    // The document id does not fit in 32 bits, so a narrowing on the way to the XML would change
    // the digits checked below.
    operations[0] = {7, 3, 1, L"A&B", L"<C>\u00E4", 2, 10, 1, 1234567890123LL};
    // XML 1.0 does not allow the character U+0007 even as a character reference, so it cannot be
    // escaped like the others. The export is expected to put U+FFFD in its place, the bytes EF BF
    // BD checked below.
    operations[1] = {8, 3, 2, L"bell\x07", L"D", -1, 20, 2, 5};
    std::string bytes;
    std::wstring error;
    ASSERT_TRUE(tallybridge::BuildExportDocument(L"Sales", batch, 42, operations, &bytes, &error));
    // Parsing the result again proves that it is well-formed and undoes the escaping, so the
    // checks compare plain texts and do not depend on attribute order or layout.
    xmlDocPtr doc = xmlReadMemory(bytes.data(), static_cast<int>(bytes.size()), "export.xml", nullptr, XML_PARSE_NONET);
    ASSERT_NE(doc, nullptr) << bytes;
    auto attribute = [](xmlNodePtr node, const char* name) {
        xmlChar* value = xmlGetProp(node, reinterpret_cast<const xmlChar*>(name));
        std::string text = value ? reinterpret_cast<const char*>(value) : "<none>";
        xmlFree(value);
        return text;
    };
    xmlNodePtr root = xmlDocGetRootElement(doc);
    EXPECT_STREQ(reinterpret_cast<const char*>(root->name), "ErpExport");
    EXPECT_EQ(attribute(root, "vault"), "Sales");
    EXPECT_EQ(attribute(root, "serial"), "42");
    EXPECT_EQ(attribute(root, "batchName"), "Night <&> \"run\"");
    std::vector<xmlNodePtr> rows;
    // White space between elements appears as text nodes in the tree, so only element nodes count
    // as rows.
    for (xmlNodePtr child = root->children; child; child = child->next)
        if (child->type == XML_ELEMENT_NODE) rows.push_back(child);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(attribute(rows[0], "parentItem"), "A&B");
    EXPECT_EQ(attribute(rows[0], "childItem"), "<C>\xC3\xA4");
    EXPECT_EQ(attribute(rows[0], "documentId"), "1234567890123");
    EXPECT_EQ(attribute(rows[1], "id"), "8");
    EXPECT_EQ(attribute(rows[1], "quantity"), "-1");
    EXPECT_EQ(attribute(rows[1], "parentItem"), "bell\xEF\xBF\xBD");
    // The root and row pointers belong to the document, so it is freed only after the last
    // attribute has been read.
    xmlFreeDoc(doc);
}

TEST_F(ErpFilesTest, AFolderIsTakenOnlyAsAnAbsoluteExistingDirectoryAfterItsLinks) {
    const fs::path real = Dir("real");
    const fs::path link = fs::path(root_.path()) / "link";
    fs::create_directory_symlink(real, link);
    WriteFile(real / "file.txt", "x");
    const std::vector<std::wstring> roots{W(root_.path())};
    std::wstring resolved, error;
    ASSERT_TRUE(tallybridge::ResolveFolder(W(link), roots, &resolved, &error));
    // The result is the real path, not the link that was passed in, so later steps work on the
    // folder that was checked.
    EXPECT_EQ(resolved, W(fs::canonical(real)));
    const std::wstring refused[] = {L"", L"relative/folder", W(real / "missing"), W(real / "file.txt")};
    for (const std::wstring& folder : refused) {
        // Set again for each folder, so that every refusal by itself shows that the output is left
        // alone.
        resolved = L"unchanged";
        EXPECT_FALSE(tallybridge::ResolveFolder(folder, roots, &resolved, &error)) << platform::ToUtf8(folder);
        EXPECT_EQ(resolved, L"unchanged");
        EXPECT_NE(error.find(folder), std::wstring::npos) << platform::ToUtf8(error);
    }
}

TEST_F(ErpFilesTest, AFolderIsTakenOnlyWhenItsRealPathLiesUnderARootsRealPath) {
    const fs::path root = Dir("roots/erp");
    Dir("roots/erp/in/deep");
    // Its path begins with the same characters as the root's. A plain comparison of prefixes would
    // accept it, so the match has to end at a path separator.
    Dir("roots/erp-other");
    const fs::path outside = Dir("outside");
    fs::create_directory_symlink(outside, root / "escape");
    fs::create_directory_symlink(root, fs::path(root_.path()) / "root-link");
    const std::wstring base = W(root_.path());
    // Both sides have to be resolved before they are compared. "roots/erp/../erp-other" and
    // "roots/erp/escape" begin with the root as text but lead elsewhere, while "root-link/in" does
    // not begin with it and yet lies inside.
    const struct {
        const char* what;
        std::wstring folder;
        std::vector<std::wstring> roots;
        bool taken;
    } cases[] = {
        {"below the root", base + L"/roots/erp/in/deep", {W(root)}, true},
        {"the root itself", base + L"/roots/erp", {W(root)}, true},
        {"through a link to the root", base + L"/root-link/in", {W(root)}, true},
        {"a root given through a link", base + L"/roots/erp/in", {base + L"/root-link"}, true},
        {"the second root", W(outside), {W(root), W(outside)}, true},
        {"a sibling sharing the root's prefix", base + L"/roots/erp-other", {W(root)}, false},
        {"dot-dot out of the root", base + L"/roots/erp/../erp-other", {W(root)}, false},
        {"a link inside the root to outside", base + L"/roots/erp/escape", {W(root)}, false},
        {"above the root", base + L"/roots", {W(root)}, false},
        {"no root", base + L"/roots/erp/in", {}, false},
        {"a relative root", base + L"/roots/erp/in", {L"roots/erp"}, false},
        {"a missing root", base + L"/roots/erp/in", {base + L"/roots/missing"}, false},
    };
    for (const auto& c : cases) {
        std::wstring resolved, error;
        EXPECT_EQ(tallybridge::ResolveFolder(c.folder, c.roots, &resolved, &error), c.taken) << c.what;
        if (!c.taken) {
            // A relative or missing root is expected to match nothing, with the same message as an
            // empty list of roots.
            EXPECT_NE(error.find(L"does not lie under"), std::wstring::npos) << c.what;
        }
    }
}

TEST_F(ErpFilesTest, MatchingNamesAreListedInNameOrderWithoutHiddenOnes) {
    const fs::path dir = Dir("in");
    // For "*.xml" each name tests one rule: A.XML matches despite its case, .hidden.xml is left
    // out though its ending fits, and a.xml.part only contains the ending.
    for (const char* name : {"b.xml", "A.XML", "c.txt", ".hidden.xml", "a.xml.part"}) WriteFile(dir / name, "x");
    fs::create_directory(dir / "Done");
    tallybridge::ErpFolder folder;
    std::vector<std::wstring> names;
    std::wstring error;
    // The canonical path is passed because mbOpen refuses a path that goes through a link, and the
    // temporary root could itself lie behind one.
    ASSERT_TRUE(folder.mbOpen(W(fs::canonical(dir)), &error)) << platform::ToUtf8(error);
    ASSERT_TRUE(folder.mbList(L"*.xml", &names, &error));
    EXPECT_EQ(names, (std::vector<std::wstring>{L"A.XML", L"b.xml"}));
    ASSERT_TRUE(folder.mbList(L"*", &names, &error)) << "a second listing starts from the first entry again";
    // A.XML, a.xml.part, b.xml, c.txt and the folder Done: "*" lists folders too, and still not
    // the hidden file.
    EXPECT_EQ(names.size(), 5u);
    // A pattern with a path separator is refused, so a listing cannot reach beyond the opened
    // folder.
    EXPECT_FALSE(folder.mbList(L"../*.xml", &names, &error));
    tallybridge::ErpFolder missing;
    EXPECT_FALSE(missing.mbOpen(W(dir / "missing"), &error));
    // After a failed open the object has no folder, and a listing must fail instead of falling
    // back to some other directory.
    EXPECT_FALSE(missing.mbList(L"*", &names, &error));
}

TEST_F(ErpFilesTest, AFolderIsOpenedOnlyAsTheDirectoryAtItsCheckedPath) {
    const fs::path real = Dir("real");
    const fs::path link = fs::path(root_.path()) / "link";
    fs::create_directory_symlink(real, link);
    tallybridge::ErpFolder folder;
    std::wstring error;
    EXPECT_FALSE(folder.mbOpen(W(link), &error)) << "a link is not followed";
    // With "/." at the end the last component is no longer the link, so a check of the last
    // component alone, as O_NOFOLLOW makes, would let this path through.
    EXPECT_FALSE(folder.mbOpen(W(fs::path(root_.path()) / "link" / "." ), &error)) << "nor a path that is not real";
    // The same object opens the real path after two refusals, so a failed open does not spoil it
    // for later use.
    EXPECT_TRUE(folder.mbOpen(W(fs::canonical(real)), &error)) << platform::ToUtf8(error);
}

TEST_F(ErpFilesTest, OnlyARegularFileWithinTheSizeLimitIsRead) {
    const fs::path dir = Dir("in");
    const fs::path outside = fs::path(root_.path()) / "outside.xml";
    WriteFile(outside, "TOPSECRET");
    fs::create_symlink(outside, dir / "link.xml");
    // Opening a pipe for reading normally blocks until a writer comes, and none ever does here, so
    // a read that opened it that way would hang the test.
    ASSERT_EQ(::mkfifo((dir / "pipe.xml").c_str(), 0600), 0);
    // One byte more than the limit of 100 passed to mbRead below.
    WriteFile(dir / "big.xml", std::string(101, 'x'));
    WriteFile(dir / "ok.xml", "content");
    tallybridge::ErpFolder folder;
    std::wstring error;
    ASSERT_TRUE(folder.mbOpen(W(fs::canonical(dir)), &error));
    using Entry = tallybridge::ErpFolder::Entry;
    // The link counts as kOther although its target is a regular file, so it is examined without
    // being followed. The name with "../" gives kUnknown, not kMissing, though a file exists
    // there.
    const std::pair<const wchar_t*, Entry> kinds[] = {{L"link.xml", Entry::kOther},    {L"pipe.xml", Entry::kOther},
                                                      {L"ok.xml", Entry::kRegularFile}, {L"missing.xml", Entry::kMissing},
                                                      {L"../outside.xml", Entry::kUnknown}};
    for (const auto& [name, kind] : kinds) EXPECT_EQ(folder.meExamine(name), kind) << platform::ToUtf8(name);
    std::string bytes = "unchanged";
    for (const wchar_t* name : {L"link.xml", L"pipe.xml", L"big.xml", L"missing.xml", L"../outside.xml"}) {
        // Starts as true so that mbRead has to clear it for each refusal that has nothing to do
        // with size.
        bool tooLarge = true;
        EXPECT_FALSE(folder.mbRead(name, 100, &bytes, &error, &tooLarge)) << platform::ToUtf8(name);
        EXPECT_EQ(tooLarge, std::wstring(name) == L"big.xml") << platform::ToUtf8(name);
        EXPECT_EQ(bytes, "unchanged");
    }
    ASSERT_TRUE(folder.mbRead(L"ok.xml", 100, &bytes, &error));
    EXPECT_EQ(bytes, "content");
}

TEST_F(ErpFilesTest, AMoveKeepsAnEarlierFileOfTheSameNameAndMovesALinkNotItsTarget) {
    const fs::path dir = Dir("in");
    const fs::path outside = Dir("outside");
    WriteFile(outside / "target.xml", "target");
    WriteFile(dir / "a.xml", "first");
    tallybridge::ErpFolder folder;
    std::wstring error;
    ASSERT_TRUE(folder.mbOpen(W(fs::canonical(dir)), &error));
    // Done does not exist yet, so the move itself has to create it.
    ASSERT_TRUE(folder.mbMoveInto(L"a.xml", L"Done", &error));
    WriteFile(dir / "a.xml", "second");
    ASSERT_TRUE(folder.mbMoveInto(L"a.xml", L"Done", &error));
    EXPECT_FALSE(fs::exists(dir / "a.xml"));
    // The earlier file keeps its name and the later one gets the suffix ".2", so neither content
    // is lost.
    std::ifstream first(dir / "Done" / "a.xml"), second(dir / "Done" / "a.xml.2");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(first), {}), "first");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(second), {}), "second");
    fs::create_symlink(outside / "target.xml", dir / "link.xml");
    ASSERT_TRUE(folder.mbMoveInto(L"link.xml", L"Error", &error));
    // is_symlink looks at the entry itself, which shows that the link was renamed and not replaced
    // by a copy of its target.
    EXPECT_TRUE(fs::is_symlink(dir / "Error" / "link.xml"));
    EXPECT_TRUE(fs::is_regular_file(outside / "target.xml"));
    // A subfolder that is a link is never moved into.
    fs::create_directory_symlink(outside, dir / "Moved");
    WriteFile(dir / "b.xml", "b");
    EXPECT_FALSE(folder.mbMoveInto(L"b.xml", L"Moved", &error));
    // A refused move leaves the file where it was, so that it can be tried again.
    EXPECT_TRUE(fs::exists(dir / "b.xml"));
    EXPECT_EQ(FilesIn(outside), std::vector<std::string>{"target.xml"});
}

TEST_F(ErpFilesTest, OnlyTheTemporaryFilesOfInterruptedWritesAreRemoved) {
    const fs::path dir = Dir("out");
    const fs::path outside = Dir("outside");
    WriteFile(outside / ".tmp-00000000000000ff", "outside");
    // Each name misses the pattern, ".tmp-" and 16 lower-case hexadecimal digits, in one way:
    // capitals, 15 digits, 17 digits, a character in front, a "g" among the digits, and an
    // ordinary file name.
    const char* kept[] = {".tmp-0123456789ABCDEF", ".tmp-0123456789abcde", ".tmp-0123456789abcdef0", "x.tmp-0123456789abcdef",
                          ".tmp-0123456789abcdeg", "Sales_1.xml"};
    for (const char* name : kept) WriteFile(dir / name, "kept");
    WriteFile(dir / ".tmp-0123456789abcdef", "stray");
    WriteFile(dir / ".tmp-fedcba9876543210", "stray");
    // This link and the folder after it have fully matching names, so only their type can keep
    // them. The link's target has a matching name as well, and its survival is checked at the end.
    fs::create_symlink(outside / ".tmp-00000000000000ff", dir / ".tmp-00000000000000aa");
    fs::create_directory(dir / ".tmp-00000000000000bb");
    tallybridge::ErpFolder folder;
    std::wstring error;
    ASSERT_TRUE(folder.mbOpen(W(fs::canonical(dir)), &error));
    EXPECT_EQ(folder.muRemoveInterruptedWrites(), 2u);
    std::vector<std::string> expected(std::begin(kept), std::end(kept));
    expected.push_back(".tmp-00000000000000aa");
    expected.push_back(".tmp-00000000000000bb");
    // FilesIn returns sorted names, so the expected list needs the same order.
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(FilesIn(dir), expected) << "a link or a folder of such a name is left alone";
    EXPECT_EQ(FilesIn(outside), std::vector<std::string>{".tmp-00000000000000ff"});
}

TEST_F(ErpFilesTest, AVaultNameBecomesAFileNameStemThatStaysInItsFolder) {
    // Only a leading dot is replaced, later ones stay: in "../etc" the first dot and the slash
    // become underscores, which gives "_._etc". An empty name becomes "_", so the stem is not
    // empty either.
    const std::pair<const wchar_t*, const wchar_t*> cases[] = {
        {L"Sales", L"Sales"},     {L"../etc", L"_._etc"}, {L"a/b\\c", L"a_b_c"},
        {L".hidden", L"_hidden"}, {L"", L"_"},            {L"v 1.2-x", L"v_1.2-x"},
    };
    for (const auto& [vault, stem] : cases) EXPECT_EQ(tallybridge::FileNameStem(vault), stem);
}

}  // namespace
