#pragma once
// What the plug-in's three COM objects share: their base (QueryInterface for IUnknown, the
// object's own interfaces and ISupportErrorInfo, the reference count, the module's count of
// living objects for MailPluginCanUnloadNow), and the error info that a failing method leaves
// on the calling thread.
#include <string>

#include "platform/com/bstr.h"
#include "platform/com/error_info.h"
#include "platform/com/server/server_object.h"

namespace mailplugin {

// The whole text of a BSTR, NULs included; "" for null.
inline std::wstring BstrText(BSTR text) { return text ? std::wstring(text, SysStringLen(text)) : std::wstring(); }

// Makes `description` the calling thread's error info, with `iid` and `source`, and returns hr.
HRESULT ReportError(HRESULT hr, REFIID iid, const wchar_t* source, const std::wstring& description);

// A plug-in object: its own interface (and any `Extra` ones it answers) and error info for
// it, with the failures it reports named after `source`.
template <class Interface, class... Extra>
class PluginObject : public platform::ServerObject<Interface, Extra..., ISupportErrorInfo> {
protected:
    explicit PluginObject(const wchar_t* source) : source_(source) {}

    HRESULT Fail(HRESULT hr, const std::wstring& description) {
        return ReportError(hr, uuidof<Interface>(), source_, description);
    }

private:
    const wchar_t* source_;
};

}  // namespace mailplugin
