// A shared object that is no in-process server: it has no DllGetClassObject.
extern "C" int TesmiraNoEntryPoint() { return 1; }
