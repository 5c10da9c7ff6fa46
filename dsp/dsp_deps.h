// The FFT and FIR units this toolkit builds on.
#pragma once

#include <stdint.h>

#include "tarvik_dsp.h"

struct FIR_UNIT;

extern "C" {
FIR_UNIT *FirUnit_Init(void);
int32_t FirUnit_InitLPFilterScale(FIR_UNIT *unit, double scale, double astop, double fpass, double fstop,
                                  double fsamprate);
void FirUnit_InitConstFir(FIR_UNIT *unit, int32_t numTaps, const double *taps);
void FirUnit_ProcessFilterReal(FIR_UNIT *unit, int32_t count, const double *in, double *out);
}
