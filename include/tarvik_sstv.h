/* Slow-scan television: the mode table, the receiver with VIS detection, skew and
   offset measurement and picture rendering, the transmitter, and the CW keyer.

   Modes are named by their index in the mode table (45 built-in modes, room for
   1024); signals name them by their VIS code. Pictures are drawn into a bitmap the
   host lends: pixel (x, y) is the 32-bit word at address + y * bytesPerRow +
   x * bytesPerPixel, bytes red, green, blue, alpha (255) in memory. Audio is signed
   16-bit at 44,100 Hz. */
#ifndef TARVIK_SSTV_H
#define TARVIK_SSTV_H

#include <stdint.h>

#include "tarvik_api.h"

TARVIK_EXTERN_C_BEGIN

/* ---- mode table ---------------------------------------------------------------------- */

/* Mode information block filled by GetSstvModeInfo (276 bytes at most are written:
   20 bytes of fields and the NUL-terminated name). */
typedef struct SstvModeInfo {
    uint32_t visCode;   /* @0 */
    uint32_t numLines;  /* @4 */
    double lineTime;    /* @8, ms */
    uint32_t width;     /* @16 */
    char name[256];     /* @20, NUL-terminated */
} SstvModeInfo;

/* Adds the 45 built-in modes when the table does not hold them yet (a second call
   adds nothing); returns the number of records. */
TARVIK_API uint64_t DefineSSTVModes(void);
/* Appends one mode (dontDecode, modeSync and modeOffset 0); returns the new number of
   records, or -1 when the table is full (1024) or the scheme is not one of 0, 2..13,
   or lines/width are 0 or above 1024, or a time is not a positive finite number. A
   name is cut to 255 bytes. */
TARVIK_API int64_t DefineSSTVMode(uint32_t visCode, const char *name, uint32_t colourScheme, uint32_t lines,
                                  uint32_t width, double lineTime, double reservedTime, double pixelTime,
                                  double noiseMerit);
/* Fills the block from record index: 0, or -1 (nothing written) for an index outside
   the table or a null block. */
TARVIK_API int GetSstvModeInfo(uint32_t index, void *info);
/* Index of the first record whose code equals the lookup key of code (the code itself
   when its low byte is 0x23, else its low seven bits), or -1. */
TARVIK_API int GetVisCodeIndex(int32_t code);
/* Clears every dontDecode flag, then sets it on each record whose code equals one of
   the count codes exactly. A null list is taken as empty. Returns 0. */
TARVIK_API int SetSstvDontDecodeModes(uint32_t count, const uint32_t *codes);

/* ---- receiver -------------------------------------------------------------------------
   States: 0 looking for VIS, 1 receiving, 2 reset request, 3 picture complete,
   4 start request, 5 finished and measured, 6 abandoned as noise. */
enum {
    SSTV_STATE_LOOKING_FOR_VIS = 0,
    SSTV_STATE_RECEIVING_IMAGE = 1,
    SSTV_STATE_IDLE = 2,
    SSTV_STATE_IMAGE_DONE = 3,
    SSTV_STATE_START_TO_GET_IMAGE = 4,
    SSTV_STATE_IMAGE_FINISHED = 5,
    SSTV_STATE_NOISE_ABORT = 6
};

/* Status block filled by GetSstvStatus (120 bytes; bytes 28..31 and 68..71 are not
   written). */
typedef struct SstvStatus {
    int32_t numLinesReceived;                /* @0 */
    int32_t visCode;                         /* @4 */
    int32_t sstvModeIndex;                   /* @8 */
    int32_t sstvDecodeState;                 /* @12 */
    int32_t requiredThreshold;               /* @16 */
    int32_t minDetectedStdDev;               /* @20 */
    int32_t minDisplayStd;                   /* @24 */
    int32_t unused28;                        /* @28 */
    double skew;                             /* @32 */
    double offset;                           /* @40, internal value (host value - 6.6) */
    double usedFreqOffset;                   /* @48, Hz */
    int32_t autoSkewOn;                      /* @56 */
    int32_t numVisModes;                     /* @60 */
    int32_t startNewImage;                   /* @64 */
    int32_t unused68;                        /* @68 */
    double autoSkewValue;                    /* @72 */
    int32_t sstvDidIgnoreVisMode;            /* @80 */
    int32_t sstvDecodeBlockLength;           /* @84 */
    int32_t sstvDecodeBlockInPtr;            /* @88 */
    int32_t soundOutputIndexSinceImageStart; /* @92 */
    int32_t soundOutputIsDone;               /* @96 */
    int32_t autoOffsetOn;                    /* @100 */
    double autoOffsetValue;                  /* @104, ms */
    double figureOfMerit;                    /* @112 */
} SstvStatus;

/* InitSstvStuff, then starts the background thread (which takes the host's recording
   blocks, or the general input ring while decoding is on, 20,000 samples per 10 ms).
   Returns 0, or the thread-creation error; a thread already running is kept. */
