/*
 * Runs the SQL behind a vault database's export queue, export files and import values. Reads go
 * through ForEachRow, writes through Transaction, and both reach the server by Run, which selects
 * the database and binds the values; only the link check bypasses it. An export takes a fixed
 * order of calls: mhQueueOperation adds rows, mhReserveExport stamps the pending ones with a
 * serial, mhGetReservedOperations reads them back by that serial, and mhConfirmExport marks them
 * exported. The state that links these steps is in the tables (the Serial, Exported and Written
 * columns), not in the object, so an export that was never confirmed stays pending.
 */
#include "suite/querant/sp_erp_mgr.h"

#include <cerrno>
#include <cwchar>
#include <functional>
#include <new>

#include "foundation/odbc/db_errors.h"
#include "platform/com/bstr.h"
#include "platform/com/com_ptr.h"
#include "suite/querant/bound_statement.h"
#include "suite/querant/stmt_use_db.h"
#include "suite/querant/sp_mgr.h"

namespace {

// One value bound to a '?' of a statement. 64-bit numbers go as their decimal text, which
// the server converts for its BIGINT columns: the binding layer binds 32-bit integers only.
struct Bound {
    enum class Kind { eInt, eText } kind = Kind::eInt;
    int32_t number = 0;
    std::wstring text;
    static Bound Int(int32_t value) { return Bound{Kind::eInt, value, {}}; }
    // A value such as 5000000000 is above the 32-bit limit of 2147483647, so it is bound as the
    // text "5000000000".
    static Bound Int64(int64_t value) { return Bound{Kind::eText, 0, std::to_wstring(value)}; }
    static Bound Text(std::wstring value) { return Bound{Kind::eText, 0, std::move(value)}; }
};

// The manager's connection with `database` made current, then `sql` run on `statement`
// with `values` bound.
HRESULT Run(SpMgr& manager, const std::wstring& database, BoundStatement& statement, const wchar_t* sql,
            const std::vector<Bound>& values) {
    IDbDirectAccess* connection = manager.mpoConnection();
    if (!connection) return E_DB_ACCESS;
    // The connection is shared by calls for different databases, so the current one may be that of
    // an earlier call. The selection is therefore repeated for each statement, also inside a
    // transaction.
    if (HRESULT hr = connection->Execute(SqlToolsNS::UseDbText(database).c_str()); FAILED(hr)) return hr;
    // A transaction runs several statements through one BoundStatement, so what the previous one
    // left is reset before new values are bound. The values are bound in the order of the '?'
    // marks in the text.
    statement.mvReset();
    for (const Bound& value : values) {
        if (value.kind == Bound::Kind::eInt)
            statement.mvBindInt(value.number);
        else
            statement.mvBindText(value.text);
    }
    return statement.mhExecute(sql);
}

HRESULT Text(BoundStatement& rows, unsigned column, std::wstring* text) { return rows.mhGetText(column, text); }

HRESULT Int32(BoundStatement& rows, unsigned column, int32_t* number) { return rows.mhGetInt(column, number); }

// Reads a 64-bit column as decimal text and converts it here, the counterpart of Bound::Int64. The
// number is set only on success.
HRESULT Int64(BoundStatement& rows, unsigned column, int64_t* number) {
    std::wstring text;
    if (HRESULT hr = rows.mhGetText(column, &text); FAILED(hr)) return hr;
    // Empty text counts as 0 and never reaches wcstoll, which may set errno when it finds no
    // digits.
    if (text.empty()) {
        *number = 0;
        return S_OK;
    }
    wchar_t* end = nullptr;
    // wcstoll sets errno on overflow but never clears it, so an old error would otherwise fail a
    // good number.
    errno = 0;
    const long long value = std::wcstoll(text.c_str(), &end, 10);
    // Both tests are needed: "9223372036854775808" is one too large and is caught by errno alone,
    // as wcstoll consumes all of it and returns the largest value; "12x" leaves errno at 0 but
    // stops at the x, so *end is not null.
    if (errno || !end || *end) return E_DB_ACCESS;
    *number = value;
    return S_OK;
}

// Runs `sql` and hands each row to `read`, which returns a failure to stop.
template <class Read>
HRESULT ForEachRow(SpMgr& manager, const std::wstring& database, const wchar_t* sql, const std::vector<Bound>& values,
                   Read&& read) {
    CDbDirectAccessImpl* connection = manager.mpoConnectionImpl();
    if (!connection) return E_DB_ACCESS;
    BoundStatement rows(*connection);
    if (HRESULT hr = Run(manager, database, rows, sql, values); FAILED(hr)) return hr;
    bool hasRow = false;
    HRESULT hr;
    // The loop ends on a failed fetch, which is returned, or on a fetch that succeeds without a
    // row, which becomes S_OK. A query without rows therefore succeeds and never calls `read`.
    // Rows handed over before a failure are not taken back, which is why callers collect into
    // locals.
    while (SUCCEEDED(hr = rows.mhFetch(&hasRow)) && hasRow)
        if (FAILED(hr = read(rows))) return hr;
    return FAILED(hr) ? hr : S_OK;
}

// Runs one statement of a transaction.
using Writer = std::function<HRESULT(const wchar_t* sql, const std::vector<Bound>& values)>;

// Runs `work` in one transaction in `database`: committed when it succeeds, rolled back when
// it (or the commit) fails.
HRESULT Transaction(SpMgr& manager, const std::wstring& database, const std::function<HRESULT(Writer&)>& work) {
    CDbDirectAccessImpl* connection = manager.mpoConnectionImpl();
    if (!connection) return E_DB_ACCESS;
    BoundTransaction transaction(*connection);
    if (FAILED(transaction.mhBegun())) return transaction.mhBegun();
    // Declared after the transaction, so on an early return it is destroyed first and the
    // statement is gone before the transaction ends. On the success path the explicit mvReset
    // before the commit keeps the same order.
    BoundStatement statement(*connection);
    // Holds references to locals of this function, so `work` must not keep the writer after it
    // returns.
    Writer write = [&](const wchar_t* sql, const std::vector<Bound>& values) {
        return Run(manager, database, statement, sql, values);
    };
    if (HRESULT hr = work(write); FAILED(hr)) return hr;
    statement.mvReset();
    return transaction.mhCommit();
}

// The column numbers count from 1 and follow the SELECT list of mhGetReservedOperations; a change
// to one needs the same change in the other. The chain stops at the first column that fails and
// leaves the record partly filled, so the caller drops it.
HRESULT ReadOperation(BoundStatement& rows, SpErpMgrNS::ExportOperation* operation) {
    HRESULT hr;
    if (FAILED(hr = Int64(rows, 1, &operation->id)) || FAILED(hr = Int32(rows, 2, &operation->batchId)) ||
        FAILED(hr = Int32(rows, 3, &operation->kind)) || FAILED(hr = Text(rows, 4, &operation->parentItem)) ||
        FAILED(hr = Text(rows, 5, &operation->childItem)) || FAILED(hr = Int32(rows, 6, &operation->quantity)) ||
        FAILED(hr = Int32(rows, 7, &operation->position)) || FAILED(hr = Int32(rows, 8, &operation->level)) ||
        FAILED(hr = Int64(rows, 9, &operation->documentId)))
        return hr;
    return S_OK;
}

}  // namespace

