#include "dbserver/archive/archive_server_channel_factory.h"

#include <utility>

#include "platform/com/class_registry.h"
#include "platform/com/com_ptr.h"

namespace {

ArchiveServerChannelCreator& InstalledCreator() {
    static ArchiveServerChannelCreator creator;
    return creator;
}

}  // namespace

void SetArchiveServerChannelCreator(ArchiveServerChannelCreator creator) { InstalledCreator() = std::move(creator); }

HRESULT CreateArchiveServerChannel(IArchiveServerChannel** channel) {
    *channel = nullptr;
    if (const ArchiveServerChannelCreator& creator = InstalledCreator()) return creator(channel);
    // Any server kind, so the object is made as IUnknown and run before it is asked for its
    // interface.
    CComPtr<IUnknown> unknown;
    HRESULT hr = CoCreateInstance(CLSID_ArchiveServerChannel, nullptr, CLSCTX_ALL, IID_IUnknown,
                                  reinterpret_cast<void**>(&unknown));
    if (FAILED(hr)) return hr;
    hr = OleRun(unknown);
    if (FAILED(hr)) return hr;
    return unknown.QueryInterface(channel);
}
