/*
 * Starts the database server program: a register or unregister switch is carried out and ends the
 * process, otherwise the registry entry under AppID decides how g_Module runs. A LocalService text
 * there leads to the service dispatcher; without it, or when the dispatcher cannot start, Run is
 * called directly.
 */
#include "dbserver/service/command_line.h"
#include "dbserver/service/service_module.h"
#include "foundation/registry/registry.h"
#include "platform/registry/registry_api.h"

int wWinMain(void* /*instance*/, void* /*previousInstance*/, LPWSTR commandLine, int /*showCommand*/) {
    g_Module.Init();
    switch (ParseServiceSwitch(commandLine ? commandLine : L"")) {
        case ServiceSwitch::UnregServer: return g_Module.UnregisterServer();
        case ServiceSwitch::RegServer: return g_Module.RegisterServer(TRUE, FALSE);
        case ServiceSwitch::Service: return g_Module.RegisterServer(TRUE, TRUE);
        case ServiceSwitch::None: break;
    }

    Registry appIds, appId;
    if (!appIds.mbOpen(HKEY_CLASSES_ROOT, L"AppID", KEY_READ, 0)) return appIds.lastResult;
    if (!appId.mbOpen(appIds.key, kAppIdText, KEY_READ, 0)) return appId.lastResult;

    // The text does not matter, only that a string of at most 260 characters is there.
    BYTE value[260 * 2];
    DWORD size = sizeof value;
    DWORD type = REG_NONE;
    // size counts bytes (520 here). A longer text gives ERROR_MORE_DATA, which counts as not being
    // a service.
    LONG result = RegQueryValueExW(appId.key, L"LocalService", nullptr, &type, value, &size);
    g_Module.mvSetIsService(result == ERROR_SUCCESS && (type == REG_SZ || type == REG_EXPAND_SZ));

    if (g_Module.mbIsService()) {
        std::wstring name = g_Module.mpoServiceName();
        // The null entry ends the table. name must outlive the dispatcher call, which blocks while
        // the service runs.
        SERVICE_TABLE_ENTRYW table[] = {{name.data(), CServiceModule::_ServiceMain}, {nullptr, nullptr}};
        if (!StartServiceCtrlDispatcherW(table)) {
            // Not started by the service manager: run as a plain process.
            g_Module.mvSetIsService(FALSE);
            g_Module.Run();
        }
    } else {
        g_Module.Run();
    }
    return static_cast<int>(g_Module.moStatus().dwWin32ExitCode);
}
