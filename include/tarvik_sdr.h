/* SDR playback and spectrum display: IQ recording playback, spectrum lines and
   waterfalls drawn into host bitmaps, the NDB view and the two-receiver phasing
   network.

   IQ recordings are headerless interleaved I, Q samples after a data offset:
     8 bits   unsigned byte, passed on as byte - 128
     16 bits  signed little-endian, as it is
     24 bits  signed little-endian, divided by 256
     32 bits  signed little-endian, divided by 65536
   A position of t seconds is the byte offset + floor(t x rate) x 2 x bits / 8:
   whole complex samples, 64-bit.

   Refused requests return -1 (all bits set in unsigned results, -999.0 in
   double results) and log why; nothing is ever written outside the lengths the
   comments give for the caller's arrays. */
#ifndef TARVIK_SDR_H
#define TARVIK_SDR_H

#include <stdint.h>

#include "tarvik_api.h"

TARVIK_EXTERN_C_BEGIN

/* ==== 1. IQ recording playback =====================================================
   One recording, or a chain of consecutive recordings, tuned and demodulated by a
   demodulator unit (modes 0 AM, 1 SAM, 2 FM, 3 WFM, 4 USB, 5 LSB), resampled to
   44,100 Hz, and played through the general output ring (paced by a background
   thread) or written to a mono 16-bit WAV file as fast as the machine allows.

   Tuning: low and high are the channel's edges in kHz, centre the recording's
   centre in Hz. Modes 0..3 tune to the middle of the edges with half the width as
   filter; mode 4 tunes to low with the full width, mode 5 to high.

   End seconds 0 means the end of the recording (or of the chain). */

/* Opens a recording. With an empty or null output path one second is demodulated
   into the output ring and playback starts (GetPlaybackOK 1); otherwise the file
   output starts on its own thread (appending when the WAV exists, which must then
   be the canonical mono 16-bit 44,100 Hz layout this output writes). Returns the
   audio rate of the demodulator, truncated; -1 when the recording cannot be
   opened, an argument is bad (width, rate, end before start), the WAV cannot be
   created or appended to, or a file output is still running. */
TARVIK_API int32_t SetPlaybackFile(const char *path, const char *outputPath, uint32_t bits, uint32_t dataOffset,
                                   uint32_t startSeconds, uint32_t endSeconds, uint32_t mode, double lowKHz,
                                   double highKHz, double pbtKHz, double centreHz, double sampleRate);

/* Chain description (host memory, 10000 + 1000 x count bytes):
     0                    u8   number of files (1..255)
     10000 + 1000 i       path of file i, NUL-terminated within 500 bytes
     10500 + 1000 i       f64  start of file i, seconds from the start of the chain
     10508 + 1000 i       f64  duration of file i, seconds
     10516 + 1000 i       i32  data offset (header bytes) of file i; the data offset
                               argument is not used for chains
     10520 + 1000 i       3 x i32, logged
   A description with a bad entry (no NUL, empty path, negative or non-finite
   start, duration not above 0, negative offset) is refused whole. The first file
   whose span [start, start + duration] holds the start second is opened; -1 when
   none does. Otherwise as SetPlaybackFile. */
TARVIK_API int32_t SetPlaybackChainFile(const uint8_t *chain, const char *outputPath, uint32_t bits,
                                        uint32_t dataOffset, int32_t startSeconds, uint32_t endSeconds,
                                        uint32_t mode, double lowKHz, double highKHz, double pbtKHz,
                                        double centreHz, double sampleRate);

/* Single file: moves to second t and returns the new byte position; in a chain
   opens the file holding t (nothing changes when none does) and returns 0; 0
   without an open recording. */
TARVIK_API int64_t SetPlaybackTimeIntoFile(uint32_t seconds);
/* Chain: opens the file holding second t; a second outside every span changes nothing. */
TARVIK_API void SetSecondsForChainedFile(int32_t seconds);
/* Chain: opens file i at chain second t (clamped into that file's span). A file
   number outside the chain changes nothing. */
TARVIK_API void OpenChainFileNumber(int32_t file, uint32_t seconds);
/* Chain: opens the next file at its beginning; 0, or -1 at the last file (the
   current file stays open). */
TARVIK_API int32_t GoToNextChainFile(void);

