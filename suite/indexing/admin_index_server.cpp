/*
 * Keeps the shared list of catalogs and the running flag. Each change is a lambda that UpdateState
 * runs on the current state, while lookups load a copy of their own with ReadState. A catalog's
 * folder is made while its change is still pending, and removed only once a removal is written or
 * when adding the catalog fails afterwards.
 */
#include "platform/core/winerror.h"
#include "suite/indexing/catalog_folder.h"
#include "suite/indexing/index_objects.h"
#include "suite/indexing/index_state.h"
#include "suite/indexing/local_machine.h"
#include "suite/indexing/logon_passwords.h"

namespace indexing {

namespace {

// As HRESULTs these count as failures: Win32 error 1168 becomes 0x80070490, which FAILED catches,
// while a bare 1168 would pass for success.
constexpr HRESULT kNotFound = HRESULT_FROM_WIN32(ERROR_NOT_FOUND);
constexpr HRESULT kExists = HRESULT_FROM_WIN32(ERROR_ALREADY_EXISTS);

}  // namespace

HRESULT AdminIndexServerObject::put_MachineName(BSTR machine) {
    std::wstring name = BstrText(machine);
    if (!IsLocalMachine(name))
        return ReportError(HRESULT_FROM_WIN32(RPC_S_SERVER_UNAVAILABLE), L"The RPC server is unavailable.");
    machine_ = std::move(name);
    return S_OK;
}

HRESULT AdminIndexServerObject::get_MachineName(BSTR* machine) { return OutText(machine_, machine); }

HRESULT AdminIndexServerObject::AddCatalog(BSTR name, BSTR location, IDispatch** catalog) {
    if (catalog) *catalog = nullptr;
    const std::wstring catalogName = BstrText(name), folder = BstrText(location);
    if (catalogName.empty()) return ReportError(E_INVALIDARG, L"A catalog needs a name.");
    CatalogRecord added;
    bool markerWritten = false;
    std::wstring error;
    HRESULT hr = UpdateState(
        [&](IndexState& state, std::wstring& why) {
            // Checked inside the change, against the state about to be replaced; a check made
            // beforehand could miss a catalog that another process adds in between.
            if (state.mpoFindCatalog(catalogName)) {
                why = L"A catalog of this name exists already.";
                return kExists;
            }
            added.name = catalogName;
            added.location = folder;
            if (HRESULT made = MakeCatalogFolder(folder, catalogName, &added.madeFolder, why); FAILED(made))
                return made;
            // Set only once the marker is this catalog's own. When the location is taken,
            // MakeCatalogFolder fails with added.location already filled in, and without this flag
            // the cleanup below would delete the other catalog's marker.
            markerWritten = true;
            state.catalogs.push_back(added);
            return S_OK;
        },
        error);
    if (FAILED(hr)) {
        // The state was not written: the folder goes again, so that a retry finds none.
        if (markerWritten) RemoveCatalogFolder(added);
        return ReportError(hr, error);
    }
    if (HRESULT handed = HandOut<CatalogObject>(catalog, catalogName); FAILED(handed))
        return ReportError(handed, L"Out of memory.");
    return S_OK;
}

HRESULT AdminIndexServerObject::RemoveCatalog(BSTR name, VARIANT_BOOL deleteDirectory) {
    const std::wstring catalogName = BstrText(name);
    CatalogRecord removed;
    std::wstring error;
    HRESULT hr = UpdateState(
        [&](IndexState& state, std::wstring& why) {
            CatalogRecord* found = state.mpoFindCatalog(catalogName);
            if (!found) {
                why = L"The catalog does not exist.";
                return kNotFound;
            }
            removed = *found;
            // The pointer's distance from data() is the index, so a record at data() + 2 erases
            // element 2. The copy above must come first, since erasing moves the later records
            // down over this one.
            state.catalogs.erase(state.catalogs.begin() + (found - state.catalogs.data()));
            return S_OK;
        },
        error);
    if (FAILED(hr)) return ReportError(hr, error);
    // Takes the stored spelling: names match without letter case, so the caller's text may differ
    // from the name under which AddScope filed the passwords.
    ForgetLogonPasswords(removed.name);
    // Comes after the state is written, so a failed removal leaves the catalog its folder and
    // marker.
    if (deleteDirectory) RemoveCatalogFolder(removed);
    return S_OK;
}

HRESULT AdminIndexServerObject::GetCatalogByName(BSTR name, IDispatch** catalog) {
    if (!catalog) return E_POINTER;
    *catalog = nullptr;
    IndexState state;
    std::wstring error;
    if (HRESULT hr = ReadState(state, error); FAILED(hr)) return ReportError(hr, error);
    const CatalogRecord* found = state.mpoFindCatalog(BstrText(name));
    if (!found) return ReportError(kNotFound, L"The catalog does not exist.");
    if (HRESULT hr = HandOut<CatalogObject>(catalog, found->name); FAILED(hr)) return ReportError(hr, L"Out of memory.");
    return S_OK;
}

HRESULT AdminIndexServerObject::mhSetRunning(bool running) {
    std::wstring error;
    HRESULT hr = UpdateState(
        [&](IndexState& state, std::wstring&) {
            // Start and Stop record this flag and IsRunning reads it back; repeating either call
            // is no error.
            state.running = running;
            return S_OK;
        },
        error);
    return FAILED(hr) ? ReportError(hr, error) : S_OK;
}

HRESULT AdminIndexServerObject::Start() { return mhSetRunning(true); }

HRESULT AdminIndexServerObject::Stop() { return mhSetRunning(false); }

HRESULT AdminIndexServerObject::IsRunning(VARIANT_BOOL* running) {
    if (!running) return E_POINTER;
    IndexState state;
    std::wstring error;
    if (HRESULT hr = ReadState(state, error); FAILED(hr)) return ReportError(hr, error);
    *running = state.running ? VARIANT_TRUE : VARIANT_FALSE;
    return S_OK;
}

}  // namespace indexing
