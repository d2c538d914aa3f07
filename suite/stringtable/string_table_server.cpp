#include "suite/stringtable/string_table_server.h"

#include <memory>
#include <string>

#include "foundation/paths/language_code.h"
#include "foundation/paths/settings_light.h"
#include "foundation/strings/lan_reader.h"
#include "foundation/strings/str_file.h"
#include "platform/com/apartment.h"
#include "platform/com/server/server_object.h"
#include "platform/core/winerror.h"

namespace {

class StringTableServer final : public platform::ServerObject<IStringTableServer> {
public:
    HRESULT GetString(int id, BSTR section, BSTR* text) override {
        if (!text) return E_POINTER;
        *text = nullptr;
        if (!file_) return E_UNEXPECTED;
        const wchar_t* found = file_->mpoGetString(id, section ? section : L"");
        if (!found) return S_FALSE;
        *text = SysAllocString(found);
        return *text ? S_OK : E_OUTOFMEMORY;
    }

    HRESULT Open(BSTR, BSTR file) override {
        std::wstring name = file ? file : L"";
        // The name chooses a file inside the language folder and nothing else.
        if (name.empty() || name.find(L'/') != std::wstring::npos || name == L"." || name == L"..")
            return E_INVALIDARG;
        SettingsLight settings;
        std::wstring folder = static_cast<const wchar_t*>(settings.moGetLocation(4));
        std::wstring path = folder + name + L"_" + UserInterfaceLanguage() + L".Lan";
        auto loaded = std::make_unique<StrFile>();
        int rc = loaded->miLoadFile(path.c_str());
        if (rc == lan::kCannotOpen) return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
        if (rc == lan::kCannotRead) return HRESULT_FROM_WIN32(ERROR_READ_FAULT);
        // A damaged file keeps the texts read before the damage, as the programs' own string
        // files do; the texts after it fall back to the built-in ones.
        file_ = std::move(loaded);
        return S_OK;
    }

private:
    ~StringTableServer() override = default;

    std::unique_ptr<StrFile> file_;
};

}  // namespace

HRESULT CreateStringTableServer(REFIID riid, void** object) {
    if (!object) return E_POINTER;
    *object = nullptr;
    if (!platform::IsComInitialized()) return CO_E_NOTINITIALIZED;
    return platform::NewServerObject<StringTableServer>(riid, object);
}
