// Runs one request of an archive server through the command handler: the request's framing,
// the choice of the command, each command's arguments and the reply. An input is a script of
// four bytes (cmd_handler_script.h) followed by the request blob.
//
// The handler's outside components are stand-ins driven by the script, so a run opens no
// connection, sends no mail and writes nothing but the registry of its private machine root:
// the indexing service is FuzzIndexing.so, registered in that root in place of the real one;
// the mail plug-in's objects are made in place of the plug-in's classes; the test mail's SQL
// account check connects to a database in memory; and the queuing of a reflected command for
// the vault's other archive servers is taken over here instead of going to the reflectors.
//
// Every reply must keep its layout: the result and the message; output only after a success
// (with an empty message), and then the output of that command.
#include <dlfcn.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include "dbserver/archive/archive_server_connections.h"
#include "dbserver/cmdhandler/db_cmd_handler_guts.h"
#include "dbserver/cmdhandler/test_mail.h"
#include "foundation/odbc/db_errors.h"
#include "foundation/util/com_errors.h"
#include "foundation/util/guid_to_string.h"
#include "platform/com/apartment.h"
#include "platform/com/class_registry.h"
#include "suite/mailplugin/mail_plugin.h"
#include "suite/mailplugin/plugin_object.h"
#include "tests/dbserver/vaultdb/recording_db.h"
#include "tests/fuzz/blob_input.h"
#include "tests/fuzz/cmd_handler_script.h"
#include "tests/fuzz/fuzz_folder.h"

namespace {

constexpr wchar_t kSqlServer[] = L"SQLHOST\\INST1";
// The vault of the seed corpus's reflected commands, and the archive servers indexed for it
// (two pairs of one server whose port changed).
constexpr GUID kVault = {0x03020100, 0x0504, 0x0706, {0x08, 0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F}};
const struct {
    const wchar_t* name;
    LONG port;
} kVaultServers[] = {{L"Arc0", 3030}, {L"ARC1", 3031}, {L"Arc2", 3032}, {L"arc2", 4032}};

FuzzScript gScript;
IFuzzIndexingScript* gIndexing = nullptr;
unsigned gMessageCalls = 0;

[[noreturn]] void Abort(const char* what) {
    std::fprintf(stderr, "cmd_handler_fuzz: %s\n", what);
    std::abort();
}

// The plug-in's objects, answering as the script says.
class ScriptedConnection final : public mailplugin::PluginObject<MailConnection> {
public:
    ScriptedConnection() : PluginObject(L"MailConnection") {}
    HRESULT Reserved3() override { return E_NOTIMPL; }
    HRESULT Reserved4() override { return E_NOTIMPL; }
    HRESULT Connect(BSTR) override { return gScript.Has(kConnectFails) ? E_FAIL : S_OK; }
    HRESULT Send(MailMessage* message) override {
        if (!message) return E_INVALIDARG;
        return gScript.Has(kSendFails) ? E_FAIL : S_OK;
    }
    HRESULT Reserved7() override { return E_NOTIMPL; }
    HRESULT GetLastError(BSTR* text) override {
        if (!text) return E_POINTER;
        *text = nullptr;
        switch (gScript.Field(kLastError)) {
            case 0: *text = SysAllocString(L"550 Mailbox unavailable"); return S_OK;
            case 1: return S_FALSE;
            case 2: *text = SysAllocString(L"refused 100% of %s and %d"); return S_OK;
            default: return Fail(E_OUTOFMEMORY, L"No error text.");
        }
    }
};

class ScriptedMessage final : public mailplugin::PluginObject<MailMessage> {
public:
    ScriptedMessage() : PluginObject(L"MailMessage") {}
    HRESULT SetBody(BSTR) override { return Call(); }
    HRESULT SetSender(BSTR, BSTR, LONG kind) override { return kind == MAILPLUGIN_SENDER_FROM ? Call() : E_INVALIDARG; }
    HRESULT SetRecipients(BSTR, LONG) override { return Call(); }
    HRESULT PrepareRecipients() override { return Call(); }
    HRESULT SetSubject(BSTR) override { return Call(); }

private:
    HRESULT Call() {
        return ++gMessageCalls == gScript.Field(kMessageFailAt) ? Fail(E_INVALIDARG, L"Line breaks are not allowed.")
                                                                 : S_OK;
    }
};

HRESULT CreateScriptedMailObject(REFCLSID clsid, REFIID iid, void** object) {
    const bool connection = clsid == CLSID_MailConnection;
    if (gScript.Has(connection ? kConnectionClassFails : kMessageClassFails)) return REGDB_E_CLASSNOTREG;
    if (gScript.Has(kMailObjectsNull)) return S_OK;
    IUnknown* made = connection ? static_cast<IUnknown*>(static_cast<MailConnection*>(new ScriptedConnection))
                                : static_cast<IUnknown*>(static_cast<MailMessage*>(new ScriptedMessage));
    const HRESULT hr = made->QueryInterface(iid, object);
    made->Release();
    return hr;
}

// The handler, with the queuing of reflected commands taken here.
class HarnessGuts final : public DbCmdHandlerGuts {
public:
    using DbCmdHandlerGuts::DbCmdHandlerGuts;

