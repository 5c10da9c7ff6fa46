// SDRplay receivers through the vendor's mir_sdr library, opened with dlopen so the
// library loads and runs without it. The declarations below are our own, from the
// calls we make; every entry point is looked up before any is used.
#include "sdr/sdrplay.h"

#include <dlfcn.h>

#include <atomic>
#include <cstring>
#include <mutex>

#include "tarvik_frame.h"
#include "tarvik_sdrplay.h"

namespace {

// Finds the entry points of mir_sdr at run time and runs one receiver stream through them. A load
// binds the whole table, SdrPlayReceive selects device 0 and starts the stream, and sdrplay::Stop
// ends it and releases the device. Samples arrive in streamCallback, which hands them to the sink,
// and gain changes arrive in gainCallback. The control calls share the table and the streaming
// flag under gLock, while the callbacks use atomics. The struct layout and signatures declared
// here must match the vendor's binary, since dlsym checks neither.
struct VendorDevice {
    char *serial;
    char *name;
    unsigned char hwVer;
    unsigned char devAvail;
};
using StreamFn = void (*)(short *, short *, unsigned, int, int, int, unsigned, unsigned, unsigned, void *);
using GainFn = void (*)(unsigned, unsigned, void *);

// Either empty or fully bound: LoadLocked fills a local copy and publishes it once every name is
// found, so testing handle is enough before calling through a pointer.
struct Vendor {
    void *handle = nullptr;
    int (*GetDevices)(VendorDevice *, unsigned *, unsigned) = nullptr;
    int (*SetDeviceIdx)(unsigned) = nullptr;
    int (*ReleaseDeviceIdx)() = nullptr;
    int (*SetPpm)(double) = nullptr;
    int (*DecimateControl)(unsigned, unsigned, unsigned) = nullptr;
    int (*StreamInit)(int *, double, double, int, int, int, int *, int, int *, StreamFn, GainFn, void *) = nullptr;
    int (*AgcControl)(int, int, int, unsigned, unsigned, int, int) = nullptr;
    int (*SetGrParams)(int, int) = nullptr;
    int (*Reinit)(int *, double, double, int, int, int, int, int *, int, int *, int) = nullptr;
    int (*StreamUninit)() = nullptr;
};

constexpr const char *kDefaultLibrary = "libmirsdrapi-rsp.so";

// Guards gVendor, gTried and gStreaming. The callbacks do not take it, so they can still finish
// while Stop holds it inside StreamUninit.
std::mutex gLock;
Vendor gVendor;
// Set by the first load attempt, good or bad, so that Ready does not repeat a failed dlopen on
// every call.
bool gTried = false;
bool gStreaming = false;
std::atomic<uint32_t> gGain{0}, gLnaGain{0};
std::atomic<sdrplay::Sink> gSink{nullptr};

template <typename F>
bool Bind(void *h, const char *name, F &fn) {
    fn = reinterpret_cast<F>(dlsym(h, name));
    if (fn == nullptr) my_syslog("SDRplay: %s missing in the vendor library", name);
    return fn != nullptr;
}

// Clearing the table with the handle leaves no pointer into unmapped code. The caller holds gLock
// and no stream may be running.
void Unload() {
    if (gVendor.handle != nullptr) dlclose(gVendor.handle);
    gVendor = Vendor();
}

int LoadLocked(const char *path) {
    Unload();
    gTried = true;
    // RTLD_NOW makes unresolved symbols fail here rather than in a later call, and RTLD_LOCAL
    // keeps the vendor's symbols from resolving references in other libraries.
    void *h = dlopen(path != nullptr ? path : kDefaultLibrary, RTLD_NOW | RTLD_LOCAL);
    if (h == nullptr) {
        my_syslog("SDRplay: not available (%s)", dlerror());
        return -1;
    }
    Vendor v;
    v.handle = h;
    // The plain & does not short-circuit, so each missing entry point gets its own log line before
    // the load is given up.
    const bool all = Bind(h, "mir_sdr_GetDevices", v.GetDevices) & Bind(h, "mir_sdr_SetDeviceIdx", v.SetDeviceIdx) &
                     Bind(h, "mir_sdr_ReleaseDeviceIdx", v.ReleaseDeviceIdx) & Bind(h, "mir_sdr_SetPpm", v.SetPpm) &
                     Bind(h, "mir_sdr_DecimateControl", v.DecimateControl) &
                     Bind(h, "mir_sdr_StreamInit", v.StreamInit) & Bind(h, "mir_sdr_AgcControl", v.AgcControl) &
                     Bind(h, "mir_sdr_SetGrParams", v.SetGrParams) & Bind(h, "mir_sdr_Reinit", v.Reinit) &
                     Bind(h, "mir_sdr_StreamUninit", v.StreamUninit);
    if (!all) {
        dlclose(h);
        my_syslog("SDRplay: not available (incomplete vendor library)");
        return -1;
    }
    gVendor = v;
    return 0;
}

// The vendor library, loading the default one on first use.
bool Ready() {
    if (gVendor.handle == nullptr && !gTried) LoadLocked(nullptr);
    return gVendor.handle != nullptr;
}

// dst needs the full SDRPLAY_TEXT_SIZE bytes, because strncpy pads short text with zeros. Longer
// text is cut, and a null src gives an empty string.
void CopyText(char *dst, const char *src) {
    if (dst == nullptr) return;
    std::strncpy(dst, src != nullptr ? src : "", SDRPLAY_TEXT_SIZE - 1);
    dst[SDRPLAY_TEXT_SIZE - 1] = 0;
}

}  // namespace

