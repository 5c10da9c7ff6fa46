/* Morse front end: the keyed tone of a telegraphy signal is filtered, measured in
   10 ms slices and denoised; the host reads the raw and denoised slice powers and
   turns them into dots, dashes and text. Also the module's small signal helpers (dot
   products, squares, Goertzel tone detectors).

   The front end runs on the background thread it shares with the facsimile decoder
   (tarvik_fax.h): the same thread, run flag and recording hand-in (FaxDecodeBlock,
   StillDecodingFaxBlock, StopFaxDecodeBlock) and the same spectrum (GetFaxSpectrum).
   Audio is 44,100 samples per second. */
#ifndef TARVIK_MORSE_H
#define TARVIK_MORSE_H

#include <stdint.h>

#include "tarvik_api.h"

TARVIK_EXTERN_C_BEGIN

#define TARVIK_MORSE_OUTPUT_VALUES 32767 /* values each output array must hold */
#define TARVIK_MORSE_MAX_CORRLEN 5000    /* longest correlator (samples) */
#define TARVIK_MORSE_MAX_ORDER 255       /* highest filter order N (2N poles) */

/* Makes the output buffers and starts the shared thread in Morse mode (when it runs
   already it only switches to Morse). pixelBuffer is kept as the facsimile stream and
   not used by Morse. Returns 0, or the thread-creation error. */
TARVIK_API int CreateMorseBackgroundThread(uint8_t *pixelBuffer);
/* Ends the shared thread after its current pass and waits for it. Returns 0. */
TARVIK_API int QuitMorseStuff(void);

/* Designs the 2N-pole Butterworth band-pass between lowEdge and highEdge (fractions of
   the sample rate, 0 < low < high < 0.5, N 1..255) and the 10 ms correlator at the
   centre ((low + high) x 22050 Hz). reset non-zero clears the filter's history.
   Returns the filter's gain at the centre; 0.0 when the band cannot be designed (then
   only the correlator changes, when low + high lies in 0..1, and the previous filter
   stays). */
TARVIK_API double SetMorseFilter(int order, int reset, double lowEdge, double highEdge);
/* Weight of the total-variation denoiser (negative: 0). Returns 0. */
TARVIK_API int SetLambda(double lambda);
/* Processes count samples: AGC, filter, 10 ms slice powers, denoising, appended to the
   output (which saturates at 32,767 values, the last one overwritten). Samples after
   the last whole slice are not measured. Returns count, or 0 for a count below 1, a
   null pointer, or no output buffers (before CreateMorseBackgroundThread). */
TARVIK_API int MorseDemod(int count, const int16_t *samples);
/* Moves the waiting values into raw and denoised (each must hold 32,767 doubles) and
   returns their number; nothing is lost between the copy and the reset. */
TARVIK_API int GetMorseDemodSamples(double *raw, double *denoised);

/* out = argmin 1/2 sum (out - in)^2 + lambda sum |out[i+1] - out[i]| (Condat's direct
   algorithm; out may be in). Nothing for length < 1 or null pointers. */
TARVIK_API void TV1D_denoise(const double *input, double *output, int length, double lambda);

/* The character a pattern of dots and dashes reads as ('.' and '-', or '1' and '2'):
   A-Z, 0-9 and . , : ? ' - / ( ) " = + @ after ITU-R M.1677-1 (the library's keyers'
   table, read the recommendation's way); 0 for none or a null pointer. */
TARVIK_API int32_t TarvikMorseRead(const char *pattern);

/* Correlator of `length` samples (1..5000) at frequency Hz. Returns 0, or -1 (nothing
   changed) for a length outside 1..5000. */
TARVIK_API int InitCorrDemod(int length, double frequency);
/* Rebuilds the correlator tables from the current length and frequency. */
TARVIK_API int corr_demod_init(void);
/* Writes the power I^2 + Q^2 of each whole block of the correlator's length in `in`
   to out; returns the number of blocks (0 before a correlator is set). */
TARVIK_API int corr_demod(const double *in, double *out, int count);

/* Dot products sum a[i] b[i] (0 for a count of 0) and squares. */
TARVIK_API double mac(const double *a, const double *b, uint32_t count);
TARVIK_API double fmac(const double *a, const double *b, uint32_t count);
TARVIK_API double fsqr(double x);
TARVIK_API double ffsqr(double x);
/* Goertzel power of n samples with coefficient w = 2 cos(2 pi k / n); 0 for n < 1. */
TARVIK_API double GGoertzel(int n, const int64_t *samples, double w);
/* 2 cos(2 pi k / n), k = trunc(n x frequency / rate + 0.5); 0 for n < 1 or rate <= 0. */
TARVIK_API double CalcGCoef(int n, double frequency, double rate);
/* Goertzel power of the samples at the bin nearest frequency. */
TARVIK_API double FindGTone(int n, const int64_t *samples, double frequency, double rate);

TARVIK_EXTERN_C_END

#endif
