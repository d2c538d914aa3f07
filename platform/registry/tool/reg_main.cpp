// `reg`: the registry admin tool, with the command syntax and output layout of the Windows
// tool of that name. Exit code 0 on success, 1 on any failure or when the user declines.
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "platform/core/atomic_file.h"
#include "platform/core/casefold.h"
#include "platform/core/utf16.h"
#include "platform/registry/registry_api.h"
#include "platform/registry/tool/reg_common.h"
#include "platform/registry/tool/reg_file.h"

using namespace regtool;

namespace {

// 64 MiB, the size limit that Import passes when it reads a file.
constexpr size_t kMaxImportBytes = 64u << 20;

const wchar_t kDone[] = L"The operation completed successfully.\n";
const wchar_t kCancelled[] = L"The operation was cancelled by the user.\n";
const wchar_t kNotFound[] = L"ERROR: The system was unable to find the specified registry key or value.\n";

// An empty `op` names the tool alone in the message. Returns the exit code, so that callers can
// write return Syntax(...).
int Syntax(const wchar_t* op) {
    std::wstring command = *op ? std::wstring(L"REG ") + op : std::wstring(L"REG");
    Err(L"ERROR: Invalid syntax.\nType \"" + command + L" /?\" for usage.\n");
    return 1;
}

// A hive file that is no hive is named, with what to do about it.
bool HiveRefused(LONG rc) {
    const std::string hive = platform::RegistryHiveProblem();
    if (rc != ERROR_BADDB || hive.empty()) return false;
    Err(L"ERROR: " + platform::FromUtf8(hive) + L"\n");
    return true;
}

int Failure(LONG rc) {
    if (HiveRefused(rc)) return 1;
    if (rc == ERROR_FILE_NOT_FOUND) Err(kNotFound);
    else if (rc == ERROR_ACCESS_DENIED) Err(L"ERROR: Access is denied.\n");
    else Err(L"ERROR: Error accessing the registry.\n");
    return 1;
}

// One text serves all the operations. Asking for help counts as success, hence 0.
int Usage() {
    Out(L"REG QUERY KeyName [/v ValueName | /ve | /s]\n"
        L"REG ADD KeyName [/v ValueName | /ve] [/t Type] [/s Separator] [/d Data] [/f]\n"
        L"REG DELETE KeyName [/v ValueName | /ve | /va] [/f]\n"
        L"REG EXPORT KeyName FileName [/y]\n"
        L"REG IMPORT FileName\n\n"
        L"KeyName: ROOTKEY\\SubKey, ROOTKEY one of HKLM, HKCU, HKCR, HKU, HKCC (or the full names).\n"
        L"Type: REG_SZ, REG_MULTI_SZ, REG_EXPAND_SZ, REG_DWORD, REG_QWORD, REG_BINARY, REG_NONE,\n"
        L"      REG_DWORD_BIG_ENDIAN. REG_BINARY data is hex digits; numbers are decimal or 0x hex;\n"
        L"      REG_MULTI_SZ strings are separated by \\0 unless /s gives a separator.\n");
    return 0;
}

// The command line of one operation: positional words and switches, switches with a value
// taking the next word.
struct Args {
    std::vector<std::wstring> words;
    // The switch name as typed, without its '/' or '-', and its value. Switches that stand alone
    // have no value here.
    std::vector<std::pair<std::wstring, std::optional<std::wstring>>> switches;

