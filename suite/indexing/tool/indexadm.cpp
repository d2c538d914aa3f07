// indexadm: prints the indexing service's state under the machine root (TESMIRA_ROOT).
//
//   indexadm list               whether the service runs, then every catalog with its scopes
//   indexadm catalogs           one line per catalog: name, tab, location
//   indexadm scopes CATALOG     one line per scope: path, alias, logon name, exclude flag
//
// Exit codes: 0 done, 1 the state cannot be read, 2 wrong usage, 3 no such catalog.
// Passwords are never shown: the service does not keep them on disk.
#include <cstdio>
#include <string>

#include "platform/core/utf16.h"
#include "platform/core/winerror.h"
#include "suite/indexing/index_state.h"

namespace {

using indexing::CatalogRecord;
using indexing::IndexState;
using indexing::ScopeRecord;

// Control characters of a name from outside are shown as '?', so that they cannot steer the
// terminal.
std::string U(const std::wstring& text) {
    std::wstring shown = text;
    for (wchar_t& c : shown)
        if (c < 0x20 || (c >= 0x7F && c < 0xA0)) c = L'?';
    return platform::ToUtf8(shown);
}

int Usage() {
    std::fputs("usage: indexadm list | catalogs | scopes CATALOG\n", stderr);
    return 2;
}

void PrintScope(const ScopeRecord& scope, const char* indent) {
    std::printf("%s%s\t%s\t%s\t%s\n", indent, U(scope.path).c_str(), U(scope.alias).c_str(), U(scope.logon).c_str(),
                scope.exclude ? "exclude" : "include");
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return Usage();
    const std::string command = argv[1];
    if (!((command == "list" || command == "catalogs") && argc == 2) && !(command == "scopes" && argc == 3))
        return Usage();
    IndexState state;
    std::wstring error;
    if (FAILED(indexing::ReadState(state, error))) {
        std::fprintf(stderr, "indexadm: %s\n", U(error).c_str());
        return 1;
    }
    if (command == "list") {
        std::printf("Indexing service: %s\n", state.running ? "running" : "stopped");
        for (const CatalogRecord& catalog : state.catalogs) {
            std::printf("Catalog %s\t%s\n", U(catalog.name).c_str(), U(catalog.location).c_str());
            for (const ScopeRecord& scope : catalog.scopes) PrintScope(scope, "    scope ");
        }
    } else if (command == "catalogs") {
        for (const CatalogRecord& catalog : state.catalogs)
            std::printf("%s\t%s\n", U(catalog.name).c_str(), U(catalog.location).c_str());
    } else {
        const CatalogRecord* catalog = state.mpoFindCatalog(platform::FromUtf8(argv[2]));
        if (!catalog) {
            std::fprintf(stderr, "indexadm: no catalog %s\n", argv[2]);
            return 3;
        }
        for (const ScopeRecord& scope : catalog->scopes) PrintScope(scope, "");
    }
    return 0;
}
