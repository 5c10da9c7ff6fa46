/* DGPS beacons: maritime beacons (283.5-325 kHz) sending RTCM SC-104 version 2
   messages by MSK at 100 or 200 baud. The decoder is a logger: it books which
   reference stations of the host's station list were heard, on which frequency and
   baud rate and when, and keeps every decoded message as a record the host can read
   (get_dgps_messages). Sources: IQ blocks from the host, a UDP IQ stream, an SDRplay
   receiver (tarvik_sdrplay.h), or sound-card audio of a receiver tuned near a beacon. */
#ifndef TARVIK_DGPS_H
#define TARVIK_DGPS_H

#include <stdint.h>

#include "tarvik_api.h"

TARVIK_EXTERN_C_BEGIN

/* ---- channel demodulator ------------------------------------------------------
   One DGPS_DEMODULATOR per beacon frequency and baud rate (opaque to the host). */
typedef struct DGPS_DEMODULATOR DGPS_DEMODULATOR;

/* Settings shared by all demodulators (written by the host):
   offsetMinus..offsetPlus step offsetStep: tone offsets (Hz) tried on each block of
   the audio path (defaults 0, 0, 1); searchStep: samples between preamble tests (1);
   iq_demod_mode: 0 the audio path (SSB demodulation, tones at 625 Hz +/- baud/4),
   otherwise the IQ path (AM filter, complex correlation); offsetFreq: centre of the
   IQ path's tone pair (Hz, 0). */
TARVIK_API extern int32_t offsetMinus;
TARVIK_API extern int32_t offsetPlus;
TARVIK_API extern int32_t offsetStep;
TARVIK_API extern int32_t searchStep;
TARVIK_API extern int32_t iq_demod_mode;
TARVIK_API extern int32_t offsetFreq;

/* Sets the first four settings (a step below 1 is taken as 1). Returns 0. */
TARVIK_API int set_decodeSteps(int minus, int plus, int step, int search);

/* New demodulator (null when out of memory). The station arguments are kept for
   hosts that pass them; matching always uses the list of set_station_list. */
TARVIK_API DGPS_DEMODULATOR *DGPSDemodulator_Init(void *stations, int32_t numStations);

/* Tunes the channel: baud 100 or 200 (others: 200), centre (kHz) of the tone pair in
   the channel audio (0.625 for IQ channels), beacon frequency (kHz), stream centre
   and sample rate (Hz). */
TARVIK_API void DGPSDemodulator_SetCenterFreq(DGPS_DEMODULATOR *unit, int32_t baud, float centre, float beacon,
                                              float streamCentre, float streamRate);

/* Selects, demodulates and searches count complex IQ pairs (any count; long blocks
   are taken in pieces). Returns the channel samples produced. */
TARVIK_API uint32_t DGPSDemodulator_ProcessData(DGPS_DEMODULATOR *unit, const double *iq, int32_t count);
TARVIK_API uint32_t DGPSDemodulator_ProcessData_IQ(DGPS_DEMODULATOR *unit, const double *iq, int32_t count);

/* Demodulates and searches count samples of channel audio, or count complex pairs of
   channel IQ, at the unit's channel rate (any count). Bits are decided by differential
   detection: the channel mixed to 0 Hz at the tone pair's centre (plus each tone offset
   of the audio path; offsetFreq on the IQ path), summed over one bit, and the turn of
   the phase between consecutive bit windows (+90 degrees for the higher tone). */
TARVIK_API void DGPSDemod(DGPS_DEMODULATOR *unit, int32_t count, const int16_t *audio);
TARVIK_API void DGPSDemod_IQ(DGPS_DEMODULATOR *unit, int32_t count, const double *iq);

/* Builds the reference tones for a tone offset (Hz), and the bit lengths. */
TARVIK_API void InitFilters_C(DGPS_DEMODULATOR *unit, double offset);
/* Soft bits of the first count buffered positions by correlating one bit with each MSK
   tone (centre +/- baud/4; count is limited to the buffer): the tone energy difference,
   and on the IQ path the magnitude difference. DGPSDemod does not use them. */