TARVIK_API int CreateSstvBackgroundThread(void);
/* One-time set-up (later calls only reset the receiver): the mode table, skew 1.0,
   offset -1.8, a default 1024 x 768 bitmap; the picture stores are reserved on the
   first picture. */
TARVIK_API void InitSstvStuff(void);
/* Ends the background thread (waits for it). Returns 0. */
TARVIK_API int QuitSstvStuff(void);
/* Clears the filters and the VIS search and returns to state 0. */
TARVIK_API void re_init_sstv_decode(void);
/* Starts a picture at once in the mode of this index: 0, or -1 (nothing changed) for
   an index outside the table. */
TARVIK_API int StartSstvDecode(uint32_t modeIndex);
/* State 2 (the receiver resets at the next sample). Returns 0. */
TARVIK_API int StopSstvDecode(void);
/* Sets the state (0..6; -1 for another value). */
TARVIK_API int SetSstvDecodeState(uint32_t state);
/* Hands in a recording for the background thread: count samples at sampleRate
   (4,000..192,000; resampled to 44,100 Hz). A block not yet finished is replaced.
   With reset, the receiver resets and starts a picture at once in the current mode
   (Martin 1 when none is set). 0, or -1 for a bad rate, count or a null pointer. */
TARVIK_API int SstvDecodeBlock(uint32_t count, const int16_t *samples, uint32_t reset, uint32_t sampleRate);
/* Processes count samples at 44,100 Hz at once on the caller's thread, exactly as the
   background thread processes what it takes. Returns the samples processed, or -1
   for a null pointer. */
TARVIK_API int SstvProcessSamples(uint32_t count, const int16_t *samples);
TARVIK_API int SstvDecodingMode(uint32_t on);         /* the thread consumes the general input */
TARVIK_API int SstvAutoMode(uint32_t on);             /* a detected VIS sets the mode */
TARVIK_API int SstvAutoReceive(uint32_t on);          /* a detected VIS starts a picture */
TARVIK_API int SstvSetAdaptiveFiltering(uint32_t on); /* adaptive frequency smoothing */
/* Figure-of-merit threshold, early-abort limit and the percentage of the lines after
   which the early figure is taken (0..100). Returns 0, or -1 for a limit or percentage
   that is not a finite number in range. */
TARVIK_API int SstvSetNoiseRejectionInfo(uint32_t threshold, double limit, double percent);
TARVIK_API int SetSstvThreshold(uint32_t threshold); /* VIS deviation threshold */
TARVIK_API int SetSstvAutoSkew(uint32_t on);         /* measure skew when a picture completes */
TARVIK_API int SetSstvAutoOffset(uint32_t on);       /* measure the offset as well */
TARVIK_API int ResetStartNewImage(void);
/* Fills the status block (a null block is refused with -1); then clears
   sstvDidIgnoreVisMode and sets minDisplayStd to 9999. */
TARVIK_API int GetSstvStatus(void *status);
/* Spectrum of the audio the thread took, on plotWidth + 1 entries of out (plotWidth
   1..8192). -1 for a bad width, a null out, or before the thread ran. */
TARVIK_API int GetSstvSpectrum(uint32_t plotWidth, uint32_t startHz, uint32_t stopHz, uint32_t minDb,
                               uint32_t maxDb, double *out);
/* Noise measure of the first rows x width pixels of the receive bitmap (kind 1: all
   three colour bytes; else byte 1 only, kind 0 times 3). */
TARVIK_API double ComputeFigureOfMerit(int32_t kind, int32_t threshold, int32_t width, uint32_t rows,
                                       double noiseMerit);
/* Sync autocorrelation of the recorded picture folded at lineTime ms; writes the
   position of its largest entry to peak. */
TARVIK_API double FindSyncCorrelation(int32_t step, int32_t maxLines, uint32_t *peak, double lineTime);
TARVIK_API double FindSyncCorrelationOverRange(double *bestLineTime, uint32_t step, uint32_t maxLines,
                                               uint32_t *peak, double from, double to, double increment);
/* Measures the line period of the recorded picture (autoSkewValue) and, with auto
   offset on, the position of its sync pulses (autoOffsetValue). */
TARVIK_API void doAutoSync(void);
TARVIK_API void calc_auto_offset(int32_t modeIndex, double lineTime);

/* ---- rendering ---------------------------------------------------------------------- */

/* Redraws the picture in the mode of this code; returns the mode index, or -1 (nothing
   drawn) for a code not in the table. */
TARVIK_API int DrawTheSSTVImage(int32_t visCode, double skew, double offset);
/* Lends the receive bitmap (at least 1024 x 768 pixels). Returns 0. */
TARVIK_API int SetSstvBitmap(void *address, uint32_t bytesPerRow, uint32_t bytesPerPixel);
/* The same with its size: the library then writes only inside width x height. -1 for
   a null address, bytesPerPixel below 4, or a row shorter than width pixels. */
TARVIK_API int SetSstvBitmapSized(void *address, uint32_t bytesPerRow, uint32_t bytesPerPixel, uint32_t width,
                                  uint32_t height);
