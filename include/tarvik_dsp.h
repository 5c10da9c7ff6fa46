/* DSP toolkit: reusable processing units, each a heap record made by its _Init
   function and used through functions named after the unit.

   Sections, in order:
     1. fractional resampler (RESAMPLER_UNIT)
     2. FFT unit, double precision (FFT_UNIT), and its radix-4 transform routines
     3. FFT unit, single precision (FFT_UNIT_SINGLE), and its routines
     4. FIR filter unit (FIR_UNIT)
     5. IIR filter designer (mk_filter) and its complex helpers
   Further units (fast FIR, decimation, AGC, demodulator) follow at the end.

   Sizes and counts passed in are checked: a unit never reads or writes outside
   its own buffers or outside the lengths the comments below give for the caller's
   arrays. Complex samples are interleaved pairs, in-phase (real) part first. */
#ifndef TARVIK_DSP_H
#define TARVIK_DSP_H

#include <stdint.h>

#include "tarvik_api.h"

TARVIK_EXTERN_C_BEGIN

/* ==== 1. Fractional resampler ====================================================
   Converts a stream from one rate to another by any ratio = input rate / output
   rate, with a 28-tap Blackman-Harris windowed sinc read from a table sampled every
   1/10,000 of an input sample. The last 28 inputs are carried from one call to the
   next, so block boundaries are seamless; the output is delayed by 14 input samples
   (the first 14 outputs after init come from silence).

   The output array must hold count / ratio + 1 outputs (pairs for the complex and
   stereo flavours). A call is refused (returns 0, nothing changes) when the unit or
   an array is null, count is above the unit's maxLength, or ratio is not a finite
   number above 0, or when the outputs would not fit in an int. count <= 0 produces
   nothing and changes nothing. */

#define TARVIK_RESAMPLER_TAPS 28
#define TARVIK_RESAMPLER_TABLE_SIZE 280001

typedef struct RESAMPLER_UNIT {
    double position;          /* time of the next output, in input samples from the
                                 start of the current block's history; 0.0 after init */
    const double *sincTable;  /* the kernel, TARVIK_RESAMPLER_TABLE_SIZE entries; one
                                 read-only table shared by all units */
    double *inputBuffer;      /* (maxLength + 28) complex pairs: entries 0..27 hold the
                                 last 28 inputs of the previous call */
    int32_t maxLength;        /* the largest count a call may pass */
} RESAMPLER_UNIT;

/* New unit for calls of up to maxLength inputs (maxLength < 1 is taken as 1); null
   when memory could not be had. Free it with FractionalResamplerUnit_FreeMemory and
   then free(). */
TARVIK_API RESAMPLER_UNIT *FractionalResamplerUnit_Init(int32_t maxLength);

/* Releases the buffer and nulls the pointers (the record itself stays; later calls
   on it are refused). A null unit is ignored. */
TARVIK_API void FractionalResamplerUnit_FreeMemory(RESAMPLER_UNIT *unit);

/* Complex in (count pairs), complex out. Returns the number of pairs written. */
TARVIK_API int32_t FractionalResamplerUnit_ResampleLength(RESAMPLER_UNIT *unit, int32_t count, const double *in,
                                                          double *out, double ratio);

/* Complex in, 16-bit pairs out: both parts times gain, limited to -32767..32767,
   truncated toward zero, written in swapped order (out[2k] from the imaginary part,
   out[2k+1] from the real part). Returns the number of pairs written. */
TARVIK_API int32_t FractionalResamplerUnit_ResampleStereoLength(RESAMPLER_UNIT *unit, int32_t count,
                                                                const double *in, int16_t *out, double ratio,
                                                                double gain);

/* Real in (count samples), real out. Returns the number of outputs written. */
TARVIK_API int32_t FractionalResamplerUnit_ResampleRealLength(RESAMPLER_UNIT *unit, int32_t count, const double *in,
                                                              double *out, double ratio);

/* Real in, 16-bit out: y times gain, limited to -32767..32767, truncated toward zero
   (a NaN gives 0). Returns the number of outputs written. */
TARVIK_API int32_t FractionalResamplerUnit_ResampleShortLength(RESAMPLER_UNIT *unit, int32_t count, const double *in,
                                                               int16_t *out, double ratio, double gain);

TARVIK_EXTERN_C_END

#endif
