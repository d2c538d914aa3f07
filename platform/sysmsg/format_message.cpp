/*
 * Turns a system error code into its message text and hands it to the caller, either in the
 * caller's buffer or in a block allocated for it. FormatMessageW checks the flags, SystemText
 * picks one of two constant tables by the shape of the code, and Find searches that table by
 * bisection. LocalAlloc and LocalFree sit on the C heap and supply the blocks of the allocating
 * mode. Failures are reported as a return of 0 with the thread's last error set.
 */
#include "platform/sysmsg/format_message.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <iterator>

#include "platform/core/last_error.h"
#include "platform/core/winerror.h"

namespace {

// One table row. The text is a literal with static storage, so a pointer to it stays valid and is
// not to be freed. Rows must stay in ascending order of id within their table, because Find
// bisects; a row out of order can make itself or its neighbours unfindable without any error at
// build time.
struct MessageText {
    uint32_t id;
    const wchar_t* text;
};

// Win32 error codes, in number order.
constexpr MessageText kWin32[] = {
    {0, L"The operation completed successfully.\r\n"},
    {1, L"Incorrect function.\r\n"},
    {2, L"The system cannot find the file specified.\r\n"},
    {3, L"The system cannot find the path specified.\r\n"},
    {4, L"The system cannot open the file.\r\n"},
    {5, L"Access is denied.\r\n"},
    {6, L"The handle is invalid.\r\n"},
    {8, L"Not enough memory resources are available to process this command.\r\n"},
    {11, L"An attempt was made to load a program with an incorrect format.\r\n"},
    {13, L"The data is invalid.\r\n"},
    {14, L"Not enough memory resources are available to complete this operation.\r\n"},
    {15, L"The system cannot find the drive specified.\r\n"},
    {21, L"The device is not ready.\r\n"},
    {29, L"The system cannot write to the specified device.\r\n"},
    {30, L"The system cannot read from the specified device.\r\n"},
    {31, L"A device attached to the system is not functioning.\r\n"},
    {32, L"The process cannot access the file because it is being used by another process.\r\n"},
    {33, L"The process cannot access the file because another process has locked a portion of the file.\r\n"},
    {38, L"Reached the end of the file.\r\n"},
    {50, L"The request is not supported.\r\n"},
    {53, L"The network path was not found.\r\n"},
    {64, L"The specified network name is no longer available.\r\n"},
    {67, L"The network name cannot be found.\r\n"},
    {80, L"The file exists.\r\n"},
    {87, L"The parameter is incorrect.\r\n"},
    {109, L"The pipe has been ended.\r\n"},
    {112, L"There is not enough space on the disk.\r\n"},
    {120, L"This function is not supported on this system.\r\n"},
    {122, L"The data area passed to a system call is too small.\r\n"},
    {123, L"The filename, directory name, or volume label syntax is incorrect.\r\n"},
    {126, L"The specified module could not be found.\r\n"},
    {127, L"The specified procedure could not be found.\r\n"},
    {145, L"The directory is not empty.\r\n"},
    {161, L"The specified path is invalid.\r\n"},
    {183, L"Cannot create a file when that file already exists.\r\n"},
    {203, L"The system could not find the environment option that was entered.\r\n"},
    {206, L"The filename or extension is too long.\r\n"},
    {234, L"More data is available.\r\n"},
    {258, L"The wait operation timed out.\r\n"},
    {259, L"No more data is available.\r\n"},
    {267, L"The directory name is invalid.\r\n"},
    {288, L"Attempt to release mutex not owned by caller.\r\n"},
    {995, L"The I/O operation has been aborted because of either a thread exit or an application request.\r\n"},
    {997, L"Overlapped I/O operation is in progress.\r\n"},
    {1009, L"The configuration registry database is corrupt.\r\n"},
    {1010, L"The configuration registry key is invalid.\r\n"},
    {1011, L"The configuration registry key could not be opened.\r\n"},
    {1012, L"The configuration registry key could not be read.\r\n"},
    {1013, L"The configuration registry key could not be written.\r\n"},
    {1015, L"The registry is corrupted. The structure of one of the files containing registry data is corrupted, "
           L"or the system's memory image of the file is corrupted, or the file could not be recovered because the "
           L"alternate copy or log was absent or corrupted.\r\n"},
    {1016, L"An I/O operation initiated by the registry failed unrecoverably. The registry could not read in, or "
           L"write out, or flush, one of the files that contain the system's image of the registry.\r\n"},
    {1018, L"Illegal operation attempted on a registry key that has been marked for deletion.\r\n"},
    {1051, L"A stop control has been sent to a service that other running services are dependent on.\r\n"},
    {1052, L"The requested control is not valid for this service.\r\n"},
    {1053, L"The service did not respond to the start or control request in a timely fashion.\r\n"},
    {1056, L"An instance of the service is already running.\r\n"},
    {1060, L"The specified service does not exist as an installed service.\r\n"},
    {1061, L"The service cannot accept control messages at this time.\r\n"},
    {1062, L"The service has not been started.\r\n"},
    {1063, L"The service process could not connect to the service controller.\r\n"},
    {1072, L"The specified service has been marked for deletion.\r\n"},
    {1073, L"The specified service already exists.\r\n"},
    {1115, L"A system shutdown is in progress.\r\n"},
    {1168, L"Element not found.\r\n"},
    {1223, L"The operation was canceled by the user.\r\n"},
    {1326, L"The user name or password is incorrect.\r\n"},
    {1331, L"This user can't sign in because this account is currently disabled.\r\n"},
    {1460, L"This operation returned because the timeout period expired.\r\n"},
    {1722, L"The RPC server is unavailable.\r\n"},
    {1739, L"No network address is available to use to construct a universal unique identifier (UUID).\r\n"},
    {1804, L"The specified datatype is invalid.\r\n"},
    {1815, L"The specified resource language ID cannot be found in the image file.\r\n"},
    {2250, L"This network connection does not exist.\r\n"},
    {10004, L"A blocking operation was interrupted by a call to WSACancelBlockingCall.\r\n"},
    {10013, L"An attempt was made to access a socket in a way forbidden by its access permissions.\r\n"},
    {10014, L"The system detected an invalid pointer address in attempting to use a pointer argument in a call.\r\n"},
    {10022, L"An invalid argument was supplied.\r\n"},
    {10024, L"Too many open sockets.\r\n"},
    {10035, L"A non-blocking socket operation could not be completed immediately.\r\n"},
    {10036, L"A blocking operation is currently executing.\r\n"},
    {10038, L"An operation was attempted on something that is not a socket.\r\n"},
    {10048, L"Only one usage of each socket address (protocol/network address/port) is normally permitted.\r\n"},
    {10049, L"The requested address is not valid in its context.\r\n"},
    {10050, L"A socket operation encountered a dead network.\r\n"},
    {10051, L"A socket operation was attempted to an unreachable network.\r\n"},
    {10053, L"An established connection was aborted by the software in your host machine.\r\n"},
    {10054, L"An existing connection was forcibly closed by the remote host.\r\n"},
    {10055, L"An operation on a socket could not be performed because the system lacked sufficient buffer space or "
            L"because a queue was full.\r\n"},
    {10057, L"A request to send or receive data was disallowed because the socket is not connected and (when sending "
            L"on a datagram socket using a sendto call) no address was supplied.\r\n"},
    {10058, L"A request to send or receive data was disallowed because the socket had already been shut down in that "
            L"direction with a previous shutdown call.\r\n"},
    {10060, L"A connection attempt failed because the connected party did not properly respond after a period of "
            L"time, or established connection failed because connected host has failed to respond.\r\n"},
    {10061, L"No connection could be made because the target machine actively refused it.\r\n"},
    {10064, L"A socket operation failed because the destination host was down.\r\n"},
    {10065, L"A socket operation was attempted to an unreachable host.\r\n"},
    {10093, L"Either the application has not called WSAStartup, or WSAStartup failed.\r\n"},
    {11001, L"No such host is known.\r\n"},
    {11002, L"This is usually a temporary error during hostname resolution and means that the local server did not "
            L"receive a response from an authoritative server.\r\n"},
    {11004, L"The requested name is valid, but no data of the requested type was found.\r\n"},
};

// HRESULTs of the other facilities, in number order.
constexpr MessageText kHresults[] = {
    {0x80004001, L"Not implemented\r\n"},
    {0x80004002, L"No such interface supported\r\n"},
    {0x80004003, L"Invalid pointer\r\n"},
    {0x80004004, L"Operation aborted\r\n"},
    {0x80004005, L"Unspecified error\r\n"},
    {0x8000FFFF, L"Catastrophic failure\r\n"},
    {0x80010106, L"Cannot change thread mode after it is set.\r\n"},
    {0x80020005, L"Type mismatch.\r\n"},
    {0x80020008, L"Bad variable type.\r\n"},
    {0x8002000A, L"Out of present range.\r\n"},
    {0x8002000B, L"Invalid index.\r\n"},
    {0x8002802B, L"Element not found.\r\n"},
    {0x80040110, L"Class does not support aggregation (or class object is remote)\r\n"},
    {0x80040111, L"ClassFactory cannot supply requested class\r\n"},
    {0x80040150, L"Could not read key from registry\r\n"},
    {0x80040151, L"Could not write key to registry\r\n"},
    {0x80040154, L"Class not registered\r\n"},
    {0x800401F0, L"CoInitialize has not been called.\r\n"},
    {0x800401F3, L"Invalid class string\r\n"},
};

// The array is taken by reference so that its length N is deduced, and a table can grow without a
// count to keep in step. Returns null when the table has no such id.
template <size_t N>
const wchar_t* Find(const MessageText (&table)[N], uint32_t id) {
    // lower_bound gives the first row whose id is not below the wanted one, which need not be a
    // match. For id 7 in the Win32 table it stops at the row for 8.
    auto it = std::lower_bound(std::begin(table), std::end(table), id,
                               [](const MessageText& m, uint32_t v) { return m.id < v; });
    // Both tests are needed, in this order. An id above the last row, such as 12000 in the Win32
    // table, yields the end, which must not be dereferenced; a gap such as 7 yields a row with
    // another id. Both give null.
    return it != std::end(table) && it->id == id ? it->text : nullptr;
}

// Maps an id to its table. The three ranges do not overlap, so an id is looked up once and there
// is no fallback from one table to the other.
const wchar_t* SystemText(DWORD id) {
    // Plain Win32 codes fit in 16 bits. 0 is one of them and has a text of its own, so it is not
    // treated as a missing id.
    if (id <= 0xFFFF) return Find(kWin32, id);
    // The upper half 0x8007 marks a wrapped Win32 code, and the lower half is the code itself:
    // 0x80070005 is looked up as 5 and gives "Access is denied." These codes therefore need no
    // rows in the HRESULT table, and one added there would never be reached.
    if ((id & 0xFFFF0000u) == 0x80070000u) return Find(kWin32, id & 0xFFFFu);
    // Everything else needs an exact match on all 32 bits. A value such as 0x00010000 also comes
    // here and finds nothing.
    return Find(kHresults, id);
}

}  // namespace

