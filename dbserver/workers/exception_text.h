#pragma once
// The text of the exception being handled, for the error event a worker writes when a unit
// of its work fails: the error-code text of a _com_error, what() of a standard exception,
// "unknown exception" for anything else. Call only inside a catch block. Never throws.
#include <string>

#include "platform/core/wintypes.h"

std::wstring CurrentExceptionText();
// The HRESULT of the exception being handled: a _com_error's code, E_OUTOFMEMORY for
// std::bad_alloc, E_UNEXPECTED for anything else. Call only inside a catch block.
HRESULT CurrentExceptionCode();
