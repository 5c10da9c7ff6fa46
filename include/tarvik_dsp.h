/* DSP toolkit: reusable processing units, each a heap record made by its _Init
   function and used through functions named after the unit.

   Sections, in order:
     1. fractional resampler (RESAMPLER_UNIT)
     2. FFT unit, double precision (FFT_UNIT), and its radix-4 transform routines
     3. FFT unit, single precision (FFT_UNIT_SINGLE), and its routines
     4. FIR filter unit (FIR_UNIT)
     5. IIR filter designer (mk_filter), its complex helpers, FIR shaping filters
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
   rate, with a 28-tap Blackman-Harris windowed sinc evaluated at the fractional
   output instant (the kernel is also published as a table sampled every 1/10,000 of
   an input sample, sincTable). The last 28 inputs are carried from one call to the
   next, so block boundaries are seamless; the output is delayed by 14 input samples
   (the first 14 outputs after init come from silence).

   The output array must hold count / ratio + 1 outputs (pairs for the complex and
   stereo flavours). A call is refused (returns 0, nothing changes) when the unit or
   an array is null, count is above the unit's maxLength, or ratio is not a number
   above 0 and at most 65536, or when the outputs would not fit in an int. count <= 0 produces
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

/* ==== 2. FFT unit, double precision ===============================================
   A complex FFT of N points (N a power of two, 128..2^25) in place, a display path
   that keeps a log-power spectrum in bels of N bins with 0 Hz at index N/2 (index m
   holds frequency bin m - N/2), and a screen conversion of a span of it onto a plot.

   Transform conventions: FftUnit_FwdFFT gives X[k] = sum x[j]·exp(+2πi·jk/N),
   FftUnit_RevFFT the same with exp(-2πi·jk/N); neither scales (forward then reverse
   multiplies by N). Level: each bin is P = log10(re² + im² + powerFloor) +
   dBCompensation bels, with dBCompensation = (maxInputdB - 20·log10(N·16383.5))·0.1
   and powerFloor chosen so that a silent bin reads -22 bels (-220 dB).

   Sizes: a size is clamped to 128..2^25 and rounded down to a power of two; a size
   of 0 changes nothing, a negative size is refused. Display calls take at most N
   samples of a block (count is clamped to N); a shorter block is padded with zeros.

   Threads: the display, size and window operations of one unit belong to one
   thread; the screen conversion may run on another. A per-unit lock keeps a resize
   or FftUnit_FreeMemory from freeing arrays the screen conversion is reading. */

#define TARVIK_FFT_MIN_SIZE 128
#define TARVIK_FFT_MAX_SIZE 33554432

struct TarvikFftLock; /* private */

typedef struct FFT_UNIT {
    uint8_t overload;         /* 1 when a sample of the last FftUnit_PutInDisplayFFT_Cute
                                 block had Q above 32000 (or Q not a number) */
    uint8_t invert;           /* 1 mirrors the spectrum left to right on screen */
    int32_t aveCount;         /* transforms since the last reset, up to aveSize */
    uint32_t fftCount;        /* transforms counted since creation (wraps) */
    int32_t fftSize;          /* N */
    int32_t builtSize;        /* N the tables were built for; 0 forces a rebuild */
    int32_t aveSize;          /* at least 1 */
    int32_t lastStartFreq, lastStopFreq; /* span (Hz) of the last screen conversion */
    int32_t startBin, stopBin;           /* the bins they map to, 0..N-1 */
    int32_t plotWidth;                   /* pixel width of the last screen conversion */
    int32_t displaySize;      /* N the display buffer exists for; 0 for none */
    double powerFloor;
    double dBCompensation;    /* bels */
    double maxInputdB;
    double sampleRate;        /* Hz, to map frequencies to bins */
    int32_t *workArea;        /* 2 + floor(sqrt(N)) entries; [0] = N/2, [1] = 1 when built */
    int32_t *translateTable;  /* translateSize entries: pixel to bin, or bin to pixel */
    double *sinCosTable;      /* N/2: twiddles of FftUnit_FwdFFT (made by makewt(N/2)) */
    double *windowTable;      /* N window weights */
    double *powerSpectrum;    /* N bins, bels */
    double *fftBuffer;        /* 2N: work buffer of FftUnit_PutInDisplayFFT_Cute */
    double *displayBuffer;    /* 2N: work buffer of the other display flavours */
    int32_t translateSize;    /* max(20000, N) */
    struct TarvikFftLock *lock;
} FFT_UNIT;

