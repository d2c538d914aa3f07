/*
 * Checks how Path cleans up, splits and names paths, and then how it acts on a real file system.
 * The first tests work on text alone. The PathOnDisk tests build files and folders beneath a
 * temporary root and reach them through At and W. After a call that should create folders, the
 * disk is inspected too, so a wrong return value and a wrong effect both show.
 */
#include "foundation/paths/path.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/core/utf16.h"
#include "tests/support/temp_root.h"
#include "tests/support/unprivileged.h"

namespace {

std::wstring W(const std::string& s) { return platform::FromUtf8(s); }
std::wstring S(const CString& s) { return s.GetString(); }

void Touch(const std::string& path) { std::ofstream(path) << "x"; }

TEST(PathNormalize, CollapsesSeparatorsAndKeepsPathsAbsolute) {
    const std::pair<const wchar_t*, const wchar_t*> cases[] = {
        {L"/data//MailCache/", L"/data/MailCache"},
        {L"/data//", L"/data"},
        {L"/", L"/"},
        {L"///", L"/"},
        {L"//server/share/", L"/server/share"},
        {L"a//b/", L"a/b"},
        {L"", L""},
        {L"dir\\name", L"dir\\name"},  // a backslash is part of a POSIX name
    };
    // The static function and the constructor must agree: "//server/share/" becomes
    // "/server/share" either way, with no special meaning for the double slash.
    for (const auto& [text, normal] : cases) {
        EXPECT_EQ(S(Path::moNormalize(text)), normal) << platform::ToUtf8(text);
        EXPECT_EQ(S(Path(text).text()), normal);
    }
    EXPECT_EQ(S(Path::moNormalize(nullptr)), L"");
}

TEST(PathComponents, WalkTheRootAndEachName) {
    auto walk = [](const wchar_t* text) {
        Path path(text);
        std::vector<std::wstring> parts;
        CString component;
        // The caller owns the position: it starts at 0, each successful call moves it on, and
        // false ends the walk. For "/a/b" the root is a component of its own, so three calls
        // succeed.
        int position = 0;
        while (path.mbNextComponent(component, position)) parts.push_back(S(component));
        return parts;
    };
    EXPECT_EQ(walk(L"/a/b"), (std::vector<std::wstring>{L"/", L"a", L"b"}));
    EXPECT_EQ(walk(L"a//b/"), (std::vector<std::wstring>{L"a", L"b"}));
    EXPECT_EQ(walk(L"/"), (std::vector<std::wstring>{L"/"}));
    EXPECT_TRUE(walk(L"").empty());

    CString component;
    int negative = -1;
    EXPECT_FALSE(Path(L"/a").mbNextComponent(component, negative));
}

TEST(PathFileTitle, NameWithoutFolderAndExtension) {
    EXPECT_EQ(S(Path(L"/data/MailCache/MC1f.TMP").moGetFileTitle()), L"MC1f");
    EXPECT_EQ(S(Path(L"/data/b.tar.gz").moGetFileTitle()), L"b.tar");
    EXPECT_EQ(S(Path(L"noext").moGetFileTitle()), L"noext");
    // The title is cut to 255 characters, so 300 letters lose 45 as well as the extension.
    EXPECT_EQ(S(Path((L"/d/" + std::wstring(300, L'n') + L".TMP").c_str()).moGetFileTitle()), std::wstring(255, L'n'));
}

class PathOnDisk : public ::testing::Test {
protected:
    std::string At(const std::string& rel) { return root_.path() + "/" + rel; }
    testsupport::TempRoot root_;
};

TEST_F(PathOnDisk, CreateDirectoriesMakesTheMissingChain) {
    std::filesystem::create_directories(At("x"));
    EXPECT_TRUE(Path(W(At("x/y/z/")).c_str()).mbCreateDirectories());
    EXPECT_TRUE(std::filesystem::is_directory(At("x/y/z")));
    EXPECT_TRUE(Path(W(At("x/y/z")).c_str()).mbCreateDirectories());  // all there already

    Touch(At("x/file"));
    EXPECT_FALSE(Path(W(At("x/file/z")).c_str()).mbCreateDirectories());
    EXPECT_FALSE(std::filesystem::exists(At("x/file/z")));
    EXPECT_FALSE(Path(L"").mbCreateDirectories());
    EXPECT_FALSE(Path(L"no-such-first-component/a").mbCreateDirectories());
}

TEST_F(PathOnDisk, CreateDirectoriesJoinsARelativeFirstComponent) {
    std::filesystem::create_directories(At("rel"));
    ASSERT_EQ(::chdir(root_.path().c_str()), 0);
    EXPECT_TRUE(Path(L"rel/a/b").mbCreateDirectories());
    EXPECT_TRUE(std::filesystem::is_directory(At("rel/a/b")));
    // This name would appear if "rel" and "a" were joined without a separator.
    EXPECT_FALSE(std::filesystem::exists(At("rela")));
}

TEST_F(PathOnDisk, CreateDirectoriesStopsWhereItCannotWrite) {
    // Root may write anywhere: the calls run as a user without privilege.
    ASSERT_EQ(::chmod(root_.path().c_str(), 0755), 0);
    std::filesystem::create_directories(At("open"));
    std::filesystem::create_directories(At("locked"));
    // The modes are set by chmod because a mode given at creation is filtered through the umask.
    // With 0777 the unprivileged user can create "a" inside; with 0555 it can enter and list but
    // not create.
    ASSERT_EQ(::chmod(At("open").c_str(), 0777), 0);
    ASSERT_EQ(::chmod(At("locked").c_str(), 0555), 0);
    EXPECT_TRUE(testsupport::HoldsWithoutPrivilege([&] {
        return Path(W(At("open/a/b")).c_str()).mbCreateDirectories() &&
               !Path(W(At("locked/a/b")).c_str()).mbCreateDirectories();
    }));
    EXPECT_TRUE(std::filesystem::is_directory(At("open/a/b")));
    EXPECT_FALSE(std::filesystem::exists(At("locked/a")));
    ::chmod(At("locked").c_str(), 0755);
}

TEST_F(PathOnDisk, CanEnterOnlyADirectory) {
    Touch(At("file"));
    EXPECT_TRUE(Path(W(root_.path()).c_str()).mbCanEnter());
    EXPECT_FALSE(Path(W(At("file")).c_str()).mbCanEnter());
    EXPECT_FALSE(Path(W(At("missing")).c_str()).mbCanEnter());
    EXPECT_FALSE(Path(L"").mbCanEnter());
}

TEST_F(PathOnDisk, UniqueFileNameTakesTheFirstFreeHexCounter) {
    std::filesystem::create_directories(At("MailCache"));
    Path cache(W(At("MailCache/")).c_str());
    EXPECT_EQ(S(cache.moUniqueFileName(L"MC", L"TMP")), W(At("MailCache/MC0.TMP")));
    // Counters 0 to 9 are now taken, so the next candidate is 10, written as a lowercase "a". Once
    // MC4 is removed the search finds 4 again, so it does not carry on from the last name given.
    for (int i = 0; i < 10; ++i) Touch(At("MailCache/MC" + std::to_string(i) + ".TMP"));
    EXPECT_EQ(S(cache.moUniqueFileName(L"MC", L"TMP")), W(At("MailCache/MCa.TMP")));
    ::unlink(At("MailCache/MC4.TMP").c_str());
    EXPECT_EQ(S(cache.moUniqueFileName(L"MC", L"TMP")), W(At("MailCache/MC4.TMP")));

    Touch(At("plain"));
    // A plain file or a missing folder yields an empty name, not a candidate path.
    EXPECT_EQ(S(Path(W(At("plain")).c_str()).moUniqueFileName(L"MC", L"TMP")), L"");
    EXPECT_EQ(S(Path(W(At("missing")).c_str()).moUniqueFileName(L"MC", L"TMP")), L"");
}

TEST_F(PathOnDisk, UniqueFileNameGivesUpInAFolderCrowdedWithItsCandidates) {
    std::filesystem::create_directories(At("crowded"));
    Path crowded(W(At("crowded")).c_str());
    char hex[16];
    const std::string folder = At("crowded/");
    // The loop stops one short: with a limit of 16 it would create counters 0 to e and leave only
    // f free. That last candidate must still be found, and taking it as well must end the search
    // with an empty name.
    for (uint32_t i = 0; i + 1 < Path::kMaxUniqueNameCandidates; ++i) {
        std::snprintf(hex, sizeof hex, "%x", i);
        ::close(::open((folder + "MC" + hex + ".TMP").c_str(), O_CREAT | O_WRONLY, 0600));
    }
    std::snprintf(hex, sizeof hex, "%x", Path::kMaxUniqueNameCandidates - 1);
    EXPECT_EQ(S(crowded.moUniqueFileName(L"MC", L"TMP")), W(At("crowded/MC" + std::string(hex) + ".TMP")));
    Touch(At("crowded/MC" + std::string(hex) + ".TMP"));
    EXPECT_EQ(S(crowded.moUniqueFileName(L"MC", L"TMP")), L"");
}

}  // namespace
