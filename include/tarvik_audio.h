/* Audio generation and playback: the signal generator, KiwiSDR stream output, the
   sound-clip player and the SN76477-style synthesizer. */
#ifndef TARVIK_AUDIO_H
#define TARVIK_AUDIO_H

#include <stdint.h>

#include "tarvik_api.h"

TARVIK_EXTERN_C_BEGIN

struct AQQueue;  /* a queue of the library's audio-queue layer */
struct AQBuffer; /* one of its buffers */

/* ==== audio signal generator =======================================================
   Up to 13 generators and one sine sweep, mixed into 44,100 Hz 16-bit output. The
   host owns the parameter block (byte offsets below) and may change it at any time;
   the library reads it on every buffer and writes clamped frequencies (0.1..22,000 Hz)
   and phase offsets (-360..360 degrees) back. Mixing saturates at -32768..32767. */

#define TARVIK_GENERATOR_COUNT 13
#define TARVIK_GENERATOR_BLOCK_SIZE 7168 /* bytes the block must have */

/* The parameter block as a record (offsets fixed; unnamed bytes are not read). */
typedef struct AudioGeneratorBlock {
    uint8_t unused0[16];
    int32_t sweepReverse;        /* @16 */
    int32_t unused20;
    int32_t sweepLog;            /* @24 */
    int32_t unused28;
    double startFreqValue;       /* @32 Hz */
    double endFreqValue;         /* @40 Hz */
    double rateValue;            /* @48 Hz per second (linear) or the log rate */
    double amplitudeLeftValue;   /* @56 */
    double amplitudeRightValue;  /* @64 */
    uint8_t unused72[952];
    int32_t enabled[TARVIK_GENERATOR_COUNT]; /* @1024: > 0 runs */
    uint8_t unused1076[972];
    int32_t genType[TARVIK_GENERATOR_COUNT]; /* @2048: 0 sine, 1 square, 2 sawtooth,
                                                3 triangle, 4 white, 5 pink, 6 pulse */
    uint8_t unused2100[972];
    double freq[TARVIK_GENERATOR_COUNT];        /* @3072 Hz */
    uint8_t unused3176[920];
    double phaseOffset[TARVIK_GENERATOR_COUNT]; /* @4096 degrees */
    uint8_t unused4200[920];
    double volL[TARVIK_GENERATOR_COUNT];        /* @5120, 1.0 = full scale */
    uint8_t unused5224[920];
    double volR[TARVIK_GENERATOR_COUNT];        /* @6144 */
    uint8_t unused6248[920];
} AudioGeneratorBlock;

/* Remembers the block (null is refused and logged), builds the table, starts the
   thread that copies the sweep settings every 10 ms and makes the general output
   (StartSoundOutput / StartSoundOutputStereo) play the generator. A second call
   replaces the block. */
TARVIK_API void CreateAudioGeneratorBackgroundThread(void *parameterBlock);
/* Ends the thread and gives the general output back to its ring. 0. */
TARVIK_API int QuitAudioGeneratorStuff(void);
/* Fills frames stereo frames (2 * frames values) from the generator; frames <= 0 or
   a null buffer does nothing. Without a block the buffer is silence plus the sweep. */
TARVIK_API void FillFromAudioGenerator(int32_t frames, int16_t *buffer);
/* The same for 1 (mono: the mean of left and right) or 2 channels. */
TARVIK_API void FillFromAudioGeneratorChannels(int32_t frames, int32_t channels, int16_t *buffer);
TARVIK_API int SyncPhases(void);
TARVIK_API int SetSweepEnabled(uint32_t flag);
TARVIK_API int TriggerOneShotSweep(void);
/* 1 once a one-shot sweep has ended (until the next trigger). */
TARVIK_API int GetOneShotSweepDone(void);
TARVIK_API void AudioGeneratorBuildCosineTable(void);

/* Single waveforms added into a host buffer of interleaved stereo values (values =
   2 * frames; an odd count leaves the last value alone). Gains in full-scale units;
   the state pointers carry the phase between calls. Null pointers, values <= 0 do
   nothing. Sums saturate. */
