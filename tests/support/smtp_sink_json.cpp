/*
 * Parses a JSON document by recursive descent into a tree of SinkJson nodes. ParseSinkJson puts a
 * Reader over the text, Document reads one value from it, and Value calls itself for the elements
 * of arrays and objects. The methods share the read position pos_ and move it past what they
 * accept. A mismatch ends in Fail, whose exception abandons the whole parse, so the caller gets a
 * complete tree or none.
 */
#include "tests/support/smtp_sink_json.h"

#include <cstdlib>
#include <stdexcept>

namespace testsupport {

namespace {

class Reader {
public:
    explicit Reader(std::string_view text) : text_(text) {}

    // Blanks may surround the value, but any other text after it is an error: "1 2" fails at
    // offset 2.
    SinkJson Document() {
        SinkJson value = Value();
        Blanks();
        if (pos_ != text_.size()) Fail("text after the value");
        return value;
    }

private:
    [[noreturn]] void Fail(const char* what) const {
        throw std::runtime_error("sink JSON: " + std::string(what) + " at offset " + std::to_string(pos_));
    }
    void Blanks() {
        while (pos_ < text_.size() && (text_[pos_] == ' ' || text_[pos_] == '\n' || text_[pos_] == '\r' ||
                                       text_[pos_] == '\t'))
            ++pos_;
    }
    // Skips blanks even when the character does not match, so pos_ then stands on the next
    // significant character or at the end.
    bool Take(char c) {
        Blanks();
        if (pos_ < text_.size() && text_[pos_] == c) {
            ++pos_;
            return true;
        }
        return false;
    }
    void Expect(char c) {
        if (!Take(c)) Fail("unexpected character");
    }
    // substr stops at the end of the text, so a rest shorter than the word simply compares
    // unequal. pos_ moves only on a match, which lets Value try one word after another.
    bool Word(std::string_view word) {
        if (text_.substr(pos_, word.size()) != word) return false;
        pos_ += word.size();
        return true;
    }

    SinkJson Value() {
        Blanks();
        if (pos_ >= text_.size()) Fail("missing value");
        // Starts as Null with boolean false, so the "false" branch sets just the kind and the
        // "null" branch nothing.
        SinkJson v;
        char c = text_[pos_];
        if (c == '{') {
            ++pos_;
            v.kind = SinkJson::Kind::Object;
            // The empty object is handled first because the loop below demands a name on each
            // round; for the same reason a comma before the closing brace fails.
            if (Take('}')) return v;
            do {
                Blanks();
                std::string name = String();
                Expect(':');
                v.members.emplace_back(std::move(name), Value());
            } while (Take(','));
            Expect('}');
        } else if (c == '[') {
            ++pos_;
            v.kind = SinkJson::Kind::Array;
            if (Take(']')) return v;
            do v.items.push_back(Value());
            while (Take(','));
            Expect(']');
        } else if (c == '"') {
            v.kind = SinkJson::Kind::String;
            v.text = String();
        } else if (Word("true")) {
            v.kind = SinkJson::Kind::Bool;
            v.boolean = true;
        } else if (Word("false")) {
            v.kind = SinkJson::Kind::Bool;
        } else if (Word("null")) {
        } else {
            // strtod needs a terminated string, which a view does not promise, so a short piece is
            // copied. The end pointer tells how far to move: "12.5," advances pos_ by 4.
            const std::string number(text_.substr(pos_, 40));
            char* end = nullptr;
            v.number = std::strtod(number.c_str(), &end);
            if (end == number.c_str()) Fail("not a value");
            v.kind = SinkJson::Kind::Number;
            pos_ += static_cast<size_t>(end - number.c_str());
        }
        return v;
    }

    unsigned Hex4() {
        if (pos_ + 4 > text_.size()) Fail("short \\u escape");
        unsigned value = 0;
        for (int i = 0; i < 4; ++i) {
            char c = text_[pos_++];
            // Each digit pushes the earlier ones up four bits: "00e9" gives 0xE9.
            value <<= 4;
            if (c >= '0' && c <= '9') value |= static_cast<unsigned>(c - '0');
            else if (c >= 'a' && c <= 'f') value |= static_cast<unsigned>(c - 'a' + 10);
            else if (c >= 'A' && c <= 'F') value |= static_cast<unsigned>(c - 'A' + 10);
            else Fail("bad \\u escape");
        }
        return value;
    }

    // The size of the code point decides between one and four bytes; 0xE9 becomes C3 A9.
    static void AppendUtf8(std::string& out, unsigned cp) {
        if (cp < 0x80) {
            out += static_cast<char>(cp);
        } else if (cp < 0x800) {
            out += static_cast<char>(0xC0 | (cp >> 6));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
            out += static_cast<char>(0xE0 | (cp >> 12));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (cp >> 18));
            out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        }
    }

    // pos_ must already be on the opening quote, since blanks are not skipped here.
    std::string String() {
        if (pos_ >= text_.size() || text_[pos_] != '"') Fail("expected a string");
        ++pos_;
        std::string out;
        while (true) {
            if (pos_ >= text_.size()) Fail("unterminated string");
            char c = text_[pos_++];
            if (c == '"') return out;
            if (c != '\\') {
                out += c;
                continue;
            }
            if (pos_ >= text_.size()) Fail("unterminated escape");
            char e = text_[pos_++];
            switch (e) {
                case '"': out += '"'; break;
                case '\\': out += '\\'; break;
                case '/': out += '/'; break;
                case 'b': out += '\b'; break;
                case 'f': out += '\f'; break;
                case 'n': out += '\n'; break;
                case 'r': out += '\r'; break;
                case 't': out += '\t'; break;
                case 'u': {
                    unsigned cp = Hex4();
                    // A high surrogate joins a low one that follows: D83D and DE00 give 0x10000 +
                    // (0x3D << 10) + 0x200 = 0x1F600. When the second escape is no low surrogate,
                    // pos_ goes back so that the loop decodes it separately.
                    if (cp >= 0xD800 && cp < 0xDC00 && text_.substr(pos_, 2) == "\\u") {
                        size_t back = pos_;
                        pos_ += 2;
                        unsigned low = Hex4();
                        if (low >= 0xDC00 && low < 0xE000) cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                        else pos_ = back;
                    }
                    AppendUtf8(out, cp);
                    break;
                }
                default: Fail("bad escape");
            }
        }
    }

    // Not owned: the text has to outlive the Reader, while the finished tree holds its own copies.
    std::string_view text_;
    size_t pos_ = 0;
};

}  // namespace

// With duplicate names the first one wins. The pointer leads into this value's members, so it must
// not outlive them.
const SinkJson* SinkJson::Find(std::string_view name) const {
    for (const auto& [key, value] : members)
        if (key == name) return &value;
    return nullptr;
}

SinkJson ParseSinkJson(std::string_view document) { return Reader(document).Document(); }

}  // namespace testsupport
