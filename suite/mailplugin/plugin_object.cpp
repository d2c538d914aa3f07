#include "suite/mailplugin/plugin_object.h"

#include "foundation/util/com_errors.h"

namespace mailplugin {

std::atomic<long>& LiveObjects() {
    static std::atomic<long> count{0};
    return count;
}

std::atomic<long>& ServerLocks() {
    static std::atomic<long> count{0};
    return count;
}

HRESULT ReportError(HRESULT hr, REFIID iid, const wchar_t* source, const std::wstring& description) {
    return ReportComError(hr, iid, source, description.c_str());
}

}  // namespace mailplugin