namespace sdrplay {

// The release store pairs with the acquire load in streamCallback, so whatever the caller prepared
// before this call is visible to the sink.
void SetSink(Sink sink) { gSink.store(sink, std::memory_order_release); }

int Stop() {
    std::lock_guard<std::mutex> hold(gLock);
    // Tests the handle instead of calling Ready, so stopping does not load the library.
    if (gVendor.handle == nullptr) return -1;
    if (!gStreaming) return 0;
    gStreaming = false;
    const int r = gVendor.StreamUninit();
    my_syslog("mir_sdr_StreamUninit %d\r", r);
    gVendor.ReleaseDeviceIdx();
    return r;
}

}  // namespace sdrplay

int SdrPlayLoadLibrary(const char *path) {
    std::lock_guard<std::mutex> hold(gLock);
    // Loading closes the old library first, which would unmap code that a running stream still
    // executes.
    if (gStreaming) {
        my_syslog("SDRplay: library not changed while streaming");
        return -1;
    }
    return LoadLocked(path);
}

// Reports the number of devices, at most 4, but copies the texts of the first alone. A missing
// library, a failed query and an empty list all give 0; -1 means serialOut was null.
int GetSdrPlayDevice(char *serialOut, char *nameOut) {
    if (serialOut == nullptr) return -1;
    serialOut[0] = 0;
    if (nameOut != nullptr) nameOut[0] = 0;
    std::lock_guard<std::mutex> hold(gLock);
    if (!Ready()) return 0;
    VendorDevice list[4] = {};
    unsigned count = 0;
    const int r = gVendor.GetDevices(list, &count, 4);
    my_syslog("mir_sdr_GetDevices %d %d\r", r, static_cast<int>(count));
    if (r != 0 || count == 0) return 0;
    if (count > 4) count = 4;
    CopyText(serialOut, list[0].serial);
    CopyText(nameOut, list[0].name);
    my_syslog("%d SerNo %s\r", 0, serialOut);
    my_syslog("%d DevNm %s\r", 0, nameOut != nullptr ? nameOut : "");
    my_syslog("%d hwVer %d\r", 0, list[0].hwVer);
    my_syslog("%d devAvail %d\r", 0, list[0].devAvail);
    my_syslog(list[0].devAvail == 1 ? "device available" : "device not available");
    return static_cast<int>(count);
}

