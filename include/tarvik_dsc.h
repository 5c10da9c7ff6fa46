/* DSC: GMDSS Digital Selective Calling (ITU-R M.493) on MF/HF, up to 32 channels.

   Audio of a DSC channel (44,100 Hz, 100 baud FSK, 170 Hz shift) goes in through
   new_gmdss_decode (or the capture functions of the family); every call comes out as
   one tab-separated line in the decoder's text ring (ReadAcarsDecodeText), e.g.

     [2026-12-22 17:40:00]<TAB>Format: Distress call<TAB>Self MMSI: 211234567 - Germany<TAB>...<CR>

   Decoder numbers are 0..31; functions taking one refuse others (-1 or no effect).

   Tone sense: tone A is the higher tone, the B state of ITU-R M.493 (bit 0); tone B
   the lower, the Y state (bit 1). The default is the standard MF/HF audio centre of
   1,700 Hz: tone A 1,785 Hz, tone B 1,615 Hz. swap = 1 in the setters inverts it.

   Text writers ("cursor" functions): each writes its text at *cursor, NUL-terminated,
   and advances *cursor past the text (not the NUL). One call never writes more than
   TARVIK_DSC_LINE_SIZE bytes (NUL included), so the destination needs that much room
   after *cursor. */
#ifndef TARVIK_DSC_H
#define TARVIK_DSC_H

#include <stdint.h>

#include "tarvik_api.h"

/* Room a text writer may use after *cursor, NUL included. */
#define TARVIK_DSC_LINE_SIZE 16384
/* Entries of the country (MID) table; names are cut to 255 bytes. */
#define TARVIK_DSC_COUNTRY_ENTRIES 1000

TARVIK_EXTERN_C_BEGIN

/* ---- demodulator and symbol synchronisation ------------------------------------ */

/* Sets up all 32 decoders (count is only logged): rings of the decoder records
   (allocated once), default tones, cleared correlators and counters, the country table. */
TARVIK_API void InitGmdssStuff(int count);
/* Clears every decoder's rings, correlators, search state and counters; tones stay.
   The correlator state is cleared by each decoder's own worker at its next chunk. 0. */
TARVIK_API int Re_InitGmdssStuff(void);
/* Tones of all decoders: swap 0 gives tone A = centre + 85 Hz (bit 0) and tone B =
   centre - 85 Hz (bit 1); swap 1 the reverse. Returns 1 when swap is 0, else 0. */
TARVIK_API int SetTunedFrequency(int swap, float centre);
/* As SetTunedFrequency, and stores the three output switches of the call lines. 0. */
TARVIK_API int SetGmdssCenterFrequency(int swap, int printDecodingResults, int printBadECC, int printRawBytes,
                                       double centre);
/* How many of the six words of a phasing row must match (1..6; initially 5). 0. */
TARVIK_API int GmdssSetValues(int minGood);
/* Copies the 250-column tone display (1023 - height; 0..2500 Hz) into out. 0, or -1. */
TARVIK_API int GetGmdssToneData(int decoder, int *out);
/* out[0] = calls decoded, out[1] = calls rejected for bad characters, out[2] = decoded
   calls with a wrong error-check character. Returns out[0], or -1. */
TARVIK_API int GetGmdssGoodBad(int decoder, int *out);
/* Zeroes the three counters of all decoders. 0. */
TARVIK_API int ResetGmdssGoodBad(void);
/* Recorded only; decoding does not depend on it. */
TARVIK_API void gmdss_set_mode(int mode);
/* Demodulates count samples (44,100 Hz, any scale: 16-bit units or +-1.0). */
TARVIK_API void new_gmdss_decode(int decoder, const float *samples, int count);
/* Reads the six symbols of the present window (called by the demodulator). 1 = the
   decoder leaves synchronisation; -1 for a bad decoder number. */
TARVIK_API int Get6GmdssChars(int decoder);

/* ---- message repair, checks and rendering -------------------------------------- */

/* Repairs, checks and renders the call the decoder has read: 0, or -999 when some
   character could not be read from either copy; -1 for a bad decoder number. */
TARVIK_API int HandleGMDSSPacket(int decoder);
/* Renders call bytes (byte 0 the format specifier, the last the error-check character). */
TARVIK_API void gmdss_decode_packet(const unsigned char *call, int length, char **cursor);
/* Renders host-supplied call bytes as a line in the decoder's ring. 0, or -1. */
TARVIK_API int force_gmdss_decode(int decoder, int count, const unsigned char *call);
/* Format renderers: rest points just after the format specifier, length bytes. */
TARVIK_API void decode_geo_area_call(const unsigned char *rest, int length, char **cursor);
TARVIK_API void decode_distress(const unsigned char *rest, int length, char **cursor);
TARVIK_API void decode_all_ships(const unsigned char *rest, int length, char **cursor);
TARVIK_API void decode_individual_stations(const unsigned char *rest, int length, char **cursor);
/* Field printers. */
TARVIK_API void print_category(int symbol, char **cursor);
TARVIK_API void print_first_telecommand(int symbol, char **cursor);
TARVIK_API void print_second_telecommand(int symbol, char **cursor);
TARVIK_API void print_nature_of_distress(int symbol, char **cursor);
TARVIK_API void print_mmsi(const char *label, unsigned mmsi, char **cursor);
/* Frequency, channel or position field: six bytes. */
TARVIK_API void print_freq(const unsigned char *field, char **cursor);
/* Geographic area: five bytes (quadrant, corner, extents) decoded and printed. */
TARVIK_API void decode_area(const unsigned char *five, char **cursor);
/* Area from signed corner (north and east positive, degrees) and extents (degrees,
   southward and eastward). */
