// Real sound devices through PortAudio, and input gain through the ALSA mixer.
//
// PortAudio is initialised at the first use of a real device, never at load, so a
// program that uses only the virtual devices never touches the sound system.
// Device UIDs are "hostapi:name#n", n counting devices of equal host API and name.
#include <alsa/asoundlib.h>
#include <portaudio.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "platform/audio_queue_internal.h"

namespace aq {
namespace {

std::mutex gPaLock;  // guards initialisation, enumeration and the device table
bool gPaReady = false;
// Atomic because the stream destructor and RealStreamsOpen use it without holding gPaLock.
std::atomic<int> gOpenStreams{0};
// index is PortAudio's own number and info.id the position in gDevices; they drift apart once a
// device without information has been skipped.
struct RealDevice {
    PaDeviceIndex index;
    AQDeviceInfo info;
};
std::vector<RealDevice> gDevices;

// Replaces ALSA's default handler, which prints to stderr, and discards the messages.
void SilentAlsaErrors(const char *, int, const char *, int, const char *, ...) {}

// Needs gPaLock held and PortAudio initialised. A negative count, PortAudio's way of reporting an
// error, leaves the table empty.
void EnumerateLocked() {
    gDevices.clear();
    int n = Pa_GetDeviceCount();
    for (int i = 0; i < n; ++i) {
        const PaDeviceInfo *di = Pa_GetDeviceInfo(i);
        if (!di) continue;
        const PaHostApiInfo *hi = Pa_GetHostApiInfo(di->hostApi);
        std::string base = std::string(hi && hi->name ? hi->name : "?") + ":" + (di->name ? di->name : "");
        // Two devices "Mic" under "ALSA" become "ALSA:Mic#0" and "ALSA:Mic#1". Comparing up to and
        // including the "#" keeps "ALSA:Mic 2#0" from counting as another "ALSA:Mic".
        int same = 0;
        for (const auto &d : gDevices)
            if (d.info.uid.compare(0, base.size() + 1, base + "#") == 0) ++same;
        RealDevice d;
        d.index = i;
        d.info.id = static_cast<uint32_t>(gDevices.size());
        d.info.name = di->name ? di->name : "";
        // Only the name is cut; the UID is built from the full text.
        if (d.info.name.size() > 1000) d.info.name.resize(1000);
        d.info.uid = base + "#" + std::to_string(same);
        // A negative count must become 0 before the cast, or -1 would turn into 4294967295
        // channels.
        d.info.inputChannels = static_cast<uint32_t>(std::max(0, di->maxInputChannels));
        d.info.outputChannels = static_cast<uint32_t>(std::max(0, di->maxOutputChannels));
        gDevices.push_back(std::move(d));
    }
}

// Initialises PortAudio once; with `refresh`, enumerates again when no stream is open.
bool ReadyLocked(bool refresh) {
    if (!gPaReady) {
        snd_lib_error_set_handler(SilentAlsaErrors);
        // Has to be in the environment before Pa_Initialize, which may probe JACK. The last
        // argument 0 keeps a value that is already set.
        setenv("JACK_NO_START_SERVER", "1", 0);
        if (Pa_Initialize() != paNoError) return false;
        gPaReady = true;
        EnumerateLocked();
        return true;
    }
    // PortAudio builds its device list at initialisation, so newly plugged devices appear only
    // after a full restart. That would invalidate open streams, hence the test for 0; the count is
    // raised under gPaLock, so no stream can be added meanwhile.
    if (refresh && gOpenStreams.load() == 0) {
        Pa_Terminate();
        gPaReady = Pa_Initialize() == paNoError;
        if (gPaReady) EnumerateLocked(); else gDevices.clear();
    }
    return gPaReady;
}

// The pointer leads into gDevices and is good only while gPaLock stays held and nothing is
// enumerated.
const RealDevice *FindLocked(const std::string &uid) {
    for (const auto &d : gDevices)
        if (d.info.uid == uid) return &d;
    return nullptr;
}

// Serves one direction, chosen by the queue. Start opens the device, after which PortAudio calls
// Callback on its own thread and the frames pass to or from the queue core. s_ is null whenever no
// stream is open, so Stop can be called repeatedly.
class PortAudioStream : public DeviceStream {
public:
    // Counted as open from creation (under the enumeration lock) to destruction, so
    // that PortAudio is never re-initialised under it.
    PortAudioStream(AQQueueRef q, PaDeviceIndex dev, int deviceChannels) : q_(q), dev_(dev), devCh_(deviceChannels) {
        ++gOpenStreams;
    }
    ~PortAudioStream() override {
        // The stream must be closed before the count drops, because a count of 0 permits PortAudio
        // to be restarted.
        Stop();
        --gOpenStreams;
    }

