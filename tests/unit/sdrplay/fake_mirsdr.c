/* A stand-in for the SDRplay vendor library, for tests: one receiver, every call and
   its arguments written to a log, and a stream thread that plays the IQ the test
   handed over through the library's stream callback (packets of 252 samples). */
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* Implements the mir_sdr_ calls with one pretend receiver, so code written against them runs
   without hardware. Each of these calls appends its name and arguments to a shared text log, which
   the test reads back. The test sets device presence, start status and samples first; StreamInit
   then starts a thread that delivers them through the caller's callbacks, and StreamUninit stops
   and joins it. The samples must not be replaced while that thread runs, since it reads them
   without a lock. */
typedef void (*StreamFn)(short *, short *, unsigned, int, int, int, unsigned, unsigned, unsigned, void *);
typedef void (*GainFn)(unsigned, unsigned, void *);
typedef struct {
    char *serial;
    char *name;
    unsigned char hwVer;
    unsigned char devAvail;
} FakeDevice;

static char log_[16384];
static int devices_ = 1;
static int streamInitStatus_ = 0;
static short *i_ = NULL, *q_ = NULL;
static unsigned n_ = 0;
static pthread_t thread_;
/* Stays 1 after the samples run out, so StreamUninit still joins a thread that has already
   finished. */
static int running_ = 0;
static StreamFn stream_;
static GainFn gain_;
static void *context_;
static char serial_[] = "FAKE0001";
static char name_[] = "RSP1A";

static void Note(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
#include <stdarg.h>
/* Entries end in a semicolon, as in "SetDeviceIdx 0;StreamUninit;". Text that no longer fits is
   cut off, and the semicolon is added only if there is room. */
static void Note(const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    size_t used = strlen(log_);
    vsnprintf(log_ + used, sizeof log_ - used, fmt, ap);
    va_end(ap);
    used = strlen(log_);
    if (used + 1 < sizeof log_) strcat(log_, ";");
}

/* ---- test controls ---- */
const char *fake_log(void) { return log_; }
void fake_clear_log(void) { log_[0] = 0; }
/* Only n > 0 matters: GetDevices then lists a single device, otherwise none. */
void fake_set_devices(int n) { devices_ = n; }
void fake_set_stream_init_status(int s) { streamInitStatus_ = s; }
/* Here n counts I/Q pairs, so iq holds 2 * n values. They are copied into separate arrays, and the
   caller may release its buffer afterwards. */
void fake_set_stream(const int16_t *iq, unsigned n) {
    free(i_);
    free(q_);
    i_ = malloc(sizeof(short) * (n ? n : 1));
    q_ = malloc(sizeof(short) * (n ? n : 1));
    for (unsigned k = 0; k < n; ++k) i_[k] = iq[2 * k], q_[k] = iq[2 * k + 1];
    n_ = n;
}

static void *Stream(void *arg) {
    (void)arg;
    /* The gain callback runs on this thread, before the first packet. */
    gain_(40, 3, context_);
    for (unsigned at = 0; at < n_ && __atomic_load_n(&running_, __ATOMIC_ACQUIRE); at += 252) {
        /* The last packet may be short: 600 samples go out as 252, 252 and 96. */
        const unsigned m = n_ - at < 252 ? n_ - at : 252;
        stream_(i_ + at, q_ + at, at, 0, 0, 0, m, at == 0, 0, context_);
    }
    return NULL;
}

/* ---- the vendor calls ---- */
int mir_sdr_GetDevices(FakeDevice *list, unsigned *count, unsigned max) {
    Note("GetDevices %u", max);
    *count = 0;
    /* The strings point at static storage, so the caller must not free them. */
    if (devices_ > 0 && max > 0) {
        list[0].serial = serial_;
        list[0].name = name_;
        list[0].hwVer = 255;
        list[0].devAvail = 1;
        *count = 1;
    }
    return 0;
}
int mir_sdr_SetDeviceIdx(unsigned idx) {
    Note("SetDeviceIdx %u", idx);
    return 0;
}
int mir_sdr_ReleaseDeviceIdx(void) {
    Note("ReleaseDeviceIdx");
    return 0;
}
int mir_sdr_SetPpm(double ppm) {
    Note("SetPpm %g", ppm);
    return 0;
}
int mir_sdr_DecimateControl(unsigned enable, unsigned factor, unsigned wide) {
    Note("DecimateControl %u %u %u", enable, factor, wide);
    return 0;
}
int mir_sdr_StreamInit(int *gRdB, double fsMHz, double rfMHz, int bw, int ifType, int lna, int *gRdBsystem,
                       int grMode, int *samplesPerPacket, StreamFn stream, GainFn gain, void *context) {
    Note("StreamInit %d %g %g %d %d %d %d", *gRdB, fsMHz, rfMHz, bw, ifType, lna, grMode);
    /* A failing status returns before the callbacks are stored or a thread starts, leaving
       StreamUninit nothing new to join. */
    if (streamInitStatus_ != 0) return streamInitStatus_;
    *gRdBsystem = 40;
    *samplesPerPacket = 252;
    /* Callbacks and flag are set before the thread exists, because it uses them at once. */
    stream_ = stream, gain_ = gain, context_ = context;
    __atomic_store_n(&running_, 1, __ATOMIC_RELEASE);
    pthread_create(&thread_, NULL, Stream, NULL);
    return 0;
}
int mir_sdr_AgcControl(int enable, int setPoint, int knee, unsigned decay, unsigned hang, int sync, int lna) {
    Note("AgcControl %d %d %d %u %u %d %d", enable, setPoint, knee, decay, hang, sync, lna);
    return 0;
}
int mir_sdr_SetGrParams(int minimum, int threshold) {
    Note("SetGrParams %d %d", minimum, threshold);
    return 0;
}
/* Leaves the stream thread, its callbacks and its position untouched. */
int mir_sdr_Reinit(int *gRdB, double fsMHz, double rfMHz, int bw, int ifType, int loMode, int lna, int *gRdBsystem,
                   int grMode, int *samplesPerPacket, int reason) {
    Note("Reinit %d %g %g %d %d %d %d %d %d", *gRdB, fsMHz, rfMHz, bw, ifType, loMode, lna, grMode, reason);
    *gRdBsystem = 40;
    *samplesPerPacket = 252;
    return 0;
}
int mir_sdr_StreamUninit(void) {
    Note("StreamUninit");
    if (running_) {
        __atomic_store_n(&running_, 0, __ATOMIC_RELEASE);
        /* Once this returns no callback can still be running, so the caller may release its
           context. Calling it from a callback would make the thread wait for itself. */
        pthread_join(thread_, NULL);
    }
    return 0;
}
