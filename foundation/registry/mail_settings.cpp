#include "foundation/registry/mail_settings.h"

#include "foundation/privatedata/private_data.h"
#include "foundation/registry/registry.h"
#include "foundation/util/guid_to_string.h"
#include "platform/com/com_error.h"
#include "platform/core/guid.h"
#include "platform/core/utf16.h"
#include "platform/sync/system_time.h"

namespace {

constexpr DWORD kStringBytes = 512;

CString NewPasswordKey() {
    UUID uuid{};
    return GuidToString(UuidCreate(&uuid) == RPC_S_UUID_NO_ADDRESS ? GUID_NULL : uuid);
}

// A string value of at most 255 characters. A value that fills the whole buffer without a
// terminator is longer than that, so it is unreadable too; `out` then keeps its text.
bool ReadShortString(HKEY key, const wchar_t* name, CString& out) {
    BYTE data[kStringBytes] = {};
    DWORD size = kStringBytes, type = REG_NONE;
    if (RegQueryValueExW(key, name, nullptr, &type, data, &size) != ERROR_SUCCESS) return false;
    if (type != REG_SZ && type != REG_EXPAND_SZ) return false;
    std::wstring text = platform::RegStringText(data, size);
    if (platform::Utf16Length(text) * 2 >= kStringBytes) return false;
    out = text;
    return true;
}

}  // namespace

MailSettings::MailSettings()
    : User(L"sa"),
      Password(L""),
      PasswordKey(NewPasswordKey()),
      PollInterval(60),
      AllowedNotificationsTime(45),
      ReadTick(GetTickCount()),
      EventPollInterval(10),
      CheckVaultsInterval(10),
      Language(L"GB"),
      Server(L""),
      Log(0),
      DbPause(5),
      NumActionsToProcess(0) {}

bool MailSettings::mbRead() {
    ReadTick = GetTickCount();
    Registry key;
    if (!key.mbOpen(HKEY_LOCAL_MACHINE, kMailServiceKeyPath, KEY_ALL_ACCESS, 1)) return false;

    bool result = true;
    if (!ReadShortString(key.key, L"Language", Language)) result = false;
    if (!ReadShortString(key.key, L"User", User)) result = false;
    if (!ReadShortString(key.key, L"Password", PasswordKey)) {
        result = false;
    } else {
        try {
            Password = RetrievePrivateData(PasswordKey);  // the old text is wiped on the way
        } catch (const _com_error&) {
            // A missing or unreadable secret: the password stays as it was and the caller
            // learns of it from the result.
            result = false;
        }
    }

    if (!key.mbReadDword(L"PollInterval", PollInterval)) result = false;
    if (!key.mbReadDword(L"AllowedNotificationsTime", AllowedNotificationsTime)) result = false;
    key.mbReadDword(L"EventPollInterval", EventPollInterval);
    key.mbReadDword(L"CheckVaultsInterval", CheckVaultsInterval);

    if (!ReadShortString(key.key, L"Server", Server)) result = false;

    Log = 0;
    DbPause = 5;
    NumActionsToProcess = 0;
    key.mbReadDword(L"Log", Log);
    key.mbReadDword(L"DbPause", DbPause);
    key.mbReadDword(L"NumActionsToProcess", NumActionsToProcess);
    return result;
}
