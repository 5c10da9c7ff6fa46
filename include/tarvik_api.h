/* Shared definitions of the exported C interface of libtarvik. */
#ifndef TARVIK_API_H
#define TARVIK_API_H

/* Marks a function or object the library exports. Every marked name must also
   be listed in include/exports.txt, which the linker's version script is made of. */
#if defined(TARVIK_BUILDING_LIBRARY)
#define TARVIK_API __attribute__((visibility("default")))
#else
#define TARVIK_API
#endif

#ifdef __cplusplus
#define TARVIK_EXTERN_C_BEGIN extern "C" {
#define TARVIK_EXTERN_C_END }
#else
#define TARVIK_EXTERN_C_BEGIN
#define TARVIK_EXTERN_C_END
#endif

/* Number of decoder instances of each text-decoder family (decoder numbers 0..31). */
#define TARVIK_DECODER_COUNT 32

#endif
