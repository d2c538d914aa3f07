#pragma once
// The interface of the suite's localisation component StringTableServer, as the error texts
// call it: created through the class registry for every lookup and released after it.
#include "platform/com/bstr.h"
#include "platform/com/unknown.h"

// {51999FE1-EDB9-11D3-90FA-00C04F56B3AF}
inline constexpr CLSID CLSID_StringTableServer = {
    0x51999FE1, 0xEDB9, 0x11D3, {0x90, 0xFA, 0x00, 0xC0, 0x4F, 0x56, 0xB3, 0xAF}};
// {51999FE0-EDB9-11D3-90FA-00C04F56B3AF}
inline constexpr IID IID_IStringTableServer = {
    0x51999FE0, 0xEDB9, 0x11D3, {0x90, 0xFA, 0x00, 0xC0, 0x4F, 0x56, 0xB3, 0xAF}};

struct IStringTableServer : IUnknown {
    // The text of (id, section) of the open file as a new BSTR the caller frees, or null in
    // *text when there is none (S_FALSE) or no file is open (E_UNEXPECTED).
    virtual HRESULT GetString(int id, BSTR section, BSTR* text) = 0;
    // Opens the string file of that base name for the product. S_OK when it loaded (a damaged
    // file gives the texts read before the damage); HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND)
    // when the language folder has no such file, HRESULT_FROM_WIN32(ERROR_READ_FAULT) when it
    // cannot be read, E_INVALIDARG for a name that is not a plain file name.
    virtual HRESULT Open(BSTR product, BSTR file) = 0;

protected:
    ~IStringTableServer() = default;
};

template <>
struct InterfaceIid<IStringTableServer> {
    static constexpr IID value = IID_IStringTableServer;
};
