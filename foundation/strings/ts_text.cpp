#include "foundation/strings/ts_text.h"

StrFile& GlobalStrFile() {
    static StrFile global;
    return global;
}

bool LoadGlobalStrings(const wchar_t* baseName, const wchar_t* language) {
    return GlobalStrFile().mbLoadLanguage(baseName, nullptr, true, language);
}

const wchar_t* GetTsText(int id, const wchar_t* english) {
    try {
        if (const wchar_t* text = GlobalStrFile().mpoGetString(id, L"TS")) return text;
    } catch (...) {
        // A lookup that fails in any way (the product name read at first use included) leaves
        // the message in its built-in English.
    }
    return english;
}