    void mvReflectToServer(const std::shared_ptr<ReflectedCmd>& command, const std::pair<CString, LONG>&) override {
        if (!command) Abort("a null reflected command was queued");
        if (++queued_ == gScript.Field(kReflectFailAt))
            ThrowComErrorWithDescription(E_OUTOFMEMORY, L"Out of memory in ASCommandReflectors::moGetReflector");
    }

private:
    unsigned queued_ = 0;
};

// The reply must hold the result, the message and, after a success only, the output of the
// command: texts for commands 6 (triples ended by one empty text) and 7 (one text), nothing
// for the others.
void CheckReply(Blob& reply, int32_t command) {
    reply.position = 0;
    int32_t result = 0;
    CString message;
    try {
        reply >> result >> message;
    } catch (const std::runtime_error&) {
        Abort("the reply has no result and message");
    }
    if (result != 0) {
        if (reply.position != reply.size) Abort("a failed reply carries output");
        return;
    }
    if (!message.IsEmpty()) Abort("a successful reply carries a message");
    try {
        if (command == 6) {
            CString path, alias, logon;
            for (;;) {
                reply >> path;
                if (path.IsEmpty()) break;
                reply >> alias >> logon;
            }
        } else if (command == 7) {
            CString text;
            reply >> text;
            if (text.IsEmpty()) Abort("a test mail replied an empty result text");
        }
    } catch (const std::runtime_error&) {
        Abort("a successful reply's output is cut short");
    }
    if (reply.position != reply.size) Abort("a successful reply carries more than its command's output");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzzing::UseOwnRootUnlessGiven();
    if (FAILED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED))) Abort("no COM apartment");
    // Registered as regsvr32 registers a server, into the root of this run.
    void* server = dlopen(TESMIRA_FUZZ_INDEXING_SERVER, RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
    auto registerServer = server ? reinterpret_cast<DllRegisterServerFunction>(dlsym(server, "DllRegisterServer")) : nullptr;
    if (!registerServer || FAILED(registerServer())) Abort("the stand-in indexing server cannot be registered");
    if (FAILED(CoGetClassObject(CLSID_AdminIndexServer, CLSCTX_INPROC_SERVER, nullptr, uuidof<IFuzzIndexingScript>(),
                                reinterpret_cast<void**>(&gIndexing))) ||
        !gIndexing)
        Abort("the registered indexing server is not the stand-in");
    SetMailObjectCreator(&CreateScriptedMailObject);
    auto set = ArchiveServerConnectionsHolder::moGetConnection(kSqlServer);
    for (const auto& server : kVaultServers) {
        ArchiveServerRecord record;
        record.name = server.name;
        record.port = server.port;
        record.vaultGuid = kVault;
        set->mvIndexVaultServer(record);
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 4) return 0;
    gScript.bits = uint32_t(data[0]) | uint32_t(data[1]) << 8 | uint32_t(data[2]) << 16 | uint32_t(data[3]) << 24;
    gMessageCalls = 0;
    gIndexing->SetScript(gScript.bits);
    vaultdbtest::RecordingConnector database;
    if (gScript.Has(kSqlLoginFails)) database.openResult = E_DB_LOGIN_FAILED;

    Blob request;
    LoadBlob(request, data + 4, size - 4);
    int32_t command = 0;
    if (request.size >= 8) std::memcpy(&command, request.data + 4, sizeof command);
    HarnessGuts handler(kSqlServer, database);
    handler.mvSetLink(CommandLink{L"Arc0", GuidToString(kVault) + L"\n"});
    Blob reply;
    handler.mvHandleCommand(request, reply);
    CheckReply(reply, command);
    return 0;
}