/* New unit of N 2048 at sample rate 1000 with the flat-top window; null when memory
   could not be had. Release it with FftUnit_Destroy. */
TARVIK_API FFT_UNIT *FftUnit_Init(void);

/* Sets N (see Sizes), the invert flag, the level and the sample rate. When N and
   maxInputdB are unchanged only the spectrum and the counts are cleared (the window
   stays); otherwise the tables are rebuilt and the flat-top window (type 6) is set. */
TARVIK_API void FftUnit_SetFFTParamsSize(FFT_UNIT *unit, int32_t size, int32_t invert, double maxInputdB,
                                         double sampleRate);

/* aveSize = ave (1 when ave < 1); clears the spectrum and the counts. */
TARVIK_API void FftUnit_SetFFTAve(FFT_UNIT *unit, int32_t ave);

/* Clears the spectrum to 0.0 and the counts. */
TARVIK_API void FftUnit_ResetFFT(FFT_UNIT *unit);

/* Window type 0 rectangular, 1 Hann ×2, 2 Hamming ×1.852, 3 Blackman-Nuttall ×2.8,
   4 Blackman-Harris ×2.82, 5 Nuttall ×2.8, 6 HFT90D flat top; other values change
   nothing. Set it after the size: a rebuild restores the flat top. */
TARVIK_API void FftUnit_Set_Window(FFT_UNIT *unit, int32_t windowType);

/* Frees every buffer and nulls the pointers; the unit does nothing until the next
   FftUnit_SetFFTParamsSize rebuilds it. */
TARVIK_API void FftUnit_FreeMemory(FFT_UNIT *unit);

/* FftUnit_FreeMemory, then frees the record. A null unit is ignored. */
TARVIK_API void FftUnit_Destroy(FFT_UNIT *unit);

/* Display path: window `count` complex samples (I then Q), transform, and store the
   log-power spectrum. These four flavours differ only in the sample type; they do
   not change overload, fftCount or aveCount and return fftCount. A null sample
   pointer returns 0 and does nothing. */
TARVIK_API uint32_t FftUnit_PutInDisplayFFT(FFT_UNIT *unit, int32_t count, const double *iq);
TARVIK_API uint32_t FftUnit_PutInDisplayFFT_Single(FFT_UNIT *unit, int32_t count, const float *iq);
TARVIK_API uint32_t FftUnit_PutInDisplayFFT_short(FFT_UNIT *unit, int32_t count, const int16_t *iq);
TARVIK_API uint32_t FftUnit_PutInDisplayFFT_Double(FFT_UNIT *unit, int32_t count, const double *iq);

/* The same display path through FftUnit_CpxFFT: sets overload when a Q exceeds
   32000 (or is not a number), counts the transform and returns fftCount after it.
   count < 1 transforms the work buffer as it stands. */
TARVIK_API uint32_t FftUnit_PutInDisplayFFT_Cute(FFT_UNIT *unit, int32_t count, const double *iq);

/* Screen conversion of startFreq..stopFreq (Hz from the centre) onto plotWidth
   pixels: outY[x] gets the height offset from the top (maxdB gives 0, mindB gives
   maxHeight, clamped to 0..maxHeight) and outdB[x] the level in dB. When the span
   holds more bins than pixels each pixel shows its strongest bin and the last bin
   lands on pixel plotWidth itself: outY and outdB must hold plotWidth + 1 entries.
   plotWidth is limited to translateSize. A bin that is not a number reads as the
   floor (-220 dB); maxdB equal to mindB draws everything at or above maxdB at 0 and
   the rest at maxHeight. Returns overload. */
TARVIK_API uint8_t FftUnit_GetScreenIntegerFFTDataMaxHeight(FFT_UNIT *unit, int32_t maxHeight, int32_t plotWidth,
                                                            int32_t startFreq, int32_t stopFreq, int32_t *outY,
                                                            double *outdB, double maxdB, double mindB);

/* Transforms of the unit's N on 2N interleaved doubles, in place. FftUnit_FwdFFT also
   counts and refreshes powerSpectrum from its result (as FftUnit_CpxFFT). */
