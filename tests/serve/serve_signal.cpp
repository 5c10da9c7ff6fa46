// serve_signal FILE.wav [acars]: the test recording of tarvik serve, from the test
// transmitters at 48,000 Hz with seeded noise: a DSC distress alert keyed at 1,700 Hz,
// a NAVTEX message at 1,000 Hz and an ACARS downlink, one after another ("acars":
// the ACARS downlink alone, a short recording for the live input; "sstv": a Robot 36
// test card, 36 s; "fax": a short chart at 120 lpm, 1810 x 60, with start, phasing
// and stop tones, 53 s; "families": a Morse message at 700 Hz and an ALE call, 16 s).
#include <cstdio>
#include <string>
#include <vector>

#include "support/tx/acars_tx.h"
#include "support/tx/ale_tx.h"
#include "support/tx/dsc_tx.h"
#include "support/tx/fax_tx.h"
#include "support/tx/morse_tx.h"
#include "support/tx/signal.h"
#include "support/tx/sitorb_tx.h"
#include "support/tx/sstv_tx.h"
#include "support/wav.h"

int main(int argc, char **argv) {
    const bool acarsOnly = argc == 3 && std::string(argv[2]) == "acars";
    const bool fax = argc == 3 && std::string(argv[2]) == "fax";
    const bool families = argc == 3 && std::string(argv[2]) == "families";
    const bool sstv = (argc == 3 && std::string(argv[2]) == "sstv") || fax || families;  // no DSC, NAVTEX, ACARS
    if (argc != 2 && !acarsOnly && !sstv) {
        std::fprintf(stderr, "usage: serve_signal FILE.wav [acars|sstv|fax|families]\n");
        return 2;
    }
    constexpr double kRate = 48000;
    namespace dsc = tsupport::dsc;
    std::vector<float> s(static_cast<size_t>(kRate), 0.0f);
    if (families) {
        morsetx::Options o;
        o.rate = kRate;
        o.amplitude = 0.3;
        const std::vector<float> cw = morsetx::Key("CQ CQ DE TARVIK K", o);
        s.insert(s.end(), cw.begin(), cw.end());
        std::vector<tsupport::AleWord> words = tsupport::AleAddressWords(tsupport::kAleTo, "K1X");
        for (const auto &w : tsupport::AleAddressWords(tsupport::kAleTis, "ABCDEF")) words.push_back(w);
        std::vector<float> ale = tsupport::AleAudio(words, kRate, 8000, 0, 1.0);
        for (float &x : ale) x /= 32768.0f;
        s.insert(s.end(), ale.begin(), ale.end());
    } else if (fax) {
        faxtx::Options o;
        o.rate = kRate;
        o.phasingLines = 20;
        o.blackSeconds = 2;
        o.amplitude = 0.3;
        const std::vector<float> x = faxtx::Transmit(faxtx::TestChart(1810, 60), o);
        s.insert(s.end(), x.begin(), x.end());
    } else if (sstv) {
        const sstvtx::ModeSpec *mode = sstvtx::FindMode("Robot 36");
        sstvtx::Options o;
        o.rate = kRate;
        o.amplitude = 0.3;
        const std::vector<float> x = sstvtx::Encode(*mode, sstvtx::TestCard(mode->width, mode->lines), o);
        s.insert(s.end(), x.begin(), x.end());
    }
    auto append = [&](const std::vector<float> &x, double gap) {
        s.insert(s.end(), x.begin(), x.end());
        s.insert(s.end(), static_cast<size_t>(gap * kRate), 0.0f);
    };
    // Distress from 211234567 (Germany): sinking at 54 30'N 010 15'E, 12:34 UTC.
    const dsc::Call distress =
        dsc::Distress(211234567, 105, dsc::PositionChars(0, 54, 30, 10, 15), dsc::TimeChars(12, 34), 109);
    if (!acarsOnly && !sstv) {
        append(dsc::Key(dsc::Bits(dsc::Transmission(distress), 200), 1700.0, kRate, 0.3), 1.0);
        tsupport::SitorBTx tx;
        tx.rate = kRate;
        tx.amplitude = 0.3;
        append(tsupport::SitorBSignal(tsupport::NavtexMessage("GA01", "GALE WARNING NORTH SEA\r\nWIND SW 8 LATER 9"), tx),
               1.0);
    }
    if (!sstv) {
        tsupport::AcarsBlock block;
        block.address = ".PH-BXR";
        block.label = "5V";
        block.blockId = '2';
        block.text = tsupport::AcarsDownlinkText("S53A", "KL1681", "POS N52.31 E004.76 FL350");
        std::vector<float> acars = tsupport::AcarsBlockAudio(block, kRate);
        for (float &x : acars) x *= 0.25f;
        append(acars, 2.0);
    }
    tsupport::Noise(2512).AddRms(s, 0.003);
    tsupport::WavData w;
    w.sampleRate = static_cast<int>(kRate);
    w.channels = 1;
    w.samples = tsupport::ToInt16(s, 32767.0);
    if (!tsupport::WriteWav(argv[1], w)) {
        std::fprintf(stderr, "serve_signal: cannot write %s\n", argv[1]);
        return 1;
    }
    std::printf("%s: %.1f s at 48000 Hz\n", argv[1], static_cast<double>(s.size()) / kRate);
    return 0;
}
