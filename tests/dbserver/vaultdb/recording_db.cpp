/*
 * Plays the database behind the vault operations without a server. A connector hands out one
 * RecordingDb, which notes each statement and looks up its scripted answer by the exact text; a
 * query's answer becomes a RecordedResult that the caller walks with Fetch and MoreResults. The
 * objects count their references from 0, so whoever creates one must call AddRef before passing it
 * on. The connector keeps its own reference, which lets a test read the statements and set answers
 * after the connection was closed.
 */
#include "tests/dbserver/vaultdb/recording_db.h"

#include <cstring>

#include "platform/com/variant.h"

namespace vaultdbtest {

namespace {

// Serves scripted result sets through both result interfaces. They share one cursor, set_ and
// row_: Fetch and MoreResults move it, and the getters without a row argument read where it
// stands.
class RecordedResult final : public IDbDirectAccessResult, public IDbDirectAccessNoScrollResult {
public:
    RecordedResult(std::vector<ResultSet> sets, int failFetchAt) : sets_(std::move(sets)), failFetchAt_(failFetchAt) {}

    HRESULT QueryInterface(REFIID riid, void** object) override {
        // IUnknown is reached through one fixed base, because COM compares IUnknown pointers to
        // tell whether two interfaces belong to the same object.
        if (riid == IID_IUnknown || riid == uuidof<IDbDirectAccessResult>()) {
            *object = static_cast<IDbDirectAccessResult*>(this);
        } else if (riid == uuidof<IDbDirectAccessNoScrollResult>()) {
            *object = static_cast<IDbDirectAccessNoScrollResult*>(this);
        } else {
            *object = nullptr;
            return E_NOINTERFACE;
        }
        ++refs_;
        return S_OK;
    }
    ULONG AddRef() override { return static_cast<ULONG>(++refs_); }
    ULONG Release() override {
        // The count is copied first, since refs_ is gone once the object has deleted itself.
        const LONG left = --refs_;
        if (left == 0) delete this;
        return static_cast<ULONG>(left);
    }

    // Counts the first set only, so an answer needs at least one set, even an empty one; Answer's
    // default has that.
    HRESULT GetRowCount(int* count) override {
        *count = static_cast<int>(sets_[0].size());
        return S_OK;
    }
    // Taken from the first row, so a set without rows has 0 columns.
    HRESULT GetColumnCount(int* count) override {
        *count = sets_[0].empty() ? 0 : static_cast<int>(sets_[0][0].size());
        return S_OK;
    }
    // Rows count from 1 here. The call moves the shared cursor to that row of the first set, so a
    // later Fetch goes on from there: after row 1, row_ is 0 and Fetch moves to 1.
    HRESULT GetString(int row, unsigned column, BSTR* value) override {
        set_ = 0;
        row_ = row - 1;
        return GetString(column, value);
    }
    HRESULT GetDate(int, unsigned, DATE*) override { return E_NOTIMPL; }
    HRESULT GetBool(int, unsigned, VARIANT_BOOL*) override { return E_NOTIMPL; }
    HRESULT GetLong(int row, unsigned column, LONG* value) override {
        set_ = 0;
        row_ = row - 1;
        return GetLong(column, value);
    }
    HRESULT GetInt64(int, unsigned, LONGLONG*) override { return E_NOTIMPL; }
    HRESULT GetGuid(int row, unsigned column, SAFEARRAY** value) override {
        set_ = 0;
        row_ = row - 1;
        return GetGuid(column, value);
    }
    HRESULT GetColumnName(int, BSTR*) override { return E_NOTIMPL; }

    // Moves first and tests afterwards, so the initial -1 leads to row 0. With failFetchAt_ 2 the
    // third fetch fails; -1 never matches, as row_ is at least 0 by then. S_FALSE passes
    // SUCCEEDED, so a caller has to compare with S_OK to notice it.
    HRESULT Fetch(VARIANT_BOOL* hasRow) override {
        ++row_;
        if (set_ == 0 && row_ == failFetchAt_) {
            *hasRow = VARIANT_FALSE;
            return S_FALSE;
        }
        *hasRow = row_ < static_cast<int>(sets_[set_].size()) ? VARIANT_TRUE : VARIANT_FALSE;
        return S_OK;
    }
    HRESULT MoreResults(VARIANT_BOOL* hasMore) override {
        *hasMore = VARIANT_FALSE;
        if (set_ + 1 >= sets_.size()) return S_OK;
        ++set_;
        // Back before the first row, so the new set needs its own Fetch before a getter can read.
        row_ = -1;
        *hasMore = VARIANT_TRUE;
        return S_OK;
    }
    // The caller gets a string to free on every path, also on failure. NULL reads as an empty text
    // with S_OK, while a number or GUID gives an empty text with E_DB_ACCESS.
    HRESULT GetString(unsigned column, BSTR* value) override {
        *value = SysAllocString(L"");
        const Cell* cell = At(column);
        if (!cell) return E_DB_ACCESS;
        if (const auto* text = std::get_if<std::wstring>(cell)) {
            // The empty string from above would leak if it were overwritten.
            SysFreeString(*value);
            *value = SysAllocString(text->c_str());
        }
        return std::holds_alternative<Null>(*cell) || std::holds_alternative<std::wstring>(*cell) ? S_OK : E_DB_ACCESS;
    }
    HRESULT GetDate(unsigned, DATE*) override { return E_NOTIMPL; }
    HRESULT GetBool(unsigned, VARIANT_BOOL*) override { return E_NOTIMPL; }
    // NULL has its own code together with the value 0, so a caller can tell it from a cell of the
    // wrong type, which leaves the value untouched.
    HRESULT GetLong(unsigned column, LONG* value) override {
        const Cell* cell = At(column);
        if (!cell) return E_DB_ACCESS;
        if (std::holds_alternative<Null>(*cell)) {
            *value = 0;
            return E_DB_UNEXPECTED_NULL;
        }
        const auto* number = std::get_if<LONG>(cell);
        if (!number) return E_DB_ACCESS;
        *value = *number;
        return S_OK;
    }
    // NULL succeeds with a null array, so callers have to check the pointer as well as the code.
    HRESULT GetGuid(unsigned column, SAFEARRAY** value) override {
        *value = nullptr;
        const Cell* cell = At(column);
        if (!cell) return E_DB_ACCESS;
        if (std::holds_alternative<Null>(*cell)) return S_OK;
        const auto* guid = std::get_if<GUID>(cell);
        if (!guid) return E_DB_ACCESS;
        *value = SafeArrayCreateVector(VT_UI1, 0, sizeof(GUID));
        void* data = nullptr;
        SafeArrayAccessData(*value, &data);
        // Copies the GUID as it lies in memory, with no reordering of its fields.
        std::memcpy(data, guid, sizeof(GUID));
        SafeArrayUnaccessData(*value);
        return S_OK;
    }
    HRESULT GetInt64(unsigned, LONGLONG*) override { return E_NOTIMPL; }

private:
    // Private, so that the object can only end through Release.
    ~RecordedResult() = default;