TARVIK_API void FftUnit_FwdFFT(FFT_UNIT *unit, double *a);
TARVIK_API void FftUnit_RevFFT(FFT_UNIT *unit, double *a);

/* Forward butterflies on bit-reversed data of n = 2N doubles with twiddles w, then
   counts and stores the log powers: slot k goes to powerSpectrum[(k + N/2) mod N]
   (when N equals the unit's size). */
TARVIK_API void FftUnit_CpxFFT(FFT_UNIT *unit, int32_t n, double *a, double *w);

/* Post-processing of a real transform (rftfsub) that also counts and stores the log
   power of slot k, (a[2k], a[2k+1]), in powerSpectrum[k] for k below n/2 and N. */
TARVIK_API void FftUnit_rftfsub(FFT_UNIT *unit, int32_t n, double *a, int32_t nc, double *c);

/* The radix-4 routines. n counts doubles (n/2 complex points) and must be a power of
   two of at least 4, else the call does nothing. makewt(nw, ip, w) builds nw
   twiddles (w: nw doubles) for transforms of n = 2·nw; makect(nc, ip, c) the nc-entry
   cosine table of rftfsub; ip holds at least 2 entries. bitrv2/bitrv2conj put the
   points in bit-reversed order (bitrv2conj also conjugates); cftfsub then gives the
   forward transform, cftbsub after bitrv2conj the reverse one; cft1st and cftmdl
   are cftfsub's first and middle radix-4 stages. FftUnit_cftbsub is cftbsub. */
TARVIK_API void makewt(int32_t nw, int32_t *ip, double *w);
TARVIK_API void makect(int32_t nc, int32_t *ip, double *c);
TARVIK_API void bitrv2(int32_t n, int32_t *ip, double *a);
TARVIK_API void bitrv2conj(int32_t n, int32_t *ip, double *a);
TARVIK_API void cft1st(int32_t n, double *a, double *w);
TARVIK_API void cftmdl(int32_t n, int32_t l, double *a, double *w);
TARVIK_API void cftfsub(int32_t n, double *a, double *w);
TARVIK_API void cftbsub(int32_t n, double *a, double *w);
TARVIK_API void FftUnit_cftbsub(int32_t n, double *a, double *w);

/* ==== 3. FFT unit, single precision ===============================================
   FFT_UNIT in f32 for callers that hold f32 samples: the same operations with the
   suffix _Single, the same transform, windows (constants at single precision),
   level scaling (logarithms in double of f32 sums) and screen conversion (in f32),
   and only the display path of FftUnit_PutInDisplayFFT_Cute. The size is unsigned:
   values of 2^31 and above are refused. */

typedef struct FFT_UNIT_SINGLE {
    uint8_t overload;
    uint8_t invert;
    int32_t aveCount;
    uint32_t fftCount;
    int32_t fftSize;
    int32_t builtSize;
    int32_t aveSize;
    int32_t lastStartFreq, lastStopFreq;
    int32_t startBin, stopBin;
    int32_t plotWidth;
    float powerFloor;
    float dBCompensation;
    float maxInputdB;
    float sampleRate;
    int32_t *workArea;
    int32_t *translateTable;
    float *sinCosTable;
    float *windowTable;
    float *powerSpectrum;
    float *fftBuffer;
    int32_t translateSize;
    struct TarvikFftLock *lock;
} FFT_UNIT_SINGLE;

TARVIK_API FFT_UNIT_SINGLE *FftUnit_Single_Init(void);
TARVIK_API void FftUnit_Single_SetFFTParamsSize(FFT_UNIT_SINGLE *unit, uint32_t size, int32_t invert,
                                                float maxInputdB, float sampleRate);
TARVIK_API void FftUnit_Single_SetFFTAve(FFT_UNIT_SINGLE *unit, int32_t ave);
TARVIK_API void FftUnit_Single_ResetFFT(FFT_UNIT_SINGLE *unit);
TARVIK_API void FftUnit_Single_Set_Window(FFT_UNIT_SINGLE *unit, int32_t windowType);
TARVIK_API void FftUnit_Single_FreeMemory(FFT_UNIT_SINGLE *unit);
TARVIK_API void FftUnit_Single_Destroy(FFT_UNIT_SINGLE *unit);
/* count f32 I/Q pairs (count < 1 transforms the work buffer as it stands). */
TARVIK_API uint32_t FftUnit_Single_PutInDisplayFFT(FFT_UNIT_SINGLE *unit, int32_t count, const float *iq);
/* outY and outdB must hold plotWidth + 1 entries, as for the double unit. */
TARVIK_API uint8_t FftUnit_Single_GetScreenIntegerFFTDataMaxHeight(FFT_UNIT_SINGLE *unit, int32_t maxHeight,
                                                                   int32_t plotWidth, int32_t startFreq,
                                                                   int32_t stopFreq, int32_t *outY, float *outdB,
                                                                   float maxdB, float mindB);
