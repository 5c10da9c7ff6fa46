/* Weather facsimile decoder: HF charts (FM, black 1500 Hz, white 2300 Hz) and APT
   pictures (AM of a 2400 Hz sub-carrier) become a stream of 8-bit grey pixels, 1810
   to a line, which the library draws into a bitmap the host lends.

   One background thread (shared with the Morse front end of tarvik_morse.h, which is
   never run at the same time) reads the general input ring or a recording handed in
   with FaxDecodeBlock, at 44,100 samples per second. Lines are 60 / lines-per-minute
   seconds long (22,050 samples at 120 lpm), so a chart sent at its nominal rate is
   drawn straight with a slant of 1.0.

   Start (300 Hz for IOC 576, 675 Hz for IOC 288) and stop (450 Hz) tones are
   classified on every line; in automatic mode the fifth line of a start tone starts
   a picture and the fifth line of a stop tone ends it. */
#ifndef TARVIK_FAX_H
#define TARVIK_FAX_H

#include <stdint.h>

#include "tarvik_api.h"

TARVIK_EXTERN_C_BEGIN

#define TARVIK_FAX_STREAM_BYTES 10000000 /* the host's pixel stream */
#define TARVIK_FAX_LINE_PIXELS 1810      /* pixels per decoder line */
#define TARVIK_FAX_BITMAP_ROWS 4000      /* rows of the host bitmap the picture occupies */
#define TARVIK_FAX_MAX_LINES 3990        /* lineCount saturates here */

/* ---- thread and set-up ---------------------------------------------------------- */

/* Lends the pixel stream (TARVIK_FAX_STREAM_BYTES bytes, kept by the host for the life
   of the thread; null: the library's own stream), runs InitFaxStuff and starts the
   shared background thread in facsimile mode. When the thread already runs it only
   switches to facsimile. Returns 0, or the thread-creation error. */
TARVIK_API int CreateFaxBackgroundThread(uint8_t *pixelBuffer);
/* Clears the stream and the bitmap and writes the test grid into the stream. */
TARVIK_API int InitFaxStuff(void);
/* Ends the shared thread after its current pass and waits for it. A later Create
   starts a new one. */
TARVIK_API int QuitFaxStuff(void);
/* Lends the bitmap: pixel (0, 0), bytes per row, bytes per pixel (4 or more; the
   picture needs 1810 x 4000 pixels). A null address stops drawing. Returns 0, or -1
   (nothing changed) for bytes per pixel below 4 or bytes per row below 1810 pixels. */
TARVIK_API int SetFaxBitmap(uint8_t *address, int bytesPerRow, int bytesPerPixel);

/* ---- settings (single words, read by the thread at the next line) ---------------- */

/* 60, 90, 120 or 240 lines per minute; any other value selects 120. */
TARVIK_API int SetLPM(int linesPerMinute);
/* offset: stream position of the first drawn pixel (negative: 0); type 0 grey FM,
   1 two-level FM, 2 APT (others: 1); invert: 2300 Hz black; autoMode: start and stop
   tones start and end pictures; freeRun: store pixels whether or not a picture is
   being received; slant: stream pixels per drawn pixel, clamped to 0.8..1.2. */
TARVIK_API int SetFaxSettings(int offset, int type, int invert, int autoMode, int freeRun, double slant);
/* The I/Q low-pass as a moving-sum length (clamped to 1..58): the demodulator's
   linear-phase low-pass is at most 44,100 / length Hz wide (600..2,400 Hz; 1,838 at
   the default 24) and narrows by itself as the noise rises (TarvikFaxStatus.lowPassHz).
   The smoothing coefficient is clamped to 0.0001..1 and kept; each pixel's value is
   the frequency averaged over its own samples instead. */
TARVIK_API int SetFaxFilterValues(int iqFilterLength, double smoothing);
/* Delay for an APT satellite at this slant range (km, clamped to 0..5000): 999 -
   round(range x 0.147) samples. Returns the delay. */
TARVIK_API int SetAptSatelliteRange(double rangeKm);

/* ---- pictures -------------------------------------------------------------------- */

/* Starts a picture now (as an automatic start). */
TARVIK_API int DoFaxStart(void);
/* Ends the picture being received. */
TARVIK_API int DoFaxStop(void);
/* Empty the stream (all white) and the bitmap; the line count and stream index 0. */
TARVIK_API int ClearFaxScreen(void);
TARVIK_API int ClearTheFaxScreen(void);
/* Draws the stream into the bitmap now. */
TARVIK_API int UpdateFaxImage(void);
/* Drops the first `lines` lines of the stream (clamped to the lines stored): the rest
   moves to the front and both the line count and the stream index go down by them. */
TARVIK_API int FaxDeleteBeginningLines(int lines);
/* Logs the host's save and makes startTime the next GetFaxSavedReadyTime. */
TARVIK_API int SaveFaxFile(int64_t startTime);

