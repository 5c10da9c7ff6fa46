// Live IQ from SoapySDR receivers (--sdr ARGS) and their list for `tarvik devices`.
// The tool, not the library, talks to SoapySDR: the samples reach the library's
// demodulators as they would from any host. Built without SoapySDR the options
// are refused with a line saying so.
#include <cmath>
#include <cstdio>
#include <cstring>

#include "iq_input.h"

#ifdef TARVIK_HAVE_SOAPYSDR
#include <fcntl.h>
#include <unistd.h>

#include <SoapySDR/Device.hpp>
#include <SoapySDR/Errors.hpp>
#include <SoapySDR/Formats.hpp>
#include <SoapySDR/Logger.hpp>
#include <SoapySDR/Modules.hpp>
#endif

namespace tool {

#ifdef TARVIK_HAVE_SOAPYSDR

namespace {

// Standard error closed for a while: device modules (and the vendor libraries under
// them) print banners and discovery errors of their own when they load and look
// for hardware. What matters reaches the user as the exception they throw.
class QuietStderr {
public:
    QuietStderr() {
        std::fflush(stderr);
        saved_ = dup(STDERR_FILENO);
        const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
        if (saved_ >= 0 && null >= 0) dup2(null, STDERR_FILENO);
        if (null >= 0) close(null);
    }
    ~QuietStderr() {
        std::fflush(stderr);
        if (saved_ >= 0) {
            dup2(saved_, STDERR_FILENO);
            close(saved_);
        }
    }
    QuietStderr(const QuietStderr &) = delete;
    QuietStderr &operator=(const QuietStderr &) = delete;

private:
    int saved_ = -1;
};

// SoapySDR's own log lines are dropped below errors; the modules are loaded once,
// quietly.
void QuietSoapy() {
    static bool once = [] {
        SoapySDR::setLogLevel(SOAPY_SDR_ERROR);
        QuietStderr quiet;
        SoapySDR::loadModules();
        return true;
    }();
    (void)once;
}

class SdrStream : public IqStream {
public:
    ~SdrStream() override {
        if (device_ != nullptr) {
            if (stream_ != nullptr) {
                device_->deactivateStream(stream_);
                device_->closeStream(stream_);
            }
            SoapySDR::Device::unmake(device_);
        }
    }
    double Rate() const override { return rate_; }
    double Centre() const override { return centre_; }
    int64_t Frames() const override { return -1; }
    bool Rewind() override { return false; }
    bool Live() const override { return true; }
    std::string Name() const override { return "the receiver " + args_; }

    size_t Read(double *iq, size_t frames) override {
        buffer_.resize(2 * frames);
        void *buffs[] = {buffer_.data()};
        // A short wait, so that an interrupt is seen soon; time-outs and overflows
        // are not the end of the stream.
        for (int tries = 0; tries < 50; ++tries) {
            int flags = 0;
            long long timeNs = 0;
            const int n = device_->readStream(stream_, buffs, frames, flags, timeNs, 200000);
            if (n > 0) {
                for (size_t i = 0; i < 2 * static_cast<size_t>(n); ++i) {
                    const float v = buffer_[i];
                    iq[i] = std::isfinite(v) ? v * 32767.0 : 0.0;
                }
                return static_cast<size_t>(n);
            }
            if (n == SOAPY_SDR_TIMEOUT || n == SOAPY_SDR_OVERFLOW) {
                if (n == SOAPY_SDR_OVERFLOW) ++overflows_;
                continue;
            }
            std::fprintf(stderr, "tarvik: the receiver stopped: %s\n", SoapySDR::errToStr(n));
            return 0;
        }
        std::fprintf(stderr, "tarvik: no samples from the receiver for 10 s\n");
        return 0;
    }