TARVIK_API void InsertSine(int16_t *buffer, int64_t values, double *phase, double freq, double gainL,
                           double gainR, double phaseDegrees);
TARVIK_API void InsertSquare(int16_t *buffer, int64_t values, double *phase, double freq, double gainL,
                             double gainR, double phaseDegrees);
TARVIK_API void InsertSawtooth(int16_t *buffer, int64_t values, double *value, double freq, double gainL,
                               double gainR, double phaseDegrees);
TARVIK_API void InsertTriangle(int16_t *buffer, int64_t values, double *value, uint32_t *direction, double freq,
                               double gainL, double gainR, double phaseDegrees);
TARVIK_API void InsertPulse(int16_t *buffer, int64_t values, double *phase, double freq, double gainL,
                            double gainR, double phaseDegrees);
/* type 1 pink, else white (zero-mean). */
TARVIK_API void InsertNoise(int16_t *buffer, int64_t values, int64_t type, double gainL, double gainR);
/* A sweep between start and end (clamped to 0.1..22,000 Hz); at most 23,000 frames a
   call. *direction 0 forward, 1 back. Runs only while the sweep is enabled. */
TARVIK_API void InsertSweepSine(int16_t *buffer, int32_t values, double *phase, double *frequency,
                                uint32_t *direction, double start, double end, double rate, double ampL,
                                double ampR);

/* MT19937 (1998 reference). One process-wide generator, safe from any thread;
   unseeded it starts as if seeded with 4357. The generator and the synthesizer
   draw from generators of their own, so host calls do not disturb them. */
TARVIK_API uint64_t genrand(void);
TARVIK_API void sgenrand(uint32_t seed);

/* ==== KiwiSDR audio output ==========================================================
   32 mono 44,100 Hz playback channels (0..31), each with a 60-second ring. */

#define TARVIK_KIWI_CHANNELS 32
#define TARVIK_KIWI_RING_SAMPLES 2646000

TARVIK_API int InitKiwiSdrSoundOutput(void);
/* Starts channel's playback on the device at this output-list position (a running
   channel is stopped first and its ring emptied). The start status, or -1 for a bad
   channel or position. */
TARVIK_API int StartSoundOutputKiwiSdr(uint32_t outputPosition, int32_t channel, double volume);
/* 0 (also when the channel is not running), the failing status, or -1 for a bad channel. */
TARVIK_API int StopSoundOutputKiwiSdr(int32_t channel);
TARVIK_API int SetSoundOutputVolumeKiwiSdr(int32_t channel, double volume);
/* Appends count big-endian 16-bit samples at sampleRate, converted to 44,100 Hz; the
   host's bytes are not modified. Returns the samples appended; count -999 flushes the
   channel (0); -1 for a bad channel, rate below 4,000, negative count or a channel
   without a ring (never started). */
TARVIK_API int OutputSoundBlockKiwiSdr(int32_t count, const uint8_t *bytes, uint32_t sampleRate, int32_t channel);
/* The channels' output callback (user: the channel record). */
TARVIK_API void MyOutputCallbackKiwiSdr(void *channelRecord, struct AQQueue *queue, struct AQBuffer *buffer);
/* Samples queued on a channel (0 for a bad channel). */
TARVIK_API int GetKiwiSdrQueuedSamples(int32_t channel);

/* ==== sound-clip player ==============================================================
   MP3 (libmpg123) and WAV clips (1,000 to 768,000 Hz), loaded whole and normalised
   to 44,100 Hz stereo 16-bit (each channel resampled on its own), played on up to 32
   slots. */

#define TARVIK_CLIP_SLOTS 32
#define TARVIK_CLIP_PATH_SIZE 1024 /* bytes of the record's path field, NUL included */