TARVIK_API int32_t SetPlaybackPause(uint32_t flag);
/* Stops playback, empties the output ring, position 0. Returns 0. */
TARVIK_API int32_t StopPlaybackFile(void);
TARVIK_API int32_t GetPlaybackOK(void);
TARVIK_API int32_t GetPlaybackSeconds(void);
/* Both give the demodulator's S-meter peak (dB); -999.0 before a demodulator exists. */
TARVIK_API double GetPlaybackSmeterAverage(void);
TARVIK_API double GetPlaybackSmeterPeak(void);
/* Carrier (kHz) found by the demodulator's carrier finder; -999.0 without a demodulator. */
TARVIK_API double GetPlaybackCarrierFreq(void);
/* Stores the AGC settings (on, hang, threshold dB, manual gain dB, slope, decay ms)
   and applies them to the demodulator's AGC when one exists. Returns 0. */
TARVIK_API int32_t SetAgcParameters(int32_t on, int32_t hang, uint32_t threshold, uint32_t manualGain,
                                    uint32_t slope, uint32_t decay);
/* Reads up to `bytes` bytes of the open recording (a chain continues into the next
   file's data). Returns the bytes read; 0 without a recording or for bytes < 1. */
TARVIK_API int32_t ReadAudioSamplesFromFile(uint8_t *buffer, int32_t bytes);
/* New array of count complex f64 pairs (release it with free()) from count samples
   of the given width; null for a null input, an unsupported width or count outside
   1..33,554,432. */
TARVIK_API double *DataToComplex(int32_t count, const uint8_t *bytes, int32_t bits);
/* Plays count complex samples of the open recording into the output ring, in
   chunks of 50,000 (nothing without a recording; count is clamped to 1..2^26). */
TARVIK_API void ReadAndProcessSamples(int32_t count);
/* Bytes the file output still has to process (0 when none runs); *total (when not
   null) receives the bytes of the whole job. Both saturate at 2^32 - 1: see
   TarvikPlaybackFileOutputProgress for 64-bit counts. */
TARVIK_API uint32_t GetZeVazPlaybackFileOutputStatus(uint32_t *total);
/* 64-bit progress of the file output: bytes done and bytes of the job. Returns 1
   while the output thread runs, else 0. */
TARVIK_API int32_t TarvikPlaybackFileOutputProgress(uint64_t *done, uint64_t *total);
/* Starts the pacing thread (0; -1 when it runs already or cannot start). */
TARVIK_API int32_t CreateZeVazPlaybackBackgroundThread(void);
/* Ends the pacing thread and waits for it. Returns 0. */
TARVIK_API int32_t QuitZeVazPlaybackThread(void);

/* Live IQ pushed by the host: tunes the demodulator as above (channel bandwidth
   18 kHz) and returns the audio rate, truncated (-1 for a bad rate). */
TARVIK_API int32_t init_playback_demod(uint32_t mode, float lowKHz, float highKHz, float pbtKHz, float centreHz,
                                       float sampleRate);
/* Lends the audio buffer (length i16 samples; the write index stops at length - 2)
   and the S-meter buffer (f32; one value per 44,100 audio samples, at most
   length / 44,100 + 1 values). Resets both indices. Returns 0. */
TARVIK_API int32_t set_playback_buffer(int16_t *buffer, uint32_t length, float *smeter);
TARVIK_API uint32_t get_playback_buffer_InPtr(void);
/* count complex samples (16-bit pairs, or 24-bit packed pairs of 6 bytes), count
   1..2,250,000. Returns the 44,100 Hz samples produced (0 without init_playback_demod). */
TARVIK_API int32_t new_playback_data_16_bits(int32_t count, const int16_t *pairs);
TARVIK_API int32_t new_playback_data_24_bits(uint32_t count, const uint8_t *packed);
/* Returns the process id; info[0] = number of threads, info[1..] their ids (at most
   63: info holds 64 entries). Each thread's CPU time is logged. */
TARVIK_API int32_t GetThreadInfo(uint64_t *info);

