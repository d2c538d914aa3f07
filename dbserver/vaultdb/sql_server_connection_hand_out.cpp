// The savepoint that tells whether a mail procedure's hand-out is still inside the service's
// transaction: a COMMIT or ROLLBACK of the procedure itself ends the transaction and with it
// every savepoint, so releasing the mark fails exactly when the hand-out can no longer be
// rolled back.
#include "dbserver/vaultdb/sql_server_connection.h"

namespace {

constexpr wchar_t kMark[] = L"SAVEPOINT TesmiraHandOut";
constexpr wchar_t kRelease[] = L"RELEASE SAVEPOINT TesmiraHandOut";

}  // namespace

bool SqlServerConnection::mbMarkHandOut() {
    try {
        return SUCCEEDED(mroLink().Execute(kMark));
    } catch (const _com_error&) {
        return false;
    }
}

bool SqlServerConnection::mbHandOutStillOpen() {
    try {
        return SUCCEEDED(mroLink().Execute(kRelease));
    } catch (const _com_error&) {
        return false;
    }
}
