/* CW tone decoder: follows the level of one FFT bin of the general input (the
   keyed tone of a Morse signal) and hands the host a queue of levels (one per
   decoding FFT), a scrolling trace of them and a wider 0..2000 Hz spectrum; plus
   the library's Morse code table and a Goertzel over 16-bit stereo (I/Q) blocks. */
#ifndef TARVIK_CW_H
#define TARVIK_CW_H

#include <stdint.h>

#include "tarvik_api.h"

TARVIK_EXTERN_C_BEGIN

/* Starts the decoder thread on the general input ring. spectrum: 1000 doubles or
   null; trace: 2000 doubles (newest level at entry 1500); spectrumFftSize a power
   of two 128..262,144, spectrumWidth 1..20,000 points over 0..2000 Hz. Returns 0,
   or -1 when it runs already or an argument is bad. */
TARVIK_API int32_t CreateCwDecoderBackgroundThread(double *spectrum, double *trace, int32_t spectrumFftSize,
                                                   int32_t spectrumWidth);
/* Ends the thread (waits for it). Returns 0. */
TARVIK_API int32_t QuitCwDecodingStuff(void);
/* fftSize a power of two 128..262,144, sampleRate 1000..384,000, samplesPerFft
   1..fftSize; applied at the thread's next pass. 0, or -1 (nothing changes). */
TARVIK_API int32_t SetCwDecoder(int32_t fftSize, int32_t sampleRate, int32_t samplesPerFft);
/* The bin followed, 0..fftSize/2 - 1 (initially 345). 0, or -1. */
TARVIK_API int32_t SetCwDecodeBin(int32_t bin);
/* Oldest queued level (dB) and removes it; -999.0 when none. The queue keeps the
   newest 10,000 levels. */
TARVIK_API double GetDemodFifoValue(void);
/* Pattern of a character ('1' dot, '2' dash; upper case only), NUL-terminated in
   out (at least 7 bytes); "" for characters without one. */
TARVIK_API void ToMorseString(int32_t character, char *out);
/* Builds (once) and logs the keying patterns of codes 0..127. */
TARVIK_API void BuildMorseArray(void);
/* Keying pattern of a character from BuildMorseArray ("000", "1110" per dash,
   "10" per dot, "00"), or null. */
TARVIK_API const char *TarvikMorseKeying(int32_t character);
/* Per block b = 0..count-1 the magnitude (x 2 / n) of one DFT bin of left + j right
   over the n frames from frame trunc((b + 1) step); samples must hold
   trunc(count x step) + n frames. Returns the largest value; 0 for count 0. */
TARVIK_API double GoertzelProcessMemoryBlock(const int16_t *samples, double *out, uint32_t n, uint32_t count,
                                             double sampleRate, double frequency, double step);
/* The same with the frame count of samples: a block that would read past it gets 0. */
TARVIK_API double TarvikGoertzelBlocks(const int16_t *samples, uint64_t frames, double *out, uint32_t n,
                                       uint32_t count, double sampleRate, double frequency, double step);

TARVIK_EXTERN_C_END

#endif
