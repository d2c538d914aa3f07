#pragma once
// The reader of the ".Lan" string-file format: the decoding of a file's bytes into text and
// the tokenizer over that text. The grammar (sections, entries, aliases) is StrFile's.
//
// Decoding: bytes that begin with FF FE are UTF-16LE after those two bytes; any other file is
// Windows-1252. The text ends at its first NUL character or at the end of the bytes.
//
// Tokens: "{...}" comments are skipped (they may span lines), U+00A7 is a section mark,
// "[...]" a text taken as it stands, "(...)" an alias id, and a run of decimal digits an entry
// number, which must be followed by a blank, tab, carriage return or line feed (consumed).
// Blanks, tabs, carriage returns and line feeds between tokens are skipped. A token's inside
// is at most kMaxTokenUnits UTF-16 units long.
#include <string>
#include <string_view>

namespace lan {

inline constexpr size_t kMaxTokenUnits = 4095;

// Load results of a string file (StrFile::miLoadFile).
inline constexpr int kLoaded = 0;
inline constexpr int kCannotOpen = 1;
inline constexpr int kCannotRead = 2;
inline constexpr int kSyntaxError = 3;
inline constexpr int kDuplicateId = 4;
inline constexpr int kEndInsideToken = 5;
inline constexpr int kEndAfterEntry = 6;

inline constexpr wchar_t kSectionSign = L'\u00A7';

std::wstring DecodeLanText(std::string_view bytes);

enum class TokenKind { End, SectionMark, Text, AliasId, Number };

struct Token {
    TokenKind kind = TokenKind::End;
    std::wstring_view text;  // Text: the characters between the brackets (a view into the input)
    int value = 0;           // Number and AliasId
};

// Walks one decoded text. The views it hands out point into that text, which the caller
// keeps alive. Not thread-safe; one reader per text.
class LanTokenizer {
public:
    explicit LanTokenizer(std::wstring_view text) : text_(text) {}

    // kLoaded with the next token (TokenKind::End at the end of the text), or kSyntaxError /
    // kEndInsideToken for a malformed token; after an error the reader must not be used again.
    int Next(Token& token);

private:
    int ReadDelimited(wchar_t close, std::wstring_view& inside);

    std::wstring_view text_;
    size_t pos_ = 0;
};

}  // namespace lan