TARVIK_API void FftUnit_Single_FwdFFT(FFT_UNIT_SINGLE *unit, float *a);
TARVIK_API void FftUnit_Single_RevFFT(FFT_UNIT_SINGLE *unit, float *a);
TARVIK_API void FftUnit_Single_CpxFFT(FFT_UNIT_SINGLE *unit, int32_t n, float *a, float *w);
TARVIK_API void FftUnit_Single_rftfsub(FFT_UNIT_SINGLE *unit, int32_t n, float *a, int32_t nc, float *c);

/* The radix-4 routines on f32 arrays (twiddle step 0.7853982/nwh at single precision). */
TARVIK_API void makewt_Single(int32_t nw, int32_t *ip, float *w);
TARVIK_API void makect_Single(int32_t nc, int32_t *ip, float *c);
TARVIK_API void bitrv2_Single(int32_t n, int32_t *ip, float *a);
TARVIK_API void bitrv2conj_Single(int32_t n, int32_t *ip, float *a);
TARVIK_API void cft1st_Single(int32_t n, float *a, float *w);
TARVIK_API void cftmdl_Single(int32_t n, int32_t l, float *a, float *w);
TARVIK_API void cftfsub_Single(int32_t n, float *a, float *w);
TARVIK_API void cftbsub_Single(int32_t n, float *a, float *w);
TARVIK_API void FftUnit_Single_cftbsub(int32_t n, float *a, float *w);

/* ==== 4. FIR filter unit ===========================================================
   A direct-form FIR of at most 125 taps with a Kaiser-window designer: low-pass and
   high-pass from a pass edge, a stop edge and a stop-band attenuation, given taps,
   and a complex band-pass pair shifted to a frequency. The delay lines carry state
   from one block to the next. In and out may be the same array. */

#define MAX_NUMCOEF 125

typedef struct FIR_UNIT {
    double m_DesignRate;                      /* sample rate of the design (Hz) */
    int32_t m_NumTaps;                        /* N, 1..MAX_NUMCOEF */
    int32_t m_StateIndex;                     /* where the next sample goes, 0..N-1 */
    double m_Taps[2 * MAX_NUMCOEF];           /* h[0..N-1] twice in a row */
    double m_TapsI[2 * MAX_NUMCOEF];          /* taps of the imaginary parts, twice */
    double m_TapsQ[2 * MAX_NUMCOEF];          /* taps of the real parts, twice */
    double m_RealDelayLine[MAX_NUMCOEF];
    double m_CpxDelayLine[MAX_NUMCOEF][2];
} FIR_UNIT;

/* New unit, all zero but m_NumTaps 1: it passes nothing through (h[0] = 0) until a
   design or FirUnit_InitConstFir. Free it with free(). Null when memory could not be had. */
TARVIK_API FIR_UNIT *FirUnit_Init(void);

/* Kaiser low-pass (Fpass < Fstop), taps scaled by Scale; returns N (3..125). Edges
   that are equal, a rate that is not above 0, or values that are not numbers are
   refused: the unit keeps its filter and 0 is returned. */
TARVIK_API int32_t FirUnit_InitLPFilterScale(FIR_UNIT *unit, double Scale, double Astop, double Fpass, double Fstop,
                                             double Fsamprate);

/* Kaiser high-pass (Fstop < Fpass) with an odd N (3..125); refusals as above. */
TARVIK_API int32_t FirUnit_InitHPFilterScale(FIR_UNIT *unit, double Scale, double Astop, double Fpass, double Fstop,
                                             double Fsamprate);

/* Loads numTaps given taps (clamped to 1..125; a null array loads nothing); the
   complex filter gets the same taps. */
TARVIK_API void FirUnit_InitConstFir(FIR_UNIT *unit, int32_t numTaps, const double *taps);

