// toml++'s compiled half, built into the program instead of loaded from its shared library: that
// library costs every start of the command line its loading and symbol binding. The headers are
// used as the shared build's users see them (TOML_HEADER_ONLY=0), so every other object is the same
// either way; this file defines what the library would export. The checking build links the shared
// library instead (NUVREL_TOML_SHARED): the sanitizers trip on this code's own white-space table.
#ifndef NUVREL_TOML_SHARED
#define TOML_IMPLEMENTATION
#include <toml++/toml.h>
#endif
