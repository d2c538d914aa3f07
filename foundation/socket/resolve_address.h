#pragma once
// Name resolution for the socket layer's callers.
#include "platform/sockets/winsock.h"

// Resolves a host and a port text for stream sockets of any family. 0 with the list in
// `*result`, reversed, so that its head is the last address the resolver gave; callers connect
// to the head and free the list with FreeAddrInfoW. Otherwise the resolver's Windows Sockets
// error (11001 for an unknown or empty host), with `*result` null.
int ResolveAddress(LPCWSTR host, LPCWSTR port, PADDRINFOW* result);
// Reverses the list in place.
void ReverseAddressList(PADDRINFOW* list);
