/*
 * Loads localised texts from string files into per-section tables and looks them up by id and
 * section. mbLoadLanguage builds two paths and hands each to miLoadFile, which holds the lock
 * exclusively while miParse fills the tables. mpoGetString takes the same lock shared and follows
 * aliases at lookup time. currentId_ and currentSection_ are the parser's position; they are reset
 * for each file, so a section opened in one file does not carry over to the next.
 */
#include "foundation/strings/str_file.h"

#include <mutex>

#include "foundation/paths/settings_light.h"
#include "foundation/registry/registry.h"
#include "foundation/strings/lan_reader.h"
#include "foundation/paths/language_code.h"
#include "platform/core/atomic_file.h"
#include "platform/core/utf16.h"
#include "platform/core/winerror.h"
#include "platform/fs/files.h"
#include "platform/shell/shell.h"

namespace {

constexpr const wchar_t* kCodeWord = L"Tesmira";
constexpr size_t kMaxPathUnits = 260;  // MAX_PATH with its terminator
// A string file is a few hundred kilobytes; anything far larger is not one.
constexpr size_t kMaxFileBytes = 64u << 20;

std::wstring ProgramPath() {
    wchar_t buffer[MAX_PATH] = {};
    DWORD n = GetModuleFileNameW(nullptr, buffer, MAX_PATH);
    // GetModuleFileNameW returns the buffer size when the path did not fit, so the second test
    // turns a cut-off path into the empty text as well.
    if (n == 0 || n >= MAX_PATH) return {};
    return std::wstring(buffer, n);
}

std::wstring WithOneTrailingSlash(std::wstring folder) {
    // An empty folder stays empty, since a lone slash would move the file to the root. /opt/x//
    // becomes /opt/x/, and / comes out as / again.
    if (folder.empty()) return folder;
    while (!folder.empty() && folder.back() == L'/') folder.pop_back();
    return folder + L'/';
}

}  // namespace

StrFile::StrFile() : productName_(static_cast<const wchar_t*>(GetProductDisplayName(L""))) {}

StrFile::~StrFile() = default;

bool StrFile::mbLoadLanguage(const wchar_t* base, const wchar_t* folder, bool useStringFileFolder,
                             const wchar_t* language) {
    // The code becomes part of a file name: anything but a plain code must not choose the file.
    std::wstring lang = language && *language ? std::wstring(language) : UserInterfaceLanguage();
    if (!IsValidLanguageCode(lang)) lang = L"GB";

    std::wstring program;
    std::wstring baseName;
    if (base) {
        baseName = base;
    } else {
        program = ProgramPath();
        // Without a slash, npos + 1 wraps to 0 and the whole text is the file name. Only the last
        // dot ends the base name: mail.srv.exe gives mail.srv, and a name without a dot is kept
        // whole.
        std::wstring file = program.substr(program.rfind(L'/') + 1);
        baseName = file.substr(0, file.rfind(L'.'));
    }

    std::wstring dir;
    if (useStringFileFolder) {
        SettingsLight settings;
        dir = static_cast<const wchar_t*>(settings.moGetLocation(4));
    } else if (folder) {
        dir = folder;
    } else {
        if (program.empty()) program = ProgramPath();
        size_t slash = program.rfind(L'/');
        dir = slash == std::wstring::npos ? std::wstring() : program.substr(0, slash + 1);
    }
    dir = WithOneTrailingSlash(dir);

    int result = miLoadFile((dir + baseName + L"_" + lang + L".Lan").c_str());
    // Runs even when the first load failed. The lock is free between the two loads, so a lookup
    // may see the first file's entries before these. An id that the first file already defined in
    // the same section ends this load there.
    miLoadFile((dir + L"StrWnd_" + lang + L".Lan").c_str());
    return result == lan::kLoaded;
}

int StrFile::miLoadFile(const wchar_t* path) {
    std::string bytes;
    std::wstring_view requested = path ? path : L"";
    // The longest path accepted is 259 units, which leaves room for the terminator. The parser's
    // position is reset on this early return too, as on the normal way.
    if (requested.empty() || platform::Utf16Length(requested) >= kMaxPathUnits) {
        std::unique_lock guard(lock_);
        currentId_ = -1;
        currentSection_ = nullptr;
        return lan::kCannotOpen;
    }
    std::wstring actual = platform::MatchFileNameNoCase(requested);
    DWORD read = platform::ReadWholeFile(platform::NarrowPath(actual), kMaxFileBytes, &bytes);
    std::wstring text;
    if (read == ERROR_SUCCESS) text = lan::DecodeLanText(bytes);

    // Taken only after the file has been read and decoded, so lookups wait for the parsing but not
    // for the disk.
    std::unique_lock guard(lock_);
    currentId_ = -1;
    currentSection_ = nullptr;
    if (read == ERROR_FILE_NOT_FOUND || read == ERROR_PATH_NOT_FOUND || read == ERROR_ACCESS_DENIED ||
        read == ERROR_FILENAME_EXCED_RANGE)
        return lan::kCannotOpen;
    if (read != ERROR_SUCCESS) return lan::kCannotRead;
    return miParse(text);
}

