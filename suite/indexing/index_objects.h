#pragma once
// The indexing service's COM classes. Callers outside this folder see only the interfaces of
// index_admin.h and the factory functions.
#include <string>
#include <vector>

#include "suite/indexing/index_admin.h"
#include "suite/indexing/index_object.h"
#include "suite/indexing/index_state.h"

namespace indexing {

class AdminIndexServerObject final : public IndexObject<IAdminIndexServer> {
public:
    HRESULT put_MachineName(BSTR machine) override;
    HRESULT get_MachineName(BSTR* machine) override;
    HRESULT AddCatalog(BSTR name, BSTR location, IDispatch** catalog) override;
    HRESULT RemoveCatalog(BSTR name, VARIANT_BOOL deleteDirectory) override;
    HRESULT GetCatalogByName(BSTR name, IDispatch** catalog) override;
    HRESULT Start() override;
    HRESULT Stop() override;
    HRESULT IsRunning(VARIANT_BOOL* running) override;

private:
    HRESULT mhSetRunning(bool running);

    std::wstring machine_;
};

class CatalogObject final : public IndexObject<ICatAdm> {
public:
    explicit CatalogObject(std::wstring name) : name_(std::move(name)) {}

    HRESULT AddScope(BSTR path, VARIANT_BOOL exclude, VARIANT logon, VARIANT password, IDispatch** scope) override;
    HRESULT GetScopeByPath(BSTR path, IDispatch** scope) override;
    HRESULT GetScopeByAlias(BSTR alias, IDispatch** scope) override;
    HRESULT FindFirstScope(VARIANT_BOOL* found) override;
    HRESULT FindNextScope(VARIANT_BOOL* found) override;
    HRESULT GetScope(IDispatch** scope) override;
    HRESULT get_CatalogName(BSTR* name) override;
    HRESULT get_CatalogLocation(BSTR* location) override;

private:
    // The state now and this catalog in it; ERROR_NOT_FOUND once it is gone.
    HRESULT mhRead(IndexState& state, CatalogRecord*& catalog);

    std::wstring name_;                  // as the state spells it
    std::vector<std::wstring> enumerated_;  // scope paths at FindFirstScope
    size_t position_ = 0;
};

class ScopeObject final : public IndexObject<IScopeAdm> {
public:
    ScopeObject(std::wstring catalog, std::wstring path) : catalog_(std::move(catalog)), path_(std::move(path)) {}

    HRESULT SetLogonInfo(BSTR logon, BSTR password) override;
    HRESULT get_Path(BSTR* path) override;
    HRESULT put_Path(BSTR path) override;
    HRESULT get_Alias(BSTR* alias) override;
    HRESULT put_Alias(BSTR alias) override;
    HRESULT get_Logon(BSTR* logon) override;
    HRESULT get_ExcludeScope(VARIANT_BOOL* exclude) override;

private:
    // Reads the scope as the state holds it now.
    HRESULT mhRead(ScopeRecord& scope);

    std::wstring catalog_;
    std::wstring path_;
};

}  // namespace indexing
