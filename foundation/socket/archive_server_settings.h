#pragma once
// The socket layer's tuning values under the product key's "ArchiveServer" subkey of
// HKEY_LOCAL_MACHINE (kArchiveServerKey). Each is read once per program module (at its first use)
// and kept for the module's life: a change in the registry takes effect at the next start.
//
//   BufferSizeMultiplier  send-buffer size = 2^value bytes; 20 (1 MiB) when missing
//   AdjustBufSize         non-zero: set that size on each new socket; on when missing
//   EnableSendSelect      non-zero: a send first waits for writability; off when missing
//
// Any thread may call these; threads that read a value at once store the same result.
#include "foundation/registry/product.h"
#include "platform/core/wintypes.h"

namespace product_keys {
inline constexpr auto kArchiveServer = ProductSubKeyPath(L"ArchiveServer");
}  // namespace product_keys

inline constexpr const wchar_t* kArchiveServerKey = product_keys::kArchiveServer.data();

// Sets `flag` to whether the value is non-zero, only when it can be read into 4 bytes (its
// type is not checked); otherwise `flag` keeps what it held.
void ReadArchiveServerFlag(LPCWSTR valueName, bool& flag);

// 2^BufferSizeMultiplier, read now. A multiplier above 30 counts as 30, so the size fits a
// signed 32-bit socket option.
int GetSocketBufferSize();

// The values as this module read them first.
int SocketSendBufferSize();
bool AdjustSendBufferSize();
bool EnableSendSelect();