    // Null when no row is current (before the first Fetch or past the end) or when the column lies
    // outside 1 to the row's size. Column 1 is row[0].
    const Cell* At(unsigned column) const {
        if (set_ >= sets_.size() || row_ < 0 || row_ >= static_cast<int>(sets_[set_].size())) return nullptr;
        const Row& row = sets_[set_][static_cast<size_t>(row_)];
        if (column < 1 || column > row.size()) return nullptr;
        return &row[column - 1];
    }

    LONG refs_ = 0;
    std::vector<ResultSet> sets_;
    size_t set_ = 0;
    int row_ = -1;
    int failFetchAt_ = -1;
};

}  // namespace

HRESULT RecordingDb::QueryInterface(REFIID riid, void** object) {
    if (riid == IID_IUnknown || riid == uuidof<IDbDirectAccess>()) {
        *object = static_cast<IDbDirectAccess*>(this);
        AddRef();
        return S_OK;
    }
    *object = nullptr;
    return E_NOINTERFACE;
}

ULONG RecordingDb::Release() {
    const LONG left = --refs_;
    if (left == 0) delete this;
    return static_cast<ULONG>(left);
}

HRESULT RecordingDb::Execute(const wchar_t* sql) {
    // Noted before the answer is looked up, so a statement scripted to fail is recorded too.
    statements.push_back(L"Execute: " + std::wstring(sql));
    auto it = answers.find(sql);
    return it == answers.end() ? S_OK : it->second.hr;
}

HRESULT RecordingDb::Query(const wchar_t* sql, IDbDirectAccessResult** result) {
    statements.push_back(L"Query: " + std::wstring(sql));
    *result = nullptr;
    // Works on a copy of the scripted answer: its sets are moved into the result, and the same
    // statement can be answered again.
    Answer answer;
    if (auto it = answers.find(sql); it != answers.end()) answer = it->second;
    if (FAILED(answer.hr)) return answer.hr;
    *result = static_cast<IDbDirectAccessResult*>(new RecordedResult(std::move(answer.sets), answer.failFetchAt));
    (*result)->AddRef();
    return S_OK;
}

// Gives back the connector's own reference; a connection still held elsewhere keeps the server
// alive.
RecordingConnector::~RecordingConnector() {
    if (db) db->Release();
}

HRESULT RecordingConnector::mhOpen(const CString& server, const CString& user, const CString& /*password*/,
                                   CComPtr<IDbDirectAccess>& connection) {
    calls.push_back(L"open " + std::wstring(server.GetString()) + L" " + std::wstring(user.GetString()));
    // Emptied before the outcome is known, so a failed open leaves the caller without a
    // connection.
    connection.Release();
    if (FAILED(openResult)) return openResult;
    // Later opens reuse the same server, so its answers and recorded statements survive a
    // reconnect.
    if (!db) {
        db = new RecordingDb();
        db->AddRef();
    }
    db->hasHandle = true;
    connection = db;
    return S_OK;
}

bool RecordingConnector::mbHasConnectionHandle(IDbDirectAccess* connection) {
    // The cast holds only for connections that came from mhOpen, which hands out nothing but a
    // RecordingDb.
    return static_cast<RecordingDb*>(connection)->hasHandle;
}

HRESULT RecordingConnector::mhDisconnect(IDbDirectAccess* connection) {
    calls.push_back(L"disconnect");
    // Only the handle is dropped; the object lives on, and the next successful open sets the flag
    // again.
    static_cast<RecordingDb*>(connection)->hasHandle = false;
    return S_OK;
}

HRESULT RecordingDb::BeginTransaction() {
    statements.push_back(L"Begin");
    return S_OK;
}

HRESULT RecordingDb::CommitTransaction() {
    statements.push_back(L"Commit");
    return S_OK;
}

HRESULT RecordingDb::RollbackTransaction() {
    statements.push_back(L"Rollback");
    return S_OK;
}

}  // namespace vaultdbtest
