#include "dbserver/mailsender/mail_road.h"

#include "dbserver/mailsender/default_sender_address.h"

HRESULT CreateMailPlugin(MailPlugin** plugin) {
    return MailPluginCreateInstance(CLSID_MailPlugin, IID_MailPlugin, reinterpret_cast<void**>(plugin));
}

MailRoad::MailRoad() : senderAddress(DefaultSenderAddress()) {}