TARVIK_API void afsk12_demod_baud_C(DGPS_DEMODULATOR *unit, int32_t count);
TARVIK_API void afsk12_demod_baud_IQ(DGPS_DEMODULATOR *unit, int32_t count);
/* The same correlator without squaring (the magnitude difference). */
TARVIK_API void afsk12_demod_baud_Cx(DGPS_DEMODULATOR *unit, int32_t count);
/* Soft bits from the Goertzel powers of the two tones. */
TARVIK_API void goertzel_demod_baud_C(DGPS_DEMODULATOR *unit, int32_t count);

/* Small signal helpers. mac_C: sum of a[k]*b[k]; mac_Complex: the complex dot
   product of n pairs into out[2]; mac_Complex1: the same with b conjugated; fsqr_C:
   x*x; CalcCoef: 2 cos(2 pi f/fs); Goertzel and FindToneCoeff: the Goertzel power
   s1^2 + s2^2 - coef s1 s2 after n samples; FindTone: the same with CalcCoef(f, fs);
   QfeedbackLeg: one Goertzel step (state s[2]); ADmnsqrLeg: the power from a state. */
TARVIK_API double mac_C(const double *a, const double *b, int32_t n);
TARVIK_API void mac_Complex(const double *a, const double *b, int32_t n, double *out);
TARVIK_API void mac_Complex1(const double *a, const double *b, int32_t n, double *out);
TARVIK_API double fsqr_C(double x);
TARVIK_API double CalcCoef(double f, double fs);
TARVIK_API double Goertzel(int32_t n, const double *x, double coef);
TARVIK_API double FindToneCoeff(int32_t n, const double *x, double coef);
TARVIK_API double FindTone(int32_t n, const double *x, double f, double fs);
TARVIK_API void QfeedbackLeg(double *state, double x, double coef);
TARVIK_API double ADmnsqrLeg(const double *state, double coef);

/* ---- RTCM frames and the station list ------------------------------------------ */

/* Station list lent by the host: an 8-byte header (int32 count, 4 reserved bytes),
   then count records of 152 bytes. The library writes the timestamp fields in place;
   the host keeps the memory until it hands over another list (or null). */
typedef struct DGPS_STATION_LIST {
    float freq;          /* kHz, compared exactly with the channel's frequency */
    uint32_t ID, ID1, ID2;
    float baud;          /* 100.0 or 200.0 */
    char city[50];
    char country[50];
    float lat, lon;
    uint32_t *timestamps; /* made by the library; read them with get_timestamps_for_station */
    int32_t numTimestamps;
    int32_t capacity;
    uint32_t last;
    uint32_t reserved;
} DGPS_STATION_LIST;

/* Settings: largest accepted z-count error in units of 0.6 s (11; 3001 or more turns
   the check off), predicted z-count offset (24 units), 1 to accept every message type
   (0: types 6 and 9 only). */
TARVIK_API extern int32_t maxZCountError;
TARVIK_API extern int32_t zCountoffset;
TARVIK_API extern int32_t decodeAllMsgTypes;

/* Hands over the list (null drops it). Every station gets a fresh array of 1000
   timestamps; a count outside 0..999 is reset to 0. Returns 34, or -1 for a count
   below 0 or above 100,000 (the list is then dropped). */
TARVIK_API int set_station_list(void *list);
/* First and last timestamp of a station; 0 for a bad index or no timestamp. */
TARVIK_API uint32_t get_first_timestamp_for_station(int index);
TARVIK_API uint32_t get_last_timestamp_for_station(int index);
/* Copies min(max, capacity) entries, of which the first count are timestamps;
   returns the station's count, -1 for a bad index, a null array or a negative max. */
