/*
 * Does the appending for Str; each += returns the object itself, so appends can be chained.
 */
#include "foundation/util/str.h"

Str::Str(const Str& s, const wchar_t* tail) : text(s.text) {
    if (tail) text += tail;
}

Str& Str::operator+=(const Str& other) {
    text += other.text;
    return *this;
}

Str& Str::operator+=(const wchar_t* tail) {
    if (tail) text += tail;
    return *this;
}