/* Complex band-pass pair around f Hz from the real taps: m_TapsI = 2h·cos, m_TapsQ = 2h·sin. */
TARVIK_API void FirUnit_GenerateHBFilter(FIR_UNIT *unit, double freqOffset);

TARVIK_API void FirUnit_ProcessFilterReal(FIR_UNIT *unit, int32_t count, const double *in, double *out);

/* Real part of each output from m_TapsQ over the real parts, imaginary part from
   m_TapsI over the imaginary parts. */
TARVIK_API void FirUnit_ProcessFilterComplex(FIR_UNIT *unit, int32_t count, const double *in, double *out);

/* The modified Bessel function I0(x), series summed until a term is below 1e-9 of the sum. */
TARVIK_API double FirUnit_Izero(double x);

/* ==== 5. IIR filter designer =======================================================
   Recursive filters by the analogue-prototype method: Butterworth or Bessel poles, a
   low-pass, high-pass, band-pass or band-stop transformation, and the bilinear (or
   matched) z-transform, expanded into recurrence coefficients

     y[n] = (sum xOut[i]·x[n - NZ + i]) / G + sum yOut[i]·y[n - NP + i]

   where the caller divides by the gain G it chooses (mk_filter returns |H| at the
   centre, exp(jπ(alpha1 + alpha2))). Frequencies are fractions of the sample rate.
   One design at a time: the working data is shared by all callers.

   A request the designer cannot make (a Chebyshev prototype, an order outside
   1..10 for Bessel or 1..255 (band-pass, band-stop) / 1..511 for Butterworth,
   frequencies outside 0..0.5, no or several filter types, too many zeros, or
   coefficients that do not come out real) is logged, zeroes xOut and yOut and
   returns 0.0; it never ends the process. */

#define MKFILTER_BESSEL 0x1
#define MKFILTER_BUTTERWORTH 0x2
#define MKFILTER_CHEBYSHEV 0x4
#define MKFILTER_RESONATOR 0x8
#define MKFILTER_PI 0x10
#define MKFILTER_LOWPASS 0x20
#define MKFILTER_HIGHPASS 0x40
#define MKFILTER_BANDPASS 0x80
#define MKFILTER_BANDSTOP 0x100
#define MKFILTER_ALLPASS 0x200
#define MKFILTER_SHORT_REPORT 0x800
#define MKFILTER_KEEP_POLEMASK 0x2000
#define MKFILTER_NO_PREWARP 0x4000
#define MKFILTER_MATCHED_Z 0x8000
#define MKFILTER_EXTRA_ZEROS 0x10000
#define MKFILTER_COEFFS 512

/* xOut and yOut hold MKFILTER_COEFFS doubles each; all of them are written. */
TARVIK_API double mk_filter(uint32_t options, int32_t order, double *xOut, double *yOut, double alpha1,
                            double alpha2, double alphaz, double qfactor);

/* Complex numbers of the designer, passed by value. (Its constructor is internal:
   `complex` is a macro of C's <complex.h>, so a host builds the record directly.) */
typedef struct TarvikComplex {
    double re, im;
} TarvikComplex;

TARVIK_API double cmag(TarvikComplex z);
TARVIK_API TarvikComplex cconj(TarvikComplex z);
TARVIK_API TarvikComplex cadd(TarvikComplex a, TarvikComplex b);
TARVIK_API TarvikComplex csub(TarvikComplex a, TarvikComplex b);
TARVIK_API TarvikComplex cmul(TarvikComplex a, TarvikComplex b);
TARVIK_API TarvikComplex cdiv(TarvikComplex a, TarvikComplex b);
/* 1 when equal, else 0. */
TARVIK_API int32_t complex_compare(TarvikComplex a, TarvikComplex b);
TARVIK_API TarvikComplex complex_sqr(TarvikComplex z);

/* FIR shaping filters: exactly one of 0x1 raised cosine, 0x2 root raised cosine,
   0x4 Hilbert transformer, 0x8 ideal (sinc) low-pass; 0x10 adds an x/sin(x)
   correction (not with the Hilbert transformer). alpha is the cut-off (-6 dB point)
   as a fraction of the sample rate, beta the roll-off 0..1, length the taps (1..1021).
   Writes the taps to coeffs (length + 2 entries with 0x10, else length) and logs
   them; returns the number of taps, or 0 with "Must have exactly one of -{crhi}" or
   "Can't combine -h with -x" logged. */
