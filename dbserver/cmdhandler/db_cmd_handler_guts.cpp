/*
 * Reads a version and a command number from the request, runs the matching handler, and writes a
 * result followed by its output. Handlers report failure by throwing; the catch blocks turn that
 * into an error reply.
 */
#include "dbserver/cmdhandler/db_cmd_handler_guts.h"

#include <exception>

#include "dbserver/cmdhandler/index_admin_access.h"
#include "foundation/registry/product.h"
#include "platform/core/winerror.h"

namespace {

constexpr wchar_t kInvalidArguments[] = L"Invalid arguments to database server.";

}  // namespace

DbCmdHandlerGuts::DbCmdHandlerGuts(const CString& sqlServer, IDbConnector& sqlConnector)
    : sqlServer_(sqlServer), host_(HostOfSqlServer(sqlServer)), sqlConnector_(sqlConnector) {}

DbCmdHandlerGuts::~DbCmdHandlerGuts() = default;

void DbCmdHandlerGuts::mvWriteResult(HRESULT hr, const wchar_t* text, Blob& reply) {
    try {
        reply << static_cast<int32_t>(hr) << CString(text);
    } catch (const std::exception&) {
        // The reply stays as far as it got: there is nothing left to report the failure with.
    }
}

void DbCmdHandlerGuts::mvHandleCommand(Blob& request, Blob& reply) {
    // A failure after the success result was written replaces the whole reply.
    const DWORD start = reply.size;
    // Rewinds both size and position, so the error result overwrites whatever was written since
    // entry.
    auto restart = [&] {
        reply.size = start;
        reply.position = start;
    };
    try {
        // Eight bytes hold the two int32 values read below. The position is compared first, so the
        // subtraction is never made with a position past the end.
        if (request.position > request.size || request.size - request.position < 8)
            RaiseIfFailed(E_INVALIDARG, kInvalidArguments);
        int32_t version = 0, command = 0;
        request >> version;
        if (version != 1) RaiseIfFailed(E_INVALIDARG, kInvalidArguments);
        request >> command;
        // Output is collected apart from the reply, because the success result must precede it and
        // is known only once the handler has returned.
        auto output = std::make_unique<Blob>();
        mvDispatch(command, request, *output);
        reply << static_cast<int32_t>(S_OK) << CString();
        if (output->size > 0) reply.mvWrite(output->data, output->size);
    } catch (const _com_error& error) {
        restart();
        mvWriteResult(error.Error(), error.Description(), reply);
    } catch (const std::exception&) {
        // Every standard exception that gets here is answered as out of memory, whatever its type.
        restart();
        mvWriteResult(E_OUTOFMEMORY, GetProductDisplayName(kDefaultProductDisplayName) + L" Database server out of memory.",
                      reply);
    } catch (...) {
        restart();
        mvWriteResult(E_UNEXPECTED, nullptr, reply);
    }
}

// A number outside 1 to 7, such as 8, leaves the switch and is answered with E_INVALIDARG.
void DbCmdHandlerGuts::mvDispatch(int32_t command, Blob& request, Blob& output) {
    switch (command) {
        case 1: return mvHandleAddIndexCatalog(request, output);
        case 2: return mvHandleRemoveIndexCatalog(request, output);
        case 3: return mvHandleAddIndexScope(request, output);
        case 4: return mvHandleStartIndexing(request, output);
        case 5: return mvHandleReflectCommand(request, output);
        case 6: return mvHandleGetIndexScopes(request, output);
        case 7: return mvHandleTestMail(request, output);
    }
    RaiseIfFailed(E_INVALIDARG, kInvalidArguments);
}
