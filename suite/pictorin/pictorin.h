#pragma once
// Pictorin, the product's icon library, as a shared object ("Pictorin.so") in the install
// folder. Its one export used here gives an icon by name and size code; the stand-in carries the
// PNG images of the icons it knows. An icon handle points into the library and stays valid
// while the library is loaded; the caller does not free it.
extern "C" {

// An icon: one PNG image.
struct PictorinIcon {
    const unsigned char* png;
    unsigned int size;  // bytes
};

// The icon `name` at size code `sizeCode` (1: 16 pixels, 3: 32 pixels), or null when the library
// has no such icon or size. Any thread may call it.
__attribute__((visibility("default"))) const PictorinIcon* ghLoadZQPngImageIconAsPerDPI(const wchar_t* name, unsigned int sizeCode);
}
