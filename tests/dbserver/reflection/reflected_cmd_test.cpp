/*
 * Pins the byte layout of a reflected command's stored form and how it is read back. The tests
 * write a command with mvWriteStoredForm, rewind the blob or copy its bytes into another, and pass
 * it to mpoCreateFromBlob. A result is then either a command with the same content, null for a
 * header that is not accepted, or an "End of blob" error for a form that stops early.
 */
#include "dbserver/reflection/reflected_cmd.h"

#include <cstring>
#include <gtest/gtest.h>
#include <stdexcept>
#include <string>

namespace {

std::string Bytes(const Blob& blob) { return std::string(reinterpret_cast<const char*>(blob.data), blob.size); }

// The copy bypasses the blob's own writing, so size has to be set by hand. The read position is
// not touched, so pass a new Blob.
void Fill(Blob& blob, const std::string& bytes) {
    std::memcpy(blob.mpoReserve(static_cast<DWORD>(bytes.size())), bytes.data(), bytes.size());
    blob.size = static_cast<DWORD>(bytes.size());
}

const GUID kVault{0x01020304, 0x0506, 0x0708, {0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F, 0x10}};

}  // namespace

TEST(ReflectedCommandForm, StoredFormIsTheHeaderThenValueVaultAndOrigin) {
    ReflectedCmd command;
    command.mvSetDelete(L"V1", 42, 0);
    command.carriedValue = 7;
    command.vaultGuid = kVault;
    command.originServer = L"as1";
    Blob stored;
    command.mvWriteStoredForm(stored);

    Blob headerOnly;
    // The cast picks the header's own writer, so the expected prefix follows the header's layout
    // and only the tail is spelled out byte by byte.
    static_cast<const CHeader&>(command).mvWriteToBlob(headerOnly);
    // The value 7 and the GUID's first three fields are little-endian, and the GUID's last eight
    // bytes stand in order. The origin is a byte count, 6, then three UTF-16 units. Explicit
    // lengths keep the NULs, and the literal is split before "1" because \01 would be read as one
    // octal escape.
    const std::string tail = std::string("\x07\0\0\0", 4) +
                             "\x04\x03\x02\x01\x06\x05\x08\x07\x09\x0A\x0B\x0C\x0D\x0E\x0F\x10" +
                             std::string("\x06\0\0\0a\0s\0" "1\0", 10);
    EXPECT_EQ(Bytes(stored), Bytes(headerOnly) + tail);

    stored.position = 0;
    auto back = ReflectedCmd::mpoCreateFromBlob(stored);
    ASSERT_TRUE(back);
    // Nothing may be left unread, or whatever follows in a blob would be read from the wrong
    // place.
    EXPECT_EQ(stored.position, stored.size);
    EXPECT_EQ(back->carriedValue, 7);
    EXPECT_EQ(std::memcmp(&back->vaultGuid, &kVault, sizeof(GUID)), 0);
    EXPECT_EQ(back->originServer, CString(L"as1"));
    EXPECT_EQ(back->operation, 4);
    EXPECT_EQ(back->fileId, 42);
    EXPECT_EQ(std::memcmp(&back->id, &command.id, sizeof(GUID)), 0);
}

TEST(ReflectedCommandForm, NewCommandCarriesOne) {
    ReflectedCmd command;
    EXPECT_EQ(command.carriedValue, 1);
    Blob stored;
    command.mvWriteStoredForm(stored);
    stored.position = 0;
    EXPECT_EQ(ReflectedCmd::mpoCreateFromBlob(stored)->carriedValue, 1);
}

TEST(ReflectedCommandForm, PayloadOperationsKeepTheirPayloadAcrossStoreAndReread) {
    for (LONG operation : {14, 15, 17}) {
        SCOPED_TRACE(operation);
        ReflectedCmd command;
        command.operation = operation;
        command.payload.assign({1, 2, 3, 4, 5, 6, 7, 8, 9, 10});
        command.payloadLength = 10;
        command.originServer = L"origin";
        Blob first;
        command.mvWriteStoredForm(first);

        first.position = 0;
        auto back = ReflectedCmd::mpoCreateFromBlob(first);
        ASSERT_TRUE(back);
        EXPECT_EQ(back->payloadLength, 10);
        Blob second;
        back->mvWriteStoredForm(second);
        // Comparing the rewritten bytes covers the payload and the other stored fields at once.
        EXPECT_EQ(Bytes(second), Bytes(first));
    }
}

TEST(ReflectedCommandForm, HeaderOfAnotherVersionGivesNoCommand) {
    ReflectedCmd command;
    Blob stored;
    command.mvWriteStoredForm(stored);
    // A refused header gives null, not an exception, unlike the short forms below.
    stored.data[0] = 1;
    stored.position = 0;
    EXPECT_EQ(ReflectedCmd::mpoCreateFromBlob(stored), nullptr);
}

TEST(ReflectedCommandForm, StoredFormCutShortRaisesEndOfBlob) {
    ReflectedCmd command;
    command.originServer = L"as1";
    Blob whole;
    command.mvWriteStoredForm(whole);
    const std::string bytes = Bytes(whole);
    // Cut inside the header, inside the carried value, the GUID and the origin's text.
    for (size_t cut : {size_t{50}, size_t{103}, size_t{110}, bytes.size() - 1}) {
        SCOPED_TRACE(cut);
        Blob shortBlob;
        Fill(shortBlob, bytes.substr(0, cut));
        try {
            ReflectedCmd::mpoCreateFromBlob(shortBlob);
            // Reached only when nothing was thrown; the loop still tries the remaining cuts.
            ADD_FAILURE() << "no error";
        } catch (const std::runtime_error& error) {
            EXPECT_STREQ(error.what(), "End of blob");
        }
    }
}
