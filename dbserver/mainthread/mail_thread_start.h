#pragma once
// Starting the main mail thread in the program, and the platform's forms of its parts.
#include <functional>
#include <memory>

#include "dbserver/mainthread/mail_thread_parts.h"

// Makes the parts of the thread; the program's composition sets it before the shell runs.
using MailThreadPartsFactory = std::function<MailThreadParts()>;
void SetMailThreadPartsFactory(MailThreadPartsFactory factory);

// The thread's start routine: a single-threaded apartment, a MainMailThread over the parts
// the factory makes, its procedure, and its result (nothing reads it).
unsigned MailThreadStart(void* unused);

// Starts the thread suspended (the shell resumes it once it stored the handle and id).
// Null with GetLastError set when no thread can be started or no factory was set.
HANDLE BeginMailThread(DWORD* threadId);

// The parts every composition of the program uses as they are.
std::unique_ptr<IMailThreadHost> MakeServiceModuleHost();         // over g_Module
std::unique_ptr<IMailThreadWaits> MakePlatformWaits();             // MsgWaitForMultipleObjects...
std::unique_ptr<IMailSettingsSource> MakeRegistrySettingsSource();  // MailSettings::mbRead...
std::unique_ptr<IServiceStringFile> MakeServiceStringFile();        // "DodeZeziVivivev"