TARVIK_API int get_timestamps_for_station(int index, uint32_t *out, int max);
/* Replaces a station's timestamps (n 0..10,000,000). Returns n, or -1 when refused. */
TARVIK_API int set_timestamps_for_station(int index, const uint32_t *ts, int n);
/* Copies up to max 16-byte entries {u32 ID, f32 kHz, u32 baud, u32 time} of the
   unidentified receptions, oldest first; entries that did not fit stay for the next
   call. Returns the number copied (-1 for a null buffer). */
TARVIK_API int get_unid_stations(void *out, int max);
TARVIK_API int set_max_zcount_error(int value);
TARVIK_API int set_zcount_offset(int value);
TARVIK_API int set_decodeAllMsgTypes(int value);

/* Checks the frame whose preamble starts at buffered position p of the unit's soft
   bits and books it. Returns 1 when a listed station was matched, else 0. */
TARVIK_API uint32_t GetEntireFrame_C(DGPS_DEMODULATOR *unit, uint32_t p, uint32_t inverted, uint32_t baud,
                                     double samplesPerBit, float beacon);

/* Writes the 32 binary digits of value (most significant first) and a NUL into the
   last 33 bytes of buffer; returns their start, null when length < 33. */
TARVIK_API char *int2bin(uint32_t value, char *buffer, int length);

/* ---- decoded messages ---------------------------------------------------------
   Every message whose words all pass the parity check becomes one record. */
typedef struct DgpsCorrection {
    int32_t satellite;     /* PRN 1..32 */
    int32_t scale;         /* 0: 0.02 m and 0.002 m/s units, 1: 0.32 m and 0.032 m/s */
    int32_t udre;          /* 0..3 */
    int32_t iod;           /* issue of data */
    double prc;            /* pseudorange correction, m */
    double rrc;            /* range-rate correction, m/s */
} DgpsCorrection;

#define DGPS_MAX_WORDS 33
#define DGPS_MAX_CORRECTIONS 20

typedef struct DgpsMessage {
    uint32_t time;         /* UTC seconds of the frame (block time + its position) */
    float frequency;       /* kHz */
    int32_t baud;
    int32_t type;          /* 1..63 */
    int32_t station;       /* 0..1023 */
    int32_t zcount;        /* modified z-count, units of 0.6 s into the hour */
    int32_t sequence;      /* 0..7 */
    int32_t length;        /* data words after the header */
    int32_t health;        /* 0..7 */
    int32_t inverted;      /* 1 when the preamble arrived complemented (an inverted
                              signal, or the previous word ended in D30* = 1) */
    int32_t booked;        /* index of the first matching station, -1 when none */
    int32_t numCorrections;          /* types 1 and 9 */
    DgpsCorrection corrections[DGPS_MAX_CORRECTIONS];
    double x, y, z;                  /* type 3: reference station, m (ECEF) */
    char text[3 * DGPS_MAX_WORDS + 1]; /* type 16: the text, NUL-terminated */
    uint32_t words[DGPS_MAX_WORDS];  /* the 24 data bits of each word, header first */
} DgpsMessage;

/* Takes up to max decoded messages, oldest first (the queue holds 4096; older ones
   are dropped and counted when the host does not read). Returns the count, -1 for a
   null buffer or negative max. */
TARVIK_API int get_dgps_messages(DgpsMessage *out, int max);
/* Messages dropped because the queue was full. */
TARVIK_API int get_dgps_dropped_messages(void);

/* Decodes an RTCM SC-104 byte stream in the 6-of-8 format of DGPS receivers (bytes
   without the 0x40 marker are skipped); complete messages go to out. Returns the
   number of messages written. */
TARVIK_API int decode_rtcm_bytes(const uint8_t *bytes, int count, DgpsMessage *out, int max);

/* ---- IQ feeds and decoding threads ---------------------------------------------- */

/* Lays the channel grid (0.5 kHz steps when halfStep, else 1 kHz, 283-325 kHz,
   inside centre +/- 40 % of the rate), two slots (100, 200 baud) per channel, each
   with its thread. Waits for busy slots first. Returns 0, -1 for a bad rate. */
