/*
 * Creates a temporary folder, points TESMIRA_ROOT at it, and undoes both on destruction.
 */
#include "tests/support/temp_root.h"

#include <cstdlib>
#include <filesystem>
#include <stdexcept>

namespace testsupport {

TempRoot::TempRoot() {
    // mkdtemp replaces the X's in place, so this string then holds the real path.
    std::string tmpl = (std::filesystem::temp_directory_path() / "tesmira-test-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
    if (const char* old = std::getenv("TESMIRA_ROOT")) {
        previous_ = old;
        hadPrevious_ = true;
    }
    setenv("TESMIRA_ROOT", path_.c_str(), 1);
}

TempRoot::~TempRoot() {
    if (hadPrevious_)
        setenv("TESMIRA_ROOT", previous_.c_str(), 1);
    else
        unsetenv("TESMIRA_ROOT");
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

}  // namespace testsupport
