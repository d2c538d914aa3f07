/*
 * Checks the conversion between a mail's text and its file bytes, UTF-16LE behind a byte order
 * mark, in both directions.
 */
#include "dbserver/mailcache/mail_body_file.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/core/utf16.h"

namespace {

using dbserver::DecodeMailBody;
using dbserver::EncodeMailBody;

TEST(MailBodyFile, LineFeedsAreWrittenAsCarriageReturnLineFeedAfterTheMark) {
    // The literal is split because an "a" right after \xFE would be read as another hex digit; the
    // length 10 is passed because the bytes contain NULs.
    EXPECT_EQ(EncodeMailBody(L"a\nb"), std::string("\xFF\xFE" "a\0\r\0\n\0b\0", 10));
    EXPECT_EQ(EncodeMailBody(L""), std::string("\xFF\xFE", 2));
}

TEST(MailBodyFile, EveryBodyReadsBackAsWritten) {
    const std::wstring bodies[] = {
        L"",
        L"line one\nline two",
        L"\n\nends with\n",
        L"already\r\nwindows\r\n",  // CR LF in the text itself survives
        L"lone\rreturn",
        L"<html><body>Gr\u00FC\u00DFe \U0001F600</body></html>",
    };
    for (const std::wstring& body : bodies)
        EXPECT_EQ(DecodeMailBody(EncodeMailBody(body)), body) << platform::ToUtf8(body);
}

TEST(MailBodyFile, ReaderTakesFilesWithoutMarkAndStopsAtNul) {
    EXPECT_EQ(DecodeMailBody(std::string("h\0i\0", 4)), L"hi");
    EXPECT_EQ(DecodeMailBody(std::string("\xFF\xFEh\0\0\0x\0", 8)), L"h");
    EXPECT_EQ(DecodeMailBody(std::string("\xFF\xFEh\0i", 5)), L"h");  // odd last byte
}

}  // namespace
