#pragma once
// Splitting a text at a delimiter character.
#include <string>
#include <vector>

// Appends the pieces of `text` between delimiters to `out`, which is not cleared first.
// Consecutive delimiters give empty pieces, a delimiter at the very end gives no empty last
// piece, the empty text gives none, and pieces are not trimmed.
void SplitString(const std::wstring& text, wchar_t delimiter, std::vector<std::wstring>& out);
