// Allocations that Qt, its platform plug-ins and the font libraries keep for the life of the
// process; the leak checker of the sanitizer build is told to ignore them.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libQt5Core\n"
           "leak:libQt5Gui\n"
           "leak:libQt5Widgets\n"
           "leak:libqoffscreen\n"
           "leak:libqxcb\n"
           "leak:libfontconfig\n"
           "leak:libfreetype\n";
}