TARVIK_API int32_t ComputeFirFilter(uint32_t options, int32_t length, double alpha, double beta, double *coeffs);

TARVIK_EXTERN_C_END

#endif

/* ==== DSP toolkit II ===============================================================
   Fast FIR band-pass, decimation stages and downconverter, AGC and S-meter, and the
   IQ demodulator. These units are opaque records made by their _Init function and
   passed back as the first argument; each owns all of its state, so units on
   different threads never share memory. */
#ifndef TARVIK_DSP_TOOLKIT2_H
#define TARVIK_DSP_TOOLKIT2_H

#include <stdint.h>

#include "tarvik_api.h"

TARVIK_EXTERN_C_BEGIN

typedef struct FASTFIR_UNIT FASTFIR_UNIT;
typedef struct FILTER_UNIT FILTER_UNIT;
typedef struct DOWNCONVERTER_UNIT DOWNCONVERTER_UNIT;
typedef struct AGC_UNIT AGC_UNIT;
typedef struct SMETER_UNIT SMETER_UNIT;
typedef struct DEMODULATOR_UNIT DEMODULATOR_UNIT;

/* ---- fast FIR band-pass --------------------------------------------------
   A 1025-tap complex band-pass applied by overlap-save with 2048-point
   transforms. Complex samples are interleaved (I, Q) doubles.
   The unit keeps the input band -(offset + hi) .. -(offset + lo): the mirror
   image of its parameter band. Output comes in whole blocks of 1024 and lags
   the input by 512 samples (plus the block latency). */

/* New unit; it outputs silence until a valid design. Null when out of memory. */
TARVIK_API FASTFIR_UNIT *FastFirUnit_Init(void);

/* Frees the unit's buffers; afterwards processing returns 0 and does nothing. */
TARVIK_API void FastFirUnit_FreeMemory(FASTFIR_UNIT *unit);
/* Releases the unit and all it holds (null: nothing). */
TARVIK_API void FastFirUnit_Destroy(FASTFIR_UNIT *unit);

/* Designs the band-pass. Values equal to the stored ones do nothing; otherwise
   they are stored, and rejected (previous filter kept, a line in the log)
   unless -fs/2 < offset+lo < offset+hi < fs/2 and all are finite. */
TARVIK_API void FastFirUnit_SetupParametersFLoCut(FASTFIR_UNIT *unit, double lo, double hi, double offset,
                                                  double sampleRate);

/* Filters count complex samples. Returns the pairs written to out, a multiple
   of 1024: out must hold ((count + 1023) / 1024) * 1024 pairs. */
TARVIK_API int FastFirUnit_ProcessDataInLength(FASTFIR_UNIT *unit, int count, const double *in, double *out);

/* Complex multiply-accumulate: acc[k] += a[k] * b[k] for count complex pairs. */
TARVIK_API void FastFirUnit_CpxMpy(int count, const double *a, const double *b, double *acc);

/* ---- decimate-by-2 stages --------------------------------------------------
   Types: 1 half-band FIR with loaded taps, 2 fixed 11-tap half-band, 3
   third-order CIC [1 3 3 1]/8. Every stage accepts any count (in and out may
   be the same array); stages keep their phase across blocks of even length.
   A stage is usable once FilterUnit_Set_Type or FilterUnit_Set_Coeff gave it a type. */

TARVIK_API FILTER_UNIT *FilterUnit_Initialize(void);
/* Releases a stage made by FilterUnit_Initialize (null: nothing). Not for the
   stages a downconverter owns. */
TARVIK_API void FilterUnit_Destroy(FILTER_UNIT *unit);
TARVIK_API void FilterUnit_Set_Type(FILTER_UNIT *unit, uint32_t type);
/* numCoef 1..100 (the tables have odd counts); other counts are refused (logged,
   unit unchanged). */
TARVIK_API void FilterUnit_Set_Coeff(FILTER_UNIT *unit, uint32_t type, uint32_t numCoef, const double *taps);
/* Dispatches on the type; an unknown type gives 0 samples. */
TARVIK_API uint32_t FilterUnit_ApplyFilterLength(FILTER_UNIT *unit, uint32_t count, const double *in, double *out);
/* Type 1, complex: ceil(count/2) outputs. */
TARVIK_API uint32_t FilterUnit_CHalfBandDecimateBy2Length(FILTER_UNIT *unit, uint32_t count, const double *in,
                                                          double *out);
