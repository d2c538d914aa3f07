/*
 * Resolves wide-character names through the system's getaddrinfo and turns binary addresses into
 * wide text. GetAddrInfoW converts its input to UTF-8, copies each resolver entry into a
 * separately allocated one and releases the resolver's list, so its results must go to
 * FreeAddrInfoW and not to freeaddrinfo. Failures are translated to Windows Sockets numbers and
 * also stored as the last error.
 */
#include <arpa/inet.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <netdb.h>
#include <string>

#include "platform/core/utf16.h"
#include "platform/sockets/winsock.h"

namespace {

// `err` counts only for EAI_SYSTEM, where the resolver leaves the real cause in errno.
int WsaErrorFromResolver(int result, int err) {
    switch (result) {
        case EAI_NONAME: return WSAHOST_NOT_FOUND;
        case EAI_AGAIN: return WSATRY_AGAIN;
        case EAI_FAIL: return WSANO_RECOVERY;
        case EAI_NODATA: case EAI_ADDRFAMILY: return WSANO_DATA;
        case EAI_FAMILY: return WSAEAFNOSUPPORT;
        case EAI_SOCKTYPE: return WSAESOCKTNOSUPPORT;
        case EAI_SERVICE: return WSATYPE_NOT_FOUND;
        case EAI_MEMORY: return WSA_NOT_ENOUGH_MEMORY;
        case EAI_BADFLAGS: return WSAEINVAL;
        case EAI_SYSTEM: return platform::WsaErrorFromErrno(err);
        default: return WSANO_RECOVERY;
    }
}

int Report(int wsaError) {
    WSASetLastError(wsaError);
    return wsaError;
}

// One entry of our own, allocated with its address and name, so that the list can be
// relinked freely and released entry by entry.
ADDRINFOW* CopyEntry(const addrinfo& from) {
    // Zeroed memory leaves ai_next null, which ends the list, and leaves null pointers that can be
    // freed when an entry has no address or name.
    auto* entry = static_cast<ADDRINFOW*>(std::calloc(1, sizeof(ADDRINFOW)));
    if (entry == nullptr) return nullptr;
    entry->ai_flags = from.ai_flags;
    entry->ai_family = from.ai_family;
    entry->ai_socktype = from.ai_socktype;
    entry->ai_protocol = from.ai_protocol;
    if (from.ai_addr != nullptr && from.ai_addrlen != 0) {
        entry->ai_addr = static_cast<sockaddr*>(std::malloc(from.ai_addrlen));
        if (entry->ai_addr == nullptr) {
            std::free(entry);
            return nullptr;
        }
        std::memcpy(entry->ai_addr, from.ai_addr, from.ai_addrlen);
        entry->ai_addrlen = from.ai_addrlen;
    }
    if (from.ai_canonname != nullptr) {
        std::wstring name = platform::FromUtf8(from.ai_canonname);
        // The size counts wchar_t elements of the converted name, plus one for the terminator.
        entry->ai_canonname = static_cast<wchar_t*>(std::malloc((name.size() + 1) * sizeof(wchar_t)));
        if (entry->ai_canonname == nullptr) {
            std::free(entry->ai_addr);
            std::free(entry);
            return nullptr;
        }
        std::wmemcpy(entry->ai_canonname, name.c_str(), name.size() + 1);
    }
    return entry;
}

}  // namespace

int GetAddrInfoW(LPCWSTR nodeName, LPCWSTR serviceName, const ADDRINFOW* hints, PADDRINFOW* result) {
    if (result == nullptr) return Report(WSAEINVAL);
    *result = nullptr;
    if (nodeName == nullptr && serviceName == nullptr) return Report(WSAHOST_NOT_FOUND);
    std::string node = nodeName != nullptr ? platform::ToUtf8(nodeName) : std::string();
    std::string service = serviceName != nullptr ? platform::ToUtf8(serviceName) : std::string();
    // A name with an embedded NUL would be resolved as its first part only.
    if (node.find('\0') != std::string::npos || service.find('\0') != std::string::npos) {
        return Report(WSAHOST_NOT_FOUND);
    }
    addrinfo wanted{};
    if (hints != nullptr) {
        wanted.ai_flags = hints->ai_flags;
        wanted.ai_family = hints->ai_family;
        wanted.ai_socktype = hints->ai_socktype;
        wanted.ai_protocol = hints->ai_protocol;
    }
    addrinfo* found = nullptr;
    // An absent node, service or hints stays null instead of becoming an empty string or a zeroed
    // struct: getaddrinfo gives null its own meaning, and with null hints glibc applies default
    // flags.
    int resolved = ::getaddrinfo(nodeName != nullptr ? node.c_str() : nullptr,
                                 serviceName != nullptr ? service.c_str() : nullptr,
                                 hints != nullptr ? &wanted : nullptr, &found);
    if (resolved != 0) return Report(WsaErrorFromResolver(resolved, errno));
    ADDRINFOW* head = nullptr;
    // Points at the link to fill next, so entries are appended in the resolver's order without
    // walking the list.
    ADDRINFOW** tail = &head;
    for (addrinfo* at = found; at != nullptr; at = at->ai_next) {
        ADDRINFOW* entry = CopyEntry(*at);
        if (entry == nullptr) {
            ::freeaddrinfo(found);
            // The entries linked so far already form a terminated list, and *result is still null,
            // so the caller has nothing to release.
            FreeAddrInfoW(head);
            return Report(WSA_NOT_ENOUGH_MEMORY);
        }
        *tail = entry;
        tail = &entry->ai_next;
    }
    ::freeaddrinfo(found);
    *result = head;
    return 0;
}

void FreeAddrInfoW(PADDRINFOW list) {
    while (list != nullptr) {
        // The link is read before its entry is freed. A null list does nothing.
        ADDRINFOW* next = list->ai_next;
        std::free(list->ai_addr);
        std::free(list->ai_canonname);
        std::free(list);
        list = next;
    }
}

LPCWSTR InetNtopW(int family, const void* address, LPWSTR buffer, size_t size) {
    if (address == nullptr || buffer == nullptr) {
        WSASetLastError(WSAEFAULT);
        return nullptr;
    }
    if (family != AF_INET && family != AF_INET6) {
        WSASetLastError(WSAEAFNOSUPPORT);
        return nullptr;
    }
    // Large enough for the longest text of either family, so the caller's size is checked only
    // afterwards, in wide characters.
    char text[INET6_ADDRSTRLEN];
    if (::inet_ntop(family, address, text, sizeof(text)) == nullptr) {
        WSASetLastError(platform::WsaErrorFromErrno(errno));
        return nullptr;
    }
    size_t length = std::strlen(text);
    if (length + 1 > size) {
        WSASetLastError(WSAEINVAL);
        return nullptr;
    }
    // The text is plain ASCII, so each byte becomes one wide character; `<=` copies the terminator
    // as well.
    for (size_t i = 0; i <= length; ++i) buffer[i] = static_cast<wchar_t>(static_cast<unsigned char>(text[i]));
    return buffer;
}
