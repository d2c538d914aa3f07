/*
 * Finds the first switch on the command line, scanning from the left.
 */
#include "dbserver/service/command_line.h"

#include "platform/core/casefold.h"

ServiceSwitch ParseServiceSwitch(std::wstring_view commandLine) {
    for (size_t i = 0; i < commandLine.size(); ++i) {
        if (commandLine[i] != L'-' && commandLine[i] != L'/') continue;
        // In "-x /Service" the first token is "x /Service", which matches nothing; the scan goes
        // on and finds "Service".
        std::wstring_view token = commandLine.substr(i + 1);
        if (platform::EqualsNoCase(token, L"UnregServer")) return ServiceSwitch::UnregServer;
        if (platform::EqualsNoCase(token, L"RegServer")) return ServiceSwitch::RegServer;
        if (platform::EqualsNoCase(token, L"Service")) return ServiceSwitch::Service;
    }
    return ServiceSwitch::None;
}
