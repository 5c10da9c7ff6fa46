/* ALE: MIL-STD-188-141 (second generation) link-establishment words on up to 32
   decoders, from 44,100 Hz receiver audio.

   The signal is 8-ary FSK at 125 symbols per second on tones 750..2500 Hz; a word is
   49 symbols (147 bits): a 49-bit word sent three times, made of two Golay (24,12)
   code words that carry a 3-bit preamble and three 7-bit characters. Each decoded word
   goes to the decoder's text ring as a fixed 19-character record:

     TTTTTTTTTTTTpCCCbb\r   12-digit decoder clock, type p (the preamble 0..7; 8 a
                            heartbeat, 9 the end of a recording), the three characters
                            as raw 7-bit codes (13 written as 10, and 0 as 127, so the
                            record keeps its length), the BER (00..48) and a CR.

   Preambles: 0 DATA, 1 THRU, 2 TO, 3 TWAS, 4 FROM, 5 TIS, 6 CMD, 7 REP.
   Functions taking a decoder number refuse others with -1 (or do nothing). */
#ifndef TARVIK_ALE_H
#define TARVIK_ALE_H

#include <stdint.h>

#include "tarvik_api.h"

TARVIK_EXTERN_C_BEGIN

/* ---- decoder -------------------------------------------------------------------- */

/* Initialises all 32 decoders (settings to their defaults: hold 10,000 samples,
   check every 30 samples) and builds the Golay check table. */
TARVIK_API void InitAleStuff(void);
/* Fills the Golay check table (entry d: the 12 check bits of data d). */
TARVIK_API void BuildALEMatrix(void);
/* The decoder's 120 spectrum bars over 0..3000 Hz (1023 minus the bar's height), of
   its latest block. The display is made only once the host has asked for it: the
   first call gives 1023 everywhere. 0, or -1 (bad decoder or null out). */
TARVIK_API int GetAleToneData(int decoder, int *out);
/* Ends the workers. 0. */
TARVIK_API int QuitAleStuff(void);
/* For all decoders: samples skipped after a reported word (>= 0), samples between
   word checks (at least 1: 0 would stop decoding), the minimum tone level (fourth
   root of the strongest tone's power, 0 = none), and the two word rules: reject
   words of preambles other than CMD whose characters are not all of the 38-character
   set, and the largest BER taken (48 takes every word). 0. */
TARVIK_API int SetAleSettings(int holdAfterWord, int checkInterval, int ignored, int toneThreshold,
                              int rejectNonAscii38, int maxBER);
/* Demodulates count samples (16-bit scale floats at 44,100 Hz) and reports words. */
TARVIK_API void new_ale_decode(int decoder, const float *samples, unsigned count);

/* ---- words ---------------------------------------------------------------------- */

/* One symbol '0'..'7': its three bits are pushed. 1 if a word was reported. */
TARVIK_API int HandleTone(char symbol, int decoder);
/* Three characters '0'/'1', first bit first, pushed one at a time. 1 if any push
   reported a word. */
TARVIK_API int HandleALETriad(const char *triad, int decoder);
/* Pushes one bit (the lowest of `bit`) and checks the word. 1 if reported. */
TARVIK_API int HandleALEBit(int bit, int decoder);
/* Bitwise majority of the three 49-bit words. */
TARVIK_API uint64_t WordVote(uint64_t a, uint64_t b, uint64_t c, int decoder);
/* Checks a 49-bit word (both halves code words, BER of the decoder's three
   registers, character rules) and reports it. 1 if reported. (new_ale_decode also
   corrects up to two wrong bits of a word, once per word check, when the three
   copies agree in all but at most 16 positions.) */
TARVIK_API int CheckALE49BitWord(uint64_t word, int decoder);
/* De-interleaves a 49-bit word: A bit i = word bit 2i + 2, B bit i = word bit 2i + 1. */
TARVIK_API void Split49BitWord(uint64_t word, uint32_t *a, uint32_t *b);
/* Bit positions 0..47 in which the three registers do not all agree. */
TARVIK_API int FindBER(uint64_t r0, uint64_t r1, uint64_t r2);
/* Character rules and the record for A and B (check bits restored). 1 if written. */
TARVIK_API int DisplayALEWord(uint32_t a, uint32_t b, int decoder, int ber);
/* The check-table entry of the low 12 bits. */
TARVIK_API int ALEGolay(int value);
/* 1 if the low 12 bits of the 24-bit word are the check bits of its bits 12..23. */
TARVIK_API int ALECheck(uint32_t word);
/* 1 for '0'..'9', 'A'..'Z', '?' and '@'. */
TARVIK_API int IsAscii38Char(int c);
/* The command-word rule for the first two characters of a CMD word. */
TARVIK_API int GoodCmdWords(int first, int second);
/* Clears the decoder's correlator history. */
TARVIK_API void ClearCorrData(int decoder);
/* Diagnostic lines into the decoder's text ring: the ring position, then one line per
   window with the drift of each tone's running sum (always 0: the sums are exact). */
TARVIK_API void DisplayCorrData(int decoder);

/* ---- stand-alone Golay (23,12) / (24,12) codec ----------------------------------
   Generator 0xAE3; code word = data in bits 0..11, check bits in 12..22, bit 23 an
   overall even parity for the (24,12) extension. */
