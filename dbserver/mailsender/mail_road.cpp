/*
 * Creates the plug-in through COM and fixes a road's sender address when the road is constructed.
 */
#include "dbserver/mailsender/mail_road.h"

#include "dbserver/mailsender/default_sender_address.h"
#include "platform/com/class_registry.h"

HRESULT CreateMailPlugin(MailPlugin** plugin) {
    return CoCreateInstance(CLSID_MailPlugin, nullptr, CLSCTX_ALL, IID_MailPlugin, reinterpret_cast<void**>(plugin));
}

MailRoad::MailRoad() : senderAddress(DefaultSenderAddress()) {}
