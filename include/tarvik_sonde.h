/* Radiosondes: the front end (a thread on the general input ring, or host samples
   resampled to 48,000 Hz), the radiosonde text ring, the observer's location and
   geodesy, and the LMS6, Mark2 and V41 decoders.

   Only one producer may feed the general input ring at a time: while the host hands
   in samples with ProcessRadiosondeSamples, no general capture should run (the ring
   takes turns between producers, so nothing is corrupted, but the two streams would
   interleave). */
#ifndef TARVIK_SONDE_H
#define TARVIK_SONDE_H

#include <stdint.h>

#include "tarvik_api.h"

TARVIK_EXTERN_C_BEGIN

/* ---- records ------------------------------------------------------------------ */
typedef struct Location {
    double latitude;  /* degrees */
    double longitude; /* degrees */
    double altitude;  /* metres */
} Location;

typedef struct Point {
    double radius; /* metres */
    double x, y, z; /* earth-centred, metres */
} Point;

/* Sonde types of SetRadiosondeType. */
enum { RADIOSONDE_LMS6 = 0, RADIOSONDE_MARK2 = 1, RADIOSONDE_V41 = 2, RADIOSONDE_TEST = 3 };

/* One decoded frame, as every decoder reports it beside its text line. Fields that a
   frame did not carry are marked by the flags. */
typedef struct SondeFrameRecord {
    int type;           /* RADIOSONDE_LMS6, _MARK2 or _V41 */
    char id[16];        /* identifier: hex for LMS6 and Mark2, the 8 characters for V41 */
    int frame;          /* frame number (Mark2: seconds counter) */
    int gpsWeek;        /* -1 when the frame does not carry it */
    int32_t timeOfWeek; /* milliseconds */
    int weekday;        /* 0 Sunday .. 6 Saturday */
    int hour, minute;
    double seconds;
    int hasFix;         /* 1: position and velocities below are from this frame */
    double latitude, longitude, altitude;
    double velocityNorth, velocityEast, velocityUp; /* m/s (Mark2: 0, not sent) */
    double speed, direction, climb;                  /* m/s, degrees, m/s */
    double distance, azimuth, elevation;             /* km, degrees, degrees from the observer */
    int crc;            /* 1 good, 0 bad, -1 not checked */
    int corrected;      /* bytes mended by error correction (V41), bits (LMS6: 0) */
    int inverted;       /* 1 when the signal arrived with inverted polarity (V41) */
} SondeFrameRecord;

/* ---- front end ------------------------------------------------------------------
   The thread drains the general input ring (48,000 Hz) in passes of at most 40,000
   samples once 22,001 are unread; it removes DC, copies the pass to the display
   buffer (host memory of at least 40,000 samples, or null; not checked) and feeds
   the decoder of the chosen type. */
TARVIK_API int CreateRadiosondeBackgroundThread(int16_t *displayBuffer);
TARVIK_API void *Radiosonde_Background_Process_Task(void *unused);
TARVIK_API int QuitRadiosondeStuff(void);
/* 0 LMS6, 1 Mark2, 2 V41, 3 test display; other values consume and drop. */
TARVIK_API int SetRadiosondeType(int type);
/* Appends count samples at sampleRate to the general input ring, converted to
   48,000 Hz. Large blocks are worked in pieces. Returns 0, or -1 for a rate below
   4,000 or above 1,000,000, a null pointer, or a ring that could not be made. */
TARVIK_API int ProcessRadiosondeSamples(uint32_t count, const int16_t *samples, int sampleRate);
TARVIK_API int GetFreeSpaceInSoundInputBuffer(void);
/* The synchronous path: runs count samples (48,000 Hz) through DC removal, the
   display buffer and the chosen decoder on the caller's thread, as the thread does.
   Not to be used while the thread runs. Returns the samples processed. */
TARVIK_API int TarvikRadiosondeProcess(const int16_t *samples, int count);
/* Clears the DC remover and every decoder's state and counters (not the settings).
   Not to be used while the thread runs. */
TARVIK_API void TarvikRadiosondeReset(void);
/* The test display: runs of the zero-crossing signal drawn as '#' and ' ' lines of
   4,800 characters, written to the log. */
TARVIK_API void TestSondeProcessSoundSample(float sample);

/* ---- text ring (1,000,000 bytes, made at the host's first read) -------------------
   The first read returns "START\n". The destination needs room for maximum + 1 bytes
   (the terminating zero goes at dest[count]); maximum below 1 writes dest[0] = 0 only.
   Text written before the ring exists is dropped. */
