/*
 * Finds an icon in a fixed table by name and size code and returns a pointer into that table, so
 * nothing is allocated.
 */
#include "suite/pictorin/pictorin.h"

#include <cwchar>

#include "suite/pictorin/pictorin_images.h"

namespace {

struct Entry {
    const wchar_t* name;
    unsigned int sizeCode;
    PictorinIcon icon;
};

const Entry kIcons[] = {
    {L"PNG_INBOX", 1, {pictorin_images::kInbox16, sizeof pictorin_images::kInbox16}},
    {L"PNG_INBOX", 3, {pictorin_images::kInbox32, sizeof pictorin_images::kInbox32}},
};

}  // namespace

extern "C" const PictorinIcon* ghLoadZQPngImageIconAsPerDPI(
    const wchar_t* name, unsigned int sizeCode) {
    if (!name) return nullptr;
    // The name is compared case-sensitively, and no other size is offered in place of a missing
    // one.
    for (const Entry& entry : kIcons)
        if (entry.sizeCode == sizeCode && std::wcscmp(entry.name, name) == 0) return &entry.icon;
    return nullptr;
}
