/*
 * Checks how collected server records are merged by name, indexed by vault and matched with
 * running connection threads. Records enter through mvAddServer, which fills both the current
 * entries and the vault index, and no link starts until mvSyncConnections compares those entries
 * with the running ones. mvClearServers begins a new collection: it drops the entries, while the
 * index stays and the links run on until the next sync. Scripted channels replace the real link,
 * so the outcome of a connect is chosen by the test.
 */
#include "dbserver/archive/archive_server_connections.h"

#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <vector>

#include "dbserver/service/service_module.h"
#include "tests/dbserver/archive/fake_channel.h"
#include "tests/fixtures/sql/service_output.h"
#include "tests/support/temp_root.h"

namespace {

using archivetest::Eventually;
using archivetest::FakeChannels;

const GUID kVault1 = {0x0A1B2C3D, 0x4E5F, 0x6071, {0x82, 0x93, 0xA4, 0xB5, 0xC6, 0xD7, 0xE8, 0xF9}};
const GUID kVault2 = {0x11111111, 0x2222, 0x3333, {0x44, 0x44, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55}};

ArchiveServerRecord Record(const wchar_t* name, LONG port, const GUID& vault, std::vector<CString> addresses = {}) {
    ArchiveServerRecord record;
    record.name = name;
    record.port = port;
    record.vaultGuid = vault;
    record.addresses = std::move(addresses);
    return record;
}

// Returns the index's view of one vault, which can hold servers that the current collection no
// longer names.
VaultServerSet Servers(const ArchiveServerConnections& set, const GUID& vault) {
    VaultServerSet servers;
    set.mvGetVaultServers(vault, servers);
    return servers;
}

// Lists the running links in the set's own order, each under the name it was started with.
std::vector<std::wstring> Names(const ArchiveServerConnections& set) {
    std::vector<std::wstring> names;
    for (const auto& connection : set.moGetConnections()) names.emplace_back(connection->moGetServerName().GetString());
    return names;
}

class ConnectionsTest : public testing::Test {
protected:
    void SetUp() override {
        g_Module.Init();
        // The links never log on here: the merge and the sync are what is looked at.
        channels_.connect = [](const std::wstring&, int) { return E_FAIL; };
    }

