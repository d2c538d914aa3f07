/*
 * Checks how a CHeader turns into bytes and back, how its setters, validity test and text dump
 * behave, and how it travels over a socket. The form tests serialise through a Blob and compare
 * sizes, offsets and round trips. The framing tests wrap that same serialised form in id, marker
 * and length, and talk over loopback either to an archive server peer or to a raw peer that sends
 * hand-made bytes. The helpers at the top and the Connection and Frame helpers further down carry
 * the shared layout knowledge, so a change in the wire format shows up there first.
 */
#include "foundation/header/header.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <memory>
#include <netinet/in.h>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "foundation/socket/resolve_address.h"
#include "foundation/util/guid_to_string.h"
#include "platform/core/guid.h"
#include "tests/peers/archive_server/archive_server_peer.h"
#include "tests/peers/archive_server/raw_loopback_peer.h"
#include "tests/support/temp_root.h"
#include "tests/support/thrown.h"

using testsupport::Thrown;

namespace {

std::string Serialised(const CHeader& header) {
    // The explicit size matters: the serialised form is full of zero bytes, and a string built
    // from the pointer alone would end at the first one.
    Blob blob;
    header.mvWriteToBlob(blob);
    return std::string(reinterpret_cast<const char*>(blob.data), blob.size);
}

void Fill(Blob& blob, const std::string& bytes) {
    // Space is reserved before the copy, and size is set by hand afterwards because the bytes are
    // written straight through the returned pointer. The read position is not touched, so a new
    // Blob is read from its start.
    BYTE* at = blob.mpoReserve(static_cast<DWORD>(bytes.size()));
    std::memcpy(at, bytes.data(), bytes.size());
    blob.size = static_cast<DWORD>(bytes.size());
}

uint32_t LE32(const std::string& bytes, size_t at) {
    // Copying through memcpy avoids an unaligned read. The value comes out in host order, so this
    // matches the little-endian form only on a little-endian host, and the caller must leave four
    // bytes after the offset.
    uint32_t v;
    std::memcpy(&v, bytes.data() + at, 4);
    return v;
}

// A one-dimensional array of `count` bytes over `bytes`.
SAFEARRAY ByteArray(BYTE* bytes, ULONG count) {
    SAFEARRAY array{};
    array.cDims = 1;
    array.cbElements = 1;
    // The array borrows the caller's buffer and owns nothing, so the buffer has to outlive each
    // header that still points at the array.
    array.pvData = bytes;
    array.rgsabound[0].cElements = count;
    return array;
}

}  // namespace

// Pins the fixed part of the layout: version 2 at offset 0, sixteen id bytes at 4, the operation
// at 20 (-1 until one is set) and the flags at 24. Moving or resizing a field breaks these
// offsets.
TEST(HeaderForm, DefaultHeaderIsOneHundredAndOneBytes) {
    CHeader header;
    std::string bytes = Serialised(header);
    ASSERT_EQ(bytes.size(), 101u);
    EXPECT_EQ(LE32(bytes, 0), 2u);
    EXPECT_EQ(bytes.substr(4, 16), std::string(16, '\0'));
    EXPECT_EQ(LE32(bytes, 20), 0xFFFFFFFFu);
    EXPECT_EQ(LE32(bytes, 24), 2u);  // flags
    EXPECT_EQ(bytes[60], '\0');     // the one-byte fixMismatch after rollbackSteps
}