/* ==== 2. Spectrum and waterfall ======================================================
   One display FFT unit, set up by set_up_display_fft, and a 1024-entry colour table
   (default black - blue - cyan - green - yellow - red - crimson, or the host's).

   Two pixel layouts:
   - waterfall layout: pixel (x, y) at address + y x bytesPerRow + x x bytesPerPixel,
     bytes red, green, blue, alpha (bytesPerPixel at least 4); colour colorList[level]
     or grey level / 4;
   - row-word layout: pixel (x, y) is the 32-bit word y x (bytesPerRow / 4) + x,
     value red << 24 | green << 16 | blue << 8 | 255; colour colorList[1023 - level]
     or grey level / 4.
   maxdB and mindB go to the screen conversion in that order (maxdB is height 0);
   start and stop are Hz from the centre of the spectrum. width is limited to
   max(20000, fftSize) pixels and blocks to 2,250,000 complex samples; a call outside
   these limits, or with a row below 0 or a row shorter than width, draws nothing. */

#define TARVIK_DISPLAY_MAX_BLOCK 2250000

/* fftSize a power of two 128..2^25, sampleRate above 0; 0, or -1 (nothing changes). */
TARVIK_API int32_t set_up_display_fft(uint32_t fftSize, uint32_t sampleRate);
TARVIK_API int32_t set_color_mode(uint32_t flag);
/* flag 0 lets the default table come back at the next drawing set-up; otherwise the
   three arrays (1024 entries each, values clamped to 0..255) become the table. */
TARVIK_API int32_t set_color_table(int32_t flag, const int16_t *red, const int16_t *green, const int16_t *blue);
TARVIK_API void makeColorTable(void);

/* Transform a block into the display unit only (for a later draw_display_dB).
   16- and 32-bit return 1 (0 for a refused block), 24-bit returns count (0 when refused). */
TARVIK_API int32_t insert_new_data_16_bits(uint32_t count, const int16_t *pairs);
TARVIK_API int32_t insert_new_data_32_bits(int32_t count, const int32_t *pairs);
TARVIK_API int32_t insert_new_data_24_bits(int32_t count, const uint8_t *packed);

/* heights: width + 1 entries; minMax[0] the lowest, minMax[1] the highest dB of the
   width pixels (9999.0 and -9999.0 for width 0). Returns 0. */
TARVIK_API int32_t calc_display_fft_16_bits(int32_t count, const int16_t *pairs, int32_t width, int32_t start,
                                            int32_t stop, int32_t *heights, float *minMax, double maxdB,
                                            double mindB);
TARVIK_API int32_t calc_display_fft_24_bits(int32_t count, const uint8_t *packed, int32_t width, int32_t start,
                                            int32_t stop, int32_t *heights, float *minMax, double maxdB,
                                            double mindB);

/* One spectrum line into row `row` of a row-word bitmap (level 1023 - height). */
TARVIK_API int32_t draw_display_fft_16_bits(uint32_t *bitmap, int32_t bytesPerRow, int32_t count, int32_t row,
                                            const int16_t *pairs, int32_t width, int32_t start, int32_t stop,
                                            double maxdB, double mindB);
TARVIK_API int32_t draw_display_fft_24_bits(uint32_t *bitmap, int32_t bytesPerRow, int32_t count, int32_t row,
                                            const uint8_t *packed, int32_t width, int32_t start, int32_t stop,
                                            double maxdB, double mindB);
TARVIK_API int32_t draw_display_fft_32_bits(uint32_t *bitmap, int32_t bytesPerRow, int32_t count, int32_t row,
                                            const int32_t *pairs, int32_t width, int32_t start, int32_t stop,
                                            double maxdB, double mindB);
TARVIK_API int32_t draw_display_fft_complex(uint32_t *bitmap, int32_t bytesPerRow, int32_t count, int32_t row,
                                            const double *pairs, int32_t width, int32_t start, int32_t stop,
                                            double maxdB, double mindB);
/* The same as draw_display_fft_16_bits, drawn (always in colour) by a pool of four
   worker threads with their own FFT units: the samples are copied before the call
   returns; at most 64 lines wait. Returns 0, or -1 when the queue is full or the
   request is refused. TarvikDisplayLinesPending tells how many are not yet drawn;
   TarvikDisplayLinesWait waits until none is (at most timeoutMs; 1 when done). */
TARVIK_API int32_t draw_display_fft_thread(uint32_t *bitmap, int32_t bytesPerRow, int32_t count, int32_t row,
                                           const int16_t *pairs, int32_t width, int32_t start, int32_t stop,
                                           double maxdB, double mindB);
TARVIK_API int32_t TarvikDisplayLinesPending(void);
TARVIK_API int32_t TarvikDisplayLinesWait(int32_t timeoutMs);

