/*
 * Each helper does its one registry step through a short-lived handle to the subkey, opened with
 * just the access right that step needs, except that deleting a key goes straight to the tree
 * delete.
 */
#include "platform/registry/registry_api.h"

LSTATUS SHGetValueW(HKEY hkey, LPCWSTR pszSubKey, LPCWSTR pszValue, DWORD* pdwType, void* pvData, DWORD* pcbData) {
    HKEY key = nullptr;
    if (LONG rc = RegOpenKeyExW(hkey, pszSubKey, 0, KEY_QUERY_VALUE, &key); rc != ERROR_SUCCESS) return rc;
    LONG rc = RegQueryValueExW(key, pszValue, nullptr, pdwType, static_cast<BYTE*>(pvData), pcbData);
    // The result of the close is dropped, so the caller gets the code of the read itself, such as
    // ERROR_MORE_DATA with the needed size in *pcbData.
    RegCloseKey(key);
    return rc;
}

LSTATUS SHSetValueW(HKEY hkey, LPCWSTR pszSubKey, LPCWSTR pszValue, DWORD dwType, LPCVOID pvData, DWORD cbData) {
    HKEY key = nullptr;
    LONG rc = RegCreateKeyExW(hkey, pszSubKey, 0, L"", REG_OPTION_NON_VOLATILE, KEY_SET_VALUE, nullptr, &key,
                              nullptr);
    if (rc != ERROR_SUCCESS) return rc;
    rc = RegSetValueExW(key, pszValue, 0, dwType, static_cast<const BYTE*>(pvData), cbData);
    RegCloseKey(key);
    return rc;
}

LSTATUS SHDeleteKeyW(HKEY hkey, LPCWSTR pszSubKey) { return RegDeleteTreeW(hkey, pszSubKey); }

LSTATUS SHDeleteValueW(HKEY hkey, LPCWSTR pszSubKey, LPCWSTR pszValue) {
    HKEY key = nullptr;
    if (LONG rc = RegOpenKeyExW(hkey, pszSubKey, 0, KEY_SET_VALUE, &key); rc != ERROR_SUCCESS) return rc;
    LONG rc = RegDeleteValueW(key, pszValue);
    RegCloseKey(key);
    return rc;
}
