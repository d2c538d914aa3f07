/*
 * Connects to a database server and hands out, by number, the procedure objects that work over
 * that one connection. mhCreate opens the connection and builds the objects; mpoGetProcedure gives
 * them out while the connection stands. SpMasterDb keeps a reference to its manager, asks it for
 * the connection on every call, selects the master database there and turns the rows into records
 * that the caller frees.
 */
#include "suite/querant/sp_mgr.h"

#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "foundation/odbc/db_errors.h"
#include "platform/com/com_error.h"
#include "platform/com/task_memory.h"
#include "suite/querant/sp_card_lists.h"
#include "suite/querant/sp_erp_mgr.h"
#include "suite/querant/stmt_use_db.h"

namespace {

constexpr wchar_t kMasterDatabase[] = L"TesmiraMasterDb";

// Copies `text` with its NUL when it fits.
bool CopyName(wchar_t (&target)[FileVaultInfo::kNameChars], BSTR text) {
    // A null BSTR has length 0 and gives an empty name. The limit leaves room for the NUL: 259
    // characters fit, 260 are refused. A NUL inside the text is refused too, since readers of the
    // record would see a shortened name.
    const size_t length = SysStringLen(text);
    if (length >= FileVaultInfo::kNameChars || (text && std::wmemchr(text, L'\0', length))) return false;
    if (length) std::wmemcpy(target, text, length);
    target[length] = L'\0';
    return true;
}

class OwnedText {
public:
    ~OwnedText() { SysFreeString(text_); }
    BSTR* out() {
        // Frees the text of an earlier call first, so the same object can be handed to several
        // reads.
        SysFreeString(text_);
        text_ = nullptr;
        return &text_;
    }
    BSTR get() const { return text_; }

private:
    BSTR text_ = nullptr;
};

}  // namespace

HRESULT SpMasterDb::mhGetVaults(Lst<FileVaultInfo*>& vaults, const wchar_t* /*database*/) {
    IDbDirectAccess* connection = manager_.mpoConnection();
    if (!connection) return E_DB_ACCESS;
    std::vector<FileVaultInfo*> found;
    auto discard = [&found] {
        for (FileVaultInfo* record : found) CoTaskMemFree(record);
    };
    try {
        // The connection is shared by the procedure objects, so another database may be current
        // when this runs.
        if (HRESULT hr = connection->Execute(SqlToolsNS::UseDbText(kMasterDatabase).c_str()); FAILED(hr)) return hr;
        CComPtr<IDbDirectAccessResult> result;
        if (HRESULT hr = connection->Query(L"SELECT VaultName, DatabaseName FROM FileVaults", &result); FAILED(hr))
            return hr;
        CComPtr<IDbDirectAccessNoScrollResult> rows;
        if (HRESULT hr = result.QueryInterface(&rows); FAILED(hr)) return hr;
        VARIANT_BOOL hasRow = VARIANT_FALSE;
        HRESULT hr = rows->Fetch(&hasRow);
        while (SUCCEEDED(hr) && hasRow) {
            OwnedText vault, database;
            if (FAILED(hr = rows->GetString(1, vault.out())) || FAILED(hr = rows->GetString(2, database.out()))) break;
            auto* record = static_cast<FileVaultInfo*>(CoTaskMemAlloc(sizeof(FileVaultInfo)));
            if (!record) {
                hr = E_OUTOFMEMORY;
                break;
            }
            // CoTaskMemAlloc leaves the memory uninitialised; zeroing it gives the characters
            // after each NUL a defined value.
            std::memset(record, 0, sizeof *record);
            if (CopyName(record->vaultName, vault.get()) && CopyName(record->databaseName, database.get()))
                found.push_back(record);
            else
                CoTaskMemFree(record);
            // A failed fetch ends the loop through its condition and is handled below, together
            // with the breaks.
            hr = rows->Fetch(&hasRow);
        }
        if (FAILED(hr)) {
            discard();
            return hr;
        }
        // The list takes the records only once all of them were read, so a failure leaves it
        // as it was.
        size_t added = 0;
        try {
            for (; added < found.size(); ++added) vaults.AddTail(found[added]);
        } catch (const _com_error& error) {
            // Takes back just the records appended here. If the third of five fails, `added` is 2:
            // two leave the tail, then all five are freed.
            for (size_t i = 0; i < added; ++i) vaults.RemoveTail();
            discard();
            return error.Error();
        }
        return S_OK;
    } catch (const std::bad_alloc&) {
        discard();
        return E_OUTOFMEMORY;
    }
}

SpMgr::SpMgr() = default;
SpMgr::~SpMgr() = default;

SpMgr* SpMgr::Create() { return new (std::nothrow) SpMgr(); }

LONG SpMgr::AddRef() { return ++refs_; }

LONG SpMgr::Release() {
    // The count is kept in a local because refs_ is gone after the delete.
    const LONG left = --refs_;
    if (left == 0) delete this;
    return left;
}

HRESULT SpMgr::mhCreate(SpDbType type, const SpConnectInfo& info) {
    if (type != kSpDbSqlServer) return E_INVALIDARG;
    // The objects go before the connection they work over. A failure from here on leaves the
    // manager unconnected.
    masterDb_.reset();
    cardLists_.reset();
    erpMgr_.reset();
    connection_.Release();
    try {
        CDbDirectAccessImpl* raw = nullptr;
        if (HRESULT hr = CDbDirectAccessImpl::CreateInstance(&raw); FAILED(hr)) return hr;
        CComPtr<CDbDirectAccessImpl> connection(raw);
        if (HRESULT hr = connection->mhOpen(info.server.c_str(), info.database.c_str(), info.user.c_str(),
                                            info.password.c_str(), 0);
            FAILED(hr))
            return hr;
        masterDb_ = std::make_unique<SpMasterDb>(*this);
        cardLists_ = std::make_unique<SpCardLists>(*this);
        erpMgr_ = std::make_unique<SpErpMgr>(*this);
        // Set last, because mpoGetProcedure tests connection_: no object is given out until all
        // three exist.
        connection_ = std::move(connection);
        return S_OK;
    } catch (const std::bad_alloc&) {
        masterDb_.reset();
        cardLists_.reset();
        erpMgr_.reset();
        return E_OUTOFMEMORY;
    }
}

// The pointer carries no type, so the caller must cast it to exactly the class that belongs to the
// number.
void* SpMgr::mpoGetProcedure(int index) const {
    if (!connection_) return nullptr;
    if (index == kMasterDb) return masterDb_.get();
    if (index == kCardLists) return cardLists_.get();
    if (index == kErpMgr) return erpMgr_.get();
    return nullptr;
}