/* dB rows: dBRows[row x width + x] = trunc(dB x 128) of the display unit's current
   spectrum (draw_display_dB) or of count new 16-bit pairs. Return width (0 when
   refused). */
TARVIK_API int32_t draw_display_dB(int32_t row, int32_t width, int32_t start, int32_t stop, int16_t *dBRows,
                                   double maxdB, double mindB);
TARVIK_API int32_t draw_display_fft_16_bits_dB(uint32_t *bitmap, int32_t bytesPerRow, int32_t count, int32_t row,
                                               const int16_t *pairs, int32_t width, int32_t start, int32_t stop,
                                               int16_t *dBRows, double maxdB, double mindB);
/* rows x width dB rows into the row-word bitmap: maxdB is level 1023, mindB level 0
   (equal or non-numeric levels: -130.0 and 0.0). 0; 0xFFFFFFFF for a null pointer. */
TARVIK_API uint32_t convert_dB_to_pixels(uint32_t *bitmap, int32_t bytesPerRow, int32_t rows, int32_t width,
                                         const int16_t *dBRows, double maxdB, double mindB);

/* Waterfall: a bitmap in the waterfall layout, one row per queued block. Equal or
   non-numeric levels fall back to -130.0 and 0.0. Clears the bitmap to opaque
   black. 0; -1 for a bad geometry or while the waterfall thread runs. */
TARVIK_API int32_t SetWaterfallBitmap(uint8_t *address, uint32_t bytesPerRow, uint32_t bytesPerPixel, int32_t width,
                                      int32_t height, uint32_t bandwidthHz, double minDB, double maxDB);
/* Starts the drawing thread with an empty queue of waterfallHeight slots (0; -1
   without a bitmap or while one runs). */
TARVIK_API int32_t CreateZeVazPlaybackFftBackgroundThread(void);
/* The thread drains what is queued (at most about one second more), then ends. */
TARVIK_API int32_t QuitZeVazPlaybackFftThread(void);
/* 1 once after the thread has ended, else 0. */
TARVIK_API int32_t GetFftBackgroundTaskDone(void);
TARVIK_API int32_t GetNumBufsWaitingProcessing(void);
/* Queues count samples (zero-padded to fftSize when shorter) as the next row:
   0; 0xFFFFFFFF when the conversion fails, the count is bad, or every row of the
   bitmap has been queued. */
TARVIK_API uint32_t ProcessWaterfallData(int32_t count, const uint8_t *bytes, int32_t ignored, int32_t bits);
/* The file reader: the requested position of a recording, a read of up to
   10,000,000 bytes from it (seeking, never reading past what it returns), and
   count samples of the last read queued as a row. */
TARVIK_API int32_t WaterfallReadSetFilePosition(const char *path, uint64_t position);
TARVIK_API uint64_t WaterfallReadDataReadBytes(uint64_t bytes);
TARVIK_API uint32_t WaterfallReadProcessData(int32_t count, int32_t ignored, int32_t bits);
/* Redraws every pixel from the stored dB values with new levels. 0 (-1 without a bitmap). */
TARVIK_API int32_t ReplotWaterfallFromData(double minDB, double maxDB);
/* Copies the width x height stored dB values and a 512-bin histogram (bin
   floor(dB + 0.5) + 256, clamped). width x height, or 0 when the size differs. */
TARVIK_API int32_t CopyWaterfallDbBuffer(float *out, uint32_t *histogram, int32_t width, int32_t height);

/* Audio spectrogram views of 44,100 Hz audio from 0 to 2000 Hz, ten columns a
   second, drawn in the row-word layout; columns whose window reaches past the
   audio are zero-padded. height 1..4096, periods 1..1000. */
TARVIK_API int32_t insert_audio_MB(const int16_t *audio, int32_t samples, uint32_t height);
TARVIK_API int32_t display_audio_MB(uint32_t *bitmap, int32_t bytesPerRow, int32_t width, int32_t height,
                                    int32_t periods, double periodSeconds);
TARVIK_API int32_t process_audio_MB(uint32_t *bitmap, int32_t bytesPerRow, int32_t width, int32_t height,
                                    const int16_t *audio, uint32_t samples, int32_t periods, double periodSeconds);

/* ==== 3. NDB view and phasing network ================================================ */

/* The NDB bitmap (waterfall layout, cleared to opaque green) and its levels
   (equal levels: -130 and 0). 0; -1 for a bad geometry. */
