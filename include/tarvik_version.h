/* Library version. */
#ifndef TARVIK_VERSION_H
#define TARVIK_VERSION_H

#include "tarvik_api.h"

TARVIK_EXTERN_C_BEGIN

/* The library's version as "major.minor.patch". */
TARVIK_API const char *TarvikVersion(void);

TARVIK_EXTERN_C_END

#endif
