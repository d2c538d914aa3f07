/*
 * Hands the description on as a C string, so its text ends at the first NUL.
 */
#include "suite/mailplugin/plugin_object.h"

#include "foundation/util/com_errors.h"

namespace mailplugin {

HRESULT ReportError(HRESULT hr, REFIID iid, const wchar_t* source, const std::wstring& description) {
    return ReportComError(hr, iid, source, description.c_str());
}

}  // namespace mailplugin
