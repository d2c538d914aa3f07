/*
 * Derives a blank-free sender address from the current product display name on request.
 */
#include "dbserver/mailsender/default_sender_address.h"

#include "foundation/registry/product.h"

CString DefaultSenderAddress() {
    CString text = GetProductDisplayName(kDefaultProductDisplayName);
    text += L"@noreply";
    text.Replace(L' ', L'_');
    return text;
}
