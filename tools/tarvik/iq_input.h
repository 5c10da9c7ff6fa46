// IQ input for every decoder: a recording (--iq FILE) or a SoapySDR receiver
// (--sdr ARGS) read once, each --freq downconverted, demodulated and resampled by
// the library's units and fed to the decoder on its own decoder number.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "tool.h"

namespace tool {

// A stream of complex samples on the 16-bit scale (full scale about +-32767).
class IqStream {
public:
    virtual ~IqStream() = default;
    virtual double Rate() const = 0;
    // Centre frequency (Hz), 0 when not known.
    virtual double Centre() const = 0;
    // Complex samples in the stream, -1 for a receiver.
    virtual int64_t Frames() const = 0;
    // Reads up to `frames` complex samples as interleaved I, Q into `iq`; 0 at the
    // end (or when a receiver was stopped).
    virtual size_t Read(double *iq, size_t frames) = 0;
    // Back to the start (recordings); false for a receiver.
    virtual bool Rewind() = 0;
    virtual bool Live() const = 0;
    virtual std::string Name() const = 0;
};

// The options of IQ input (decode's frame adds them to every decoder's).
const std::vector<Option> &IqInputOptions();
// True when the command line asks the frame for IQ input (a decoder's own --iq is its own).
bool WantsIq(const Decoder &d, const Args &args);
// False, after one line saying how the decoder takes I/Q, when a decoder with an --iq
// of its own (dgps: the centre of an I/Q file it decodes whole) is given the options
// of IQ file input without --sdr.
bool IqOptionsFit(const Decoder &d, const Args &args);
// Decodes the IQ stream the command line names (--iq or --sdr).
int DecodeIq(const Decoder &d, const Args &args, int firstDecoder);

// A frequency: a number with an optional k, M or G (131.55M, 2187.5k, 518000).
bool ParseFrequency(const std::string &text, double &hz);
// "131.550 MHz", "2187.5 kHz".
std::string FrequencyText(double hz);

// Opens an IQ recording: raw u8 (rtl_sdr), s8, s16, f32, or a two-channel WAV with
// its centre from an auxi chunk or a name like NAME_131550000Hz.wav. rate and
// centre (0: not given) override what the file says; format "" picks by extension.
std::unique_ptr<IqStream> OpenIqFile(const std::string &path, const std::string &format, double rate,
                                     double centre);

// A SoapySDR receiver (sdr_input.cpp). Null after one line on stderr.
std::unique_ptr<IqStream> OpenSdr(const Args &args, double centre, double rate);
// `tarvik devices`: SoapySDR receivers (nothing when built without SoapySDR).
void ListSdrDevices(std::FILE *to);

}  // namespace tool