TARVIK_API int setDemodObjects(int halfStep, double centre, double rate);
/* Ends every IQ slot thread (joined). Returns 0. */
TARVIK_API int stop_demod_tasks(void);

/* Hands a block of count IQ samples to every slot. Returns 0, or -1 when refused: a
   count outside 0..2,250,000 (24-bit: 3,375,000), a null buffer, or slots still busy
   with the previous block (see ready_for_more_data). _R: pairs Q first; 24-bit: three
   bytes per value, least significant first; 32_bits: f32 values; 32_bitsX: i32
   values scaled by 1/32768. time: UTC seconds of the block's first sample. */
TARVIK_API int feed_new_data_16_bits(int count, const int16_t *iq, uint32_t time);
TARVIK_API int feed_new_data_16_bits_R(int count, const int16_t *iq, uint32_t time);
TARVIK_API int feed_new_data_24_bits(int count, const uint8_t *iq, uint32_t time);
TARVIK_API int feed_new_data_32_bits(int count, const float *iq, uint32_t time);
TARVIK_API int feed_new_data_32_bitsX(int count, const int32_t *iq, uint32_t time);
/* 1 when every IQ slot has finished its block (or there is none), else 0. */
TARVIK_API int ready_for_more_data(void);
TARVIK_API int readMaxVal(void);

/* UDP IQ stream: datagrams of 4 header bytes then (i16 I, i16 Q) pairs, little-endian
   (1028 bytes: 256 samples). Binds to dgpsUdpBindAddress (default "0.0.0.0"; set
   "127.0.0.1" for this machine only). Returns 0, 200 (socket option failed) or 201
   (bind failed). Restarting stops and joins the old threads first. */
TARVIK_API extern char dgpsUdpBindAddress[64];
TARVIK_API int start_dgps_udp_listening(uint32_t port);
TARVIK_API int stop_dgps_udp_listening(void);
/* Datagrams taken, dropped (shorter than 8 bytes) and missed (gaps in the sequence
   number of bytes 0..3, little-endian). */
TARVIK_API int get_dgps_udp_stats(int64_t *received, int64_t *dropped, int64_t *missed);

/* The SDRplay stream (62,500 S/s around 305 kHz) through the same ring. */
TARVIK_API int start_dgps_sdrplay_listening(uint32_t unused);
TARVIK_API int stop_dgps_sdrplay_listening(void);
/* Starts the receiver (SdrPlayReceive); the six values are ignored. Returns its status. */
TARVIK_API int start_sdrplay_receive(int a, int b, int c, int d, int e, int f);

/* Copies 1023 screen heights (0..255, larger is weaker) of the stream's spectrum,
   -25..+25 kHz around its centre. Returns 0, -1 for null or no spectrum yet. */
TARVIK_API int get_dgps_spectrum(int32_t *out);

/* ---- audio beacons (sound-card audio at 44,100 Hz) ------------------------------ */
TARVIK_API int clear_audio_demods(void);
/* Adds a beacon heard on a receiver dialled to dial (kHz, USB): its tone is at
   (beacon - dial) x 1000 Hz, which must lie in 200..20,000 Hz. Returns 0, -1 when
   refused (tone, baud, or all 200 slots used). */
TARVIK_API int set_up_audio_demod(int baud, double dial, double beacon);
/* Hands count (1..50,000) mono samples to every audio slot. Returns 0, -1 when refused
   (bad count, or a slot still busy: not_done_processing_audio is then 1). */
TARVIK_API int process_audio_demod(int count, const int16_t *audio, uint32_t time);
TARVIK_API int ready_for_more_data_audio_tasks(void);
TARVIK_API int check_not_done_processing_audio(void);
TARVIK_API int stop_audio_demod_tasks(void);
/* Starts the reader that takes the general input ring to the audio slots. Returns 0,
   or the error of the thread creation. */
TARVIK_API int CreateDgpsBackgroundThread(void);
TARVIK_API int QuitDgpsStuff(void);

TARVIK_EXTERN_C_END

#endif
