#include "dbserver/archive/archive_server_channel_factory.h"

#include <utility>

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
    CComPtr<IUnknown> unknown;
    HRESULT hr = ArchiveServerChannelCreateInstance(CLSID_ArchiveServerChannel, IID_IUnknown,
                                                    reinterpret_cast<void**>(&unknown));
    if (FAILED(hr)) return hr;
    return unknown.QueryInterface(channel);
}
