#include "dbserver/cmdhandler/request_limits.h"

#include <string_view>

#include "dbserver/cmdhandler/index_admin_access.h"
#include "platform/core/utf16.h"
#include "platform/core/wformat.h"
#include "platform/core/winerror.h"

void CheckTextLength(const CString& text, size_t limit, const wchar_t* what) {
    // A character outside the basic plane takes two units, as it does on the wire.
    if (platform::Utf16Length(std::wstring_view(text.GetString(), text.GetLength())) <= limit) return;
    RaiseIfFailed(E_INVALIDARG,
                  platform::WFormat(L"The %s is longer than %d characters.", what, static_cast<int>(limit)).c_str());
}
