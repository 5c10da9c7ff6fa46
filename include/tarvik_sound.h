/* Sound devices, the general input and output rings, and their helpers. */
#ifndef TARVIK_SOUND_H
#define TARVIK_SOUND_H

#include <stdint.h>

#include "tarvik_api.h"

TARVIK_EXTERN_C_BEGIN

/* ---- device list ------------------------------------------------------------------
   The table lists the machine's devices, then the library's virtual devices (WAV-file
   input, tone input, WAV-recording output, null output); at most 64. Devices are
   addressed by table index, by position in the input list or in the output list. */

/* Rebuilds the table; returns the number of devices. */
TARVIK_API uint32_t BuildSoundDeviceList(void);

/* info[6] = platform id, input channels, output channels, input-list entry and
   output-list entry at this same position, settable input gain (0/1). name receives
   the NUL-terminated device name (at most 1000 characters; 1001 bytes). Returns 0,
   or -1 (nothing written) for a table index outside the table. */
TARVIK_API int GetSoundDeviceInfo(uint32_t tableIndex, uint32_t info[6], char *name);

TARVIK_EXTERN_C_END

#endif
