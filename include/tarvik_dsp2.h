/* DSP toolkit II: fast FIR band-pass, decimation and downconversion, AGC and
   S-meter, and the IQ demodulator. Units are heap records made by their _Init
   function and passed back as the first argument; each unit owns all of its
   state, so units on different threads never share memory. */
#ifndef TARVIK_DSP2_H
#define TARVIK_DSP2_H

#include <stdint.h>

#include "tarvik_api.h"

TARVIK_EXTERN_C_BEGIN

/* ======================================================================== */
/* ---- DSP toolkit II ------------------------------------------------------ */
/* ======================================================================== */

typedef struct FASTFIR_UNIT FASTFIR_UNIT;
typedef struct FILTER_UNIT FILTER_UNIT;
typedef struct DOWNCONVERTER_UNIT DOWNCONVERTER_UNIT;
typedef struct AGC_UNIT AGC_UNIT;
typedef struct SMETER_UNIT SMETER_UNIT;
typedef struct DEMODULATOR_UNIT DEMODULATOR_UNIT;

/* ---- fast FIR band-pass --------------------------------------------------
   A 1025-tap complex band-pass applied by overlap-save with 2048-point
   transforms. Complex samples are interleaved (I, Q) doubles.
   The unit keeps the input band -(offset + hi) .. -(offset + lo): the mirror
   image of its parameter band. Output comes in whole blocks of 1024 and lags
   the input by 512 samples (plus the block latency). */

/* New unit; it outputs silence until a valid design. Null when out of memory. */
TARVIK_API FASTFIR_UNIT *FastFirUnit_Init(void);

/* Frees the unit's buffers; afterwards processing returns 0 and does nothing. */
TARVIK_API void FastFirUnit_FreeMemory(FASTFIR_UNIT *unit);

/* Designs the band-pass. Values equal to the stored ones do nothing; otherwise
   they are stored, and rejected (previous filter kept, a line on standard
   output) unless -fs/2 < offset+lo < offset+hi < fs/2 and all are finite. */
TARVIK_API void FastFirUnit_SetupParametersFLoCut(FASTFIR_UNIT *unit, double lo, double hi, double offset,
                                                  double sampleRate);

/* Filters count complex samples. Returns the pairs written to out, a multiple
   of 1024: out must hold ((count + 1023) / 1024) * 1024 pairs. */
TARVIK_API int FastFirUnit_ProcessDataInLength(FASTFIR_UNIT *unit, int count, const double *in, double *out);

/* Complex multiply-accumulate: acc[k] += a[k] * b[k] for count complex pairs. */
TARVIK_API void FastFirUnit_CpxMpy(int count, const double *a, const double *b, double *acc);

/* ---- decimate-by-2 stages --------------------------------------------------
   Types: 1 half-band FIR with loaded taps, 2 fixed 11-tap half-band, 3
   third-order CIC [1 3 3 1]/8. Every stage accepts any count (in and out may
   be the same array); stages keep their phase across blocks of even length. */

TARVIK_API FILTER_UNIT *FilterUnit_Initialize(void);
TARVIK_API void FilterUnit_Set_Type(FILTER_UNIT *unit, uint32_t type);
/* numCoef 1..100 (the tables have odd counts); other counts are refused (logged,
   unit unchanged). */
TARVIK_API void FilterUnit_Set_Coeff(FILTER_UNIT *unit, uint32_t type, uint32_t numCoef, const double *taps);
/* Dispatches on the type; an unknown type gives 0 samples. */
TARVIK_API uint32_t FilterUnit_ApplyFilterLength(FILTER_UNIT *unit, uint32_t count, const double *in, double *out);
/* Type 1, complex: ceil(count/2) outputs. */
TARVIK_API uint32_t FilterUnit_CHalfBandDecimateBy2Length(FILTER_UNIT *unit, uint32_t count, const double *in,
                                                          double *out);
/* Type 2: count/2 outputs. */
TARVIK_API uint32_t FilterUnit_CHalfBand11TapDecimateBy2Length(FILTER_UNIT *unit, uint32_t count,
                                                               const double *in, double *out);
/* Type 3: count/2 outputs; an odd last sample is kept for the next call. */
TARVIK_API uint32_t FilterUnit_CCicN3DecimateBy2Length(FILTER_UNIT *unit, uint32_t count, const double *in,
                                                       double *out);
/* Type 1 on real samples: ceil(count/2) outputs. */
TARVIK_API uint32_t FilterUnit_CHalfBandDecimateBy2LengthReal(FILTER_UNIT *unit, int count, const double *in,
                                                              double *out);

/* ---- downconverter ---------------------------------------------------------
   NCO to 0 Hz, then a chain of up to 20 decimate-by-2 stages chosen from the
   ratio of rate to bandwidth. */

TARVIK_API DOWNCONVERTER_UNIT *DownconverterUnit_Init(void);
/* Builds the stage chain; returns the output rate. A non-positive or
   non-finite rate (or non-finite bandwidth) is refused and the chain kept. */
TARVIK_API double DownconverterUnit_SetDataRate(DOWNCONVERTER_UNIT *unit, double inRate, double maxBW);
/* Retunes the NCO (Hz relative to the centre of the input) and resets its phase. */
TARVIK_API void DownconverterUnit_SetFrequency(DOWNCONVERTER_UNIT *unit, double frequency);
/* Mixes in place, decimates and writes the result to out (at most count pairs;
   out may equal in). Returns the output count. */
TARVIK_API uint32_t DownconverterUnit_ProcessDataLength(DOWNCONVERTER_UNIT *unit, int count, double *in,
                                                        double *out);

