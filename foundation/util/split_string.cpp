/*
 * Reads delimiter-ended lines from a stream: a,,b, gives a, an empty piece and b.
 */
#include "foundation/util/split_string.h"

#include <sstream>

void SplitString(const std::wstring& text, wchar_t delimiter, std::vector<std::wstring>& out) {
    std::wistringstream in(text);
    for (std::wstring piece; std::getline(in, piece, delimiter);) out.push_back(piece);
}