typedef struct CliporaRecord {
    uint32_t index;      /* @0  next value to play */
    uint32_t isPlaying;  /* @4 */
    uint32_t rate;       /* @8  44100 after loading */
    uint32_t count;      /* @12 values (2 per frame after loading) */
    uint32_t channels;   /* @16 2 after loading */
    uint32_t loop;       /* @20 host */
    uint32_t volume;     /* @24 host: 1/256 steps, 256 = unity */
    int32_t peak;        /* @28 largest value of the last buffer, >= 0 */
    uint32_t unused32[2];
    uint32_t paused;     /* @40 host */
    uint32_t forceStop;  /* @44 host; cleared by the player */
    int16_t *samples;    /* @48 owned by the library: release with ReleaseCliporaClip */
    char path[TARVIK_CLIP_PATH_SIZE]; /* @56 */
} CliporaRecord;

#define TARVIK_CLIP_ALL_BUSY 0xFFFFFFFFu
#define TARVIK_CLIP_NOT_LOADED 0xFFFFFFFEu

TARVIK_API int InitCliporaFunctions(void);
/* Loads path (by its ending, MP3 or WAV in any case) into the record and plays it on
   the first free slot. The slot number, TARVIK_CLIP_ALL_BUSY, or TARVIK_CLIP_NOT_LOADED
   (path null, shorter than 4 or not shorter than TARVIK_CLIP_PATH_SIZE, no such
   ending, or the file could not be loaded). The record must stay valid while the
   clip plays. */
TARVIK_API uint32_t PlayCliporaFile(uint32_t clipId, const char *path, int32_t unused1, int32_t unused2,
                                    CliporaRecord *record);
/* Loads source and writes it as a 44,100 Hz stereo WAV to wavPath. 0, or
   TARVIK_CLIP_NOT_LOADED when the source could not be loaded, or 0xFFFFFFFD when
   the WAV could not be written. */
TARVIK_API uint32_t ConvertCliporaFile(const char *sourcePath, const char *wavPath);
/* Load into the record (normalised). 0, or 0xFFFFFFFF when nothing was loaded. */
TARVIK_API uint32_t LoadMp3ToBuffer(const char *path, CliporaRecord *record);
TARVIK_API uint32_t LoadWavToBuffer(const char *path, CliporaRecord *record);
/* Normalises the record's samples to 44,100 Hz stereo. 0, or -1 when refused (rate 0,
   channels not 1 or 2, no samples, out of memory). */
TARVIK_API int CheckChannelsAndSampleRate(CliporaRecord *record);
/* Writes the record's values as a canonical WAV (44-byte header). The bytes of sample
   data written, -1 when the file cannot be made or the header write fails, -2 when a
   data write fails, -3 for a bad record. */
TARVIK_API int64_t WriteCliporaFileToWaveFile(const CliporaRecord *record, const char *path);
TARVIK_API int StartCliporaSoundOutputStereo(uint32_t clipId, int32_t buffers, uint32_t framesPerBuffer,
                                             int32_t slot, double volume);
TARVIK_API void MyCliporaOutputCallback(void *slot, struct AQQueue *queue, struct AQBuffer *buffer);
/* 0 or the failing status; also reaps the slot. -1 for a bad slot. */
TARVIK_API int StopCliporaSoundOutput(int32_t slot);
/* Frees the samples the library loaded into the record (other pointers are left
   alone) and clears them. */
TARVIK_API void ReleaseCliporaClip(CliporaRecord *record);
/* Output-list position the clip slots play on (default 0). 0, or -1 when out of range. */
TARVIK_API int SetCliporaOutputDevice(int32_t outputPosition);
/* Decodes a whole MP3 held in memory; reports rate, channels (1 or 2) and values.
   0 on success, -1 when nothing could be decoded. The values wait for get_decoded_mp3. */
TARVIK_API int decode_mp3(const uint8_t *mp3, uint64_t size, void *unused, uint32_t *rate, uint32_t *channels,
                          uint32_t *values);
/* Copies min(count, decoded) values to out and releases them; returns the values
   copied (0 when nothing waits). */
TARVIK_API int get_decoded_mp3(uint32_t count, int16_t *out);

/* ==== SN76477-style synthesizer =====================================================
   Boards of 30 banks × 20 sound records of 532 bytes (after 264 unused bytes), mixed
   into one 44,100 Hz output. */

