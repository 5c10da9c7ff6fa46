/* Utilities: HF propagation prediction, the arithmetic benchmark and the mains monitor. */
#ifndef TARVIK_UTIL_H
#define TARVIK_UTIL_H

#include <stdint.h>

#include "tarvik_api.h"

TARVIK_EXTERN_C_BEGIN

/* ==== HF propagation prediction =====================================================
   MINIMUF 3.5 maximum usable frequency, hop geometry, E-layer check, absorption and
   signal level. One prediction at a time (module state). Degrees east-positive at
   the interface of calcX/calc; radians, west-positive longitudes for minimuf. */

/* Level of the best mode + 123 dB, or -123.0 when no mode carries the frequency
   (also for a frequency <= 0, a month outside 1..12, non-finite input). flag: 1 or 4
   level cells, 2 elevation cells, 3 delay cells. */
TARVIK_API double calcX(int flag, int month, int day, int hour, int flux, double freqMHz, double lat1,
                        double lon1, double lat2, double lon2, double powerdBW);
/* Hop count of the best mode of the last calcX/calc (0 for none). */
TARVIK_API int GetNumberHops(void);
/* As calcX; *hops and *flags (the day/night byte) receive the best mode's values,
   -999.0 when nothing was computed. */
TARVIK_API double calc(double *hops, double *flags, void *unused, int flag, int month, int day, int hour,
                       int flux, double freqMHz, double lat1, double lon1, double lat2, double lon2,
                       double powerdBW);
/* Batch mode: TEST.TXT -> OUTFILE.TXT in the current directory. 0 when the input is
   used up; 1 when a file cannot be opened or the header cannot be read. */
TARVIK_API int shell(void);
/* The same with the files the host names. */
TARVIK_API int shellFiles(const char *inputPath, const char *outputPath);
TARVIK_API double minimuf(double flux, double month, double day, double hour, double lat1, double lon1,
                          double lat2, double lon2);
TARVIK_API double spots(double flux);
/* The m-hop mode over path angle d from the vertical-incidence MUF m0 (uses the
   path set by the last calcX/calc). */
TARVIK_API void ion(int m, double d, double m0);
/* Best of the modes n, n+1, n+2 at f MHz: its hop count, 0 when none. */
TARVIK_API int pathloss(int n, double f);
/* Formats the cell of mode m into the cell text (see GetPropagationCell). */
TARVIK_API void dsx(int m);
/* Gain (dBi) of the reference antenna at f MHz and elevation (degrees); not used by
   the level formula. */
TARVIK_API double antgain(double freqMHz, double elevationDegrees);
/* Solar zenith angle (radians) at path angle x from the transmitter. */
TARVIK_API double zenith(double x);
/* Copies the last cell text into dst (size bytes, NUL included); returns its length. */
TARVIK_API int GetPropagationCell(char *dst, int size);
/* Per-mode details of the last prediction: for m = hops of the modes tried (1..29)
   fills out[6] = elevation (deg), path (km), F MUF, E MUF, absorption, level (dBW);
   flags receives the day/night byte. 0, or -1 when m is not a computed mode. */
TARVIK_API int GetPropagationMode(int m, double out[6], int *flags);
/* Distance (km) of the last path and its F-layer MUF of the lowest mode (MHz). */
TARVIK_API double GetPropagationDistance(void);
TARVIK_API double GetPropagationMuf(void);

TARVIK_API int addFunction(int a, int b);
TARVIK_API int multiplyFunction(int a, int b);
TARVIK_API int stringLength(const char *text);
TARVIK_API double aTest(double x);

/* ==== arithmetic benchmark ==========================================================
   Times {+, -, *, /, sqrt, log, sin} x {float, double, long double} on a thread and
   appends "LABEL SECONDS seconds \r" lines to decoder 0's text ring (the ring is
   kept as it is: unread text stays). */

/* Writes the header lines and starts the thread: 0, -1 when a benchmark runs. */
TARVIK_API int DoMyBenchmark(void);
TARVIK_API void *Benchmark_Process_Task(void *unused);
/* Operations per test (default 1,000,000,000; limited to 1,000..1,000,000,000). */
TARVIK_API void SetMyBenchmarkOperations(int64_t operations);
/* Asks a running benchmark to stop after its current test and waits for it. 0. */
TARVIK_API int StopMyBenchmark(void);
/* 1 while the benchmark thread runs. */
TARVIK_API int IsMyBenchmarkRunning(void);
TARVIK_API void AdditionTestFloats(void);
TARVIK_API void AdditionTestDoubles(void);
TARVIK_API void AdditionTestLongDoubles(void);
TARVIK_API void SubtractionTestFloats(void);
TARVIK_API void SubtractionTestDoubles(void);
TARVIK_API void SubtractionTestLongDoubles(void);
TARVIK_API void MultiplicationTestFloats(void);
TARVIK_API void MultiplicationTestDoubles(void);
TARVIK_API void MultiplicationTestLongDoubles(void);
TARVIK_API void DivisionTestFloats(void);
TARVIK_API void DivisionTestDoubles(void);
TARVIK_API void DivisionTestLongDoubles(void);
TARVIK_API void SquareRootTestFloats(void);
TARVIK_API void SquareRootTestDoubles(void);
TARVIK_API void SquareRootTestLongDoubles(void);
TARVIK_API void LogTestFloats(void);
TARVIK_API void LogTestDoubles(void);
TARVIK_API void LogTestLongDoubles(void);
TARVIK_API void SineTestFloats(void);
TARVIK_API void SineTestDoubles(void);
TARVIK_API void SineTestLongDoubles(void);
TARVIK_API double convertMachAbsoluteTimeIntoSeconds(uint64_t ticks);
TARVIK_API void PrintElapsedTime(const char *label, uint64_t start, uint64_t end);
/* Nanoseconds of the monotonic clock (the ticks of the two functions above). */
TARVIK_API uint64_t TarvikMonotonicTicks(void);

/* ==== mains monitor =================================================================
   Once per second of audio from the general input ring: RMS about the previous
   second's mean, the extremes about it, and the frequency from upward zero crossings
   at least 501/48,000 s apart. The rate is the running capture's (48,000 when none
   runs) unless the host sets one. */

TARVIK_API int CreateACMonitorBackgroundThread(void);
TARVIK_API int QuitACMonitorStuff(void);
/* Rate (Hz, 1,000..384,000) of the samples the monitor reads; 0 follows the capture. */
TARVIK_API int SetACMonitorSampleRate(double rate);
TARVIK_API double GetAcRms(void);
TARVIK_API double GetAcMax(void);
TARVIK_API double GetAcMin(void);
/* Frequency of the last block; 0.0 when it had no counted crossing. */
TARVIK_API double GetAcFreq(void);
/* Blocks measured since the library was loaded. */
TARVIK_API long GetAcBlocks(void);

TARVIK_EXTERN_C_END

#endif