    bool Has(const wchar_t* name) const {
        for (const auto& [n, v] : switches)
            if (platform::EqualsNoCase(n, name)) return true;
        return false;
    }
    // Gives nullopt both for a switch that is absent and for one that stands alone, so flags must
    // be tested with Has.
    std::optional<std::wstring> Get(const wchar_t* name) const {
        for (const auto& [n, v] : switches)
            if (platform::EqualsNoCase(n, name)) return v;
        return std::nullopt;
    }
};

bool Named(const std::wstring& word, std::initializer_list<const wchar_t*> names) {
    for (const wchar_t* n : names)
        if (platform::EqualsNoCase(word, n)) return true;
    return false;
}

// `valued` names the switches that take a value, `flags` those that stand alone. A word that
// starts with '/' or '-' but names no switch of the operation is a positional word, so that
// file paths such as /tmp/x.reg pass.
std::optional<Args> ParseArgs(const std::vector<std::wstring>& in, std::initializer_list<const wchar_t*> valued,
                              std::initializer_list<const wchar_t*> flags) {
    Args args;
    for (size_t i = 0; i < in.size(); ++i) {
        const std::wstring& word = in[i];
        // An empty `name` marks a word that cannot be a switch, which includes a lone "/" or "-".
        std::wstring name = word.size() >= 2 && (word[0] == L'/' || word[0] == L'-') ? word.substr(1) : std::wstring();
        bool isValued = !name.empty() && Named(name, valued);
        if (name.empty() || (!isValued && !Named(name, flags))) {
            args.words.push_back(word);
            continue;
        }
        if (args.Has(name.c_str())) return std::nullopt;  // a switch given twice
        if (!isValued) {
            args.switches.emplace_back(name, std::nullopt);
            continue;
        }
        // A switch that needs a value cannot be the last word.
        if (i + 1 >= in.size()) return std::nullopt;
        // The next word is taken whatever it looks like, so "/d /f" stores the text "/f" and does
        // not set the /f flag.
        args.switches.emplace_back(name, in[++i]);
    }
    return args;
}

// The line shown on the console by Query. It is for reading only; the .reg form is made in
// reg_file.cpp.
std::wstring ValueLine(const Value& v) {
    return L"    " + (v.name.empty() ? std::wstring(L"(Default)") : v.name) + L"    " + TypeName(v.type) + L"    " +
           ShowData(v) + L"\n";
}

// Prints one block for each key as the walk reaches it. A recursive listing ends each block with a
// blank line. A plain one adds the full names of the direct subkeys instead, if there are any.
// Returns the code of the walk.
LONG ShowKey(HKEY key, const std::wstring& display, bool recurse) {
    return WalkKeys(key, display, recurse, [&](const KeyListing& k) {
        std::wstring text = k.display + L"\n";
        for (const auto& v : k.values) text += ValueLine(v);
        if (recurse) {
            text += L"\n";
        } else if (!k.subKeys.empty()) {
            text += L"\n";
            for (const auto& name : k.subKeys) text += k.display + L"\\" + name + L"\n";
        }
        Out(text);
    });
}

// Parses the key word of operation `op` and opens the key. Null, with the error printed and
// the exit code in *exitCode, when the word names no key or the key cannot be opened.
HKEY OpenKeyWord(const std::wstring& word, REGSAM access, const wchar_t* op, KeyName* name, int* exitCode) {
    auto parsed = ParseKeyName(word);
    if (!parsed) {
        *exitCode = Syntax(op);
        return nullptr;
    }
    *name = *parsed;
    HKEY key = nullptr;
    LONG rc = RegOpenKeyExW(name->root, name->sub.c_str(), 0, access, &key);
    // The exit code is written just on failure, so callers must look at the returned handle first.
    if (rc != ERROR_SUCCESS) *exitCode = Failure(rc);
    return key;
}

// Owns an open key and closes it on every way out of the scope. Code that has made one must not
// close the key itself.
struct KeyCloser {
    HKEY key;
    ~KeyCloser() {
        if (key) RegCloseKey(key);
    }
};

int Query(const std::vector<std::wstring>& in) {
    auto args = ParseArgs(in, {L"v"}, {L"ve", L"s"});
    // The three switches exclude each other, so a count above one is enough to refuse the command.
    if (!args || args->words.size() != 1 || args->switches.size() > 1) return Syntax(L"QUERY");
    KeyName name;
    int code = 0;
    HKEY key = OpenKeyWord(args->words[0], KEY_READ, L"QUERY", &name, &code);
    if (!key) return code;
    KeyCloser closer{key};
    if (auto v = args->Get(L"v"); v || args->Has(L"ve")) {
        // Listed rather than read by name, so that the value shows the name it is stored under.
        std::vector<Value> values;
        LONG rc = ERROR_SUCCESS;
        if (!ListValues(key, &values, &rc)) return Failure(rc);
        // With /ve there is no `v`, and the wanted name becomes the empty one of the default
        // value.
        std::wstring wanted = v.value_or(L"");
        for (const auto& value : values) {
            if (!platform::EqualsNoCase(value.name, wanted)) continue;
            Out(L"\n" + name.display + L"\n" + ValueLine(value) + L"\n");
            return 0;
        }
        return Failure(ERROR_FILE_NOT_FOUND);
    }
    Out(L"\n");
    LONG rc = ShowKey(key, name.display, args->Has(L"s"));
    return rc == ERROR_SUCCESS ? 0 : Failure(rc);
}

// Checks the whole command line and converts the data before it creates anything, so that a syntax
// error or a declined question leaves no new key behind.
int Add(const std::vector<std::wstring>& in) {
    auto args = ParseArgs(in, {L"v", L"t", L"d", L"s"}, {L"ve", L"f"});
    if (!args || args->words.size() != 1 || (args->Has(L"v") && args->Has(L"ve"))) return Syntax(L"ADD");
    auto name = ParseKeyName(args->words[0]);
    if (!name) return Syntax(L"ADD");
    std::optional<std::wstring> valueName = args->Get(L"v");
    // A type or data without a name means the default value: "REG ADD HKCU\X /d abc" sets it,
    // while "REG ADD HKCU\X" just creates the key.
    bool setsValue = valueName || args->Has(L"ve") || args->Has(L"t") || args->Has(L"d");
    if (!valueName) valueName = std::wstring();

    std::optional<std::string> bytes;
    DWORD type = REG_SZ;
    if (setsValue) {
        if (auto t = args->Get(L"t")) {
            auto parsed = TypeFromName(*t);
            if (!parsed) return Syntax(L"ADD");
            type = *parsed;
        }
        // The default separator is two characters, a backslash and a zero, not a NUL.
        std::wstring separator = args->Get(L"s").value_or(L"\\0");
        // Text cannot be split at an empty separator.
        if (separator.empty()) return Syntax(L"ADD");
        // Without /d the text is empty, and DataFromText decides whether that suits the type.
        bytes = DataFromText(type, args->Get(L"d").value_or(L""), separator);
        if (!bytes) return Syntax(L"ADD");
    }

    // Asks just when the value is already there. If the key cannot be opened here no question is
    // put, and the create call below either makes the key or reports the error.
    if (setsValue && !args->Has(L"f")) {
        HKEY existing = nullptr;
        if (RegOpenKeyExW(name->root, name->sub.c_str(), 0, KEY_QUERY_VALUE, &existing) == ERROR_SUCCESS) {
            // With no output asked for, the call only tells whether the value exists.
            LONG rc = RegQueryValueExW(existing, valueName->c_str(), nullptr, nullptr, nullptr, nullptr);
            RegCloseKey(existing);
            std::wstring shown = valueName->empty() ? std::wstring(L"(Default)") : *valueName;
            if (rc == ERROR_SUCCESS && !Confirm(L"Value " + shown + L" exists, overwrite(Yes/No)? ")) {
                Out(kCancelled);
                return 1;
            }
        }
    }

    HKEY key = nullptr;
    // Opens the key if it exists and creates it if not, so both cases share this path.
    LONG rc = RegCreateKeyExW(name->root, name->sub.c_str(), 0, L"", REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, nullptr,
                              &key, nullptr);
    if (rc != ERROR_SUCCESS) return Failure(rc);
    KeyCloser closer{key};
    if (setsValue) {
        // `bytes` is filled whenever setsValue is true, because a failed conversion has returned
        // above.
        rc = RegSetValueExW(key, valueName->c_str(), 0, type, reinterpret_cast<const BYTE*>(bytes->data()),
                            static_cast<DWORD>(bytes->size()));
        if (rc != ERROR_SUCCESS) return Failure(rc);
    }
    Out(kDone);
    return 0;
}

int Delete(const std::vector<std::wstring>& in) {
    auto args = ParseArgs(in, {L"v"}, {L"ve", L"va", L"f"});
    if (!args || args->words.size() != 1) return Syntax(L"DELETE");
    // Each Has counts as 0 or 1, so the sum is the number of targets named. Zero means the key
    // itself.
    int chosen = args->Has(L"v") + args->Has(L"ve") + args->Has(L"va");
    if (chosen > 1) return Syntax(L"DELETE");
    KeyName name;
    int code = 0;
    // The key is opened before the question, so the user is not asked about a key that cannot be
    // opened.
    HKEY key = OpenKeyWord(args->words[0], KEY_ALL_ACCESS, L"DELETE", &name, &code);
    if (!key) return code;
    KeyCloser closer{key};
    // A root key cannot be deleted as a whole, but /v, /ve and /va still work on the values
    // directly under it.
    if (chosen == 0 && name.sub.empty()) {
        Err(L"ERROR: Invalid key name.\nType \"REG DELETE /?\" for usage.\n");
        return 1;
    }

    // From here on a set `valueName` means one value, the empty name being the default value. If
    // it is not set, the target is all values or the key. The question and the action below both
    // choose by this.
    auto valueName = args->Get(L"v");
    if (args->Has(L"ve")) valueName = std::wstring();
    if (!args->Has(L"f")) {
        std::wstring question =
            valueName ? L"Delete the registry value " + (valueName->empty() ? std::wstring(L"(Default)") : *valueName) +
                            L" (Yes/No)? "
            : args->Has(L"va") ? L"Delete all values under the registry key " + name.display + L" (Yes/No)? "
                               : L"Permanently delete the registry key " + name.display + L" (Yes/No)? ";
        if (!Confirm(question)) {
            Out(kCancelled);
            return 1;
        }
    }
    LONG rc = ERROR_SUCCESS;
    if (valueName) {
        rc = RegDeleteValueW(key, valueName->c_str());
    } else if (args->Has(L"va")) {
        // The names are collected before the first delete, so that removing values does not
        // disturb an enumeration in progress.
        std::vector<Value> values;
        if (ListValues(key, &values, &rc))
            for (const auto& v : values)
                if ((rc = RegDeleteValueW(key, v.name.c_str())) != ERROR_SUCCESS && rc != ERROR_FILE_NOT_FOUND) break;
        // A value that vanished since it was listed counts as deleted. The loop goes on past that
        // code, which may still be in `rc` from the last value.
        if (rc == ERROR_FILE_NOT_FOUND) rc = ERROR_SUCCESS;
    } else {
        // Works from the root and path, not from `key`, and removes the key with all its subkeys.
        // The check above ensures that the path is not empty.
        rc = RegDeleteTreeW(name.root, name.sub.c_str());
    }
    if (rc != ERROR_SUCCESS) return Failure(rc);
    Out(kDone);
    return 0;
}

int Export(const std::vector<std::wstring>& in) {
    auto args = ParseArgs(in, {}, {L"y"});
    if (!args || args->words.size() != 2) return Syntax(L"EXPORT");
    KeyName name;
    int code = 0;
    HKEY key = OpenKeyWord(args->words[0], KEY_READ, L"EXPORT", &name, &code);
    if (!key) return code;
    KeyCloser closer{key};
    std::string path = platform::ToUtf8(args->words[1]);
    std::error_code ec;
    // With /y the file is not looked at. An error from exists() goes to `ec` instead of being
    // thrown and counts as "not there", so a bad path shows up when the file is opened.
    if (!args->Has(L"y") && std::filesystem::exists(path, ec) &&
        !Confirm(L"File " + args->words[1] + L" already exists. Overwrite (Yes/No)? ")) {
        Out(kCancelled);
        return 1;
    }
    std::wstring text;
    LONG rc = ERROR_SUCCESS;
    // The text is complete before the file is opened. Opening truncates it, so a key that cannot
    // be read leaves an existing file as it was.
    if (!ExportText(key, name.display, &text, &rc)) return Failure(rc);
    std::string bytes = EncodeRegFile(text);
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    file.close();
    // Tested after close(), which flushes, so this one check covers a failed open, write or flush.
    if (!file) {
        Err(L"ERROR: Error opening the file. There may be a disk or file system error.\n");
        return 1;
    }
    Out(kDone);
    return 0;
}

int Import(const std::vector<std::wstring>& in) {
    auto args = ParseArgs(in, {}, {});
    if (!args || args->words.size() != 1) return Syntax(L"IMPORT");
    std::string bytes;
    if (platform::ReadWholeFile(platform::ToUtf8(args->words[0]), kMaxImportBytes, &bytes) != ERROR_SUCCESS) {
        Err(L"ERROR: Error opening the file. There may be a disk or file system error.\n");
        return 1;
    }

    std::vector<FileChange> changes;
    std::wstring message;
    if (!ParseRegFile(bytes, &changes, &message)) {
        Err(message);
        return 1;
    }
    HKEY current = nullptr;
    LONG rc = ERROR_SUCCESS;
    for (const auto& change : changes) {
        switch (change.kind) {
            case FileChange::kCreateKey:
                if (current) RegCloseKey(current);
                current = nullptr;
                rc = RegCreateKeyExW(change.key.root, change.key.sub.c_str(), 0, L"", REG_OPTION_NON_VOLATILE,
                                     KEY_ALL_ACCESS, nullptr, &current, nullptr);
                break;
            case FileChange::kDeleteKey:
                rc = RegDeleteTreeW(change.key.root, change.key.sub.c_str());
                if (rc == ERROR_FILE_NOT_FOUND) rc = ERROR_SUCCESS;
                break;
            case FileChange::kSetValue:
                rc = RegSetValueExW(current, change.value.name.c_str(), 0, change.value.type,
                                    reinterpret_cast<const BYTE*>(change.value.bytes.data()),
                                    static_cast<DWORD>(change.value.bytes.size()));
                break;
            case FileChange::kDeleteValue:
                rc = RegDeleteValueW(current, change.value.name.c_str());
                if (rc == ERROR_FILE_NOT_FOUND) rc = ERROR_SUCCESS;
                break;
        }
        if (rc != ERROR_SUCCESS) break;
    }
    if (current) RegCloseKey(current);
    if (rc != ERROR_SUCCESS) {
        if (!HiveRefused(rc)) Err(L"ERROR: Error accessing the registry.\n");
        return 1;
    }
    Out(kDone);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::wstring> words;
    for (int i = 1; i < argc; ++i) words.push_back(platform::FromUtf8(argv[i]));
    if (words.empty()) return Syntax(L"");
    // A copy, because the erase below removes the element from the list.
    std::wstring op = words.front();
    words.erase(words.begin());
    if (op == L"/?" || op == L"-?") return Usage();
    // Help is recognised just here, directly after the operation. Further along, "/?" is an
    // ordinary word to ParseArgs.
    if (!words.empty() && (words[0] == L"/?" || words[0] == L"-?")) return Usage();
    if (platform::EqualsNoCase(op, L"query")) return Query(words);
    if (platform::EqualsNoCase(op, L"add")) return Add(words);
    if (platform::EqualsNoCase(op, L"delete")) return Delete(words);
    if (platform::EqualsNoCase(op, L"export")) return Export(words);
    if (platform::EqualsNoCase(op, L"import")) return Import(words);
    // The operation is unknown, so the message points to the help of the tool as a whole.
    return Syntax(L"");
}
