#include "foundation/registry/mail_settings_save.h"

#include <optional>
#include <string>
#include <vector>

#include "foundation/privatedata/private_data.h"
#include "foundation/registry/product.h"
#include "platform/atl/wiping_cstring.h"
#include "platform/com/com_error.h"
#include "platform/registry/registry_api.h"
#include "platform/secrets/lsa.h"

namespace {

// One value as it was before the save, to put back when a later step fails.
struct StoredValue {
    const wchar_t* name;
    DWORD type;
    std::string bytes;  // the data to write now
    std::optional<DWORD> oldType;  // empty: the value did not exist
    std::string oldBytes;
};

std::string DwordBytes(DWORD v) {
    return std::string{static_cast<char>(v & 0xFF), static_cast<char>((v >> 8) & 0xFF),
                       static_cast<char>((v >> 16) & 0xFF), static_cast<char>((v >> 24) & 0xFF)};
}

// Reads the value's old state into `value`. False when it exists but cannot be read, so that
// it could not be put back.
bool Remember(HKEY key, StoredValue& value) {
    DWORD type = REG_NONE, size = 0;
    LONG rc = RegQueryValueExW(key, value.name, nullptr, &type, nullptr, &size);
    if (rc == ERROR_FILE_NOT_FOUND) return true;
    if (rc != ERROR_SUCCESS) return false;
    std::string bytes(size, '\0');
    rc = RegQueryValueExW(key, value.name, nullptr, &type, reinterpret_cast<BYTE*>(bytes.data()), &size);
    if (rc != ERROR_SUCCESS) return false;
    bytes.resize(size);
    value.oldType = type;
    value.oldBytes = std::move(bytes);
    return true;
}

LONG Write(HKEY key, const wchar_t* name, DWORD type, const std::string& bytes) {
    return RegSetValueExW(key, name, 0, type, reinterpret_cast<const BYTE*>(bytes.data()),
                          static_cast<DWORD>(bytes.size()));
}

void PutBack(HKEY key, const StoredValue& value) {
    if (value.oldType)
        Write(key, value.name, *value.oldType, value.oldBytes);
    else
        RegDeleteValueW(key, value.name);
}

// The secret as it was before the save: its text, or that there was none. A secret that exists
// but cannot be read cannot be put back; the save then goes ahead, as the caller asked to
// replace it.
struct StoredSecret {
    bool known = false;
    std::optional<WipingCString> text;
};

void RememberSecret(const CString& name, StoredSecret& secret) {
    try {
        secret.text = RetrievePrivateData(name);
        secret.known = true;
    } catch (const _com_error& e) {
        secret.known = e.Error() == HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
    }
}

void DeleteSecret(const CString& name) {
    LSA_OBJECT_ATTRIBUTES attributes{};
    LSA_HANDLE policy = nullptr;
    if (!NT_SUCCESS(LsaOpenPolicy(nullptr, &attributes, POLICY_CREATE_SECRET, &policy))) return;
    std::wstring buffer(name.GetString(), static_cast<size_t>(name.GetLength()));
    const size_t bytes = platform::LsaStringByteLength(buffer);
    if (bytes + 2 <= 0xFFFF) {
        LSA_UNICODE_STRING key{static_cast<USHORT>(bytes), static_cast<USHORT>(bytes + 2), buffer.data()};
        LsaStorePrivateData(policy, &key, nullptr);
    }
    LsaClose(policy);
}

void PutBackSecret(const CString& name, const StoredSecret& secret) {
    if (!secret.known) return;
    try {
        if (secret.text)
            StorePrivateData(name, *secret.text);
        else
            DeleteSecret(name);
    } catch (const _com_error&) {
        // The store refuses writes now; the caller already learns that the save failed.
    }
}

class OpenKey {
public:
    OpenKey() {
        if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, kMailServiceKeyPath, 0, L"", REG_OPTION_NON_VOLATILE,
                            KEY_ALL_ACCESS, nullptr, &key_, nullptr) != ERROR_SUCCESS)
            key_ = nullptr;
    }
    ~OpenKey() {
        if (key_) RegCloseKey(key_);
    }
    OpenKey(const OpenKey&) = delete;
    OpenKey& operator=(const OpenKey&) = delete;
    HKEY get() const { return key_; }

private:
    HKEY key_ = nullptr;
};

}  // namespace

bool SaveMailSettings(const MailSettings& settings, const MailSettingsKeep& keep) {
    OpenKey key;
    if (!key.get()) return false;

    std::vector<StoredValue> values;
    values.push_back({L"User", REG_SZ, platform::RegStringBytes(settings.User.GetString()), {}, {}});
    if (!keep.password)
        values.push_back({L"Password", REG_SZ, platform::RegStringBytes(settings.PasswordKey.GetString()), {}, {}});
    values.push_back({L"PollInterval", REG_DWORD, DwordBytes(settings.PollInterval), {}, {}});
    values.push_back({L"AllowedNotificationsTime", REG_DWORD, DwordBytes(settings.AllowedNotificationsTime), {}, {}});
    values.push_back({L"EventPollInterval", REG_DWORD, DwordBytes(settings.EventPollInterval), {}, {}});
    values.push_back({L"Language", REG_SZ, platform::RegStringBytes(settings.Language.GetString()), {}, {}});
    if (!keep.server) values.push_back({L"Server", REG_SZ, platform::RegStringBytes(settings.Server.GetString()), {}, {}});

    // Everything that could have to be put back is read before the first write, so that a
    // failure anywhere can restore the whole set.
    for (StoredValue& value : values)
        if (!Remember(key.get(), value)) return false;

    StoredSecret oldSecret;
    if (!keep.password) {
        RememberSecret(settings.PasswordKey, oldSecret);
        try {
            StorePrivateData(settings.PasswordKey, settings.Password);
        } catch (const _com_error&) {
            return false;
        }
    }

    for (size_t i = 0; i < values.size(); ++i) {
        if (Write(key.get(), values[i].name, values[i].type, values[i].bytes) == ERROR_SUCCESS) continue;
        for (size_t j = 0; j < i; ++j) PutBack(key.get(), values[j]);
        if (!keep.password) PutBackSecret(settings.PasswordKey, oldSecret);
        return false;
    }
    return true;
}

bool MailSettings::mbSave() { return SaveMailSettings(*this, MailSettingsKeep{}); }