int SdrPlayReceive(void) {
    std::lock_guard<std::mutex> hold(gLock);
    if (!Ready()) {
        my_syslog("SdrPlayReceive: SDRplay not available");
        return -1;
    }
    if (gStreaming) return 0;
    int first = 0;
    // Keeps the first non-zero status while later steps go on, so the result can be non-zero
    // although the stream is running.
    auto note = [&first](int status) {
        if (first == 0) first = status;
        return status;
    };
    my_syslog("mir_sdr_SetDeviceIdx %d\r", note(gVendor.SetDeviceIdx(0)));
    if (first != 0) return first;
    my_syslog("mir_sdr_SetPpm %d\r", note(gVendor.SetPpm(0.0)));
    my_syslog("mir_sdr_DecimateControl %d\r", note(gVendor.DecimateControl(1, 32, 0)));
    int gain = 0, system = 0, perPacket = 0;
    // Called in its own statement because it writes perPacket and gain, and C++ does not fix the
    // order in which the arguments of the log call are evaluated.
    const int init = gVendor.StreamInit(&gain, 2.0, 0.305, 200, 0, 0, &system, 1, &perPacket,
                                        reinterpret_cast<StreamFn>(streamCallback), gainCallback, nullptr);
    my_syslog("mir_sdr_StreamInit %d   samplesPerPacket %d  gainR %d\r", note(init), perPacket, gain);
    if (init != 0) {
        gVendor.ReleaseDeviceIdx();
        return first;
    }
    // Set before the tuning calls, so Stop can end the stream even if one of them fails.
    gStreaming = true;
    note(gVendor.AgcControl(1, -30, 0, 0, 0, 0, 0));
    my_syslog("mir_sdr_SetGrParams %d  \r", note(gVendor.SetGrParams(0, 0)));
    gain = 0;
    const int re = gVendor.Reinit(&gain, 0.0, 0.0, 0, 0, 0, 0, &system, 0, &perPacket, 1);
    my_syslog("mir_sdr_Reinit %d   gRdBsystem %d  samplesPerPacket %d\r", note(re), system, perPacket);
    return first;
}

int SdrPlayReInit(int mode, int lna, int gain) {
    std::lock_guard<std::mutex> hold(gLock);
    if (!Ready() || !gStreaming) return -1;
    int system = 0, perPacket = 0;
    // gain is this function's own copy, so a value the vendor writes through the pointer does not
    // reach the caller.
    return gVendor.Reinit(&gain, 0.0, 0.0, 0, 0, 0, lna, &system, mode, &perPacket, 1);
}

int SdrPlaySetAgc(int enable, int setPoint, int lna) {
    std::lock_guard<std::mutex> hold(gLock);
    if (!Ready()) return -1;
    return gVendor.AgcControl(enable, setPoint, 0, 0, 0, 0, lna);
}

uint32_t SdrPlay_get_gRdB(void) { return gGain.load(); }
uint32_t SdrPlay_get_lnaGRdB(void) { return gLnaGain.load(); }

void streamCallback(int16_t *xi, int16_t *xq, uint32_t, int32_t, int32_t, int32_t, uint32_t numSamples,
                    uint32_t reset, uint32_t hwRemoved, void *) {
    // The packet is dropped but gStreaming stays set, so Stop is still needed to release the
    // device.
    if (hwRemoved != 0) {
        my_syslog("SDRplay: receiver removed");
        return;
    }
    if (reset != 0) my_syslog("SDRplay: stream reset");
    // Loaded once into a local, so a SetSink(nullptr) between the test and the call cannot lead to
    // a null call. A packet already past this load still reaches the old sink.
    const sdrplay::Sink sink = gSink.load(std::memory_order_acquire);
    if (sink != nullptr && xi != nullptr && xq != nullptr && numSamples > 0) sink(xi, xq, numSamples);
}

void gainCallback(uint32_t gRdB, uint32_t lnaGRdB, void *) {
    gGain.store(gRdB);
    gLnaGain.store(lnaGRdB);
    my_syslog("gainCallback    gRdB %d   lnaGRdB %d  ", static_cast<int>(gRdB), static_cast<int>(lnaGRdB));
}