    int Start() override {
        const AQStreamFormat &f = Format(q_);
        PaStreamParameters p{};
        p.device = dev_;
        p.channelCount = devCh_;
        p.sampleFormat = paInt16;
        const PaDeviceInfo *di = Pa_GetDeviceInfo(dev_);
        // Uses the device's own low latency for the direction, or 0.05 seconds when PortAudio
        // gives no information.
        p.suggestedLatency = di ? (IsInput(q_) ? di->defaultLowInputLatency : di->defaultLowOutputLatency) : 0.05;
        // Passing null for the other direction makes the stream one-way, so Callback gets a null
        // pointer for that side.
        PaError e = Pa_OpenStream(&s_, IsInput(q_) ? &p : nullptr, IsInput(q_) ? nullptr : &p, f.sampleRate,
                                  FramesPerBuffer(q_), paNoFlag, &PortAudioStream::Callback, this);
        if (e != paNoError) {
            s_ = nullptr;
            AQSetFailure("the sound system cannot open %s at %.0f Hz: %s", di ? di->name : "the device", f.sampleRate,
                         Pa_GetErrorText(e));
            return kAQErrDevice;
        }
        if ((e = Pa_StartStream(s_)) != paNoError) {
            AQSetFailure("the sound system cannot start %s: %s", di ? di->name : "the device", Pa_GetErrorText(e));
            // The stream is already open here, so it has to be closed as well as forgotten.
            Pa_CloseStream(s_);
            s_ = nullptr;
            return kAQErrDevice;
        }
        return kAQNoErr;
    }

    void Stop() override {
        if (!s_) return;
        // Aborting drops audio still pending in the device, where Pa_StopStream would first play
        // it out.
        Pa_AbortStream(s_);
        Pa_CloseStream(s_);
        s_ = nullptr;
    }

private:
    static int Callback(const void *in, void *out, unsigned long frames, const PaStreamCallbackTimeInfo *,
                        PaStreamCallbackFlags, void *self) {
        auto *me = static_cast<PortAudioStream *>(self);
        // Bounds the count to 16777216 frames before it is narrowed to 32 bits; a larger one ends
        // the stream.
        if (frames > (1u << 24)) return paAbort;
        // The returned frame counts are ignored: an overrun or a turn of silence does not end the
        // stream.
        if (in) DeliverInput(me->q_, static_cast<const int16_t *>(in), static_cast<uint32_t>(frames), me->devCh_);
        if (out) PullOutput(me->q_, static_cast<int16_t *>(out), static_cast<uint32_t>(frames), me->devCh_);
        return paContinue;
    }