/* ---- AGC ------------------------------------------------------------------
   Look-ahead peak AGC on 16-bit-scale samples (full scale 32767): 15 ms delay,
   18 ms peak window, 2 ms / 5 ms attack, decay or hang, knee and slope. */

TARVIK_API AGC_UNIT *AGCUnit_Init(void);
TARVIK_API int32_t AGCUnit_SetParameters(AGC_UNIT *unit, uint32_t agcOn, uint32_t useHang, int32_t threshold,
                                         int32_t manualGain, int32_t slopeFactor, int32_t decay,
                                         double sampleRate);
TARVIK_API void AGCUnit_ProcessComplexData(AGC_UNIT *unit, int count, const double *in, double *out);
TARVIK_API void AGCUnit_ProcessRealData(AGC_UNIT *unit, int count, const double *in, double *out);

/* ---- S-meter --------------------------------------------------------------
   Power in dB relative to a full-scale 16-bit amplitude, fast rise (10 ms),
   slow fall (0.5 s), peak hold. Readings include +5 dB. */

TARVIK_API SMETER_UNIT *SMeterUnit_Init(void);
TARVIK_API void SMeterUnit_ProcessDataLength(SMETER_UNIT *unit, int count, const double *iq, double sampleRate);
/* Peak since the last read, then cleared (-994 when nothing arrived). */
TARVIK_API double SMeterUnit_GetPeak(SMETER_UNIT *unit);
TARVIK_API double SMeterUnit_GetAve(SMETER_UNIT *unit);

/* ---- demodulator ----------------------------------------------------------
   IQ in, 16-bit audio (or filtered IQ) out. Modes: 0 AM, 1 SAM, 2 FM, 3 WFM,
   4 USB, 5 LSB, 6 USB2, 7 LSB2; above 7 AM with the SSB audio filter.
   Input is buffered into blocks of 32768 samples (1024 for IQ output). */

#define DEMOD_AM 0
#define DEMOD_SAM 1
#define DEMOD_FM 2
#define DEMOD_WFM 3
#define DEMOD_USB 4
#define DEMOD_LSB 5
#define DEMOD_USB2 6
#define DEMOD_LSB2 7

/* Audio ProcessData may write up to count + 33792 samples in one call;
   ProcessData_IQ_Output up to count + 2048 pairs. */
#define DEMOD_AUDIO_OUT_SLACK 33792
#define DEMOD_IQ_OUT_SLACK 2048

/* Process-wide switches (0 initially): AGC step and carrier finder of every unit. */
TARVIK_API extern int32_t okToPerformAgc;
TARVIK_API extern int32_t okToFindCarrierFreq;

TARVIK_API DEMODULATOR_UNIT *DemodulatorUnit_Init(void);
/* Returns the audio rate (0.0 for a null unit). */
TARVIK_API double DemodulatorUnit_SetInputSampleRate(DEMODULATOR_UNIT *unit, double rate, double bandwidth);
TARVIK_API void DemodulatorUnit_SetNCO(DEMODULATOR_UNIT *unit, double frequency);
TARVIK_API double DemodulatorUnit_SetDemodMode(DEMODULATOR_UNIT *unit, int32_t mode, double filter, double pbt,
                                               double bandwidth);
/* out holds count + DEMOD_AUDIO_OUT_SLACK samples (or is null: nothing written). */
TARVIK_API uint32_t DemodulatorUnit_ProcessData(DEMODULATOR_UNIT *unit, const double *in, int32_t count,
                                                int16_t *out);
/* out holds count + DEMOD_IQ_OUT_SLACK pairs. */
TARVIK_API uint32_t DemodulatorUnit_ProcessData_IQ_Output(DEMODULATOR_UNIT *unit, const double *in, int32_t count,
                                                          double *out);
/* Demodulates n channel-filtered samples into out[pos..]; returns the new position. */
TARVIK_API uint32_t DemodulatorUnit_demodIQData(DEMODULATOR_UNIT *unit, const double *iq, uint32_t count,
                                                int16_t *out, uint32_t pos);
/* Process-wide carrier finder: once a second of samples, measures the strongest bin. */
TARVIK_API void DemodulatorUnit_FindCarrierFreq(const double *iq, int32_t count, double rate, double peak,
                                                double average);
TARVIK_API void DemodulatorUnit_fmDemod(DEMODULATOR_UNIT *unit, const double *iq, int32_t count, double *out);
TARVIK_API void DemodulatorUnit_wfmDemod(DEMODULATOR_UNIT *unit, const double *iq, int32_t count, double *out);
TARVIK_API void DemodulatorUnit_amDemod(DEMODULATOR_UNIT *unit, const double *iq, int32_t count, double *out);
TARVIK_API void DemodulatorUnit_samDemod(DEMODULATOR_UNIT *unit, const double *iq, int32_t count, double *out);
TARVIK_API void DemodulatorUnit_ssbDemod(DEMODULATOR_UNIT *unit, const double *iq, int32_t count, double *out);
TARVIK_API double DemodulatorUnit_getFilter(DEMODULATOR_UNIT *unit);
TARVIK_API double DemodulatorUnit_getPBT(DEMODULATOR_UNIT *unit);
TARVIK_API double DemodulatorUnit_getLowCutoff(DEMODULATOR_UNIT *unit);
TARVIK_API double DemodulatorUnit_getHighCutoff(DEMODULATOR_UNIT *unit);
TARVIK_API double DemodulatorUnit_getBandwidth(DEMODULATOR_UNIT *unit);
TARVIK_API int32_t DemodulatorUnit_getDemodMode(DEMODULATOR_UNIT *unit);
TARVIK_API double DemodulatorUnit_getSignalLevel(DEMODULATOR_UNIT *unit);

TARVIK_EXTERN_C_END

#endif
