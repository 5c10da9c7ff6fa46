// tarvik play iq FILE --mode am|fm|usb|lsb|wfm --freq F [-o out.wav]: an IQ
// recording demodulated by the library's playback, to a WAV file as fast as the
// machine allows or to the sound output paced by the library's playback thread.
// The demo generates a recording, plays it to a WAV and draws its waterfall.
#include "play_iq.h"


#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "support/tx/iq_tx.h"
#include "tarvik_sdr.h"
#include "tarvik_sound.h"
#include "waterfall.h"

namespace tool {

namespace {

struct Mode {
    const char *name;
    uint32_t code;
    double width;  // default channel width (Hz)
};
constexpr Mode kModes[] = {{"am", 0, 10000}, {"sam", 1, 10000}, {"fm", 2, 12000},
                           {"wfm", 3, 200000}, {"usb", 4, 2700}, {"lsb", 5, 2700}};

// Channel edges in kHz as the library takes them: AM/FM around the frequency, USB
// from the carrier up, LSB from the carrier down.
void Edges(const Mode &m, double freq, double width, double &low, double &high) {
    if (m.code == 4)
        low = freq, high = freq + width;
    else if (m.code == 5)
        low = freq - width, high = freq;
    else
        low = freq - width / 2, high = freq + width / 2;
    low /= 1000, high /= 1000;
}

bool WaitOutput(bool progress) {
    uint64_t done = 0, total = 0;
    Progress bar("play iq", 1.0, progress);
    while (TarvikPlaybackFileOutputProgress(&done, &total)) {
        bar.Update(total ? static_cast<double>(done) / total : 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

}  // namespace

const std::vector<Option> &PlayIqOptions() {
    static const std::vector<Option> o = [] {
        std::vector<Option> v = IqOptions();
        v.push_back({"mode", "M", "play iq: am, sam, fm, wfm, usb or lsb (default am)"});
        v.push_back({"freq", "HZ", "play iq: frequency to tune (with --centre, absolute; else from the centre)"});
        v.push_back({"bandwidth", "HZ", "play iq: channel width (default by mode)"});
        v.push_back({"start", "S", "play iq: first second (default 0)"});
        v.push_back({"end", "S", "play iq: last second (default: the end)"});
        return v;
    }();
    return o;
}

int PlayIq(const Args &args) {
    if (args.words.size() != 2)
        return Fail(kUsage, "usage: tarvik play iq FILE --rate HZ --mode am|fm|usb|lsb|wfm --freq HZ [-o out.wav]");
    IqFile iq;
    if (!OpenIq(args, args.words[1], iq)) return LastFailure();
    const std::string modeName = args.Get("mode", "am");
    const Mode *mode = nullptr;
    for (const Mode &m : kModes)
        if (modeName == m.name) mode = &m;
    if (mode == nullptr) return Fail(kUsage, "bad --mode '%s' (am, sam, fm, wfm, usb or lsb)", modeName.c_str());
    double freq, width, start, end;
    if (!args.Number("freq", -1e12, 1e12, iq.centre, freq, false, "Hz") ||
        !args.Number("bandwidth", 100, 1e6, mode->width, width, false, "Hz") ||
        !args.Number("start", 0, 4e9, 0, start, true) || !args.Number("end", 0, 4e9, 0, end, true))
        return kUsage;
    if (std::fabs(freq - iq.centre) >= iq.rate / 2)
        return Fail(kUsage, "--freq %.0f lies outside the recording (%.0f +- %.0f Hz)", freq, iq.centre, iq.rate / 2);
    double low, high;
    Edges(*mode, freq, width, low, high);
    const std::string out = args.Get("output");
    if (!out.empty()) std::remove(out.c_str());  // a new file, not an append
    const int audio = SetPlaybackFile(iq.path.c_str(), out.c_str(), static_cast<uint32_t>(iq.bits),
                                      static_cast<uint32_t>(iq.offset), static_cast<uint32_t>(start),
                                      static_cast<uint32_t>(end), mode->code, low, high, 0, iq.centre, iq.rate);
    if (audio < 0) return Fail(kBadInput, "the library refused %s (see the log for why)", iq.path.c_str());
    if (!out.empty()) {
        const auto t0 = std::chrono::steady_clock::now();
        WaitOutput(!Current().quiet);
        const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        const double length = (end > 0 ? end : static_cast<double>(iq.frames) / iq.rate) - start;
        std::fprintf(stderr, "%s at %.0f Hz (%s): %.2f s of recording written to %s in %.2f s (%.0fx real time)\n",
                     iq.path.c_str(), freq, mode->name, length, out.c_str(), secs, length / std::max(secs, 1e-6));
        return kOk;
    }
    // To the speakers: the playback thread keeps the output ring a little ahead.
    long device;
    if (!args.Whole("device", 0, 63, 0, device)) return kUsage;
    QuietDeviceList();
    if (StartSoundOutput(static_cast<uint32_t>(device), 1.0) != 0) {
        StopPlaybackFile();
        return Fail(kBadInput, "cannot start output %ld%s", device, SoundFailure().c_str());
    }
    CreateZeVazPlaybackBackgroundThread();
    Progress bar("play iq", static_cast<double>(iq.frames) / iq.rate, true);
    while (GetPlaybackOK()) {
        bar.Update(GetPlaybackSeconds());
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    QuitZeVazPlaybackThread();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));  // the ring's last half second
    StopSoundOutput();
    return kOk;
}

namespace {

// Demo: a generated 96 kS/s recording (an AM station at +12 kHz with a 1 kHz tone,
// an FM carrier at -20 kHz, a Morse-keyed carrier at +30 kHz) played to a WAV and
// drawn as a waterfall.
bool Demo() {
    // In the working directory, as the other demos (the raw recording is removed at the end).
    const std::string iqPath = "iq-demo.raw", wav = "iq-demo-am.wav", png = "iq-demo-waterfall.png";
    const double rate = 96000;
    const size_t n = static_cast<size_t>(rate * 3);
    auto s = iqtx::Add(iqtx::Am(12000, 1000, 0.5, rate, n, 6000), iqtx::Fm(-20000, 700, 3000, rate, n, 3000));
    s = iqtx::Add(s, iqtx::Keyed(30000, iqtx::MorseKeys("CQ TEST"), 0.06, 0.005, rate, 4000));
    s.resize(2 * n);
    iqtx::AddNoise(s, 20, 11);
    if (!iqtx::WriteFile(iqPath, s, 16)) return false;
    std::printf("wrote %s: 3 s of 16-bit IQ at 96 kS/s\n", iqPath.c_str());
    std::remove(wav.c_str());
    const int audio = SetPlaybackFile(iqPath.c_str(), wav.c_str(), 16, 0, 0, 0, 0, 7, 17, 0, 0, rate);
    if (audio <= 0) return false;
    WaitOutput(false);
    Audio a;
    Args none;
    if (!ReadAudio(wav, none, a) || a.samples.size() < 44100) return false;
    // The loudest tone of the second half should be the station's 1 kHz.
    double best = 0, bestF = 0;
    for (double f = 200; f <= 3000; f += 10) {
        double re = 0, im = 0;
        for (size_t i = a.samples.size() / 2; i < a.samples.size(); ++i) {
            const double p = 2 * M_PI * f * static_cast<double>(i) / a.rate;
            re += a.samples[i] * std::cos(p), im += a.samples[i] * std::sin(p);
        }
        if (std::hypot(re, im) > best) best = std::hypot(re, im), bestF = f;
    }
    std::printf("played AM at +12 kHz to %s: %zu samples at 44100 Hz, strongest tone %.0f Hz\n", wav.c_str(),
                a.samples.size(), bestF);
    IqFile iq{iqPath, rate, 0, 16, 0, static_cast<int64_t>(n)};
    Bitmap pic;
    if (!DrawWaterfall(iq, 2048, 768, 300, rate, -110, -20, pic)) return false;
    Axes ax{-rate / 2, rate / 2, 0, 3.0, "demo IQ recording"};
    if (!WriteLabelledPng(png, pic, ax)) return false;
    std::printf("waterfall (768 x 300, FFT 2048) written to %s\n", png.c_str());
    std::remove(iqPath.c_str());
    return std::fabs(bestF - 1000) <= 10;
}

RegisterDemo demo{{"IQ recording played to a WAV and drawn as a waterfall", 80, Demo}};

}  // namespace

}  // namespace tool