    AQQueueRef q_;
    PaDeviceIndex dev_;
    int devCh_;
    ::PaStream *s_ = nullptr;
};

// Card number of an ALSA device name such as "HDA Intel PCH: ALC892 Analog (hw:0,0)".
int CardOf(const std::string &name) {
    size_t at = name.find("(hw:");
    if (at == std::string::npos) return -1;
    // Skips the four characters of "(hw:"; atoi then stops at the comma, so "(hw:1,0)" gives card
    // 1.
    int card = std::atoi(name.c_str() + at + 4);
    return card >= 0 && card < 32 ? card : -1;
}

// Opens the card's mixer and finds its first element with a capture volume.
struct Mixer {
    snd_mixer_t *m = nullptr;
    // Stays null if any step of the constructor fails, so callers test this alone. It belongs to m
    // and dies with it.
    snd_mixer_elem_t *elem = nullptr;
    explicit Mixer(const std::string &deviceName) {
        int card = CardOf(deviceName);
        if (card < 0) return;
        std::string hw = "hw:" + std::to_string(card);
        if (snd_mixer_open(&m, 0) < 0) {
            m = nullptr;
            return;
        }
        // Returning here leaves m open for the destructor to close.
        if (snd_mixer_attach(m, hw.c_str()) < 0 || snd_mixer_selem_register(m, nullptr, nullptr) < 0 ||
            snd_mixer_load(m) < 0)
            return;
        for (snd_mixer_elem_t *e = snd_mixer_first_elem(m); e; e = snd_mixer_elem_next(e)) {
            if (snd_mixer_selem_is_active(e) && snd_mixer_selem_has_capture_volume(e)) {
                elem = e;
                break;
            }
        }
    }
    ~Mixer() {
        if (m) snd_mixer_close(m);
    }
};

}  // namespace

// Asks for a refresh, so listing is what picks up changed hardware, while the lookups below keep
// the existing table.
void ListRealDevices(std::vector<AQDeviceInfo> &out) {
    std::lock_guard<std::mutex> g(gPaLock);
    if (!ReadyLocked(true)) return;
    for (const auto &d : gDevices) {
        AQDeviceInfo info = d.info;
        // Renumbered to the position in the caller's list: with two entries already there, the
        // first device gets 2.
        info.id = static_cast<uint32_t>(out.size());
        // The channel test comes first so that no mixer is opened for a device without input.
        info.inputGainSettable = info.inputChannels > 0 && MixerCanSetInputGain(info.name);
        out.push_back(std::move(info));
    }
}

bool RealDeviceExists(const std::string &uid, bool input) {
    std::lock_guard<std::mutex> g(gPaLock);
    if (!ReadyLocked(false)) return false;
    const RealDevice *d = FindLocked(uid);
    return d && (input ? d->info.inputChannels : d->info.outputChannels) > 0;
}

std::unique_ptr<DeviceStream> OpenRealStream(AQQueueRef q, const std::string &uid, int *status) {
    // Held until the stream object exists and is counted, so the index found below cannot be made
    // stale by a new enumeration in between. The device itself is opened later, by Start.
    std::lock_guard<std::mutex> g(gPaLock);
    *status = kAQErrNoDevice;
    if (!ReadyLocked(false)) {
        AQSetFailure("the sound system (PortAudio) did not start");
        return nullptr;
    }
    PaDeviceIndex dev;
    int maxCh;
    if (uid.empty()) {
        dev = IsInput(q) ? Pa_GetDefaultInputDevice() : Pa_GetDefaultOutputDevice();
        if (dev == paNoDevice) {
            AQSetFailure("the sound system has no default %s device", IsInput(q) ? "input" : "output");
            return nullptr;
        }
        const PaDeviceInfo *di = Pa_GetDeviceInfo(dev);
        // Without device information the count is 0, which the channel check below rejects.
        maxCh = di ? (IsInput(q) ? di->maxInputChannels : di->maxOutputChannels) : 0;
    } else {
        const RealDevice *d = FindLocked(uid);
        if (!d) return nullptr;
        dev = d->index;
        maxCh = static_cast<int>(IsInput(q) ? d->info.inputChannels : d->info.outputChannels);
    }
    if (maxCh < 1) {
        AQSetFailure("device %s has no %s channel", uid.c_str(), IsInput(q) ? "input" : "output");
        return nullptr;
    }
    // A mono device is opened with one channel; the core copies it to both.
    int ch = std::min<int>(maxCh, static_cast<int>(Format(q).channelsPerFrame));
    *status = kAQNoErr;
    // A stereo queue gets 2 channels on an 8-channel device and 1 on a mono one.
    return std::make_unique<PortAudioStream>(q, dev, ch);
}

int RealStreamsOpen() { return gOpenStreams.load(); }

bool MixerCanSetInputGain(const std::string &deviceName) {
    Mixer mx(deviceName);
    return mx.elem != nullptr;
}

int MixerSetInputGain(const std::string &deviceName, float gain) {
    Mixer mx(deviceName);
    if (!mx.elem) return kAQErrNotSettable;
    long lo = 0, hi = 0;
    snd_mixer_selem_get_capture_volume_range(mx.elem, &lo, &hi);
    float g = std::clamp(gain, 0.0f, 1.0f);
    // Maps the gain onto the element's raw range, with 0.5 added to round to the nearest step: on
    // a range of 0 to 63, gain 0.5 gives 31.5 + 0.5 = 32.
    long v = lo + static_cast<long>((hi - lo) * static_cast<double>(g) + 0.5);
    return snd_mixer_selem_set_capture_volume_all(mx.elem, v) < 0 ? kAQErrDevice : kAQNoErr;
}

// Reverses the mapping, though rounding shows: step 32 of 0 to 63 reads back as about 0.508. An
// empty range yields 0 instead of dividing by zero.
int MixerGetInputGain(const std::string &deviceName, float *gain) {
    Mixer mx(deviceName);
    if (!mx.elem) return kAQErrNotSettable;
    long lo = 0, hi = 0, v = 0;
    snd_mixer_selem_get_capture_volume_range(mx.elem, &lo, &hi);
    // Reads the front left channel alone; MixerSetInputGain writes one value to all channels.
    if (snd_mixer_selem_get_capture_volume(mx.elem, SND_MIXER_SCHN_FRONT_LEFT, &v) < 0) return kAQErrDevice;
    *gain = hi > lo ? static_cast<float>(v - lo) / static_cast<float>(hi - lo) : 0.0f;
    return kAQNoErr;
}

}  // namespace aq
