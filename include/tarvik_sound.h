/* Sound devices, the general input and output rings, and their helpers. */
#ifndef TARVIK_SOUND_H
#define TARVIK_SOUND_H

#include <stdint.h>

#include "tarvik_api.h"

TARVIK_EXTERN_C_BEGIN

struct AQQueue;  /* a queue of the library's audio-queue layer */
struct AQBuffer; /* one of its buffers */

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

/* Copies the UID of the device at this table index into dst (size bytes, NUL
   included; "" when the device has none). Returns 0, or -1 for a bad index. */
TARVIK_API int TarvikSoundDeviceUID(uint32_t tableIndex, char *dst, int size);

/* Files of the virtual devices: which 0 = the WAV file the virtual input plays,
   1 = the WAV file the virtual recording output writes. null restores the value of
   the environment variable (TARVIK_VIRTUAL_INPUT_WAV, TARVIK_VIRTUAL_OUTPUT_WAV). */
TARVIK_API void TarvikSetVirtualSoundFile(int which, const char *path);

/* Why the latest capture or playback start failed (no such device, the virtual
   input's file cannot be read, the sound system refused, ...): copied into dst (size
   bytes, NUL included) and cleared. Returns the characters copied; 0 when no reason
   is held. A null dst only clears it. */
TARVIK_API int TarvikTakeSoundError(char *dst, int size);

/* 1 when the capture gain of the device at this table index can be set, else 0. */
TARVIK_API uint8_t GetIfCanSetInputGain(int tableIndex);

/* Sets the capture gain (0.0 to 1.0) of the device at this input-list position.
   Returns 0, a platform status, or -1 for a bad position. */
TARVIK_API int SetInputGain(int inputPosition, double gain);

/* ---- general capture into the input ring (40,000,000 samples) ---------------------
   Starting while a capture runs stops it first. Returns 0, or -1 for a bad position
   or arguments, or when a platform step failed (the queue is then disposed of). */
TARVIK_API int StartSoundInput(uint32_t inputPosition);      /* 44,100 Hz, mono mix */
TARVIK_API int StartSoundInput48000(uint32_t inputPosition); /* 48,000 Hz, mono mix */
/* sampleRate 4,000..192,000; channels 1 (mono mix) or 2 (interleaved); bufferBytes
   even, 4..4,000,000. */
TARVIK_API int StartSoundInputSampleRate(uint32_t inputPosition, uint32_t sampleRate, uint32_t channelsToReturn,
                                         uint32_t bufferBytes);
/* 0, or -1 when a platform step fails (also when no capture runs). */
TARVIK_API int StopSoundInput(void);
/* Signed peak of the last capture block (all negative gives 0). */
TARVIK_API int GetCurrentInputVolume(void);
/* Copies min(available, maxSamples) samples into out and returns that count (a count
   below 1 is returned as it is, with nothing copied). */
TARVIK_API int ReadSamplesFromInputBuffer(int maxSamples, int16_t *out);
/* The capture queue's callback. */
TARVIK_API void MySoundInputReadCallback(void *user, struct AQQueue *queue, struct AQBuffer *buffer,
                                         uint32_t packets);

/* ---- playback from the output ring (40,000,000 samples, 44,100 Hz) -----------------
   Starting while output runs stops it first. Return the start status (0 on success),
   or -1 for a bad position. */
TARVIK_API int StartSoundOutput(uint32_t outputPosition, double volume);
TARVIK_API int StartSoundOutputStereo(uint32_t outputPosition, double volume);
/* Output volume 0.0 to 1.0; returns the platform status (-50 when output is stopped). */
TARVIK_API int setSoundOutputVolume(double volume);
/* 0, or the failing platform status. */
TARVIK_API int StopSoundOutput(void);
/* From now on the running output plays what its ring holds and then nothing more:
   the device falls silent instead of playing silence from an empty ring (a virtual
   output at full speed stops writing). Called while no output runs, it applies to
   the output started next (call it before the start when the ring already holds
   everything: a fast device may otherwise play past the end before it is called).
   Returns 0. */
TARVIK_API int TarvikFinishSoundOutput(void);
/* Frames the running output has still to play: those in its ring and those handed to
   the device and not yet played (0 when nothing is left or no output runs). */
TARVIK_API int TarvikSoundOutputPending(void);
/* Appends count samples to the output ring (nothing for count <= 0). */
TARVIK_API void SstvPlaySound(int count, const int16_t *samples);
/* Appends count big-endian 16-bit samples at sampleRate (>= 4,000), converted to
   44,100 Hz; the host's bytes are not modified. Returns the samples appended; -999
   as count drops everything queued and returns 0; -1 for a bad rate, a negative
   count or no output ring (output never started). */
TARVIK_API int OutputSoundBlock(int count, const uint8_t *bytes, uint32_t sampleRate);
/* Fill the 65,536-entry cosine table of the tone generators. */
TARVIK_API void BuildCosineTable(void);
TARVIK_API void InitializeSoundOutputStuff(void);
/* The output queue's callback. */
TARVIK_API void MyOutputCallback(void *user, struct AQQueue *queue, struct AQBuffer *buffer);

/* ---- helpers --------------------------------------------------------------------------
   IMA ADPCM, standard sign-magnitude nibbles; one decoder state for both calls. */
TARVIK_API double ImaAdpcmDecodeNibble(int nibble);
/* Low nibble first; writes 2 * byteCount samples (times gain) and returns that. */
TARVIK_API uint32_t ImaAdpcmDecodeBlock(uint32_t byteCount, const uint8_t *in, int16_t *out, double gain);
/* Remembers the host's buffer (kept) and makes a zeroed ring of length entries. */
TARVIK_API int SetBufferingMemoryBlock(int16_t *hostBuffer, int length);
/* Copies the ring into the host's buffer, oldest first. */
TARVIK_API int MakeFrequencyBufferSnapshot(void);

TARVIK_EXTERN_C_END

#endif
