// A SoapySDR device module for the tests: driver=tarvik_test,file=PATH streams an
// unsigned 8-bit IQ recording (rtl_sdr's format) as CF32 as fast as it is read, and
// reports the end of the file as a stream error. Rate and frequency are what the
// client sets (the recording is taken to be at them).
#include <SoapySDR/Device.hpp>
#include <SoapySDR/Formats.hpp>
#include <SoapySDR/Registry.hpp>

#include <cstdio>
#include <stdexcept>
#include <vector>

namespace {

// Plays a recorded file through the SoapySDR device interface. The static registration at the end
// offers Find and Make under one driver key: Find describes the device for a query, and Make opens
// the file. After that, readStream turns bytes into floats and moves the one file position
// forward. Rate, frequency and gain are only stored and read back, so they never change the
// samples.
class FileDevice : public SoapySDR::Device {
public:
    // If this throws, the destructor does not run, so fclose never receives a null pointer.
    explicit FileDevice(const std::string &path) : fp_(std::fopen(path.c_str(), "rb")) {
        if (fp_ == nullptr) throw std::runtime_error("cannot open " + path);
    }
    ~FileDevice() override { std::fclose(fp_); }
    std::string getDriverKey() const override { return "tarvik_test"; }
    std::string getHardwareKey() const override { return "file"; }
    size_t getNumChannels(const int) const override { return 1; }
    std::vector<std::string> getStreamFormats(const int, const size_t) const override { return {SOAPY_SDR_CF32}; }
    std::string getNativeStreamFormat(const int, const size_t, double &fullScale) const override {
        fullScale = 1.0;
        return SOAPY_SDR_CF32;
    }
    void setSampleRate(const int, const size_t, const double rate) override { rate_ = rate; }
    double getSampleRate(const int, const size_t) const override { return rate_; }
    void setFrequency(const int, const size_t, const double f, const SoapySDR::Kwargs &) override { frequency_ = f; }
    double getFrequency(const int, const size_t) const override { return frequency_; }
    void setGain(const int, const size_t, const double g) override { gain_ = g; }
    double getGain(const int, const size_t) const override { return gain_; }
    SoapySDR::Stream *setupStream(const int, const std::string &format, const std::vector<size_t> &,
                                  const SoapySDR::Kwargs &) override {
        if (format != SOAPY_SDR_CF32) throw std::runtime_error("only CF32");
        // The device is its own stream handle. Nothing is allocated, so closeStream has nothing to
        // free, and a stream set up again continues from the current file position.
        return reinterpret_cast<SoapySDR::Stream *>(this);
    }
    void closeStream(SoapySDR::Stream *) override {}
    int activateStream(SoapySDR::Stream *, const int, const long long, const size_t) override { return 0; }
    int deactivateStream(SoapySDR::Stream *, const int, const long long) override { return 0; }
    int readStream(SoapySDR::Stream *, void *const *buffs, const size_t numElems, int &flags, long long &timeNs,
                   const long timeoutUs) override {
        (void)timeoutUs;
        flags = 0;
        timeNs = 0;
        raw_.resize(2 * numElems);
        // The item size of 2 makes got a count of whole I/Q pairs, so an odd last byte is dropped.
        // Near the end a short count is returned first, and the next call reports the error.
        const size_t got = std::fread(raw_.data(), 2, numElems, fp_);
        if (got == 0) return SOAPY_SDR_STREAM_ERROR;
        float *out = static_cast<float *>(buffs[0]);
        // Centred between 127 and 128: byte 0 gives -0.996, 255 gives +0.996, and no byte gives
        // exactly 0.
        for (size_t i = 0; i < 2 * got; ++i) out[i] = (raw_[i] - 127.5f) / 128.0f;
        return static_cast<int>(got);
    }

private:
    std::FILE *fp_;
    std::vector<unsigned char> raw_;
    double rate_ = 2.4e6, frequency_ = 100e6, gain_ = 0;
};

SoapySDR::KwargsList Find(const SoapySDR::Kwargs &args) {
    const auto driver = args.find("driver");
    // A query without a driver still matches; only a different driver name is turned away.
    if (driver != args.end() && driver->second != "tarvik_test") return {};
    SoapySDR::Kwargs found = {{"driver", "tarvik_test"}, {"label", "tarvik test recording"}};
    const auto file = args.find("file");
    // Carries the path into the result, since Make throws without it.
    if (file != args.end()) found["file"] = file->second;
    return {found};
}

SoapySDR::Device *Make(const SoapySDR::Kwargs &args) {
    const auto file = args.find("file");
    if (file == args.end()) throw std::runtime_error("file=PATH is needed");
    return new FileDevice(file->second);
}

SoapySDR::Registry registration("tarvik_test", &Find, &Make, SOAPY_SDR_ABI_VERSION);

}  // namespace
