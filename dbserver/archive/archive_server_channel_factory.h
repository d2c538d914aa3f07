#pragma once
// Where the connection threads get their archive-server link objects.
#include <functional>

#include "suite/archivelink/archive_server_channel.h"

// Makes a link object as IUnknown and asks it for IArchiveServerChannel; a failure of either
// step is the failure of the creation (with `*channel` null).
HRESULT CreateArchiveServerChannel(IArchiveServerChannel** channel);

// Tests replace the link class with their own objects. Install before any connection thread
// starts and remove (an empty function) after the last has ended.
using ArchiveServerChannelCreator = std::function<HRESULT(IArchiveServerChannel** channel)>;
void SetArchiveServerChannelCreator(ArchiveServerChannelCreator creator);