// Text costs two bytes a character without a terminator, so "abc" takes 101 to 107. Operation 17
// adds 16 bytes for auxInt3, payloadLength and aux8 (4 + 4 + 8), giving 117, and ten payload bytes
// make 127. Operation 16 stays at 101, so the extra fields depend on the operation code.
TEST(HeaderForm, SizesOfOperationsWithVaultAndPayload) {
    BYTE ten[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    SAFEARRAY array = ByteArray(ten, 10);
    struct Case {
        const char* what;
        std::function<void(CHeader&)> set;
        size_t size;
    };
    const Case cases[] = {
        {"event with vault abc", [](CHeader& h) { h.mvSetOperation(Op_BNAddEvent); h.vault = L"abc"; }, 107},
        {"operation 17 without payload", [](CHeader& h) { h.mvSetOperation(17); }, 117},
        {"operation 17 with 10 bytes", [&](CHeader& h) { h.mvSetUpdateVersionsUIDs(L"", &array); }, 127},
        {"operation 16", [](CHeader& h) { h.mvSetOperation(16); }, 101},
    };
    for (const Case& c : cases) {
        CHeader header;
        c.set(header);
        std::string bytes = Serialised(header);
        EXPECT_EQ(bytes.size(), c.size) << c.what;
    }
    CHeader event;
    event.mvSetOperation(Op_BNAddEvent);
    // 0x73 is 115, the value of Op_BNAddEvent, stored low byte first. The length argument keeps
    // the three zero bytes in the expected string.
    EXPECT_EQ(Serialised(event).substr(20, 4), std::string("\x73\0\0\0", 4));
}

TEST(HeaderForm, PayloadHeaderParsesAndWritesBackByteIdentical) {
    BYTE ten[10] = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0};
    SAFEARRAY array = ByteArray(ten, 10);
    CHeader original;
    original.mvSetPayloadOperation(L"Vault", 42, 1000, Op_ReplaceVersion2, 1, L"text", 45000.5, &array, 10, 7);
    // These fields are set by hand to values other than zero and false, so that losing one on the
    // way through the blob would change the bytes compared below.
    original.aux8 = 0x0102030405060708;
    original.auxFlag = true;
    original.fixMismatch = true;
    std::string bytes = Serialised(original);

    Blob blob;
    Fill(blob, bytes);
    CHeader parsed;
    ASSERT_TRUE(parsed.mbReadFromBlob(blob));
    // Ending exactly at the size proves that the reader consumed the same fields the writer
    // produced, with nothing left over.
    EXPECT_EQ(blob.position, blob.size);
    EXPECT_EQ(parsed.miGetPayloadLength(), 10);
    EXPECT_EQ(0, std::memcmp(parsed.mpoGetPayload(), ten, 10));
    EXPECT_EQ(Serialised(parsed), bytes);
    // A copy stands on its own: it keeps the bytes after the array is gone.
    CHeader copy(original);
    // Overwriting the source buffer exposes a copy that still reads through it: its serialised
    // payload would turn into 0xEE bytes.
    std::memset(ten, 0xEE, sizeof(ten));
    EXPECT_EQ(copy.payloadArray, nullptr);
    EXPECT_EQ(Serialised(copy), bytes);
}

TEST(HeaderForm, ReaderRefusesOtherVersionsAndImpossibleLengths) {
    Blob old;
    // The 200 filler bytes are more than a whole default header needs, so the refusal comes from
    // version 1 and not from a lack of data. Only the four version bytes are consumed and the
    // target keeps its fields.
    Fill(old, std::string("\x01\0\0\0", 4) + std::string(200, 'x'));
    CHeader header;
    header.vault = L"kept";
    EXPECT_FALSE(header.mbReadFromBlob(old));
    EXPECT_EQ(old.position, 4u);
    EXPECT_STREQ(static_cast<LPCWSTR>(header.vault), L"kept");

    CHeader withPayload;
    withPayload.mvSetOperation(Op_ReplaceVersion3);
    std::string bytes = Serialised(withPayload);  // ends: auxInt3, payloadLength, aux8
    // As a signed number the first length is -1, the second is 2147483647, and the third asks for
    // a single byte more than the blob holds. The length sits 12 bytes from the end, in front of
    // the 8-byte aux8.
    for (uint32_t length : {0xFFFFFFFFu, 0x7FFFFFFFu, 1u}) {
        std::string damaged = bytes;
        std::memcpy(&damaged[bytes.size() - 12], &length, 4);
        Blob blob;
        Fill(blob, damaged);
        CHeader parsed;
        EXPECT_THROW(parsed.mbReadFromBlob(blob), std::runtime_error) << length;
    }
}

// The writer checks the payload before it commits output: a length of 5 over a 4-byte array, a
// negative length, and a length with nothing behind it all throw. The size of 0 after the first
// throw shows that no half-written header is left in the blob.
TEST(HeaderForm, WriterRefusesAPayloadLengthItCannotBack) {
    BYTE four[4] = {};
    SAFEARRAY array = ByteArray(four, 4);
    CHeader header;
    header.mvSetPayloadOperation(L"", 0, 0, Op_ReplaceVersion2, 0, L"", 0, &array, 5, 0);
    Blob blob;
    EXPECT_THROW(header.mvWriteToBlob(blob), std::invalid_argument);
    EXPECT_EQ(blob.size, 0u);
    header.payloadLength = -1;
    EXPECT_THROW(header.mvWriteToBlob(blob), std::invalid_argument);
    header.payloadArray = nullptr;
    header.payloadLength = 3;  // no array and no received payload
    EXPECT_THROW(header.mvWriteToBlob(blob), std::invalid_argument);
}

