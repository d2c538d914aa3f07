/*
 * Takes the shell's answer into a zeroed local buffer and counts an empty path as failure.
 */
#include "foundation/paths/special_folder.h"

BOOL GetSpecialFolderPath(HWND owner, CString& folder, int csidl, BOOL create) {
    wchar_t buffer[MAX_PATH] = {};
    if (!SHGetSpecialFolderPathW(owner, buffer, csidl, create) || !buffer[0]) return FALSE;
    folder = buffer;
    return TRUE;
}
