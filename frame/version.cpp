#include "tarvik_version.h"

const char *TarvikVersion(void) { return "0.1.0"; }