TARVIK_API void print_area(long latitude, long longitude, long latitudeExtent, long longitudeExtent,
                           char **cursor);
/* d0*10^8 + d1*10^6 + d2*10^4 + d3*10^2 + d4 of five bytes (null: 0). */
TARVIK_API unsigned long long decode_10_digits(const unsigned char *five);
/* Position field from five bytes (quadrant digit, then latitude and longitude). */
TARVIK_API void decode_position(const unsigned char *five, char **cursor);
/* Position field from a quadrant (0 NE, 1 NW, 2 SE, 3 SW) and unsigned degrees/minutes. */
TARVIK_API void print_position(int quadrant, int latitudeDegrees, int latitudeMinutes, int longitudeDegrees,
                               int longitudeMinutes, char **cursor);
/* Time field from two bytes (hour, minute). */
TARVIK_API void get_time(const unsigned char *two, char **cursor);
TARVIK_API void print_time(unsigned hour, unsigned minute, char **cursor);
/* Writes the truncation text. */
TARVIK_API void runt(char **cursor);
/* Does nothing. */
TARVIK_API void print_ecc(void);

/* ---- maritime identification digits --------------------------------------------- */

/* Writes the built-in entries into the country table. */
TARVIK_API void read_countries(void);
/* Clears the country table and writes the built-in entries. */
TARVIK_API void gmdss_init(void);
/* Overwrites entry index (0..999) with mid and name (cut to 255 bytes). Returns the
   stored name, or null (nothing changed) for an index outside 0..999 or a null name.
   An entry with mid 0 ends the table for look-ups. */
TARVIK_API const char *SetCountry(int index, int mid, const char *name);

/* ---- capture, recordings and workers ---------------------------------------------
   One worker per decoder number takes 8,820-sample chunks (0.2 s) of live capture or
   of a recording handed in, and once per second of audio puts a heartbeat line
   "HEARTBEAT <12-digit clock><digit>\r" in the text ring (digit 8; 9 when a
   recording is used up). Functions taking a decoder number refuse others with -1. */

struct AQQueue;
struct AQBuffer;

/* Sets up the decoders (InitGmdssStuff) and starts the idle thread and decoderCount
   workers; debug sets the log switch. Returns the status of the last thread start. */
TARVIK_API int CreateGmdssBackgroundThread(int unused, int decoderCount, int debug);
/* Ends the workers. 0. */
TARVIK_API int QuitGmdssStuff(void);
/* Captures channel (0 left, 1 right) of the input device at that input-list position
   into the decoder's sample ring. 0, or -1. */
TARVIK_API int StartGmdssSoundInput(int inputDevice, int decoder, int channel);
TARVIK_API int StopGmdssSoundInput(int decoder);
/* Largest sample of the last capture block (0..32767), or -1. */
TARVIK_API int GetGmdssInputVolume(int decoder);
/* Host-owned 1000-byte level strip (newest column at byte 999); null stops it. */
TARVIK_API int SetGmdssAudioDisplayBuf(unsigned char *strip, int decoder);
/* Hands in a 44,100 Hz recording (copied) whose first sample is at startTime (seconds
   since 1970): the calls are stamped with that clock. Returns startTime, or -1. */
TARVIK_API long AddAudioToGmdssBuffer(int decoder, int count, const int16_t *samples, long startTime);
/* Same at any rate from 4,000 Hz (converted to 44,100 Hz first). 0, or -1. */
TARVIK_API int DecodeGmdssAudio(int count, const int16_t *samples, int sampleRate, int decoder, long startTime);
/* Progress of the recording: samples in total and decoded. 0, or -1. */
TARVIK_API int GetGmdssStatus(int decoder, int *total, int *done);
/* Ends the recording at the next worker step. 0, or -1. */
TARVIK_API int AbortGmdssRecordingDecode(int decoder);
TARVIK_API void SendGmdssHeartbeat(int decoder, int digit);
/* One worker step by hand: a live chunk, or a recording chunk. */
TARVIK_API void DecodeLiveGmdssAudio(int decoder);
TARVIK_API void DecodeRecordingGmdssAudio(int decoder);
/* Thread bodies for hosts that run their own threads: arg points to an int holding the
   decoder number (the worker), or is ignored (the idle thread). They return when the
   family is quit (or at once when it is not running). Return null. */
TARVIK_API void *Gmdss_Decode_Process_Task(void *arg);
TARVIK_API void *Gmdss_Background_Process_Task(void *arg);
/* The capture queue's callback. */
TARVIK_API void MyGmdssSoundInputReadCallback(void *user, struct AQQueue *queue, struct AQBuffer *buffer,
                                             uint32_t packets);

TARVIK_EXTERN_C_END

#endif