TARVIK_API int ReadRadiosondeDecodeText(char *dest, int maximum);
TARVIK_API void AddTextToRadiosondeDecodeBuffer(const char *text);
/* Takes the oldest decoded frame record: 1 when one was copied to *out, else 0.
   The record queue holds 1,024 frames; frames beyond that are dropped and counted. */
TARVIK_API int ReadRadiosondeFrame(SondeFrameRecord *out);
TARVIK_API int GetRadiosondeDroppedFrames(void);

/* ---- observer and geodesy -------------------------------------------------------- */
TARVIK_API int SetLocation(double latitude, double longitude, double altitude);
TARVIK_API double EarthRadiusInMeters(double latitudeRadians);
TARVIK_API Point LocationToPoint(Location c);
TARVIK_API double Distance(Point a, Point b);
TARVIK_API Point Globe_Rotation(Location b, Location a, double radiusOfB);
/* Distance (km, rounded to the metre), azimuth and elevation (degrees) of the
   target as seen from the observer. */
TARVIK_API void CalculateBearing(float *distance, float *azimuth, float *elevation, float observerLat,
                                 float observerLon, float observerAlt, float targetLat, float targetLon,
                                 float targetAlt);

/* ---- LMS6 (4,800 baud, convolutionally coded) ------------------------------------ */
TARVIK_API void LMS6ProcessSoundSample(double sample);
/* Hard-decision decoder: writes '0'/'1'/'8' characters (seven leading '0') to out,
   which needs room for strlen(raw) / 2 + 8 bytes. Returns the undecodable bits among
   the first 256. */
TARVIK_API int deconvolve(const char *raw, char *out);
/* Packs 2,400 bit characters, first bit least significant, into 300 bytes. */
TARVIK_API void convert_bits_to_bytes(const char *bits, uint8_t *bytes);
TARVIK_API void decode_the_lms6_frame(void);
TARVIK_API int increment_buffer_position(void);
TARVIK_API int compare_buffer_to_header(void);
TARVIK_API char invert_the_cb(char c);
TARVIK_API int get_lms6_sonde_if(void);
TARVIK_API int get_lms6_frame_number(void);
TARVIK_API int get_lms6_gps_time(void);
TARVIK_API int get_lms6_latitude(void);
TARVIK_API int get_lms6_longitude(void);
TARVIK_API int get_lms6_altitude(void);
TARVIK_API int get_lms6_velocity(void);
/* Test seam: places a 300-byte frame as if decoded, for decode_the_lms6_frame. */
TARVIK_API void TarvikLms6SetFrameBytes(const uint8_t *bytes, int count);
TARVIK_API int TarvikLms6GoodFrames(void);

/* ---- Mark2 (9,600/9,616 bit/s, 8N1) ----------------------------------------------- */
TARVIK_API int ProcessMark2SoundSample(float sample);
TARVIK_API int SetMark2DemodType(int type);
TARVIK_API int SetMark2AutoThreshold(int flag);
TARVIK_API int SetMark2Threshold(double threshold);
TARVIK_API double GetMark2Threshold(void);
/* Clamped to 2..20 (default 48,000 / 9,616). */
TARVIK_API int SetMark2SamplesPerBit(double samplesPerBit);
TARVIK_API int SetMark2UseBadCrcPackets(int flag);
TARVIK_API int SetMark2InvertSignal(int flag);
TARVIK_API int GetMark2GoodPackets(void);
TARVIK_API int GetMark2BadPackets(void);
TARVIK_API int Mark2ResetGoodBadPackets(void);
TARVIK_API int ProcessBit(int bit);
TARVIK_API int ProcessBits(int bit, int count);
TARVIK_API int ProcessByte(int byte);
TARVIK_API int update_good_crc(int byte);
TARVIK_API int updatePacketDisplay(void);
TARVIK_API extern int displaySoundBuf[3000];
TARVIK_API extern int displayBitBuf[3000];
TARVIK_API extern int fullDemodData;

/* ---- V41 (4,800 baud GFSK, RS(255,231) and CRC-16 per block) ---------------------- */
TARVIK_API void V41SondeProcessSoundSample(float sample);
TARVIK_API void print_v41_frame(void);
TARVIK_API void Decode41Frame(void);
/* 0 fix, 256 no position block found, -1 altitude outside -1,000..80,000 m. */
TARVIK_API int Get41GPSCoord(void);
/* Test seam: places a whole received frame (raw, whitened, header included) as if
   demodulated, for print_v41_frame. */
TARVIK_API void TarvikV41SetFrame(const uint8_t *frame, int count);
TARVIK_API int TarvikV41GoodFrames(void);

TARVIK_EXTERN_C_END

#endif
