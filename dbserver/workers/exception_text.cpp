/*
 * Identifies the exception being handled by rethrowing it and letting the catch clauses sort it,
 * which gives callers one place for the text and one for the code. Outside a catch block the bare
 * throw would terminate the process.
 */
#include "dbserver/workers/exception_text.h"

#include <exception>
#include <new>

#include "foundation/errors/error_texts.h"
#include "platform/com/com_error.h"
#include "platform/core/utf16.h"

std::wstring CurrentExceptionText() {
    try {
        try {
            throw;
        } catch (const _com_error& error) {
            return GetErrorText(error.Error());
        } catch (const std::exception& error) {
            // The what() text is read as UTF-8.
            return platform::FromUtf8(error.what());
        } catch (...) {
            return L"unknown exception";
        }
    } catch (...) {
        // Building the text itself failed (memory): an empty text still reports the event.
        return std::wstring();
    }
}

HRESULT CurrentExceptionCode() {
    try {
        throw;
    } catch (const _com_error& error) {
        return error.Error();
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    } catch (...) {
        return E_UNEXPECTED;
    }
}
