#include "tarvik_version.h"

// The version comes from the project's CMake version.
#ifndef TARVIK_VERSION_STRING
#define TARVIK_VERSION_STRING "0.0.0"
#endif

const char *TarvikVersion(void) { return TARVIK_VERSION_STRING; }