TARVIK_API unsigned long golay(unsigned long data);
TARVIK_API unsigned long syndrome(unsigned long cw);
TARVIK_API int parity(unsigned long cw);
TARVIK_API int weight(unsigned long cw);
TARVIK_API unsigned long rotate_left(unsigned long cw, int n);
TARVIK_API unsigned long rotate_right(unsigned long cw, int n);
/* Corrects up to three wrong bits of the 23-bit word; *errors gets the count. */
TARVIK_API unsigned long correct(unsigned long cw, int *errors);
/* mode != 0: corrects bits 0..22 of *cw, returns its parity (1 = uncorrectable);
   mode 0: 1 (odd parity) or 2 (non-zero syndrome) with *errors 1, else 0. */
TARVIK_API int decode_golay(int mode, int *errors, unsigned long *cw);

/* ---- capture, recordings and workers ---------------------------------------------
   One worker per decoder number takes 8,820-sample chunks (0.2 s) of live capture or
   of a recording handed in; after every fifth chunk it writes a heartbeat record
   (type 8), and type 9 when a recording is used up. */

struct AQQueue;
struct AQBuffer;

/* Sets up the decoders (InitAleStuff) and starts the idle thread and decoderCount
   workers. Returns the status of the last thread start. */
TARVIK_API int CreateAleBackgroundThread(int unused, int decoderCount);
TARVIK_API int StartAleSoundInput(int inputDevice, int decoder, int channel);
TARVIK_API int StopAleSoundInput(int decoder);
/* Largest sample of the last capture block (0..32767), or -1. */
TARVIK_API int GetAleInputVolume(int decoder);
/* Host-owned 1000-byte level strip; null stops it. */
TARVIK_API int SetAleAudioDisplayBuf(unsigned char *strip, int decoder);
/* Hands in a 44,100 Hz recording (copied) starting at startTime (seconds since
   1970). Returns startTime, or -1. */
TARVIK_API long AddAudioToAleBuffer(int decoder, int count, const int16_t *samples, long startTime);
/* Same at any rate from 4,000 Hz (converted first). 0, or -1. */
TARVIK_API int DecodeAleAudio(int count, const int16_t *samples, int sampleRate, int decoder, long startTime);
TARVIK_API int GetAleStatus(int decoder, int *total, int *done);
TARVIK_API int AbortAleRecordingDecode(int decoder);
TARVIK_API void SendAleHeartbeat(int decoder, int digit);
TARVIK_API void DecodeLiveAleAudio(int decoder);
TARVIK_API void DecodeRecordingAleAudio(int decoder);
TARVIK_API void *Ale_Decode_Process_Task(void *arg);
TARVIK_API void *Ale_Background_Process_Task(void *arg);
TARVIK_API void MyAleSoundInputReadCallback(void *user, struct AQQueue *queue, struct AQBuffer *buffer,
                                            uint32_t packets);

/* ---- multi-channel scanner over an IQ recording -----------------------------------
   Up to 50,000 channels of one wideband recording, handed in a second at a time.
   Words go to decoder 0's text ring as 29-byte records followed by a second CR:
     TTTTTTTTTTTTnnnnnnpAABBCCbb\r\r  12-digit time (the recording's start time plus
     the seconds handed in, counting the first as 1), 6-digit channel index, type p,
     the three characters as hex pairs and the BER. Every millisecond is tested, so one
     word sent is usually reported at several neighbouring milliseconds. */

/* Starts the scanner with `threads` FFT threads and as many decode threads (1..22;
   others are refused with -1); `debug` sets the log switch. Once per process: later
   calls only log. 0, or -1. */
TARVIK_API int ale_vacuum_init(int threads, int unused, int debug);
/* Duplicate filter for the log, words to the log, and how spectra become slots
   (0 screen conversion, 1..5 bin rules). 0. */
TARVIK_API int ale_vacuum_settings(int filterDuplicates, int logDecodes, int fftToToneType);
/* Prepares a recording: rate (1 kHz..100 MHz), centre (Hz), channel list (Hz, ended
   by 0; negative = lower sideband; at most 50,000; a channel whose offset from the
   centre is not a whole number of 250 Hz slots, or whose tones leave the band, is
   refused and logged), FFT length (a power of two of
   256..4,194,304 that holds 6 ms of samples), window type (0..6), bandwidth (250 Hz
   .. rate) and start time (s). -1 when refused or while a second is worked on. */
TARVIK_API int my_fft_process_iq_file_init(int sampleRate, unsigned centre, const double *channels, int fftLength,
                                           int windowType, double bandwidth, double startTime);
/* Adds one channel to the prepared recording. */
TARVIK_API void CreateAleVacDecoder(int frequency, int lsb, unsigned centre);
/* Hands in one second (count complex samples, pairs of `bits` 8 (unsigned), 16, 24 or
   32 (signed) bits, the first of each pair the quadrature part). 0, or -1 when not
   ready (see IsReadDataThreadFinished), not prepared or the width is not one of those. */
TARVIK_API int add_data_for_fft_vacuum(const void *samples, int bits, int count);
/* 1 when the scanner is ready for the next second (the last one is done), else 0. */
TARVIK_API int IsReadDataThreadFinished(void);
/* End of a recording; returns its argument. */
TARVIK_API int ale_vac_file_done(int value);

TARVIK_EXTERN_C_END

#endif