TARVIK_API int32_t SetNbbBitmap(uint8_t *address, uint32_t bytesPerRow, uint32_t bytesPerPixel, int32_t width,
                                int32_t height, uint32_t bandwidthHz, int32_t mindB, int32_t maxdB);
/* count (1..fftSize) samples zero-padded to fftSize and centred; spectrumOut (null or
   fftSize doubles) gets the dB of every bin; row `row` (0..height-1) shows the
   ndbWidth bins around the beacon (clamped into the spectrum). Returns the beacon
   bin's dB, or -999.0 when refused (no display unit, bad count, beacon outside the
   spectrum, row outside the bitmap draws nothing but still returns the level). */
TARVIK_API double ProcessNdbIqData(int32_t count, const uint8_t *bytes, int32_t row, int32_t bits, int32_t centreHz,
                                   double *spectrumOut, double beaconKHz);
/* Keying signal of bin `bin` (0..fftSize-1): its dB 500 blocks ago minus the mean of
   the last 1000. -999.0 when refused. */
TARVIK_API double ProcessDecodeNdbIqData(int32_t count, const uint8_t *bytes, int32_t ignored1, int32_t bits,
                                         int32_t ignored2, int32_t bin);

/* Live phasing between an SDR server and a client on this machine. sdrPort (0:
   50000): UDP datagrams from the server and its TCP control port; clientPort (0:
   50001): combined datagrams go to 127.0.0.1:clientPort and the client's TCP
   control connection is accepted on 127.0.0.1:clientPort. Only 1028-byte datagrams
   from the server's address are taken. 0; -1 while running or when a socket cannot
   be made (nothing is left running). */
TARVIK_API int32_t start_phasing_network(uint32_t sdrPort, uint32_t clientPort);
/* Ends the three threads (within about half a second) and closes the sockets. 0. */
TARVIK_API int32_t stop_phasing_network(void);
/* The SDR server's IPv4 address (default 127.0.0.1) for the next start; 0, or -1
   for an address that does not parse. */
TARVIK_API int32_t set_phasing_sdr_address(const char *ipv4);
/* Counters since the last start: [0] datagrams forwarded, [1] datagrams dropped
   (length or sender), [2] sequence gaps, [3] TCP bytes relayed to the client,
   [4] TCP bytes relayed to the server, [5] clients accepted. */
TARVIK_API int32_t get_phasing_network_stats(uint64_t stats[6]);
/* Starts a capture of fftSize frames of both receivers; returns fftSize. */
TARVIK_API int32_t capture_fft_data(void);
TARVIK_API int32_t get_doneCapturingFftData(void);
TARVIK_API int32_t get_capture_fft_index(void);
/* Copy fftSize complex samples of each receiver in or out (arrays of fftSize pairs). */
TARVIK_API int32_t set_captured_fft_data(uint32_t x, const double *ch1, const double *ch2);
TARVIK_API int32_t return_captured_fft_data(double *ch1Out, double *ch2Out);
/* out = gain1 x (ch1 turned by -phase) - gain2 x ch2 over fftSize samples; the
   gains and phase also serve the live path from the next datagram on. */
TARVIK_API int32_t do_phasing_from_buf(int32_t ignored, const double *ch1, const double *ch2, double *out,
                                       double gain1, double gain2, double phaseDegrees);
/* Spectrum of the captured receiver 1 (or of fftSize host samples) onto width
   pixels: heights and dB hold width + 1 entries. 0, -1 when refused. */
TARVIK_API int32_t do_phasing_fft(int32_t width, int32_t maxdB, int32_t mindB, int32_t start, int32_t stop,
                                  int32_t *heights, double *dB);
TARVIK_API int32_t do_phasing_fft_from_buf(int32_t width, int32_t maxdB, int32_t mindB, int32_t start,
                                           int32_t stop, int32_t *heights, double *dB, const double *samples);
/* Low-pass delay filter pair designed for sample rate x (pass 0.4 x, stop 0.48 x);
   returns the tap count, 0 for a bad rate. */
TARVIK_API int32_t create_phase_delay_filter(double sampleRate);
/* Makes the unit a windowed-sinc fractional delay of `delay` samples over its taps.
   Returns the tap count (0 for a null unit or a non-finite delay). */
struct FIR_UNIT;
TARVIK_API int32_t adjustPhasingFirCoeff(struct FIR_UNIT *unit, double delay);

TARVIK_EXTERN_C_END

#endif