/* ---- what the host polls ---------------------------------------------------------- */

/* Copies the status message of the last line ("", "Start of Fax" or "End of Fax") into
   dst (at least 256 bytes); returns its length. */
TARVIK_API int GetFaxMessage(char *dst);
/* The start time (seconds since 1970) of the picture begun since the last call, or 0;
   also written to *out when out is not null. */
TARVIK_API int64_t GetFaxStartTime(int64_t *out);
/* The start time of the picture finished since the last call, or 0 (as above). */
TARVIK_API int64_t GetFaxSavedReadyTime(int64_t *out);
/* Lines stored since the last clear (0..3990). */
TARVIK_API int GetFaxLineCount(void);
/* Spectrum of the input for a tuning display: `points` levels (dB) from low to high Hz
   into out, which must hold points + 1 doubles; topLevel is drawn at the top and
   bottomLevel at the bottom. points is clamped to 1..8192. Returns 0, or -1 before
   the thread made its display unit. */
TARVIK_API int GetFaxSpectrum(int points, int lowHz, int highHz, uint32_t bottomLevel, uint32_t topLevel,
                              double *out);

/* What the decoder knows now, as fields. */
typedef struct TarvikFaxStatus {
    int32_t receiving;          /* 1 while a picture is being received */
    int32_t lineCount;          /* lines stored since the last clear */
    int32_t pixelsIndex;        /* next write position in the stream */
    int32_t linesDecoded;       /* lines demodulated since the thread started */
    int32_t lastTone;           /* class of the last line: 0 none, 1 start 300 Hz (IOC 576),
                                   2 start 675 Hz (IOC 288), 3 stop 450 Hz */
    int32_t startIoc;           /* IOC of the last start tone (576 or 288), 0 before one */
    int32_t startLine;          /* lines decoded when the last picture started, -1 before */
    int32_t stopLine;           /* lines decoded when the last picture ended, -1 before */
    int32_t phasingLines;       /* phasing lines found in the current picture (0: none yet) */
    int32_t phasingFirstLine;   /* stream line of the first of them */
    double phasingOffset;       /* stream position where the first picture line after the
                                   phasing starts (valid when phasingLines > 0) */
    double phasingSlant;        /* slant that draws the phasing pulses straight */
    int32_t linesPerMinute;     /* in use */
    int32_t samplesPerLine;     /* in use */
    double snrDb;               /* signal-to-noise ratio in 3 kHz the demodulator measures */
    double lowPassHz;           /* width of its low-pass now (it narrows as the noise rises) */
    double blackHz, whiteHz;    /* frequencies drawn black and white (from the phasing lines) */
    int32_t aligned;            /* 1 once the picture after the phasing is stored on the sender's
                                   own pixel grid: from phasingOffset (then a whole pixel), one
                                   sender line per 1810 stream pixels, phasingSlant 1.0 */
    double senderSlant;         /* the sender's line period over ours, from the phasing lines */
    double senderOffset;        /* where the phasing put the first picture line in the stream
                                   as the lines were received (before the alignment) */
} TarvikFaxStatus;
/* Fills *out. Returns 0, or -1 for a null pointer. */
TARVIK_API int TarvikGetFaxStatus(TarvikFaxStatus *out);

/* ---- recordings -------------------------------------------------------------------- */

/* Hands a recording (16-bit, any rate from 4000 Hz; converted to 44,100 Hz) to the
   thread, replacing any block not yet decoded. Returns 0, or -1 (the previous block is
   kept) for a rate below 4000, a null pointer or no memory. A last partial line is
   not decoded. */
TARVIK_API int FaxDecodeBlock(uint32_t count, const int16_t *samples, int unused, uint32_t sampleRate);
/* 0 when no block is pending; 1.0 right after it was handed in; else the position in
   per mille of its length (at least 1.0 once decoding started). */
TARVIK_API double StillDecodingFaxBlock(void);
/* Drops the pending block. */
TARVIK_API int StopFaxDecodeBlock(void);

/* ---- helpers ----------------------------------------------------------------------- */

/* Logs the strongest frequencies of the first 2048 samples (zero-padded when fewer). */
TARVIK_API int FaxToneDetection(int count, const int16_t *samples);
/* Fills out[0..n-1] with the Hann window 0.5 - 0.5 cos(2 pi i / n) (n 1..2^24). */
TARVIK_API int BuildNewWindowCoeffs(int64_t n, double *out);
/* In-place complex FFT of n points (a power of two, 2..2^24) on interleaved data
   addressed from data[1] (data points at the element before the first); sign +1 gives
   sum x[j] e^(+2 pi i jk/n), -1 the opposite; unscaled. Other n do nothing. */
TARVIK_API void fft(double *data, int n, int sign);
/* Fills the oscillator tables (entries 0..27 with cos and sin of 2 pi k / 28). */
TARVIK_API int InitTables(void);

TARVIK_EXTERN_C_END

#endif
