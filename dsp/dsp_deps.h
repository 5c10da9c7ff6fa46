// The FFT and FIR units this toolkit builds on.
#pragma once

#include <stdint.h>

struct FFT_UNIT;
struct FIR_UNIT;

extern "C" {
FFT_UNIT *FftUnit_Init(void);
void FftUnit_SetFFTParamsSize(FFT_UNIT *unit, int32_t size, int32_t invert, double maxInputdB, double sampleRate);
void FftUnit_FwdFFT(FFT_UNIT *unit, double *data);
void FftUnit_RevFFT(FFT_UNIT *unit, double *data);
void FftUnit_Destroy(FFT_UNIT *unit);

FIR_UNIT *FirUnit_Init(void);
int32_t FirUnit_InitLPFilterScale(FIR_UNIT *unit, double scale, double astop, double fpass, double fstop,
                                  double fsamprate);
void FirUnit_InitConstFir(FIR_UNIT *unit, int32_t numTaps, const double *taps);
void FirUnit_ProcessFilterReal(FIR_UNIT *unit, int32_t count, const double *in, double *out);
}