TEST(Header, ValidityOfCodesFlagsAndKinds) {
    struct Case {
        LONG operation;
        DWORD flags;
        LONG kind;
        bool valid;
    };
    // Each refused row differs from the accepted row 115, 2, 0 in one field, which pins the cause.
    // The operation rows mark the edges: 19 passes and 20 fails, 99 fails and 100 passes, 260
    // passes and 261 fails.
    const Case cases[] = {
        {115, 2, 0, true}, {260, 2, 6, true}, {19, 0x22, 4, true}, {100, 2, 0, true},
        {20, 2, 0, false}, {99, 2, 0, false}, {261, 2, 0, false}, {-1, 2, 0, false},
        {115, 0x40, 0, false}, {115, 3, 0, false}, {115, 2, 5, false}, {115, 2, -1, false},
    };
    for (const Case& c : cases) {
        CHeader header;
        header.operation = c.operation;
        header.flags = c.flags;
        header.kind = c.kind;
        EXPECT_EQ(header.mbIsValid(), c.valid) << c.operation << " " << c.flags << " " << c.kind;
    }
}

TEST(Header, SettersFillTheirFieldsInArgumentOrder) {
    CHeader header;
    // The argument order is not the field order: the fourth text comes before the third, and
    // auxInt2 before auxInt1. The values are chosen after the fields they should land in, so a
    // swap is visible.
    header.mvSetGetFile(L"V", 1, 2, 3, 4, 4, L"t1", L"t2", L"t4", L"t3", 22, 11, true);
    GUID first = header.id;
    EXPECT_NE(first, GUID_NULL);
    EXPECT_EQ(header.operation, Op_GetFile);
    EXPECT_EQ(header.flags, 0u);
    EXPECT_EQ(header.auxInt2, 22);
    EXPECT_EQ(header.auxInt1, 11);
    EXPECT_STREQ(static_cast<LPCWSTR>(header.auxText4), L"t4");
    // mvSetData takes the id it is given and sets the flags to 2, while mvSetCode16 makes a new id
    // and leaves the flags alone. Reusing one header is what makes that difference observable.
    header.mvSetData(first);
    EXPECT_EQ(header.id, first);
    EXPECT_EQ(header.flags, 2u);
    header.mvSetCode16(L"W", 5, L"x");
    EXPECT_NE(header.id, first);
    EXPECT_EQ(header.kind, 7);
    EXPECT_EQ(header.flags, 2u);  // unchanged
    header.mvSetRollback(L"W", 5, 6, 1, 9);
    EXPECT_EQ(header.rollbackSteps, 0);
    EXPECT_EQ(header.aux64, 9);
}

TEST(Header, PartialCopyLeavesTheExtraFieldsAndPayload) {
    CHeader source;
    source.mvSetFileOperation(L"V", 14, 1, 2, 3, 4, 0, L"a", L"b", L"d", L"c", 5, 6, true);
    source.aux8 = 77;
    source.auxInt3 = 88;
    CHeader target;
    // The target starts with a payload of its own, so a copy that reset or replaced it would show.
    // The source's aux8 of 77 must not arrive either, while the id and auxInt2 do.
    target.payload = {1, 2};
    target.payloadLength = 2;
    target.mvCopyParameters(source);
    EXPECT_EQ(target.id, source.id);
    EXPECT_EQ(target.auxInt2, 5);
    EXPECT_EQ(target.aux64, 0);
    EXPECT_EQ(target.aux8, 0);
    EXPECT_FALSE(target.auxFlag);
    EXPECT_EQ(target.payloadLength, 2);
}

