#pragma once
// The switches of TesmiraDbServer's command line.
#include <string_view>

enum class ServiceSwitch { None, UnregServer, RegServer, Service };

// A token starts after each '-' or '/' and runs to the end of the line; it is compared,
// in any letter case, with "UnregServer", "RegServer" and "Service". So a switch counts only
// when nothing follows it on the line. `commandLine` is the arguments after the program
// path, joined by blanks: the program path itself is never scanned.
ServiceSwitch ParseServiceSwitch(std::wstring_view commandLine);
