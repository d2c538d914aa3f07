#pragma once
// The program's composition of the main mail thread's parts.
#include "dbserver/mainthread/mail_thread_parts.h"

MailThreadParts MakeProgramMailThreadParts();
