/* SDRplay RSP receivers through the vendor's mir_sdr library (API 2.x), loaded at run
   time when present: without it every call fails cleanly ("not available" in the log)
   and the rest of the library is unaffected. The stream (2 MHz decimated by 32 =
   62,500 complex samples per second around 305 kHz) goes to the DGPS stream ring
   while start_dgps_sdrplay_listening (tarvik_dgps.h) is in force. */
#ifndef TARVIK_SDRPLAY_H
#define TARVIK_SDRPLAY_H

#include <stdint.h>

#include "tarvik_api.h"

TARVIK_EXTERN_C_BEGIN

/* Size of the serial and name buffers of GetSdrPlayDevice (texts are cut to fit). */
#define SDRPLAY_TEXT_SIZE 64

/* Loads the vendor library from path (null: the usual "libmirsdrapi-rsp.so") in place
   of any loaded before. Returns 0, or -1 when it cannot be loaded or lacks an entry
   point. */
TARVIK_API int SdrPlayLoadLibrary(const char *path);

/* Number of receivers (0 when none or no vendor library); the first one's serial and
   name go to serialOut and nameOut (SDRPLAY_TEXT_SIZE bytes each; nameOut may be
   null). -1 for a null serialOut. */
TARVIK_API int GetSdrPlayDevice(char *serialOut, char *nameOut);

/* Opens receiver 0 and starts the stream. Returns 0, the first non-zero vendor
   status, or -1 without the vendor library. */
TARVIK_API int SdrPlayReceive(void);

/* Gain mode, LNA state and gain reduction (dB): status of the vendor's re-init, -1
   without the library or a stream. */
TARVIK_API int SdrPlayReInit(int gainMode, int lnaState, int gainReduction);
/* AGC on (1) or off (0) with a set point (dBFS): the vendor's status, or -1. */
TARVIK_API int SdrPlaySetAgc(int enable, int setPoint, int lnaState);
/* Gain reduction and LNA gain reduction last reported by the receiver (dB). */
TARVIK_API uint32_t SdrPlay_get_gRdB(void);
TARVIK_API uint32_t SdrPlay_get_lnaGRdB(void);

/* The vendor library's callbacks: a stream packet of numSamples I and Q values, and a
   gain report. A packet with the reset or hardware-removed flag set is logged (the
   removed receiver ends the stream). */
TARVIK_API void streamCallback(int16_t *xi, int16_t *xq, uint32_t firstSampleNum, int32_t grChanged,
                               int32_t rfChanged, int32_t fsChanged, uint32_t numSamples, uint32_t reset,
                               uint32_t hwRemoved, void *context);
TARVIK_API void gainCallback(uint32_t gRdB, uint32_t lnaGRdB, void *context);

TARVIK_EXTERN_C_END

#endif