/* Type 2: count/2 outputs. */
TARVIK_API uint32_t FilterUnit_CHalfBand11TapDecimateBy2Length(FILTER_UNIT *unit, uint32_t count,
                                                               const double *in, double *out);
/* Type 3: count/2 outputs; an odd last sample is kept for the next call. */
TARVIK_API uint32_t FilterUnit_CCicN3DecimateBy2Length(FILTER_UNIT *unit, uint32_t count, const double *in,
                                                       double *out);
/* Type 1 on real samples: ceil(count/2) outputs. */
TARVIK_API uint32_t FilterUnit_CHalfBandDecimateBy2LengthReal(FILTER_UNIT *unit, int count, const double *in,
                                                              double *out);

/* ---- downconverter ---------------------------------------------------------
   NCO to 0 Hz, then a chain of up to 20 decimate-by-2 stages chosen from the
   ratio of rate to bandwidth. */

TARVIK_API DOWNCONVERTER_UNIT *DownconverterUnit_Init(void);
/* Releases the unit with its stages (null: nothing). */
TARVIK_API void DownconverterUnit_Destroy(DOWNCONVERTER_UNIT *unit);
/* Builds the stage chain; returns the output rate. A non-positive or
   non-finite rate (or non-finite bandwidth) is refused and the chain kept. */
TARVIK_API double DownconverterUnit_SetDataRate(DOWNCONVERTER_UNIT *unit, double inRate, double maxBW);
/* Retunes the NCO (Hz relative to the centre of the input) and resets its phase. */
TARVIK_API void DownconverterUnit_SetFrequency(DOWNCONVERTER_UNIT *unit, double frequency);
/* Mixes in place, decimates and writes the result to out (at most count pairs;
   out may equal in). Returns the output count. */
TARVIK_API uint32_t DownconverterUnit_ProcessDataLength(DOWNCONVERTER_UNIT *unit, int count, double *in,
                                                        double *out);

/* ---- AGC ------------------------------------------------------------------
   Look-ahead peak AGC on 16-bit-scale samples (full scale 32767): 15 ms delay,
   18 ms peak window, 2 ms / 5 ms attack, decay or hang, knee and slope. */

TARVIK_API AGC_UNIT *AGCUnit_Init(void);
TARVIK_API int32_t AGCUnit_SetParameters(AGC_UNIT *unit, uint32_t agcOn, uint32_t useHang, int32_t threshold,
                                         int32_t manualGain, int32_t slopeFactor, int32_t decay,
                                         double sampleRate);
TARVIK_API void AGCUnit_ProcessComplexData(AGC_UNIT *unit, int count, const double *in, double *out);
TARVIK_API void AGCUnit_ProcessRealData(AGC_UNIT *unit, int count, const double *in, double *out);

/* ---- S-meter --------------------------------------------------------------
   Power in dB relative to a full-scale 16-bit amplitude, fast rise (10 ms),
   slow fall (0.5 s), peak hold. Readings include +5 dB. */

TARVIK_API SMETER_UNIT *SMeterUnit_Init(void);
TARVIK_API void SMeterUnit_ProcessDataLength(SMETER_UNIT *unit, int count, const double *iq, double sampleRate);
/* Peak since the last read, then cleared (-994 when nothing arrived). */
TARVIK_API double SMeterUnit_GetPeak(SMETER_UNIT *unit);
TARVIK_API double SMeterUnit_GetAve(SMETER_UNIT *unit);

/* ---- demodulator ----------------------------------------------------------
   IQ in, 16-bit audio (or filtered IQ) out. Modes: 0 AM, 1 SAM, 2 FM, 3 WFM,
   4 USB, 5 LSB, 6 USB2, 7 LSB2; above 7 AM with the SSB audio filter.
   Input is buffered into blocks of 32768 samples (1024 for IQ output). */

#define DEMOD_AM 0
#define DEMOD_SAM 1
#define DEMOD_FM 2
#define DEMOD_WFM 3
#define DEMOD_USB 4
#define DEMOD_LSB 5
#define DEMOD_USB2 6
#define DEMOD_LSB2 7