int StrFile::miParse(std::wstring_view text) {
    using lan::TokenKind;
    lan::LanTokenizer reader(text);
    lan::Token token;
    for (;;) {
        if (int rc = reader.Next(token); rc != lan::kLoaded) return rc;
        switch (token.kind) {
        case TokenKind::End:
            return lan::kLoaded;
        case TokenKind::SectionMark: {
            if (int rc = reader.Next(token); rc != lan::kLoaded) return rc;
            // A section mark at the very end of the text is accepted, whereas an entry number at
            // the end is an error.
            if (token.kind == TokenKind::End) return lan::kLoaded;
            if (token.kind != TokenKind::Text) return lan::kSyntaxError;
            auto it = sections_.find(token.text);
            // A section name met again, in this file or a later one, reopens the existing section
            // and adds to it.
            if (it == sections_.end())
                it = sections_.emplace(std::wstring(token.text), std::make_unique<Section>()).first;
            currentSection_ = it->second.get();
            break;
        }
        case TokenKind::Number: {
            currentId_ = token.value;
            if (!currentSection_) return lan::kSyntaxError;
            // Tested before the value is read, because emplace would silently keep the old entry.
            // Texts and aliases share one range of ids within a section.
            if (currentSection_->texts.count(currentId_) || currentSection_->aliases.count(currentId_))
                return lan::kDuplicateId;
            if (int rc = reader.Next(token); rc != lan::kLoaded) return rc;
            if (token.kind == TokenKind::Text) {
                mvStoreText(currentId_, token.text);
            } else if (token.kind == TokenKind::AliasId) {
                // The next call overwrites token, so the target id is saved first. The entry 12
                // (7) [TS] makes id 12 stand for id 7 of section TS. The target is not looked up
                // here, so it may be defined later or in another file.
                int target = token.value;
                if (int rc = reader.Next(token); rc != lan::kLoaded) return rc;
                if (token.kind == TokenKind::End) return lan::kEndAfterEntry;
                if (token.kind != TokenKind::Text) return lan::kSyntaxError;
                currentSection_->aliases.emplace(currentId_, Section::Alias{target, std::wstring(token.text)});
                ++aliasCount_;
            } else if (token.kind == TokenKind::End) {
                return lan::kEndAfterEntry;
            } else {
                return lan::kSyntaxError;
            }
            break;
        }
        case TokenKind::Text:
        case TokenKind::AliasId:
            return lan::kSyntaxError;
        }
    }
}

void StrFile::mvStoreText(int id, std::wstring_view text) {
    std::wstring value(text);
    if (!productName_.empty()) {
        const std::wstring_view word = kCodeWord;
        // The search goes on behind the inserted name, so a product name that contains the code
        // word itself is not replaced again without end. With a name of 3 units, a match at 0
        // continues at 3.
        for (size_t at = value.find(word); at != std::wstring::npos; at = value.find(word, at + productName_.size()))
            value.replace(at, word.size(), productName_);
    }
    currentSection_->texts.emplace(id, std::move(value));
}

// With 2 aliases loaded, the loop makes at most 3 lookups: two hops and the text they lead to.
// This limit also ends a cycle that does not include the start, such as 1 to 2 to 3 to 2, which
// the comparison with the start cannot notice.
const wchar_t* StrFile::mpoGetString(int id, const wchar_t* section) const {
    if (!section) return nullptr;
    std::shared_lock guard(lock_);
    const std::wstring_view startSection = section;
    const int startId = id;
    std::wstring_view name = startSection;
    // A chain without a cycle passes each alias at most once.
    for (size_t steps = 0; steps <= aliasCount_; ++steps) {
        auto sec = sections_.find(name);
        if (sec == sections_.end()) return nullptr;
        if (auto text = sec->second->texts.find(id); text != sec->second->texts.end()) return text->second.c_str();
        auto alias = sec->second->aliases.find(id);
        if (alias == sec->second->aliases.end()) return nullptr;
        id = alias->second.id;
        // From here on name is a view into the stored alias, which the shared lock keeps in place
        // during the walk.
        name = alias->second.section;
        if (id == startId && name == startSection) return nullptr;
    }
    return nullptr;
}