// The comparison covers the whole output, so it also proves that the empty texts produce no lines.
// The file id is printed in hexadecimal, 255 as 0xff.
TEST(HeaderDump, UnnamedCodeShowsItsNumberGuidAndFileId) {
    CHeader header;
    header.mvSetCode13(L"", 255, L"");
    std::wostringstream out;
    out << header;
    std::wstring expected = L"Operation type:\t13 <no description>\nGUID:\t" +
                            std::wstring(static_cast<LPCWSTR>(GuidToString(header.id))) + L"\nFile ID:\t0xff\n";
    EXPECT_EQ(out.str(), expected);
}

TEST(HeaderDump, GetFileByDateShowsTheDatestampInsteadOfTheRevision) {
    CHeader byDate;
    byDate.mvSetGetFile(L"Docs", 1, 3, 0, 0, 4, L"", L"", L"", L"", 0, 0, false);
    // The datestamp counts days from 30 December 1899 with the time as a fraction, so .5 is noon.
    // Only fragments are checked, which leaves the rest of the date format open.
    byDate.datestamp = 45719.5;  // 2025-03-03 12:00
    std::wostringstream out;
    out << byDate;
    std::wstring text = out.str();
    EXPECT_NE(text.find(L"Operation type:\tOp_GetFile\n"), std::wstring::npos);
    EXPECT_NE(text.find(L"Vault:\tDocs\n"), std::wstring::npos);
    EXPECT_NE(text.find(L"Datestamp:\t"), std::wstring::npos);
    EXPECT_NE(text.find(L"2025"), std::wstring::npos);
    EXPECT_NE(text.find(L"12:00:00"), std::wstring::npos);
    EXPECT_EQ(text.find(L"Revision:"), std::wstring::npos);
    // Kind selects the line: 4 prints the datestamp, and 0 prints the revision, here 3, from the
    // same header.
    byDate.kind = 0;
    std::wostringstream byRevision;
    byRevision << byDate;
    EXPECT_NE(byRevision.str().find(L"Revision:\t3\n"), std::wstring::npos);
}

namespace {

// Connects to a loopback port on construction and holds both the socket and the resolved address
// list until destruction. A failed resolution is reported with EXPECT, since gtest's ASSERT macros
// return and cannot be used in a constructor.
struct Connection {
    PADDRINFOW address = nullptr;
    CWinSocket socket;
    explicit Connection(uint16_t port) {
        std::wstring text = std::to_wstring(port);
        EXPECT_EQ(ResolveAddress(L"127.0.0.1", text.c_str(), &address), 0);
        socket.mvCreate(address, true);
        socket.mvConnect(address, false);
    }
    ~Connection() {
        socket.mvCloseQuietly();
        FreeAddrInfoW(address);
    }
};

using RawPeer = testpeers::RawLoopbackPeer;

// Builds the bytes expected on the wire: 16 id bytes, a 4-byte marker, a 4-byte length, then the
// body. A default header thus gives 24 + 101 = 125 bytes. A replacement body gets its own length
// in the frame, so a cut body is still framed consistently and fails in the parser rather than
// while waiting for data.
std::string Frame(const CHeader& header, int32_t marker = -1, const std::string* body = nullptr) {
    std::string serialised = body ? *body : Serialised(header);
    std::string frame(reinterpret_cast<const char*>(&header.id), 16);
    frame.append(reinterpret_cast<const char*>(&marker), 4);
    uint32_t length = static_cast<uint32_t>(serialised.size());
    frame.append(reinterpret_cast<const char*>(&length), 4);
    return frame + serialised;
}

}  // namespace

TEST(HeaderFraming, SentHeaderReachesTheArchiveServerFramed) {
    testsupport::TempRoot root;
    testpeers::ArchiveServerPeer server;
    Connection connection(server.Port());
    CHeader header;
    CoCreateGuid(&header.id);
    header.mvSetOperation(Op_BNAddEvent);
    header.mvSendHeader(connection.socket, 5);
    int32_t status = -1;
    connection.socket.mvRead(&status, 4, 5);
    EXPECT_EQ(status, 0);
    // The wait has to come before the comparison, so that the server has recorded the whole frame
    // by the time its bytes are read.
    ASSERT_TRUE(server.WaitForFrames(1));
    EXPECT_EQ(server.Received(), Frame(header));
}

