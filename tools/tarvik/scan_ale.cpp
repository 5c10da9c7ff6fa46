// tarvik scan ale IQFILE --rate HZ --centre HZ --freq F1,F2,...: ALE words on many
// channels of one wideband IQ recording at once, through the library's scanner. A
// channel is a frequency in Hz (k and M suffixes taken), upper sideband, or lower
// sideband with a leading "-".
// The scanner reports a word at each millisecond it reads it; the tool shows it once.
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "tarvik_ale.h"
#include "tarvik_frame.h"
#include "waterfall.h"

namespace tool {

namespace {

// Indexed by the type digit of a scanner record, 0 to 7; the order must match those codes.
const char *const kTypeNames[8] = {"DATA", "THRU", "TO", "TWAS", "FROM", "TIS", "CMD", "REP"};

// "7.1M", "-7100k", "7100000": Hz, negative for lower sideband. False for junk.
bool ParseChannel(std::string text, double &hz) {
    // The suffix is taken off before parsing while a leading minus stays with the number: "-7100k"
    // is parsed as -7100 and scaled to -7100000.
    double scale = 1;
    if (!text.empty() && (text.back() == 'k' || text.back() == 'K')) scale = 1e3, text.pop_back();
    else if (!text.empty() && (text.back() == 'M' || text.back() == 'm')) scale = 1e6, text.pop_back();
    double v = 0;
    // Zero is refused because it has no sign to tell the sideband, and because a 0 ends the
    // channel list given to the library.
    if (!ParseNumber(text, v) || v == 0) return false;
    hz = v * scale;
    return std::fabs(hz) < 1e12;
}

// Checks all channels against the recording, starts the scanner, then feeds it one second of
// samples at a time and collects the decoded words after each second.
int ScanAle(const Args &args) {
    if (args.words.size() != 2 || args.words[0] != "ale")
        return Fail(kUsage, "usage: tarvik scan ale IQFILE --rate HZ --centre HZ --freq F1,F2,...");
    IqFile iq;
    if (!OpenIq(args, args.words[1], iq)) return LastFailure();
    std::vector<double> channels;
    for (const std::string &list : args.All("freq")) {
        size_t start = 0;
        // The last entry has no comma, so the end of the list stands in for one; start then moves
        // past the size and ends the loop. For "7.1M,-7100k" start goes 0, 5, 12.
        while (start <= list.size()) {
            size_t comma = list.find(',', start);
            if (comma == std::string::npos) comma = list.size();
            double hz = 0;
            if (!ParseChannel(list.substr(start, comma - start), hz))
                return Fail(kUsage, "bad --freq entry '%s' (Hz, k or M; '-' for lower sideband)",
                            list.substr(start, comma - start).c_str());
            // The sign only carries the sideband, so the distance from the centre is taken from
            // the magnitude.
            const double offset = std::fabs(hz) - iq.centre;
            // Keeps 3 kHz of room towards both edges, whichever sideband is used. At 96000 samples
            // per second a channel may lie up to 45000 Hz from the centre.
            if (std::fabs(offset) + 3000 > iq.rate / 2)
                return Fail(kUsage, "channel %.0f Hz lies outside the recording (%.0f +- %.0f Hz)", std::fabs(hz),
                            iq.centre, iq.rate / 2);
            if (std::fmod(std::fabs(offset), 250.0) != 0.0)
                return Fail(kUsage, "channel %.0f Hz is %.0f Hz from the centre: the scanner's slots are 250 Hz apart",
                            std::fabs(hz), offset);
            channels.push_back(hz);
            start = comma + 1;
        }
    }
    if (channels.empty()) return Fail(kUsage, "no channel: give --freq F1,F2,...");
    if (channels.size() > 50000) return Fail(kUsage, "%zu channels: 50,000 at most", channels.size());
    // The library receives only a pointer to the list, so a 0 marks its end. From here on the
    // number of real channels is channels.size() - 1.
    channels.push_back(0);
    double threads = 2, fft = 16384, window = 3;
    if (!args.Number("threads", 1, 22, 2, threads, true) || !args.Number("fft", 256, 1 << 22, 16384, fft, true) ||
        !args.Number("window", 0, 6, 3, window, true))
        return kUsage;
    // Leaves out 8 kHz of the rate and rounds down to whole 250 Hz slots: a rate of 100100 gives
    // 92100 / 250 = 368 slots, or 92000 Hz.
    const double bandwidth = std::floor((iq.rate - 8000) / 250) * 250;
    if (ale_vacuum_init(static_cast<int>(threads), 0, 0) != 0) return Fail(kUsage, "the scanner did not start");
    ale_vacuum_settings(1, 0, 0);
    if (my_fft_process_iq_file_init(static_cast<int>(iq.rate), static_cast<unsigned>(iq.centre), channels.data(),
                                    static_cast<int>(fft), static_cast<int>(window), bandwidth, 0) != 0)
        return Fail(kUsage, "the scanner refused the recording (rate %.0f Hz, --fft %.0f: it must hold 6 ms)", iq.rate, fft);
    std::FILE *f = std::fopen(iq.path.c_str(), "rb");
    if (f == nullptr || fseeko(f, iq.offset, SEEK_SET) != 0) return Fail(kBadInput, "cannot read %s", iq.path.c_str());
    const size_t frame = static_cast<size_t>(iq.bits / 4), perSecond = static_cast<size_t>(iq.rate);
    std::vector<uint8_t> second(perSecond * frame);
    const Session &session = Current();
    Progress progress("scan", static_cast<double>(iq.frames) / iq.rate, !session.quiet);
    std::map<std::pair<int, uint32_t>, long> lastShown;  // (channel, word) -> second last shown
    long seconds = 0, words = 0;
    // Text left over between calls of drain(), since a read may end in the middle of a record.
    std::string pending;
    auto drain = [&] {
        char text[4096];
        int n;
        while ((n = ReadAcarsDecodeText(text, sizeof text - 1, 0)) > 0) pending.append(text, static_cast<size_t>(n));
        size_t at = 0;
        // Records are 29 characters: 0-11 time, 12-17 channel index, 18 type, 19-24 three
        // characters as hex pairs, 25-26 the error figure. A partial record waits for more text.
        for (; at + 29 <= pending.size(); at += 29) {
            const std::string r = pending.substr(at, 29);
            const long when = std::atol(r.substr(0, 12).c_str()) - 1;  // the first second is stamped 1
            const int index = std::atoi(r.substr(12, 6).c_str());
            const int type = r[18] - '0';
            // The upper limit leaves out the closing 0 of the channel list. A skipped record is
            // still consumed, as the loop steps on by 29.
            if (type < 0 || type > 7 || index < 0 || index >= static_cast<int>(channels.size()) - 1) continue;
            // Type digit and characters together form the key: "2414243" is a TO with "ABC". The
            // error figure is not part of it, so repeats with a different one still match.
            const uint32_t word = static_cast<uint32_t>(std::strtoul(r.substr(18, 7).c_str(), nullptr, 16));
            auto key = std::make_pair(index, word);
            auto it = lastShown.find(key);
            if (it != lastShown.end() && when - it->second <= 1) {
                // Moving the time forward keeps a steady repeat quiet: a word read in seconds 5, 6
                // and 7 is shown at 5 only, and shown again if it returns at 9.
                it->second = when;
                continue;  // the same word read again a millisecond later
            }
            lastShown[key] = when;
            std::string chars;
            for (int k = 0; k < 3; ++k)
                chars += static_cast<char>(std::strtol(r.substr(19 + 2 * k, 2).c_str(), nullptr, 16));
            const double hz = channels[static_cast<size_t>(index)];
            Message m;
            m.text = std::string(kTypeNames[type]) + " " + chars;
            char display[160];
            // The time is split into hours, minutes and seconds from the start of the recording:
            // 3725 prints as +01:02:05.
            std::snprintf(display, sizeof display, "+%02ld:%02ld:%02ld  %10.1f kHz %s  %-4s %s  (BER %d)", when / 3600,
                          when / 60 % 60, when % 60, std::fabs(hz) / 1000, hz < 0 ? "LSB" : "USB", kTypeNames[type],
                          chars.c_str(), std::atoi(r.substr(25, 2).c_str()));
            m.display = display;
            m.fields = {{"offset_s", static_cast<long long>(when)}, {"frequency_hz", std::fabs(hz)},
                        {"sideband", hz < 0 ? "LSB" : "USB"}, {"preamble", kTypeNames[type]},
                        {"characters", chars}, {"ber", std::atoi(r.substr(25, 2).c_str())}};
            Emit(m);
            ++words;
        }
        // Drops whole records only: of 70 characters, 58 go and 12 stay for the next call.
        pending.erase(0, at);
    };
    for (;;) {
        // Reading in units of a frame makes got a count of whole frames, so a torn frame at the
        // end of the file is not counted.
        const size_t got = std::fread(second.data(), frame, perSecond, f);
        if (got == 0) break;
        // The scanner is handed a full second each time, so a short last read is padded with
        // zeros; otherwise the tail would still hold samples of the second before.
        if (got < perSecond) std::fill(second.begin() + static_cast<long>(got * frame), second.end(), 0);
        while (!IsReadDataThreadFinished()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        if (add_data_for_fft_vacuum(second.data(), iq.bits, static_cast<int>(perSecond)) != 0) {
            std::fclose(f);
            return Fail(kBadInput, "the scanner refused the samples");
        }
        ++seconds;
        progress.Update(static_cast<double>(seconds));
        drain();
        // A short read means the end of the file, and its padded second has already been handed
        // over.
        if (got < perSecond) break;
    }
    std::fclose(f);
    while (!IsReadDataThreadFinished()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // The loop's last drain may run while the final second is still being worked on, so the text
    // is collected once more after the wait and before the scanner is told the file is done.
    drain();
    ale_vac_file_done(0);
    if (!session.quiet)
        std::fprintf(stderr, "%ld word(s) on %zu channel(s) in %ld s of recording\n", words, channels.size() - 1, seconds);
    return kOk;
}

// Builds on the options shared by the IQ tools, and is called once, when the command is
// registered. The defaults in the help texts are repeated in ScanAle().
std::vector<Option> ScanOptions() {
    std::vector<Option> o = IqOptions();
    o.push_back({"rate", "HZ", "IQ recording: complex samples per second (required)"});
    o.push_back({"freq", "F1,F2,...", "channels in Hz (k, M suffixes; a leading - for lower sideband), repeatable"});
    o.push_back({"threads", "N", "spectrum threads and decode threads, 1..22 (default 2)"});
    o.push_back({"fft", "N", "points of each millisecond's spectrum, a power of two (default 16384)"});
    o.push_back({"window", "N", "window of the spectra, 0..6 (default 3, Blackman-Nuttall)"});
    o.push_back({"json", nullptr, "one JSON object per word"});
    o.push_back({"quiet", nullptr, "no progress or summary on stderr"});
    return o;
}

// Only "scan" is registered as the command; ScanAle() itself checks that the word after it is
// "ale".
RegisterCommand reg({"scan", "scan ale IQFILE --rate HZ --centre HZ --freq F1,F2,...  ALE on many channels of an IQ recording",
                     ScanAle, ScanOptions()});

}  // namespace

}  // namespace tool
