/* A host of the installed library, built from the installed headers with
 * pkg-config or find_package. It defines functions of its own that share names
 * with exported ones (my_syslog, makewt, FftUnit_Init): the library's internal calls must still
 * reach the library's own functions. Exits 0 when everything holds. */
#include <math.h>
#include <stdio.h>
#include <string.h>

#include "tarvik_dsp.h"
#include "tarvik_frame.h"
#include "tarvik_version.h"

static int hostLogCalls, hostMakewtCalls, hostFftInitCalls;

void my_syslog(const char *format, ...) {
    (void)format;
    ++hostLogCalls;
}

void makewt(int nw, int *ip, double *w) {
    (void)nw;
    (void)ip;
    (void)w;
    ++hostMakewtCalls;
}

/* The fast FIR unit makes its transform through FftUnit_Init inside the library. */
FFT_UNIT *FftUnit_Init(void) {
    ++hostFftInitCalls;
    return NULL;
}

/* Power out of a fast FIR band-pass fed a tone inside its band. */
static double BandPassOutputPower(void) {
    enum { kPairs = 8192 };
    static double in[2 * kPairs], out[2 * kPairs];
    double power = 0;
    int i, n;
    FASTFIR_UNIT *unit = FastFirUnit_Init();
    if (!unit) return 0;
    FastFirUnit_SetupParametersFLoCut(unit, 200, 1000, 0, 8000);
    for (i = 0; i < kPairs; ++i) { /* -600 Hz: the unit keeps the mirror of its band */
        in[2 * i] = cos(2 * M_PI * 600 * i / 8000.0);
        in[2 * i + 1] = -sin(2 * M_PI * 600 * i / 8000.0);
    }
    n = FastFirUnit_ProcessDataInLength(unit, kPairs, in, out);
    for (i = n / 2; i < n; ++i) power += out[2 * i] * out[2 * i] + out[2 * i + 1] * out[2 * i + 1];
    FastFirUnit_FreeMemory(unit);
    return n > 0 ? power / (n - n / 2) : 0;
}

int main(void) {
    static char log[TARVIK_SYSLOG_TEXT_SIZE];
    char text[64];
    int failures = 0;

    printf("libtarvik %s\n", TarvikVersion());
    InitAcarsStuff();

    /* A bad decoder number is logged by the library through its own my_syslog. */
    AddTextToAcarsDecodeBuffer("x", 99);
    get_syslog_text(log);
    if (!strstr(log, "AddTextToAcarsDecodeBuffer bad decoder: 99")) {
        printf("library log lacks its line\n");
        ++failures;
    }

    if (BandPassOutputPower() < 0.25) {
        printf("fast FIR band-pass gave no output\n");
        ++failures;
    }

    AddTextToAcarsDecodeBuffer("hello", 0);
    if (ReadAcarsDecodeText(text, sizeof text - 1, 0) != 5 || strcmp(text, "hello") != 0) {
        printf("text ring round trip failed\n");
        ++failures;
    }
    if (hostLogCalls || hostMakewtCalls || hostFftInitCalls) {
        printf("host functions took library calls: my_syslog %d, makewt %d, FftUnit_Init %d\n",
               hostLogCalls, hostMakewtCalls, hostFftInitCalls);
        ++failures;
    }
    return failures ? 1 : 0;
}
