#pragma once
// The string manager of the product suite, as far as this system calls it: the administration
// texts of section "TS" of source "TesmiraAdmin" that the client version test shows. This
// stand-in knows their English texts and no translations.
//
// Any thread may call it; the texts are constant.

// The text `id` of `section` of `source`: the manager's own text when it has one, else
// `defaultText` (which may be null). The pointer stays valid for the life of the process
// (or, for `defaultText`, as long as the caller's text).
const wchar_t* TSS_internal(unsigned id, const wchar_t* section, const wchar_t* source, const wchar_t* defaultText);
