#pragma once
// The product suite's localisation component, which hands out texts by string file, section
// and id. This stand-in reads "<file>_<language>.Lan" (the string-file format of StrFile) from
// the string-file folder, in the user-interface language of the calling user. When that file is
// not there, Open fails, and the callers use their built-in texts.
//
// An object is made for one thread (it needs a COM apartment on that thread) and freed by its
// last Release. Open may be called again to switch to another file. Built as the in-process
// server StringTableServer.so, which registers the class with regsvr32.
#include "foundation/errors/string_table_interface.h"

// Makes a new object and returns the asked-for interface (IUnknown or IStringTableServer) with
// one reference. CO_E_NOTINITIALIZED when the calling thread has no COM apartment,
// E_NOINTERFACE for another interface, E_OUTOFMEMORY.
HRESULT CreateStringTableServer(REFIID riid, void** object);
