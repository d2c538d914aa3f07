#pragma once
// A program's localised texts: the sections of one or more ".Lan" string files, each a map
// from a numeric id to a text or to an alias that stands for the text of another (id, section).
//
// Loading only adds: an id that is already a text or an alias of its section ends that file's
// load with result 4, and entries read before any error stay loaded. Lookups only read.
// Pointers returned by mpoGetString point into this object and stay valid, unchanged, for the
// object's life (later loads add entries but never move or change existing ones).
//
// Threads: any number of lookups may run at once, also while another thread loads a file;
// a lookup then sees the tables either before or after that file's entries, never half a
// file's entry. Not copyable.
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>

class StrFile {
public:
    class Section {
    public:
        struct Alias {
            int id;
            std::wstring section;
        };
        virtual ~Section() = default;

        std::map<int, std::wstring> texts;
        std::map<int, Alias> aliases;
    };

    // Empty; the product display name that replaces the code word "Tesmira" in loaded texts
    // is read from the registry now (none: texts stay as written).
    StrFile();
    virtual ~StrFile();
    StrFile(const StrFile&) = delete;
    StrFile& operator=(const StrFile&) = delete;

    // Loads <folder>/<base>_<language>.Lan and then <folder>/StrWnd_<language>.Lan into this
    // object. language: the argument when given and not empty, else the HKCU product value
    // "Language", else "GB"; a code that is not 1 to 10 of [A-Za-z0-9_-] gives "GB".
    // base: the argument, else the program's file name without extension. folder: the
    // string-file location when useStringFileFolder is set, else the argument, else the
    // program's folder. True when the first file loaded with result 0; the second file's
    // result is not reported.
    bool mbLoadLanguage(const wchar_t* base, const wchar_t* folder, bool useStringFileFolder,
                        const wchar_t* language);

    // Reads and parses one file into this object: 0 loaded, 1 cannot be opened (also a path of
    // 260 or more UTF-16 units), 2 cannot be read, 3 syntax error, 4 id already defined in its
    // section, 5 the text ends inside a comment, text or alias id, 6 the text ends right after
    // an entry number or alias id. The file's name matches without regard to case inside its
    // folder when no file of the exact name exists.
    int miLoadFile(const wchar_t* path);

    // The text of (id, section), following aliases; null when there is none, also for an alias
    // chain that runs into a cycle. Section names compare case-sensitively.
    const wchar_t* mpoGetString(int id, const wchar_t* section) const;

    // The product display name taken when the object was made (empty when none).
    const std::wstring& productName() const { return productName_; }

private:
    int miParse(std::wstring_view text);
    void mvStoreText(int id, std::wstring_view text);

    std::map<std::wstring, std::unique_ptr<Section>, std::less<>> sections_;
    int currentId_ = -1;
    Section* currentSection_ = nullptr;
    std::wstring productName_;
    size_t aliasCount_ = 0;  // bounds an alias walk: a chain longer than this has a cycle
    mutable std::shared_mutex lock_;
};
