/* SITOR-B (FEC broadcast telex, NAVTEX) decoders and the NAVTEX demodulator blocks. */
#ifndef TARVIK_SITORB_H
#define TARVIK_SITORB_H

#include <stdint.h>

#include "tarvik_api.h"

TARVIK_EXTERN_C_BEGIN

/* ---- SITOR-B decoder ------------------------------------------------------------
   Up to 32 decoders (decoder numbers 0..31), each fed 44,100 Hz audio (16-bit scale
   floats) and writing the decoded characters to its decode-text ring: letters,
   figures, space and carriage return; '*' for a character whose two copies were
   both lost; line feeds and control signals give nothing. Decoder numbers outside
   0..31 are refused (-1, or nothing done). */

/* Builds the code tables and, once, the buffers of all 32 decoders (including the
   decoder records' rings); later calls reset the decoders' state. count is logged. */
TARVIK_API void InitSitorBStuff(int count);

/* Sets the tones (centre +/- 85 Hz; the higher tone is the 1 (B) condition unless
   inverted is non-zero), the squelch time in seconds of audio and the error count
   that keeps the squelch open. Returns 0, or -1 (nothing changed) for a centre that is
   not a number or beyond 1,000,000 Hz either way. */
TARVIK_API int SetSitorBCenterFrequency(int inverted, int ignored, int maxSecs, int requiredMinError,
                                        double centre);

/* Offset (Hz) applied to the tone display bins of one decoder. Returns 0, or -1 for a
   bad decoder or an offset that is not a number or beyond 1,000,000 Hz either way. */
TARVIK_API int SetSitorBAGCOffset(int decoder, double offset);

/* Converts one 7-bit code with the letters/figures shift of a decoder record (null:
   a private record). Returns the character, 0 for none (shifts, LF, blank), 'a', 'b',
   'c' for the control signals alpha, beta and RQ, and 255 for an invalid code. */
TARVIK_API int SitorToASCII(int code, void *record);

/* Rebuilds the tables of 1-bit and 0-bit counts of every 7-bit value. */
TARVIK_API void BuildMarkSpaceCountArray(void);

/* Copies the 250-column tone display (0..2500 Hz, larger is weaker). Returns 0 or -1. */
TARVIK_API int GetSitorBToneData(int decoder, int *out);

/* total/done: recording progress (as the other families). status (7 bytes, may be
   null): [0] a character was shown in the last chunk, [1] an error character was
   shown, [2] nothing was shown, [3] low byte of the smallest error count, [4..5]
   seconds since the last error-free alignment (16 bits, little-endian), [6] output
   enabled. Returns 0, or -1 for a bad decoder number. */
TARVIK_API int GetSitorBStatus(int decoder, int *total, int *done, unsigned char *status);

/* Decodes one chunk of 44,100 Hz samples (any length; long chunks are taken in
   one-second pieces). */
TARVIK_API void new_sitorb_decode(int decoder, const float *samples, int count);

/* Decodes up to 100,000 16-bit samples on decoder 0. Returns 0. */
TARVIK_API int test_decode(const int16_t *samples, int count);

/* ---- NAVTEX demodulator blocks --------------------------------------------------
   Signal-level helpers for 44,100 Hz audio; their state is shared (one user at a time). */

/* Returns 2 * x. */
TARVIK_API int Navtex(int x);

/* Frequency discriminator around one twentieth of the sample rate (2205 Hz at
   44,100 Hz): mixes in[offset + i] down, low-pass filters it and writes the phase step
   (scaled by 7000; positive above the mixing tone) to out[i]. Filter history, mixer
   position and the last output are kept between calls. Returns 0. */
TARVIK_API int NavtexDemodBlock(const int16_t *in, double *out, int count, int offset);

/* Builds the mark (centre + 85 Hz) and space (centre - 85 Hz) correlators of length
   samples at 44,100 Hz. Lengths outside 1..1000 are refused (nothing changes). */
TARVIK_API void InitFilters_NAVTEX(int length, double centre);

/* out[i] = mark energy - space energy over in[i .. i + length - 1]; in must hold
   count + length - 1 samples. Writes zeros before InitFilters_NAVTEX. */
TARVIK_API void afsk12_demod_navtex(const double *in, double *out, int count);

/* ---- capture and workers of the SITOR-B family -----------------------------------
   As the other text-decoder families: one worker per decoder number takes one second
   (44,100 samples) of live audio at a time, or decodes a recording handed in. */

struct AQQueue;
struct AQBuffer;

/* Sets the log switch to debug, runs InitSitorBStuff and starts the idle thread and
   decoderCount workers. Returns the status of the last thread creation (0 = good). */
TARVIK_API int CreateSitorBBackgroundThread(int ignored, int decoderCount, int debug);
/* Stops the family's threads. Returns 0. */
TARVIK_API int QuitSitorBStuff(void);
/* Captures channel (0 left, 1 right) of input device inputDevice for the decoder.
   Returns 0, or -1 when refused or the device could not be started. */
TARVIK_API int StartSitorBSoundInput(int inputDevice, int decoder, int channel);
/* Stops the decoder's capture. Returns 0, or -1. */
TARVIK_API int StopSitorBSoundInput(int decoder);
/* 1000-byte level strip of the host (null: none). Returns 0, or -1. */
TARVIK_API int SetSitorBAudioDisplayBuf(unsigned char *strip, int decoder);
/* Hands in a 44,100 Hz recording (copied). Returns startTime, or -1 when refused. */
TARVIK_API long AddAudioToSitorBBuffer(int decoder, int count, const int16_t *samples, long startTime);
/* Hands in a recording at sampleRate (at least 4,000 Hz; converted to 44,100 Hz).
   Returns 0, or -1 when refused. */
TARVIK_API int DecodeSitorBAudio(int count, const int16_t *samples, int sampleRate, int decoder, long startTime);
/* Ends the decoder's recording early. Returns 0, or -1. */
TARVIK_API int AbortSitorBRecordingDecode(int decoder);
/* One live or one recording step of a worker. */
TARVIK_API void DecodeLiveSitorBAudio(int decoder);
TARVIK_API void DecodeRecordingSitorBAudio(int decoder);
/* Worker loop for a decoder record (its first field is the decoder number), and the
   idle loop; both return when the family is quit. */
TARVIK_API void *SitorB_Decode_Process_Task(void *arg);
TARVIK_API void *SitorB_Background_Process_Task(void *arg);
/* The capture queue's input callback. */
TARVIK_API void MySitorBSoundInputReadCallback(void *user, struct AQQueue *queue, struct AQBuffer *buffer,
                                               uint32_t packets);

TARVIK_EXTERN_C_END

#endif
