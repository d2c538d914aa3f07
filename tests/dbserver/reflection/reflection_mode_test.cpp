// The test archive server's reflection mode, as the demo and process tests drive it.
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>

#include "dbserver/reflection/as_command_reflectors.h"
#include "dbserver/reflection/reflected_cmd.h"
#include "dbserver/service/service_module.h"
#include "platform/core/utf16.h"
#include "tests/peers/archive_server/archive_server_peer.h"
#include "tests/peers/archive_server/reflection_exchange.h"
#include "tests/support/temp_root.h"

using testpeers::ArchiveServerPeer;
using testpeers::ReflectionExchange;

TEST(ReflectionMode, ScriptLinesGiveStatusesAndWhatTheConnectionDoesNext) {
    struct Case {
        const char* line;
        bool parses;
        std::vector<int32_t> statuses;
        ArchiveServerPeer::Then then;
    };
    // A last word of close or stall says what the connection does next; without one it stays open.
    // So "fail 7 stall" gives two statuses, the failure code and the plain number 7, then a stall,
    // while "close ok" is refused because a word follows close.
    const Case cases[] = {
        {"ok", true, {0}, ArchiveServerPeer::Then::kKeepOpen},
        {"busy pending 0x0 close", true, {int32_t(0x80040426u), 0x00040400, 0}, ArchiveServerPeer::Then::kClose},
        {"fail 7 stall", true, {int32_t(0x80004005u), 7}, ArchiveServerPeer::Then::kStall},
        {"stall", true, {}, ArchiveServerPeer::Then::kStall},
        {"close ok", false, {}, ArchiveServerPeer::Then::kKeepOpen},
        {"maybe", false, {}, ArchiveServerPeer::Then::kKeepOpen},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        ReflectionExchange::Answer answer;
        ASSERT_EQ(ReflectionExchange::ParseLine(c.line, &answer), c.parses);
        // For a refused line only the refusal is checked, not what it leaves in the answer.
        if (!c.parses) continue;
        EXPECT_EQ(answer.statuses, c.statuses);
        EXPECT_EQ(answer.then, c.then);
    }
}

TEST(ReflectionMode, RecordsEachHeaderAsFramedAndAnswersLineByLine) {
    testsupport::TempRoot root;
    g_Module.Init();
    const std::filesystem::path folder = std::filesystem::path(root.path()) / "server";
    auto exchange = std::make_shared<ReflectionExchange>(folder.string());
    std::ofstream(folder / "reflection") << "busy pending ok\nfail\nfail\n\nok\n";
    ArchiveServerPeer peer;
    peer.AddExchange(exchange);

    ReflectorSettings timings;
    // Ten minutes, so no timed retry falls within the test and the walks counted here come from
    // queuing alone.
    timings.retryIntervalMs = 600000;
    ASCommandReflectors map(CString(platform::FromUtf8(root.path()).c_str()), timings);
    auto reflector = map.moGetOrMake(L"127.0.0.1", peer.Port());
    auto first = std::make_shared<ReflectedCmd>();
    first->mvSetNothing();
    auto second = std::make_shared<ReflectedCmd>();
    second->mvSetDelete(L"v", 3, 0);
    reflector->mvReflectCommand(first);
    // Waiting here fixes the order: the first command has taken the first script line before the
    // second is queued.
    ASSERT_TRUE(exchange->WaitForHeaders(1));
    // The second is refused twice (send, reconnect, send) and stays; the next walk delivers it.
    reflector->mvReflectCommand(second);
    ASSERT_TRUE(exchange->WaitForHeaders(3));
    // Queuing a third command sets off the next walk, which sends the second again as header 4 and
    // then this one as header 5.
    reflector->mvReflectCommand(std::make_shared<ReflectedCmd>());
    ASSERT_TRUE(exchange->WaitForHeaders(5));
    map.mbStopAll(10000);

    const auto headers = exchange->Headers();
    ASSERT_EQ(headers.size(), 5u);
    EXPECT_EQ(headers[1], headers[2]);
    EXPECT_EQ(headers[3], headers[1]);  // walks go from the first command pending
    for (size_t i = 0; i < headers.size(); ++i) {
        char name[24];
        // File names count from 1 in four digits, so headers[0] is compared with the file 0001.
        std::snprintf(name, sizeof(name), "%04zu", i + 1);
        std::ifstream in(folder / "reflected" / name, std::ios::binary);
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), headers[i]) << name;
    }
    // A framed header opens with the 16 raw bytes of the command's id.
    EXPECT_EQ(headers[0].substr(0, 16), std::string(reinterpret_cast<const char*>(&first->id), 16));
}