#define TARVIK_SYNTH_RECORD_SIZE 532
#define TARVIK_SYNTH_BOARD_SIZE 319464
#define TARVIK_SYNTH_BANKS 30
#define TARVIK_SYNTH_SOUNDS 20

typedef struct Sound76477 {
    uint8_t unused0[4];
    char name[260];           /* @4 */
    int32_t trigger;          /* @264 */
    int32_t release;          /* @268 */
    int32_t active;           /* @272 */
    int32_t unused276;
    int32_t stopRequest;      /* @280 */
    float hostValues[3];      /* @284 */
    uint8_t unused296[16];
    float vcoFreq;            /* @312 */
    int32_t vcoWave;          /* @316: 0 sine, 1 triangle, 2 sawtooth, 3 pulse; other: silence */
    float amplitude;          /* @320 */
    float duty;               /* @324 */
    float slfFreq;            /* @328 */
    int32_t slfWave;          /* @332: 0 sine, 1 triangle, 2 sawtooth, 3 square */
    float slfDepth;           /* @336 */
    int32_t unused340;
    int32_t slfModulatesVco;  /* @344 */
    float lfoFreq;            /* @348 */
    int32_t lfoWave;          /* @352 */
    float lfoDepth;           /* @356 */
    int32_t unused360;
    int32_t lfoModulatesVco;  /* @364 */
    float noiseA;             /* @368 */
    int32_t binaryNoise;      /* @372 */
    int32_t mixVco;           /* @376 */
    int32_t mixSlf;           /* @380 */
    int32_t mixLfo;           /* @384 */
    int32_t mixNoise;         /* @388 */
    float vcoPhase, vcoStep, vcoValue;  /* @392 */
    float slfPhase, slfStep, slfValue;  /* @404 */
    float lfoPhase, lfoStep, lfoValue;  /* @416 */
    float modulatedFreq;      /* @428 */
    float noiseValue, noisePrevious; /* @432 */
    float attackMs;           /* @440 */
    float decayMs;            /* @444 */
    float sustain;            /* @448 */
    float releaseMs;          /* @452 */
    int32_t envMode;          /* @456: 0..7 */
    int32_t envState;         /* @460: 0..6 */
    int32_t gate;             /* @464 */
    int32_t releaseFlag;      /* @468 */
    float envSamples;         /* @472 */
    float envLevel;           /* @476 */
    float envStep;            /* @480 */
    int32_t cycleCount;       /* @484 */
    int32_t stopCountdown;    /* @488 */
    int32_t expVcoMod;        /* @492 */
    uint8_t unused496[8];
    int32_t expEnvelope;      /* @504 */
    uint8_t unused508[12];
    int32_t fadeOut;          /* @520 */
    float fadeGain;           /* @524 */
    int32_t fadeIn;           /* @528 */
} Sound76477;

/* Builds the table, remembers the boards (null or count < 1 forgets them), resets
   every record and triggers sound 0 of bank 0 of each board. Returns 532. */
TARVIK_API int Init76477(void *boards, int32_t boardCount);
TARVIK_API int Clear76477(Sound76477 *record);
/* Starts the output on the device at this output-list position (a running output is
   stopped first). 0, -1 for a bad position or a platform failure. */
TARVIK_API int StartSound76477(int32_t outputPosition);
TARVIK_API int StopSound76477(void);
/* Adds count samples of the sound to buffer (floats, full scale 1.0). */
TARVIK_API void GenerateSamples(float *buffer, int32_t count, Sound76477 *record);
/* Mixes every active sound into buffer (count floats, cleared first). */
TARVIK_API void Mix76477(float *buffer, int32_t count);
TARVIK_API void MyCallback(void *data, struct AQQueue *queue, struct AQBuffer *buffer);
TARVIK_API void AudioEnginePropertyListenerProc(void *data, struct AQQueue *queue);
/* 1 while the synthesizer's output runs. */
TARVIK_API int Is76477Running(void);

TARVIK_EXTERN_C_END

#endif
