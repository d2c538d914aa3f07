#pragma once
// The system's way of raising a failed HRESULT: a _com_error whose error info carries the
// text of the failure. Catchers read _com_error::Error() for the code and Description() for
// the text. CheckHResult reads the calling thread's COM error info, so it must run on the
// thread where the failed call was made.
#include "platform/com/com_error.h"
#include "platform/com/error_info.h"

// A new error-info object with `text` as its description (a null text gives a null
// description), owned by the caller; null when it cannot be made. Never throws.
IErrorInfo* CreateErrorInfoWithDescription(const wchar_t* text);

// Throws _com_error(hr) carrying CreateErrorInfoWithDescription(text) (no error info when
// that gave null).
[[noreturn]] void ThrowComErrorWithDescription(HRESULT hr, const wchar_t* text);

// Returns for a success code (S_FALSE included). For a failure it throws a _com_error with
// the thread's error info when there is one (which then wins over `text`), else with `text`
// as the description, else without error info.
void CheckHResult(HRESULT hr, const wchar_t* text = nullptr);

// What a COM object does when one of its methods fails: makes an error-info object with the
// interface's IID, the object's source name and `description` the calling thread's error
// info, and returns hr. Never throws; without memory for the object the thread keeps none.
HRESULT ReportComError(HRESULT hr, REFIID iid, const wchar_t* source, const wchar_t* description);
