#pragma once
// What the configuration tool's tests share: a machine root with a string-file folder and a
// program folder for flags, the stored mail-service settings, offer files, BMP flags, and a
// snapshot of everything the tool may write (the MailService values, the user's product values
// and the secrets), to show that a path wrote nothing.
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>

#include "foundation/privatedata/private_data.h"
#include "foundation/registry/product.h"
#include "platform/com/com_error.h"
#include "platform/core/utf16.h"
#include "platform/registry/registry_api.h"
#include "tests/foundation/strings/lan_fixture.h"
#include "tests/support/temp_root.h"

namespace configfixture {

inline std::string Dword(DWORD v) {
    return std::string{static_cast<char>(v), static_cast<char>(v >> 8), static_cast<char>(v >> 16),
                       static_cast<char>(v >> 24)};
}

inline void PutValue(HKEY root, const wchar_t* key, const wchar_t* name, DWORD type, const std::string& bytes) {
    SHSetValueW(root, key, name, type, bytes.data(), static_cast<DWORD>(bytes.size()));
}
inline void PutText(const wchar_t* name, const std::wstring& text) {
    PutValue(HKEY_LOCAL_MACHINE, kMailServiceKeyPath, name, REG_SZ, platform::RegStringBytes(text));
}
inline void PutNumber(const wchar_t* name, DWORD v) {
    PutValue(HKEY_LOCAL_MACHINE, kMailServiceKeyPath, name, REG_DWORD, Dword(v));
}

// The raw bytes of a value, or nothing.
inline std::optional<std::string> Raw(HKEY root, const wchar_t* key, const wchar_t* name, DWORD* type = nullptr) {
    char data[4096];
    DWORD size = sizeof data, t = 0;
    if (SHGetValueW(root, key, name, &t, data, &size) != ERROR_SUCCESS) return std::nullopt;
    if (type) *type = t;
    return std::string(data, size);
}
inline std::optional<std::wstring> Text(HKEY root, const wchar_t* key, const wchar_t* name) {
    auto raw = Raw(root, key, name);
    if (!raw) return std::nullopt;
    return platform::RegStringText(raw->data(), raw->size());
}
inline std::optional<std::wstring> MailText(const wchar_t* name) { return Text(HKEY_LOCAL_MACHINE, kMailServiceKeyPath, name); }
inline std::optional<DWORD> MailNumber(const wchar_t* name) {
    auto raw = Raw(HKEY_LOCAL_MACHINE, kMailServiceKeyPath, name);
    if (!raw || raw->size() != 4) return std::nullopt;
    DWORD v = 0;
    for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<unsigned char>((*raw)[i]);
    return v;
}
inline std::optional<std::wstring> Secret(const std::wstring& name) {
    try {
        return std::wstring(RetrievePrivateData(name.c_str()).GetString());
    } catch (const _com_error&) {
        return std::nullopt;
    }
}

// Every value of a key as name -> type and bytes.
inline std::map<std::wstring, std::string> Values(HKEY root, const wchar_t* path) {
    std::map<std::wstring, std::string> values;
    HKEY key = nullptr;
    if (RegOpenKeyExW(root, path, 0, KEY_READ, &key) != ERROR_SUCCESS) return values;
    for (DWORD i = 0;; ++i) {
        wchar_t name[256];
        DWORD nameSize = 256, type = 0, size = 8192;
        std::string data(size, '\0');
        if (RegEnumValueW(key, i, name, &nameSize, nullptr, &type, reinterpret_cast<BYTE*>(data.data()), &size) !=
            ERROR_SUCCESS)
            break;
        data.resize(size);
        values[std::wstring(name, nameSize)] = std::to_string(type) + ":" + data;
    }
    RegCloseKey(key);
    return values;
}

// What the tool may change, with the secret named by the stored Password value.
struct Snapshot {
    std::map<std::wstring, std::string> mailService, user;
    std::optional<std::wstring> secret;
    bool operator==(const Snapshot&) const = default;
};
inline Snapshot Take() {
    Snapshot s{Values(HKEY_LOCAL_MACHINE, kMailServiceKeyPath), Values(HKEY_CURRENT_USER, kProductKeyPath), {}};
    if (auto name = MailText(L"Password")) s.secret = Secret(*name);
    return s;
}

inline constexpr wchar_t kSecretName[] = L"6f9619ff-8b86-d011-b42d-00c04fc964ff";

// A complete configuration: user "mailer", password "hunter2", interval 30, language DE.
inline void PutComplete() {
    PutText(L"Language", L"DE");
    PutText(L"User", L"mailer");
    PutText(L"Password", kSecretName);
    PutNumber(L"PollInterval", 30);
    PutNumber(L"AllowedNotificationsTime", 20);
    PutNumber(L"EventPollInterval", 3);
    PutText(L"Server", L"db.example,3306");
    StorePrivateData(kSecretName, L"hunter2");
}

// A 24-bit BMP of one colour.
inline void WriteBmp(const std::string& path, int w, int h, uint8_t r, uint8_t g, uint8_t b) {
    const int stride = (w * 3 + 3) / 4 * 4;
    const uint32_t imageSize = static_cast<uint32_t>(stride * h), fileSize = 54 + imageSize;
    std::string bytes = "BM";
    auto u32 = [&](uint32_t v) { bytes += Dword(v); };
    auto u16 = [&](uint16_t v) { bytes += std::string{static_cast<char>(v), static_cast<char>(v >> 8)}; };
    u32(fileSize);
    u32(0);
    u32(54);
    u32(40);
    u32(static_cast<uint32_t>(w));
    u32(static_cast<uint32_t>(h));
    u16(1);
    u16(24);
    u32(0);
    u32(imageSize);
    u32(2835);
    u32(2835);
    u32(0);
    u32(0);
    for (int y = 0; y < h; ++y) {
        std::string row;
        for (int x = 0; x < w; ++x) row += std::string{static_cast<char>(b), static_cast<char>(g), static_cast<char>(r)};
        row.resize(static_cast<size_t>(stride), '\0');
        bytes += row;
    }
    std::ofstream(path, std::ios::binary) << bytes;
}

// A machine root with the string-file folder "lan" (the product value LanFileDir) and the
// program folder "bin" for flags.
class ConfigRoot {
public:
    ConfigRoot() : lan(root.path() + "/lan/"), bin(root.path() + "/bin") {
        std::filesystem::create_directories(lan);
        std::filesystem::create_directories(bin);
        lanfixture::SetString(HKEY_LOCAL_MACHINE, L"LanFileDir", platform::FromUtf8(lan));
    }
    // An offer file Settings_<code>.lan whose language name is `name`.
    void Offer(const std::string& code, const std::wstring& name) const {
        lanfixture::Write(lan + "Settings_" + code + ".lan", L"\u00A7[LangName] 0 [" + name + L"]\n");
    }
    void SetUiLanguage(const std::wstring& code) const {
        PutValue(HKEY_CURRENT_USER, kProductKeyPath, L"Language", REG_SZ, platform::RegStringBytes(code));
    }
    std::wstring binFolder() const { return platform::FromUtf8(bin); }

    testsupport::TempRoot root;
    std::string lan, bin;
};

}  // namespace configfixture