HRESULT SpErpMgr::mhCheckLink() {
    // No database is selected first, so the answer does not depend on any vault database being
    // there.
    IDbDirectAccess* connection = manager_.mpoConnection();
    return connection ? connection->Execute(L"SELECT 1") : E_DB_ACCESS;
}

HRESULT SpErpMgr::mhGetImportScripts(const std::wstring& database,
                                     std::vector<std::shared_ptr<SpErpMgrNS::ImportScripts>>* scripts) {
    if (!scripts) return E_POINTER;
    try {
        // Rows are gathered here and moved to the output after the last one, so a failure halfway
        // leaves the caller's vector as it was.
        std::vector<std::shared_ptr<SpErpMgrNS::ImportScripts>> read;
        const HRESULT hr = ForEachRow(
            manager_, database, L"SELECT Id, Name, PollFrequency, Folder, FileMask FROM ErpImportRules ORDER BY Id", {},
            [&](BoundStatement& rows) {
                auto record = std::make_shared<SpErpMgrNS::ImportScripts>();
                std::wstring name;
                HRESULT got;
                if (FAILED(got = Int32(rows, 1, &record->id)) || FAILED(got = Text(rows, 2, &name)) ||
                    FAILED(got = Int32(rows, 3, &record->pollFrequency)) ||
                    FAILED(got = Text(rows, 4, &record->folder)) || FAILED(got = Text(rows, 5, &record->fileMask)))
                    return got;
                // The comparison is strict to leave room for a closing null: a name of kNameChars
                // - 1 characters is kept, one of kNameChars is not. A name with a null inside
                // would read as a shorter one, so it is left out too. The copy adds no null
                // itself; the characters after the name are those the new record began with.
                if (name.size() < SpErpMgrNS::ImportScripts::kNameChars &&
                    name.find(L'\0') == std::wstring::npos) {
                    std::wmemcpy(record->name, name.data(), name.size());
                    read.push_back(std::move(record));
                }
                // S_OK for a rule left out as well, since a failure would end the whole read.
                return S_OK;
            });
        if (FAILED(hr)) return hr;
        *scripts = std::move(read);
        return S_OK;
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
}

HRESULT SpErpMgr::mhGetExportBatches(const std::wstring& database, std::vector<SpErpMgrNS::ExportBatch>* batches) {
    if (!batches) return E_POINTER;
    try {
        std::vector<SpErpMgrNS::ExportBatch> read;
        const HRESULT hr = ForEachRow(
            manager_, database, L"SELECT Id, Name, OutputFolder, Enabled FROM ErpExportBatches ORDER BY Id", {},
            [&](BoundStatement& rows) {
                SpErpMgrNS::ExportBatch batch;
                int32_t enabled = 0;
                HRESULT got;
                if (FAILED(got = Int32(rows, 1, &batch.id)) || FAILED(got = Text(rows, 2, &batch.name)) ||
                    FAILED(got = Text(rows, 3, &batch.outputFolder)) || FAILED(got = Int32(rows, 4, &enabled)))
                    return got;
                batch.enabled = enabled != 0;
                read.push_back(std::move(batch));
                return S_OK;
            });
        if (FAILED(hr)) return hr;
        *batches = std::move(read);
        return S_OK;
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
}

// Reserved operations count too, because a reservation sets Serial and leaves Exported at 0 until
// mhConfirmExport.
HRESULT SpErpMgr::mhCountPendingOperations(const std::wstring& database, int32_t batchId, int64_t* count) {
    if (!count) return E_POINTER;
    try {
        int64_t found = 0;
        const HRESULT hr =
            ForEachRow(manager_, database, L"SELECT COUNT(*) FROM ErpExportQueue WHERE BatchId = ? AND Exported = 0",
                       {Bound::Int(batchId)}, [&](BoundStatement& rows) { return Int64(rows, 1, &found); });
        if (FAILED(hr)) return hr;
        *count = found;
        return S_OK;
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
}

HRESULT SpErpMgr::mhGetLastExportSerial(const std::wstring& database, uint64_t* serial) {
    if (!serial) return E_POINTER;
    try {
        // MAX over an empty table is NULL, which COALESCE turns into 0. Written is not looked at,
        // so a serial that was reserved but never confirmed still counts: with files 3 (written)
        // and 7 (not written) the result is 7.
        int64_t found = 0;
        const HRESULT hr = ForEachRow(manager_, database, L"SELECT COALESCE(MAX(Serial), 0) FROM ErpExportFiles", {},
                                      [&](BoundStatement& rows) { return Int64(rows, 1, &found); });
        if (FAILED(hr)) return hr;
        *serial = found > 0 ? static_cast<uint64_t>(found) : 0;
        return S_OK;
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
}

HRESULT SpErpMgr::mhReserveExport(const std::wstring& database, int32_t batchId, uint64_t serial,
                                  const std::wstring& fileName) {
    // 0 is what mhGetLastExportSerial reports for "no file yet", so it cannot be a file's serial.
    // A value above INT64_MAX would turn negative in the cast below.
    if (serial == 0 || serial > static_cast<uint64_t>(INT64_MAX)) return E_INVALIDARG;
    try {
        const Bound number = Bound::Int64(static_cast<int64_t>(serial));
        return Transaction(manager_, database, [&](Writer& write) {
            // The file row goes in first, so a serial already taken fails here before the queue is
            // touched.
            HRESULT hr = write(L"INSERT INTO ErpExportFiles (Serial, BatchId, FileName, Written) VALUES (?, ?, ?, 0)",
                               {number, Bound::Int(batchId), Bound::Text(fileName)});
            // The update does not ask whether a row already has a serial, so operations of an
            // unconfirmed export move to the new one. If operations 1 and 2 carry serial 5 and
            // operation 3 is new, reserving 6 gives all three serial 6, and reading serial 5 then
            // finds none of them.
            if (SUCCEEDED(hr))
                hr = write(L"UPDATE ErpExportQueue SET Serial = ? WHERE BatchId = ? AND Exported = 0",
                           {number, Bound::Int(batchId)});
            return hr;
        });
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
}

HRESULT SpErpMgr::mhGetReservedOperations(const std::wstring& database, uint64_t serial,
                                          std::vector<SpErpMgrNS::ExportOperation>* operations) {
    if (!operations) return E_POINTER;
    try {
        // Exported rows are filtered out, so the operations must be read before mhConfirmExport;
        // afterwards the same serial yields an empty list.
        std::vector<SpErpMgrNS::ExportOperation> read;
        const HRESULT hr = ForEachRow(
            manager_, database,
            L"SELECT Id, BatchId, Kind, ParentItem, ChildItem, Quantity, Position, Level, DocumentId "
            L"FROM ErpExportQueue WHERE Serial = ? AND Exported = 0 ORDER BY Id",
            {Bound::Int64(static_cast<int64_t>(serial))}, [&](BoundStatement& rows) {
                SpErpMgrNS::ExportOperation operation;
                const HRESULT got = ReadOperation(rows, &operation);
                if (SUCCEEDED(got)) read.push_back(std::move(operation));
                return got;
            });
        if (FAILED(hr)) return hr;
        *operations = std::move(read);
        return S_OK;
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
}

HRESULT SpErpMgr::mhConfirmExport(const std::wstring& database, uint64_t serial) {
    try {
        const Bound number = Bound::Int64(static_cast<int64_t>(serial));
        return Transaction(manager_, database, [&](Writer& write) {
            // Until this commits, the operations stay pending and the next mhReserveExport of
            // their batch takes them again. Both updates share a transaction so that a file is
            // never marked written while its operations are still waiting, or the reverse.
            HRESULT hr = write(L"UPDATE ErpExportQueue SET Exported = 1 WHERE Serial = ? AND Exported = 0", {number});
            if (SUCCEEDED(hr)) hr = write(L"UPDATE ErpExportFiles SET Written = 1 WHERE Serial = ?", {number});
            return hr;
        });
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
}

HRESULT SpErpMgr::mhQueueOperation(const std::wstring& database, const SpErpMgrNS::ExportOperation& operation) {
    try {
        int64_t batches = 0;
        HRESULT hr = ForEachRow(manager_, database, L"SELECT COUNT(*) FROM ErpExportBatches WHERE Id = ?",
                                {Bound::Int(operation.batchId)},
                                [&](BoundStatement& rows) { return Int64(rows, 1, &batches); });
        if (FAILED(hr)) return hr;
        // Without this test a missing batch would not be told apart from a database failure by its
        // code.
        if (batches == 0) return E_INVALIDARG;
        return Transaction(manager_, database, [&](Writer& write) {
            // Id, Serial and Exported are not named, so the table supplies them; operation.id is
            // not used.
            return write(L"INSERT INTO ErpExportQueue (BatchId, Kind, ParentItem, ChildItem, Quantity, Position, Level, "
                         L"DocumentId) VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
                         {Bound::Int(operation.batchId), Bound::Int(operation.kind), Bound::Text(operation.parentItem),
                          Bound::Text(operation.childItem), Bound::Int(operation.quantity),
                          Bound::Int(operation.position), Bound::Int(operation.level),
                          Bound::Int64(operation.documentId)});
        });
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
}

HRESULT SpErpMgr::mhStoreImportValues(const std::wstring& database, int32_t ruleId, const std::wstring& fileName,
                                      const std::vector<SpErpMgrNS::ImportValue>& values) {
    try {
        return Transaction(manager_, database, [&](Writer& write) {
            for (const SpErpMgrNS::ImportValue& value : values) {
                // The delete matches item and name but not the rule, so a value stored by another
                // rule is replaced as well. When a file holds the same item and name twice, the
                // later entry wins: 5 followed by 7 leaves 7.
                HRESULT hr = write(L"DELETE FROM ErpImportValues WHERE ItemNumber = ? AND Name = ?",
                                   {Bound::Text(value.item), Bound::Text(value.name)});
                if (SUCCEEDED(hr))
                    hr = write(L"INSERT INTO ErpImportValues (ItemNumber, Name, Value, RuleId, SourceFile) "
                               L"VALUES (?, ?, ?, ?, ?)",
                               {Bound::Text(value.item), Bound::Text(value.name), Bound::Text(value.value),
                                Bound::Int(ruleId), Bound::Text(fileName)});
                // Stops at the first failure, and the rollback also undoes the values before it:
                // if the third of five fails, the first two keep their old values.
                if (FAILED(hr)) return hr;
            }
            return S_OK;
        });
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
}