TEST(HeaderFraming, ReceivedFrameParsesIntoTheHeader) {
    RawPeer peer;
    Connection connection(peer.port());
    // The connection is already complete here, because TCP finishes the handshake for a listening
    // socket before accept is called. That lets one thread play both sides.
    peer.Accept();
    CHeader sent;
    sent.mvSetVaultOperation(Op_SCOpen, L"Vault 1");
    ASSERT_TRUE(peer.Send(Frame(sent)));
    CHeader received;
    received.mvReceiveHeader(connection.socket, 0);
    EXPECT_EQ(received.id, sent.id);
    EXPECT_EQ(received.operation, Op_SCOpen);
    EXPECT_STREQ(static_cast<LPCWSTR>(received.vault), L"Vault 1");
}

TEST(HeaderFraming, BadFramesFailWithTheirCodes) {
    CHeader good;
    good.mvSetOperation(Op_BNAddEvent);
    std::string shortBody = Serialised(good).substr(0, 50);
    std::string oldVersion = Serialised(good);
    oldVersion[0] = 1;
    // The first 20 bytes are the id and the marker. The length bytes read as 0x01000001, and no
    // body follows, so the length has to be judged before the body is awaited.
    std::string bigLength = Frame(good).substr(0, 20) + std::string("\x01\x00\x00\x01", 4);  // 16 MiB + 1
    struct Case {
        const char* what;
        std::string bytes;
        HRESULT code;
        const wchar_t* message;
    };
    const Case cases[] = {
        // Nothing follows the marker: a reader that went on to the length would time out instead.
        {"marker 0", Frame(good, 0).substr(0, 20), HEADER_E_INVALID_VERSION, L"Invalid version of header received from client."},
        {"version 1", Frame(good, -1, &oldVersion), HEADER_E_INVALID_VERSION, L"Invalid version of header received from client."},
        {"cut header", Frame(good, -1, &shortBody), E_INVALIDARG, L"Invalid header received from client."},
        {"length above the cap", bigLength, E_INVALIDARG, L"Invalid header received from client."},
    };
    for (const Case& c : cases) {
        // A new peer and connection for each case keep unread bytes of one refused frame from
        // being taken for the start of the next.
        RawPeer peer;
        Connection connection(peer.port());
        peer.Accept();
        ASSERT_TRUE(peer.Send(c.bytes)) << c.what;
        CHeader header;
        auto error = Thrown<CWinSocketException>([&] { header.mvReceiveHeader(connection.socket, 2); });
        ASSERT_NE(error, nullptr) << c.what;
        EXPECT_EQ(error->mhGetError(), c.code) << c.what;
        EXPECT_STREQ(static_cast<LPCWSTR>(error->mroGetRawMessage()), c.message) << c.what;
        EXPECT_STREQ(error->mpoGetFunctions(), L"CHeader::mvReceiveHeader") << c.what;
    }
}

TEST(HeaderFraming, SendFailuresCarryTheWholeChain) {
    testsupport::TempRoot root;
    testpeers::ArchiveServerPeer server;
    Connection connection(server.Port());
    CHeader header;
    // Returning 0 lets a socket call go ahead; only sends are made to fail, so the error arises at
    // the innermost level and must gather each caller's name on its way out.
    platform::SetSocketFaultForTesting([](platform::SocketCall call, SOCKET) {
        return call == platform::SocketCall::kSend ? WSAETIMEDOUT : 0;
    });
    auto error = Thrown<CWinSocketException>([&] { header.mvSendHeader(connection.socket, 5); });
    // The hook is global, so it is removed before the first ASSERT, which would otherwise leave
    // the test early with the fault still installed.
    platform::SetSocketFaultForTesting(nullptr);
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->mhGetError(), WINSOCK_E_SEND_TIMEOUT);
    EXPECT_STREQ(error->mpoGetFunctions(), L"CHeader::mvSendHeader<-CWinSocket::miWrite<-CWinSocket::miSend");

    // A header that cannot be written sends nothing at all.
    header.mvSetOperation(Op_ReplaceVersion2);
    // Four bytes are announced with no payload behind them, the condition under which
    // mvWriteToBlob throws. mvSendHeader must turn that into its own exception type with
    // E_INVALIDARG.
    header.payloadLength = 4;
    error = Thrown<CWinSocketException>([&] { header.mvSendHeader(connection.socket, 5); });
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->mhGetError(), E_INVALIDARG);
    EXPECT_STREQ(static_cast<LPCWSTR>(error->mroGetRawMessage()), L"Failed sending header to server.");
    EXPECT_EQ(server.Received(), "");
}
