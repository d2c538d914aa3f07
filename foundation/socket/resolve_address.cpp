/*
 * Resolves a host and port into an address list and relinks that list back to front, without
 * allocating nodes.
 */
#include "foundation/socket/resolve_address.h"

int ResolveAddress(LPCWSTR host, LPCWSTR port, PADDRINFOW* result) {
    ADDRINFOW hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    int error = GetAddrInfoW(host, port, &hints, result);
    if (error != 0) return error;
    ReverseAddressList(result);
    return 0;
}

void ReverseAddressList(PADDRINFOW* list) {
    PADDRINFOW reversed = nullptr;
    PADDRINFOW at = *list;
    // Each pass moves one node to the front of `reversed`: A, B, C becomes C, B, A.
    while (at != nullptr) {
        PADDRINFOW next = at->ai_next;
        at->ai_next = reversed;
        reversed = at;
        at = next;
    }
    *list = reversed;
}
