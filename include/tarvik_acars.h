/* ACARS: aircraft messages from the audio of a VHF AM receiver (2,400 bit/s MSK,
   tones of 1,200 and 2,400 Hz, 48,000 samples per second). Up to 32 channels, one per
   decoder number 0..31; decoded messages go to the decoder's text ring (tarvik_frame.h).
   Functions given a decoder number outside 0..31 do nothing (those with a result
   return -1). */
#ifndef TARVIK_ACARS_H
#define TARVIK_ACARS_H

#include <stdint.h>

#include "tarvik_api.h"

TARVIK_EXTERN_C_BEGIN

/* One assembled message (282 bytes, every field NUL-terminated). For a downlink
   (block identifier a digit) the message number and flight are the first ten text
   characters; for an uplink (block identifier a letter) both are empty and text holds
   everything after the start of text. */
typedef struct AcarsMessage {
    char mode;
    char address[8];
    char acknowledge;
    char label[3];
    char blockId;
    char messageNumber[5];
    char flight[7];
    char text[256];
} AcarsMessage;

/* Aircraft list lent by the host: one 72-byte record per aircraft. */
typedef struct AcarsAircraftRecord {
    char registration[8]; /* as in the address field, e.g. ".PH-BXR", NUL-terminated */
    char description[64]; /* NUL-terminated */
} AcarsAircraftRecord;

/* Output layout: 0 = carriage-return lines ending with the byte 0x01; any other
   value = line-feed layout with a rule of dashes. Set by the host. */
TARVIK_API extern int acarsFormat;

/* Demodulates and frames a chunk of samples (16-bit scale floats at 48,000 Hz). */
TARVIK_API void new_decode(int decoder, const float *samples, int count);

/* One sample through the demodulator of a channel (0 or 1); a decided bit is shifted
   into *accumulator at bit 7. Returns the bits completed (0 or 1), -1 when refused. */
TARVIK_API int GetBit(int decoder, unsigned char *accumulator, int channel, float sample);

/* One byte through the framer of a channel. Returns the bits to collect before the
   next call, 0 when a frame is complete in *out, -1 when refused. */
TARVIK_API int GetMsg(int decoder, int byte, AcarsMessage *out, int channel);

/* Writes a message to the decoder's text ring in the layout acarsFormat selects. */
TARVIK_API void PrintMsg(int decoder, const AcarsMessage *msg);

/* Appends the local time: layout 2 "   [mm/dd/yyyy   hh:mm]", otherwise
   "   [dd Mon yyyy   hh:mm:ss]". */
TARVIK_API void DisplayTime(int layout, int decoder);

/* Appends "[description]" of the first aircraft whose registration equals address. */
TARVIK_API void DisplayPlaneInfo(const char *address, int decoder);

/* Non-zero: frames failing the block check or overrunning the text are dropped.
   2: the same, but a block with one or two wrong bits is first repaired, the parity
   bits naming the characters that hold them and the block check confirming the
   repair (a repaired block counts good). */
TARVIK_API int SetAcarsParity(int check, int decoder);
TARVIK_API int GetAcarsGoodPackets(int decoder);
TARVIK_API int GetAcarsBadPackets(int decoder);
TARVIK_API int ResetAcarsGoodBadPackets(int decoder);

/* What is known of a message besides its fields. */
typedef struct AcarsMessageInfo {
    int repairedBits; /* bits the repair changed (0: the block check held as received) */
    float levelDb;    /* level of the tones as the block ended, dB of the 16-bit full scale
                         (a full-scale sine is 0 dB) */
} AcarsMessageInfo;

/* The info of the last message channel 0 or 1 of the decoder completed (through
   new_decode, GetMsg or DecodeAcarsSamples). 0, or -1 when refused. */
TARVIK_API int GetAcarsMessageInfo(int decoder, int channel, AcarsMessageInfo *out);

/* A message from DecodeAcarsSamples. */
typedef struct AcarsDecodedMessage {
    AcarsMessage message;
    AcarsMessageInfo info;
    int sample; /* index in the chunk of the sample that completed the message */
} AcarsDecodedMessage;

/* Demodulates and frames `count` samples (16-bit scale floats) of one channel at
   `rate` samples per second (8,000..192,000; audio at 8,000..16,000 Hz is taken as it
   comes, faster audio is low-passed and decimated first) on channel 0 of the decoder,
   with the soft repair and the character sync in the bit stream as new_decode does.
   The demodulator starts afresh when the rate differs from the last call's; GetBit and
   new_decode set it back to 48,000. Messages are stored in out, not printed; the call
   stops after the max-th and *used (when given) says how many samples it took.
   Returns the messages stored, or -1 when refused (nothing taken). */
TARVIK_API int DecodeAcarsSamples(int decoder, const float *samples, int count, double rate,
                                  AcarsDecodedMessage *out, int max, int *used);

/* Puts both framers of the decoder back to searching. */
TARVIK_API void InitMsg(int decoder);

/* Does nothing; kept for hosts that call it. */
TARVIK_API void TryToParseACARSPosition(void);

/* ---- capture and the worker ---------------------------------------------------
   One worker sweeps the decoder numbers whose sample ring the ACARS family feeds
   (started capture here, or the UDP hand-over) every 200 ms and hands each ring that
   holds a second of audio (48,000 samples) to new_decode. */

/* Lends the aircraft list (numPlanes records; read only within that count, and kept
   by the host while decoders run), resets the decoders (InitAcarsStuff) and starts the
   worker. Returns 0, or the error of the thread creation. */
TARVIK_API int CreateAcarsBackgroundThread(const AcarsAircraftRecord *planeList, int numPlanes);

/* Ends the worker (within one sweep). Returns 0. */
TARVIK_API int QuitAcarsStuff(void);

/* Captures channel (0 left, 1 right) of the input device at that input-list position
   at 48,000 Hz into the decoder's ring. 0, or -1 when refused or a platform step failed. */
TARVIK_API int StartAcarsSoundInput48000(int inputDevice, int decoder, int channel);
TARVIK_API int StopAcarsSoundInput(int decoder);

/* Largest sample value (0..32767) of the last capture block; -1 for a bad decoder. */
TARVIK_API int GetAcarsInputVolume(int decoder);

/* Lends a 1000-byte level strip (one column per 480 samples); null stops it. */
TARVIK_API int SetAcarsAudioDisplayBuf(unsigned char *strip, int decoder);

/* Thread entry kept for hosts that start it themselves: the worker runs inside the
   library once CreateAcarsBackgroundThread was called, so this one only waits until
   QuitAcarsStuff and never takes samples itself. Returns null. */
TARVIK_API void *Acars_Background_Process_Task(void *arg);

struct AQQueue;
struct AQBuffer;

/* The capture queue's input callback. */
TARVIK_API void MyAcarsSoundInputReadCallback(void *user, struct AQQueue *queue, struct AQBuffer *buffer,
                                              uint32_t packets);

TARVIK_EXTERN_C_END

#endif
