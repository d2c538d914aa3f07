// Replies over the archive-server link: the test archive server serves command blobs to a
// connection thread of the service, which answers each through its command handler.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "dbserver/archive/as_connection.h"
#include "dbserver/service/service_module.h"
#include "platform/core/utf16.h"
#include "tests/dbserver/cmdhandler/wire.h"
#include "tests/support/com_servers.h"
#include "tests/peers/archive_server/archive_server_peer.h"
#include "tests/peers/archive_server/link_exchange.h"
#include "tests/support/temp_root.h"

namespace {

using wire::I32;
using wire::Reply;
using wire::Request;
using wire::Text;

using wire::kInvalidArg;
using wire::kInvalidArguments;
using wire::kOutOfMemory;

// The peer hands out the queued commands, the connection's thread runs each through the command
// handler, and the replies travel back over the same link to be compared byte for byte.
TEST(CmdHandlerOverTheLink, EachServedCommandGetsItsReplyAndTheLinkGoesOn) {
    testsupport::TempRoot root;
    // The catalog commands need the indexing server, and the connection itself needs the archive
    // link server.
    testsupport::RegisteredServers servers{{TESMIRA_INDEXING_SERVER, testsupport::ArchiveLinkServerFile()}};
    g_Module.Init();
    testpeers::ArchiveServerPeer peer;
    auto link = std::make_shared<testpeers::LinkExchange>();
    peer.AddExchange(link);

    struct Case {
        std::string name;
        std::string request;
        std::string reply;
    };
    // The cases share one machine root and run in order: 06 adds the catalog that 07 gives a scope
    // and 08 lists. The bad requests come first, so the good ones also prove that an error reply
    // does not end the link.
    const std::vector<Case> cases = {
        {"01-short", std::string("\x01\0\0\0\x06\0\0", 7), Reply(kInvalidArg, kInvalidArguments)},
        {"02-version", I32(2) + I32(6) + Text(L"") + Text(L""), Reply(kInvalidArg, kInvalidArguments)},
        {"03-command0", Request(0), Reply(kInvalidArg, kInvalidArguments)},
        {"04-command8", Request(8), Reply(kInvalidArg, kInvalidArguments)},
        {"05-no-location", Request(1, L"", L"Cat"), Reply(0x8007000E, kOutOfMemory)},
        {"06-add", Request(1, L"", L"Cat", L""), Reply(0, L"")},
        {"07-scope", Request(3, L"", L"Cat", L"/srv/docs", L"Docs", L"reader", L"pw"), Reply(0, L"")},
        {"08-list", Request(6, L"", L"Cat"),
         Reply(0, L"", Text(L"/srv/docs") + Text(L"Docs") + Text(L"reader") + Text(L""))},
        {"09-remove-missing", Request(2, L"", L"Nope"), Reply(0, L"")},
        {"10-list-missing", Request(6, L"", L"Nope"), Reply(0, L"", Text(L""))},
    };
    // All commands are queued before the connection starts, so none depends on timing.
    for (const Case& c : cases) link->QueueCommand(c.name, c.request);

    ASConnection connection(L"localhost", L"127.0.0.1", {L"127.0.0.1"}, peer.Port());
    connection.mvStart({GUID{0x11111111, 0x2222, 0x3333, {4, 5, 6, 7, 8, 9, 10, 11}}});
    // Stopping the connection before the replies are in could cut off commands still waiting.
    ASSERT_TRUE(link->WaitForReplies(cases.size(), 30));
    connection.mvStop(true);

    const auto replies = link->Replies();
    // Must hold before the loop, which uses one index for both lists. Names are compared as well
    // as bytes, so a reply given to the wrong command is noticed.
    ASSERT_EQ(replies.size(), cases.size());
    for (size_t i = 0; i < cases.size(); ++i) {
        EXPECT_EQ(replies[i].name, cases[i].name);
        EXPECT_EQ(replies[i].bytes, cases[i].reply) << cases[i].name;
    }
}

}  // namespace