    testsupport::TempRoot root_;
    // A test's set is a local and so is destroyed before this member, which its connection threads
    // call into through the channels they create.
    FakeChannels channels_;
};

TEST_F(ConnectionsTest, OneServerNamedWithTwoPortsKeepsTheFirstForItsEntryAndEveryVault) {
    ArchiveServerConnections set(L"SQLHOST");
    set.mvAddServer(Record(L"AS1", 3030, kVault1));
    // The second record still adds its vault to the entry, but its port 3031 is dropped, because
    // within one collection the first port stands.
    set.mvAddServer(Record(L"AS1", 3031, kVault2));
    ASSERT_EQ(set.moGetServers().size(), 1u);
    const ArchiveServerEntry& entry = set.moGetServers().at(L"AS1");
    EXPECT_EQ(entry.port, 3030);
    EXPECT_EQ(entry.vaults, (std::vector<GUID>{kVault1, kVault2}));
    EXPECT_EQ(Servers(set, kVault1), VaultServerSet({{L"AS1", 3030}}));
    // The port its link and reflector use, so that command 5 does not move the reflector away.
    EXPECT_EQ(Servers(set, kVault2), VaultServerSet({{L"AS1", 3030}}));
}

TEST_F(ConnectionsTest, AServerThatMovedIsIndexedOnceWithItsNewPortInEveryVault) {
    ArchiveServerConnections set(L"SQLHOST");
    set.mvAddServer(Record(L"AS1", 5050, kVault1));
    set.mvAddServer(Record(L"AS1", 5050, kVault2));
    set.mvAddServer(Record(L"AS2", 3030, kVault1));
    // The next collection names AS1 at a lower port, and for the second vault only.
    set.mvClearServers();
    // After the clear the entry is new, so 4040 replaces 5050. The index must correct the first
    // vault as well, although this record does not name it; otherwise that vault would go on
    // handing out 5050.
    set.mvAddServer(Record(L"as1", 4040, kVault2));
    EXPECT_EQ(Servers(set, kVault1), VaultServerSet({{L"AS1", 4040}, {L"AS2", 3030}}));
    EXPECT_EQ(Servers(set, kVault2), VaultServerSet({{L"AS1", 4040}}));
    // A direct indexing moves it too.
    set.mvIndexVaultServer(Record(L"AS1", 6060, kVault1));
    EXPECT_EQ(Servers(set, kVault2), VaultServerSet({{L"AS1", 6060}}));
}

TEST_F(ConnectionsTest, AddressesKeepTheirOrderWithoutEmptyTextsOrRepeatsAndEndWithTheName) {
    struct Case {
        const char* what;
        // Each inner list is the address list of one record, and all the records of a case name
        // the same server.
        std::vector<std::vector<CString>> rows;
        std::vector<CString> expected;
    };
    // The server's name is appended after each record's addresses, not once after the whole merge.
    // In the third case the first record gives h1, AS1; the second then adds only H1, because h1
    // is an exact repeat, so H1 lands behind the name. A name already among the addresses keeps
    // its place.
    const Case cases[] = {
        {"an empty address", {{L"10.0.0.5", L""}}, {L"10.0.0.5", L"AS1"}},
        {"the name among the addresses", {{L"AS1", L"10.0.0.5"}}, {L"AS1", L"10.0.0.5"}},
        {"repeats across rows, compared with case", {{L"h1"}, {L"h1", L"H1"}}, {L"h1", L"AS1", L"H1"}},
        {"no address", {{}}, {L"AS1"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ArchiveServerConnections set(L"SQLHOST");
        for (const auto& addresses : c.rows) set.mvAddServer(Record(L"AS1", 3030, kVault1, addresses));
        EXPECT_EQ(set.moGetServers().at(L"AS1").addresses, c.expected);
    }
}

TEST_F(ConnectionsTest, NamesThatDifferInCaseAreOneServerAndOneLink) {
    ArchiveServerConnections set(L"SQLHOST");
    set.mvAddServer(Record(L"as1", 3030, kVault1));
    set.mvAddServer(Record(L"AS1", 3030, kVault2));
    EXPECT_EQ(set.moGetServers().size(), 1u);
    // The index holds each record's own name; the same pair in another case is the same pair.
    EXPECT_EQ(Servers(set, kVault2), VaultServerSet({{L"AS1", 3030}}));
    // Indexes the pair first stored as "as1" again under the other case; a comparison with case
    // would leave two entries here.
    set.mvIndexVaultServer(Record(L"AS1", 3030, kVault1));
    EXPECT_EQ(Servers(set, kVault1).size(), 1u);
    set.mvSyncConnections();
    EXPECT_EQ(Names(set), std::vector<std::wstring>({L"as1"}));
    // Another collection in the other case keeps the running link.
    set.mvClearServers();
    set.mvAddServer(Record(L"AS1", 3030, kVault1));
    set.mvSyncConnections();
    EXPECT_EQ(Names(set), std::vector<std::wstring>({L"as1"}));
}

TEST_F(ConnectionsTest, SyncStartsNewServersUpdatesRunningOnesAndStopsVanishedOnes) {
    ArchiveServerConnections set(L"SQLHOST");
    set.mvAddServer(Record(L"AS1", 3030, kVault1));
    set.mvAddServer(Record(L"AS2", 3030, kVault1));
    set.mvSyncConnections();
    ASSERT_EQ(Names(set), std::vector<std::wstring>({L"AS1", L"AS2"}));
    // A weak pointer, so that the test itself does not keep the AS2 link alive and expired() can
    // show that the sync let go of it.
    std::weak_ptr<ASConnection> as2 = set.moGetConnections()[1];
    // Kept only to compare identity: it stays valid as long as the set keeps this very link.
    const ASConnection* as1 = set.moGetConnections()[0].get();

    // AS2 serves no vault any more; AS1 has a new port and a second vault.
    set.mvClearServers();
    set.mvAddServer(Record(L"AS1", 4040, kVault1, {L"10.0.0.9"}));
    set.mvAddServer(Record(L"AS1", 4040, kVault2));
    set.mvSyncConnections();
    EXPECT_EQ(Names(set), std::vector<std::wstring>({L"AS1"}));
    EXPECT_TRUE(as2.expired());
    // This has to be an ASSERT, because the checks after it dereference as1, which would dangle if
    // the sync had replaced the link.
    ASSERT_EQ(set.moGetConnections()[0].get(), as1);
    // The running link keeps its port and addresses and takes the new vault list.
    EXPECT_EQ(as1->miGetPort(), 3030);
    EXPECT_EQ(as1->moGetAddresses(), std::vector<CString>({L"AS1"}));
    EXPECT_EQ(as1->moGetVaultList(), ASConnection::mvFormatVaultList({kVault1, kVault2}));
    // The index keeps every server it ever had, each once, with its newest port.
    EXPECT_EQ(Servers(set, kVault1), VaultServerSet({{L"AS1", 4040}, {L"AS2", 3030}}));

    // Syncing with an empty collection stops every link, yet the index still answers with both
    // servers.
    set.mvClearServers();
    set.mvSyncConnections();
    EXPECT_TRUE(set.moGetConnections().empty());
    EXPECT_EQ(Servers(set, kVault1).size(), 2u);
    // Starts with an entry in it to show that looking up an unknown vault empties the output set
    // instead of leaving old content there.
    VaultServerSet untouched = {{L"left", 1}};
    set.mvGetVaultServers(GUID{}, untouched);
    EXPECT_TRUE(untouched.empty());
}

TEST_F(ConnectionsTest, IsServerConnectedReadsTheLinkOfExactlyThatName) {
    // The rule is replaced without the channels' lock, so this must come before the sync starts a
    // thread that reads it.
    channels_.connect = [](const std::wstring&, int) { return S_OK; };
    ArchiveServerConnections set(L"SQLHOST");
    set.mvAddServer(Record(L"AS1", 3030, kVault1));
    EXPECT_FALSE(set.mbIsServerConnected(L"AS1"));
    set.mvSyncConnections();
    ASSERT_TRUE(Eventually([&] { return set.mbIsServerConnected(L"AS1"); }));
    // Unlike the merge, this lookup compares names with case.
    EXPECT_FALSE(set.mbIsServerConnected(L"as1"));
    EXPECT_FALSE(set.mbIsServerConnected(L"AS2"));
}

TEST_F(ConnectionsTest, TheHolderKeepsOneSetPerSqlServerWhateverTheCase) {
    auto set = ArchiveServerConnectionsHolder::moGetConnection(L"SQLHOST\\INST1");
    EXPECT_EQ(ArchiveServerConnectionsHolder::moGetConnection(L"sqlhost\\inst1"), set);
    EXPECT_EQ(set->moGetSqlServer(), CString(L"SQLHOST\\INST1"));
    EXPECT_NE(ArchiveServerConnectionsHolder::moGetConnection(L"SQLHOST"), set);
    set->mvAddServer(Record(L"AS1", 3030, kVault1));
    VaultServerSet servers;
    ArchiveServerConnectionsHolder::mvCopyVaultServers(L"SqlHost\\Inst1", kVault1, servers);
    EXPECT_EQ(servers, VaultServerSet({{L"AS1", 3030}}));

    ArchiveServerConnectionsHolder::mvClear();
    // The local pointer still owns the old set, so a new one cannot reuse its address and the
    // comparison is meaningful.
    EXPECT_NE(ArchiveServerConnectionsHolder::moGetConnection(L"SQLHOST\\INST1"), set);
    // The holder is shared by the whole process; clearing it keeps the set made just above from
    // reaching later tests.
    ArchiveServerConnectionsHolder::mvClear();
}

TEST_F(ConnectionsTest, ServersPastTheCapGetNoThreadAndOneEventPerStreak) {
    const size_t cap = ArchiveServerConnections::kMaxConnections;
    ArchiveServerConnections set(L"SQLHOST");
    // Runs one full collection of `count` servers. The zero-padded numbers make text order and
    // numeric order agree, as in as009 before as010.
    auto collect = [&set](size_t count) {
        set.mvClearServers();
        for (size_t i = 0; i < count; ++i) {
            wchar_t name[16];
            std::swprintf(name, 16, L"as%03zu", i);
            set.mvAddServer(Record(name, 3030, kVault1));
        }
        set.mvSyncConnections();
    };
    // Counts over all error events written so far, so the expected numbers add up from one
    // collection to the next.
    auto capEvents = [] {
        auto errors = vaultfixture::EventTexts("Error");
        return std::count_if(errors.begin(), errors.end(),
                             [](const std::wstring& e) { return e.find(L"archive servers are served at once") != e.npos; });
    };
    collect(cap + 2);
    EXPECT_EQ(set.moGetConnections().size(), cap);
    EXPECT_EQ(Names(set).back().substr(0, 2), L"as");
    // Numbering starts at 0, so a last link numbered cap - 1 means that the two highest names were
    // the ones left out.
    EXPECT_EQ(std::stoul(Names(set).back().substr(2)), cap - 1);
    EXPECT_EQ(capEvents(), 1);
    collect(cap + 2);
    EXPECT_EQ(set.moGetConnections().size(), cap);
    // The same two servers are left out again, which continues the streak and adds no event.
    EXPECT_EQ(capEvents(), 1);

    // A place freed by a server that went is taken by one left out, and a new streak is
    // reported again.
    collect(cap);
    EXPECT_EQ(set.moGetConnections().size(), cap);
    // The collection of exactly cap servers left none out and so ended the streak; one server too
    // many now starts another, taking the count from 1 to 2.
    collect(cap + 1);
    EXPECT_EQ(capEvents(), 2);
}

}  // namespace
