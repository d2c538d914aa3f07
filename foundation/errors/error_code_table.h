#pragma once
// The system's error-code table: for each code, the id of its localised text (looked up in
// section "ErrorCodes" of the string file "ZelInterface") and its built-in English text.
// The codes whose texts are built from several pieces or come from another string file
// (0x80040220, 0x80040222, 0x8004027C, 0x8004027D, 0x800402D3, 0x80040312) are not plain rows
// and are not found here. The table is constant data; any thread may read it.
#include <cstdint>

#include "platform/core/wintypes.h"

struct ErrorCodeRow {
    uint32_t code;
    uint16_t stringId;
    const wchar_t* english;
};

// The plain row of the code, or null.
const ErrorCodeRow* FindErrorCodeRow(HRESULT code);

// All plain rows, in code order.
const ErrorCodeRow* ErrorCodeRows(size_t& count);