// The unnamed parameters (source, language and arguments) have no influence on the result. On
// success the last error is left as it was, so a caller must judge by the return value and not by
// the last error.
DWORD FormatMessageW(DWORD flags, LPCVOID, DWORD messageId, DWORD, LPWSTR buffer, DWORD size, void*) {
    // The system flag must be present and neither other source may be combined with it. Of the
    // remaining flags only the allocating one is looked at below; the rest are accepted without
    // effect. A null buffer is refused in both modes, since in the allocating mode it is the place
    // where the block's address is stored.
    if (!(flags & FORMAT_MESSAGE_FROM_SYSTEM) || (flags & (FORMAT_MESSAGE_FROM_STRING | FORMAT_MESSAGE_FROM_HMODULE)) ||
        !buffer) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    // The lookup comes before any allocation or copy, so an unknown id leaves the caller's buffer
    // or pointer untouched.
    const wchar_t* text = SystemText(messageId);
    if (!text) {
        SetLastError(ERROR_MR_MID_NOT_FOUND);
        return 0;
    }
    // Counts the closing "\r\n" but not the NUL, and is the value returned in both modes. "Access
    // is denied." with its line end gives 19.
    const size_t length = std::wcslen(text);
    // In this mode the size argument is ignored and the block is made exactly as large as the text
    // needs.
    if (flags & FORMAT_MESSAGE_ALLOCATE_BUFFER) {
        // LocalAlloc takes bytes, not characters, hence the multiplication by the width of
        // wchar_t, which differs between platforms. The extra one is for the NUL.
        auto* block = static_cast<wchar_t*>(LocalAlloc(LMEM_FIXED, (length + 1) * sizeof(wchar_t)));
        if (!block) {
            SetLastError(ERROR_NOT_ENOUGH_MEMORY);
            return 0;
        }
        // Copying length + 1 characters brings the literal's own NUL along. The block is complete
        // before its address is stored for the caller, who then owns it.
        std::wmemcpy(block, text, length + 1);
        *reinterpret_cast<wchar_t**>(buffer) = block;
        return static_cast<DWORD>(length);
    }
    // The size is in characters and must also hold the NUL: the 19 characters above need a size of
    // at least 20. A smaller buffer receives nothing, not a shortened text, and a size of 0 always
    // ends here.
    if (length + 1 > size) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    std::wmemcpy(buffer, text, length + 1);
    return static_cast<DWORD>(length);
}

// Only the zero-initialising flag changes what happens; other bits are ignored. The result is an
// ordinary heap pointer that LocalFree passes to free, so the two must stay a pair if the
// allocator is ever changed.
HLOCAL LocalAlloc(UINT flags, SIZE_T bytes) {
    // A request for 0 bytes is raised to 1, because malloc and calloc may return null for 0 and
    // the caller would take that for lack of memory.
    void* block = (flags & LMEM_ZEROINIT) ? std::calloc(1, bytes ? bytes : 1) : std::malloc(bytes ? bytes : 1);
    if (!block) SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return block;
}

// Returns null for each call, which under the Windows convention means success. Since free ignores
// null, a caller can pass a pointer that was never filled, provided it was set to null first.
HLOCAL LocalFree(HLOCAL block) {
    std::free(block);
    return nullptr;
}