TARVIK_API int SetSstvSkew(double skew);            /* 0.5..2 (else -1), redraws */
TARVIK_API int SetSstvOffset(double milliseconds);  /* offset = ms - 6.6 (|ms| <= 10000, else -1) */
TARVIK_API int SetSstvGreyscale(uint32_t on);       /* Scottie pictures in grey */
TARVIK_API int ChangeSstvMode(uint32_t modeIndex);  /* -1 for an index outside the table */
/* Fills the bitmap (1024 x 768, or its lent size) with opaque black; returns the rows. */
TARVIK_API int ClearImageBuffer(void);
/* Copies the interior of a bitmap of up to 1024 x 1024 pixels onto itself with alpha
   255 (no filtering). Returns 0, or -1 for a null address or bytesPerPixel below 4. */
TARVIK_API int SetSstvDenoiseBitmap(void *address, uint32_t bytesPerRow, uint32_t bytesPerPixel, uint32_t width,
                                    uint32_t height);

/* ---- transmitter ---------------------------------------------------------------------
   The mode is the receiver's current code (ChangeSstvMode). */

/* Builds the whole transmission (VIS, picture, tailSeconds of silence, 0..60 s).
   With out, copies it there (out must hold SstvTransmitLength(tailSeconds) samples)
   and returns the count; with null, appends it to the general output ring and returns
   0. -1 when memory could not be had, for a bad tail or when the ring cannot take it;
   0 when the mode is not in the table. */
TARVIK_API int SstvStartTransmit(int16_t *out, double tailSeconds);
/* As SstvStartTransmit into out of capacity samples: -1 (nothing written) when the
   transmission does not fit. */
TARVIK_API int SstvStartTransmitSized(int16_t *out, uint32_t capacity, double tailSeconds);
/* Samples SstvStartTransmit will produce for the current mode (within one sample), or
   -1 when the mode is not in the table or the tail is bad. */
TARVIK_API int SstvTransmitLength(double tailSeconds);
/* Drops what the output ring still holds. Returns 0. */
TARVIK_API int SstvStopTransmit(void);
/* Lends the picture to send (at most 1024 x 1024 read). Returns 0. */
TARVIK_API int SetSstvTransmitBitmap(const void *address, uint32_t bytesPerRow, uint32_t bytesPerPixel);
/* The same with its size; pixels outside it are sent black. -1 for bad arguments. */
TARVIK_API int SetSstvTransmitBitmapSized(const void *address, uint32_t bytesPerRow, uint32_t bytesPerPixel,
                                          uint32_t width, uint32_t height);
/* Sound-card clock correction, -10000..10000 ppm (else -1). */
TARVIK_API int SetTransmitPPM(double ppm);
/* While above 0 the output plays this steady tone instead of the ring (0..20000 Hz). */
TARVIK_API int SstvOutputToneFrequency(double hz);
/* Writes a VIS header at buffer[position] (null: to the output ring); returns the new
   position. buffer must hold position + 20,000 samples (a 16-bit code). */
TARVIK_API uint32_t SendVisCode(int32_t code, uint32_t position, int16_t *buffer);
/* Writes one tone segment (frequency <= 2 Hz: silence) of durationUs microseconds at
   buffer[position] (null: to the output ring); returns the new position. Durations
   of 0, negative or above 60 s write nothing. */
TARVIK_API uint32_t InsertAudioToBuffer(int16_t *buffer, uint32_t position, double frequency, double durationUs);

/* ---- CW keyer ------------------------------------------------------------------------ */

/* Writes the NUL-terminated Morse code of a character ("1" dot, "2" dash, "4" word
   space; "" when it has none) to out (7 bytes). */
TARVIK_API void ToMorse(int32_t character, char *out);
/* Keys length characters of text at wpm (dot = 52920 / wpm samples) on tone Hz,
   followed by trailingSilence samples (at most 10 minutes), volume 0..1, and appends
   the sound to the output ring. Returns the samples appended (-1 when the sound
   exceeds 30 minutes or memory could not be had). */
TARVIK_API int FillSoundOutputFromCWWithVolume(uint32_t tone, int32_t wpm, uint32_t length, const char *text,
                                               uint32_t trailingSilence, double volume);
TARVIK_API int FillSoundOutputFromCW(uint32_t tone, int32_t wpm, uint32_t length, const char *text);
/* A steady shaped tone of seconds (0..600) at volume (0..1). Returns 0 (-1 for bad
   arguments). */
TARVIK_API int FillSoundOutputFromCWWithTone(uint32_t tone, double volume, double seconds);
/* The keyer's sound into out (capacity samples) instead of the ring: returns the
   samples written, or -1 when they do not fit or the arguments are bad. */
TARVIK_API int SstvMakeCW(uint32_t tone, int32_t wpm, uint32_t length, const char *text, uint32_t trailingSilence,
                          double volume, int16_t *out, uint32_t capacity);

TARVIK_EXTERN_C_END

#endif