    bool Open(const Args &args, double centre, double rate) {
        QuietSoapy();
        args_ = args.Get("sdr");
        std::string why;
        {
            QuietStderr quiet;
            try {
                device_ = SoapySDR::Device::make(args_);
            } catch (const std::exception &e) {
                why = e.what();
            }
        }
        if (!why.empty()) return Fail(kBadInput, "cannot open the receiver '%s': %s", args_.c_str(), why.c_str()), false;
        if (device_ == nullptr) return Fail(kBadInput, "cannot open the receiver '%s'", args_.c_str()), false;
        double gain = 0, ppm = 0;
        if (!args.Number("gain", -50, 100, 0, gain, false, "dB") || !args.Number("ppm", -1000, 1000, 0, ppm, false, "ppm"))
            return false;
        try {
            device_->setSampleRate(SOAPY_SDR_RX, 0, rate);
            rate_ = device_->getSampleRate(SOAPY_SDR_RX, 0);
            if (ppm != 0) {
                if (device_->hasFrequencyCorrection(SOAPY_SDR_RX, 0))
                    device_->setFrequencyCorrection(SOAPY_SDR_RX, 0, ppm);
                else
                    // Receivers without a correction of their own: tune where the
                    // wanted centre falls on their clock.
                    centre *= 1 + ppm * 1e-6;
            }
            device_->setFrequency(SOAPY_SDR_RX, 0, centre);
            centre_ = device_->hasFrequencyCorrection(SOAPY_SDR_RX, 0) || ppm == 0 ? device_->getFrequency(SOAPY_SDR_RX, 0)
                                                                                   : centre / (1 + ppm * 1e-6);
            if (args.Has("gain")) {
                device_->setGainMode(SOAPY_SDR_RX, 0, false);
                device_->setGain(SOAPY_SDR_RX, 0, gain);
            } else if (device_->hasGainMode(SOAPY_SDR_RX, 0)) {
                device_->setGainMode(SOAPY_SDR_RX, 0, true);
            }
            stream_ = device_->setupStream(SOAPY_SDR_RX, SOAPY_SDR_CF32);
            if (stream_ == nullptr || device_->activateStream(stream_) != 0)
                return Fail(kBadInput, "the receiver '%s' does not stream", args_.c_str()), false;
        } catch (const std::exception &e) {
            return Fail(kBadInput, "the receiver '%s' refused its settings: %s", args_.c_str(), e.what()), false;
        }
        if (!(rate_ > 0)) return Fail(kBadInput, "the receiver '%s' gives no sample rate", args_.c_str()), false;
        if (!Current().quiet)
            std::fprintf(stderr, "tarvik: receiver %s at %s, %.3f MS/s\n", args_.c_str(), FrequencyText(centre_).c_str(),
                         rate_ / 1e6);
        return true;
    }

private:
    std::string args_;
    SoapySDR::Device *device_ = nullptr;
    SoapySDR::Stream *stream_ = nullptr;
    double rate_ = 0, centre_ = 0;
    long overflows_ = 0;
    std::vector<float> buffer_;
};

}  // namespace

std::unique_ptr<IqStream> OpenSdr(const Args &args, double centre, double rate) {
    auto s = std::make_unique<SdrStream>();
    if (!s->Open(args, centre, rate)) return nullptr;
    return s;
}

void ListSdrDevices(std::FILE *to) {
    QuietSoapy();
    SoapySDR::KwargsList found;
    try {
        QuietStderr quiet;
        found = SoapySDR::Device::enumerate();
    } catch (const std::exception &) {
    }
    std::fprintf(to, "SoapySDR receivers (tarvik decode FAMILY --sdr ARGS):\n");
    if (found.empty()) std::fprintf(to, "  none found\n");
    for (const auto &k : found) {
        const auto label = k.find("label");
        std::string args;
        for (const auto &[key, value] : k) {
            if (key == "label") continue;
            args += (args.empty() ? "" : ",") + key + "=" + value;
        }
        std::fprintf(to, "  %s%s%s\n", args.c_str(), label != k.end() ? "  " : "",
                     label != k.end() ? label->second.c_str() : "");
    }
}

#else

std::unique_ptr<IqStream> OpenSdr(const Args &, double, double) {
    Fail(kUsage, "this tarvik was built without SoapySDR (install libsoapysdr-dev and build again)");
    return nullptr;
}

void ListSdrDevices(std::FILE *to) { std::fprintf(to, "SoapySDR receivers: none (built without SoapySDR)\n"); }

#endif

}  // namespace tool