/* Audio ProcessData may write up to count + 33792 samples in one call;
   ProcessData_IQ_Output up to count + 2048 pairs. */
#define DEMOD_AUDIO_OUT_SLACK 33792
#define DEMOD_IQ_OUT_SLACK 2048

/* Process-wide switches (0 initially): AGC step and carrier finder of every unit. */
TARVIK_API extern int32_t okToPerformAgc;
TARVIK_API extern int32_t okToFindCarrierFreq;

TARVIK_API DEMODULATOR_UNIT *DemodulatorUnit_Init(void);
/* Releases the unit with everything it made: downconverter, filters, AGC,
   S-meter and buffers (null: nothing). */
TARVIK_API void DemodulatorUnit_Destroy(DEMODULATOR_UNIT *unit);
/* Returns the audio rate (0.0 for a null unit). */
TARVIK_API double DemodulatorUnit_SetInputSampleRate(DEMODULATOR_UNIT *unit, double rate, double bandwidth);
TARVIK_API void DemodulatorUnit_SetNCO(DEMODULATOR_UNIT *unit, double frequency);
TARVIK_API double DemodulatorUnit_SetDemodMode(DEMODULATOR_UNIT *unit, int32_t mode, double filter, double pbt,
                                               double bandwidth);
/* out holds count + DEMOD_AUDIO_OUT_SLACK samples (or is null: nothing written). */
TARVIK_API uint32_t DemodulatorUnit_ProcessData(DEMODULATOR_UNIT *unit, const double *in, int32_t count,
                                                int16_t *out);
/* out holds count + DEMOD_IQ_OUT_SLACK pairs. */
TARVIK_API uint32_t DemodulatorUnit_ProcessData_IQ_Output(DEMODULATOR_UNIT *unit, const double *in, int32_t count,
                                                          double *out);
/* Demodulates count channel-filtered samples into out[pos..] (any count; WFM writes
   count / 2 per audio stage); returns the new position. A null out counts only. */
TARVIK_API uint32_t DemodulatorUnit_demodIQData(DEMODULATOR_UNIT *unit, const double *iq, uint32_t count,
                                                int16_t *out, uint32_t pos);
/* Process-wide carrier finder: once a second of samples, measures the strongest bin. */
TARVIK_API void DemodulatorUnit_FindCarrierFreq(const double *iq, int32_t count, double rate, double peak,
                                                double average);
/* The demodulation steps on count channel samples at the unit's rates, count values
   into out, state kept in the unit: FM phase-locked loop; WFM phase difference x 8000
   (the audio half-bands and low-pass follow in demodIQData); AM envelope and SAM
   loop, each through the DC blocker (AM's audio low-pass follows in demodIQData);
   SSB imaginary part. */
TARVIK_API void DemodulatorUnit_fmDemod(DEMODULATOR_UNIT *unit, const double *iq, int32_t count, double *out);
TARVIK_API void DemodulatorUnit_wfmDemod(DEMODULATOR_UNIT *unit, const double *iq, int32_t count, double *out);
TARVIK_API void DemodulatorUnit_amDemod(DEMODULATOR_UNIT *unit, const double *iq, int32_t count, double *out);
TARVIK_API void DemodulatorUnit_samDemod(DEMODULATOR_UNIT *unit, const double *iq, int32_t count, double *out);
TARVIK_API void DemodulatorUnit_ssbDemod(DEMODULATOR_UNIT *unit, const double *iq, int32_t count, double *out);
TARVIK_API double DemodulatorUnit_getFilter(DEMODULATOR_UNIT *unit);
TARVIK_API double DemodulatorUnit_getPBT(DEMODULATOR_UNIT *unit);
TARVIK_API double DemodulatorUnit_getLowCutoff(DEMODULATOR_UNIT *unit);
TARVIK_API double DemodulatorUnit_getHighCutoff(DEMODULATOR_UNIT *unit);
TARVIK_API double DemodulatorUnit_getBandwidth(DEMODULATOR_UNIT *unit);
TARVIK_API int32_t DemodulatorUnit_getDemodMode(DEMODULATOR_UNIT *unit);
TARVIK_API double DemodulatorUnit_getSignalLevel(DEMODULATOR_UNIT *unit);

TARVIK_EXTERN_C_END

#endif
