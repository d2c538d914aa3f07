#include "suite/mailplugin/plugin_object.h"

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
    ICreateErrorInfo* create = nullptr;
    if (FAILED(CreateErrorInfo(&create)) || !create) return hr;
    create->SetGUID(iid);
    create->SetSource(source);
    create->SetDescription(description.c_str());
    IErrorInfo* info = nullptr;
    if (SUCCEEDED(create->QueryInterface(IID_IErrorInfo, reinterpret_cast<void**>(&info))) && info) {
        SetErrorInfo(0, info);
        info->Release();
    }
    create->Release();
    return hr;
}

}  // namespace mailplugin
