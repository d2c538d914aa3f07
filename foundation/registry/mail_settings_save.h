#pragma once
// The writer of the mail-service settings, used by the configuration tool.
//
// A save writes into the MailService key (made when missing), in this order: the password's
// secret (named by PasswordKey, holding Password), then User, Password (the secret's name),
// PollInterval, AllowedNotificationsTime, EventPollInterval, Language and Server; strings with
// their terminator. It is all or nothing: when any step fails, the values written before it
// and the secret are put back as they were before the save (a value that did not exist is
// removed again), as far as the registry and the store still take writes, and the result is
// false. The password is never logged; the copy of the old secret a save holds is wiped.
#include "foundation/registry/mail_settings.h"

// Values a save leaves exactly as they are stored, because the caller could not read them and
// so has nothing true to write back.
struct MailSettingsKeep {
    bool password = false;  // the value Password and the secret it names
    bool server = false;    // the value Server
};

// Writes `settings` as described above, leaving what `keep` names untouched. MailSettings::mbSave
// is this with nothing kept.
bool SaveMailSettings(const MailSettings& settings, const MailSettingsKeep& keep);
