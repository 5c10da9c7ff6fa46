// SSTV figures: the receiver's real-time factor (listening to noise, and receiving a
// picture with the slant measurement at its end), the time of a full redraw of the
// largest pictures, the transmitter's time for its longest mode, and the skew search.
//
//   bench_sstv            speed
//   bench_sstv sweep      PSNR per mode against SNR (3 kHz), VIS headers heard
//   bench_sstv sweep MODE ...   only these modes
//   bench_sstv listen [SECONDS]  only the speed of listening for VIS
//   bench_sstv vis        VIS headers heard per SNR (and the codes missed)
//   bench_sstv place MODE ...   where a clean picture lands without slant correction
//   bench_sstv offset MODE ...  PSNR against a change of the measured offset
//   bench_sstv denoise MODE SNR  the smoothing of weak pictures, over its settings
//                                (DN=sx,sy,px,py,k,floor one setting; DUMP=file.ppm)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "decoders/sstv/sstv_internal.h"
#include "support/tx/signal.h"
#include "support/tx/sstv_tx.h"
#include "tarvik_sstv.h"

namespace {

// Wall time of one call of f in seconds, read from the steady clock so that a change of the system
// time during the run cannot distort it.
double Seconds(const std::function<void()> &f) {
    const auto t0 = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// One 1024 by 768 picture of four bytes per pixel, which the receiver draws into and Drawn reads.
// Reset hands its address to the receiver, so the vector must not be resized: a reallocation would
// leave that address dangling.
std::vector<uint8_t> gBitmap(1024 * 768 * 4);
// ReceivedPsnr sets these once a picture has finished, before it checks the mode; OffsetTrial and
// DenoiseTrial redraw from them. A run without a finished picture leaves the earlier values in
// place.
double gLastSkew = 1, gLastOffset = 0;  // the settings of the last picture drawn
int gLastCode = 0;

// The picture of a mode as drawn in the bitmap.
sstvtx::Image Drawn(const sstvtx::ModeSpec &m) {
    sstvtx::Image got;
    got.width = m.width;
    got.height = m.lines;
    got.rgb.resize(static_cast<size_t>(m.width) * m.lines * 3);
    // The bitmap keeps its stride of 1024 pixels whatever the mode's size, while the image is
    // packed. In a mode 320 pixels wide, pixel (10, 2) is read at byte (2 * 1024 + 10) * 4 = 8232
    // and written at (2 * 320 + 10) * 3 = 1950. The fourth byte of the bitmap's pixel is dropped,
    // and the mode must fit in 1024 by 768.
    for (int y = 0; y < m.lines; ++y)
        for (int x = 0; x < m.width; ++x)
            std::memcpy(&got.rgb[(static_cast<size_t>(y) * m.width + x) * 3], &gBitmap[(y * 1024 + x) * 4], 3);
    return got;
}

// Writes the drawn picture as a PPM file when a path is given.
void DumpPpm(const char *path, const sstvtx::ModeSpec &m) {
    // Callers pass the result of getenv straight in, which is null when the variable is unset. A
    // file that cannot be opened is passed over silently too.
    if (!path) return;
    FILE *f = std::fopen(path, "wb");
    if (!f) return;
    const sstvtx::Image got = Drawn(m);
    // P6 is the binary form of PPM: the raw colour triples must follow directly after the one
    // newline that ends this header.
    std::fprintf(f, "P6 %d %d 255\n", m.width, m.lines);
    std::fwrite(got.rgb.data(), 1, got.rgb.size(), f);
    std::fclose(f);
}

// The test card sent in a mode, with two seconds of silence after it.
std::vector<float> CardSignal(const sstvtx::ModeSpec &m) {
    sstvtx::Options o;
    o.tailSeconds = 2;
    return sstvtx::Encode(m, sstvtx::TestCard(m.width, m.lines), o);
}

// Brings the receiver to the same starting point before each measurement. Both automatic
// corrections are switched off here, so a caller that wants them must switch them on after this
// call, as ReceivedPsnr does.
void Reset() {
    InitSstvStuff();
    SetSstvBitmapSized(gBitmap.data(), 1024 * 4, 4, 1024, 768);
    SetSstvAutoSkew(0);
    SetSstvAutoOffset(0);
    re_init_sstv_decode();
}

// Pushes a whole signal through the receiver. A call may take fewer samples than it is offered, so
// the loop goes on from the first one not taken.
void Feed(const std::vector<int16_t> &s) {
    size_t done = 0;
    while (done < s.size()) {
        const int took = SstvProcessSamples(static_cast<uint32_t>(s.size() - done), s.data() + done);
        // Counting at least one sample per call makes the loop end even if a call reports that it
        // took none.
        done += static_cast<size_t>(std::max(took, 1));
        SstvStatus st{};
        GetSstvStatus(&st);
        // Restarting after a finished picture lets the rest of the signal be decoded as well.
        // Place draws only after Feed has returned, so it depends on such a restart keeping the
        // stored picture.
        if (st.sstvDecodeState >= SSTV_STATE_IMAGE_FINISHED) re_init_sstv_decode();
    }
}

// Receives one transmission with automatic slant; the PSNR of the first picture
// finished (after the per-channel level fit), or -1 when none was.
double ReceivedPsnr(const sstvtx::ModeSpec &m, const std::vector<int16_t> &pcm) {
    Reset();
    SetSstvAutoSkew(1);
    SetSstvAutoOffset(1);
    size_t done = 0;
    // At most four calls. A call that returns early is followed by one for the remaining samples;
    // once all are taken, two zero samples are offered instead, so that a state reached only on a
    // further call is still seen. If those are taken, done exceeds the size and the loop ends.
    for (int pass = 0; pass < 4 && done <= pcm.size(); ++pass) {
        const std::vector<int16_t> quiet(2, 0);
        const bool flush = done >= pcm.size();
        const int took = flush ? SstvProcessSamples(2, quiet.data())
                               : SstvProcessSamples(static_cast<uint32_t>(pcm.size() - done), pcm.data() + done);
        done += static_cast<size_t>(std::max(took, 0));
        SstvStatus st{};
        GetSstvStatus(&st);
        if (st.sstvDecodeState != SSTV_STATE_IMAGE_FINISHED) continue;
        // The measured offset is a correction on top of the offset in force, so the sum of the two
        // is drawn and remembered.
        DrawTheSSTVImage(st.visCode, st.autoSkewValue, st.offset + st.autoOffsetValue);
        gLastSkew = st.autoSkewValue, gLastOffset = st.offset + st.autoOffsetValue, gLastCode = st.visCode;
        const sstvtx::Image got = Drawn(m);
        // Set back to 1.0 ahead of both returns below, so that no slant from this picture is left
        // for the next run.
        SetSstvSkew(1.0);
        // A picture received as another mode counts as none, since it cannot be compared at this
        // mode's size and layout.
        if (GetVisCodeIndex(m.vis) != st.sstvModeIndex) return -1;
        return sstvtx::Compare(sstvtx::Carried(m, sstvtx::TestCard(m.width, m.lines)), got).psnr;
    }
    return -1;
}

// Where a clean picture lands without the slant measurement (pixels, + to the right).
void Place(const std::vector<std::string> &names) {
    for (const auto &name : names) {
        const sstvtx::ModeSpec *m = sstvtx::FindMode(name);
        // A name that is not in the table is skipped without a message.
        if (!m) continue;
        const sstvtx::Image card = sstvtx::TestCard(m->width, m->lines);
        const auto pcm = tsupport::ToInt16(CardSignal(*m));
        Reset();
        Feed(pcm);
        // Drawn with fixed settings, and Reset has left both measurements off, so the shift
        // printed below is that of the receiver's own timing.
        DrawTheSSTVImage(m->vis, 1.0, -1.8);
        const sstvtx::Image got = Drawn(*m);
        const sstvtx::Image want = sstvtx::Carried(*m, card);
        // The shift comes in pixels, and the pixel time turns it into milliseconds: at 0.4 ms per
        // pixel, +0.50 px is +0.200 ms. The last argument is a quarter of the height plus 4, so 68
        // for a picture of 256 lines.
        std::printf("%-16s shift %+.2f px (%+.3f ms)  PSNR %.1f\n", name.c_str(), sstvtx::RowShift(want, got, m->lines / 4 + 4),
                    sstvtx::RowShift(want, got, m->lines / 4 + 4) * m->pixelMs, sstvtx::Compare(want, got).psnr);
    }
}

// Declared ahead because Sweep, which stands before the definition, ends with it.
void VisSweep();

// PSNR of clean pictures drawn with the measured offset plus a range of deltas.
void OffsetTrial(const std::vector<std::string> &names) {
    for (const auto &name : names) {
        const sstvtx::ModeSpec *m = sstvtx::FindMode(name);
        if (!m) continue;
        const sstvtx::Image card = sstvtx::TestCard(m->width, m->lines);
        // This one reception leaves the samples in the receiver's store and the settings in the
        // globals; the loop below only redraws from them and decodes nothing again.
        const double auto0 = ReceivedPsnr(*m, tsupport::ToInt16(CardSignal(*m)));
        const sstvtx::Image want = sstvtx::Carried(*m, card);
        double best = -1, bestAt = 0;
        std::string line;
        // 33 values, 0.025 ms apart. The limit is a little above 0.4 because the repeated addition
        // does not land exactly on it, and the last value would otherwise be lost.
        for (double delta = -0.4; delta <= 0.401; delta += 0.025) {
            DrawTheSSTVImage(gLastCode, gLastSkew, gLastOffset + delta);
            const sstvtx::Image got = Drawn(*m);
            const double q = sstvtx::Compare(want, got).psnr;
            // Only a strictly better result replaces the best, so among equal ones the lowest
            // delta is reported.
            if (q > best) best = q, bestAt = delta;
        }
        std::printf("%-16s measured %.2f dB at offset %+.3f ms; best %.2f dB at %+.3f ms more\n", name.c_str(), auto0,
                    gLastOffset, best, bestAt);
    }
}

// The picture of one mode at one SNR, smoothed with a range of settings.
void DenoiseTrial(const std::string &name, double snr) {
    const sstvtx::ModeSpec *m = sstvtx::FindMode(name);
    if (!m) return;
    const sstvtx::Image card = sstvtx::TestCard(m->width, m->lines);
    std::vector<float> s = CardSignal(*m);
    // An SNR of 999 or more means a clean signal. The fixed seed repeats the same noise on each
    // run, which keeps the figures of separate runs comparable.
    if (snr < 999) tsupport::Noise(9).Add(s, snr, 3000, 44100);
    // The reception happens inside this print: ReceivedPsnr fills the store and the remembered
    // settings that Render uses next, so this line must stay ahead of it.
    std::printf("%s at %.0f dB: plain %.2f\n", name.c_str(), snr, ReceivedPsnr(*m, tsupport::ToInt16(s)));
    sstv::Bitmap bm{gBitmap.data(), 1024 * 4, 4, 1024, 768};
    // the picture as drawn, before any smoothing
    sstv::Render(sstv::Rx().stores, bm, gLastCode, gLastSkew, gLastOffset, false);
    // Kept as the common starting point of the trials, which smooth the bitmap in place.
    const std::vector<uint8_t> drawn = gBitmap;
    DumpPpm(std::getenv("DUMP"), *m);
    const sstvtx::Image want = sstvtx::Carried(*m, card);
    {
        // error split: the part every row of a band shares (blur, level) and the rest
        const sstvtx::Image got = Drawn(*m);
        const sstvtx::Quality q = sstvtx::Compare(want, got);
        double shared = 0, total = 0;
        for (int b = 0; b < 4; ++b) {
            // Four bands of equal height, each without its two outer rows at either end. With 256
            // lines, band 1 covers rows 66 to 125.
            const int y0 = b * m->lines / 4 + 2, y1 = (b + 1) * m->lines / 4 - 2;
            for (int c = 0; c < 3; ++c)
                for (int x = 0; x < m->width; ++x) {
                    double se = 0, s1 = 0;
                    for (int y = y0; y < y1; ++y) {
                        // Takes back the level fit that Compare found for the channel, so that a
                        // plain difference in gain or bias does not count as error.
                        const double e = (got.At(x, y)[c] - q.bias[c]) / q.gain[c] - want.At(x, y)[c];
                        s1 += e, se += e * e;
                    }
                    const double n = y1 - y0;
                    // The squared sum over n is the energy of the column's mean error, the part
                    // its rows have in common. Errors of 3, 3, 3, 3 give 144 / 4 = 36 out of 36,
                    // all shared; 3, -3, 3, -3 give 0 out of 36.
                    shared += s1 * s1 / n;
                    total += se;
                }
        }
        std::printf("  shared part of the error %.0f %%\n", 100 * shared / total);
    }
    // Measured once, before any smoothing, and given to each trial, so that the trials differ in
    // their settings alone.
    const double sigma = sstv::PictureNoise(bm, m->width, m->lines);
    std::printf("  noise %.1f levels\n", sigma);
    const char *env = std::getenv("DN");
    std::vector<sstv::DenoiseSettings> trials;
    if (env) {
        sstv::DenoiseSettings d;
        // sscanf stops at the first field that does not fit and leaves the later ones as they
        // were: DN=2,3 changes only the two search values.
        std::sscanf(env, "%d,%d,%d,%d,%lf,%lf", &d.searchX, &d.searchY, &d.patchX, &d.patchY, &d.strength, &d.floor);
        trials.push_back(d);
    } else {
        // 2 * 2 * 3 * 3 = 36 trials; the floor keeps its default in these.
        for (int sx : {2, 4})
            for (int sy : {3, 6})
                for (int pxy : {11, 21, 22})
                    for (double k : {0.5, 0.8, 1.2}) {
                        sstv::DenoiseSettings d;
                        // pxy holds both patch values as decimal digits: 21 gives patchX 2 and
                        // patchY 1.
                        d.searchX = sx, d.searchY = sy, d.patchX = pxy / 10, d.patchY = pxy % 10, d.strength = k;
                        trials.push_back(d);
                    }
    }
    for (const auto &d : trials) {
        // Undoes the trial before. Both vectors have the same size, so the copy goes into the
        // existing storage and the pointer in bm stays valid.
        gBitmap = drawn;
        const double t = Seconds([&] {
            sstv::DenoisePicture(bm, m->width, m->lines, sigma, d);
            // TWICE asks for a second pass over the smoothed picture, with the noise measured anew
            // and multiplied by the variable's value. The time printed then includes both the
            // measuring and the second pass.
            if (std::getenv("TWICE"))
                sstv::DenoisePicture(bm, m->width, m->lines, sstv::PictureNoise(bm, m->width, m->lines) * std::atof(std::getenv("TWICE")), d);
        });
        const sstvtx::Image got = Drawn(*m);
        // Each trial writes to the same path, so the file ends up with the picture of the last
        // one; set DN to get a chosen setting.
        DumpPpm(std::getenv("DUMP2"), *m);
        std::printf("  search %d,%d patch %d,%d k %.1f floor %.1f: %.2f dB  (%.0f ms)\n", d.searchX, d.searchY, d.patchX,
                    d.patchY, d.strength, d.floor, sstvtx::Compare(want, got).psnr, t * 1000);
    }
}

void Sweep(const std::vector<std::string> &only) {
    std::vector<const char *> modes = {"Martin 1", "Martin 2",       "Scottie 1",      "Scottie 2",      "Scottie DX",
                                       "Robot 36 Color", "Robot 72 Color", "PD90",      "PD120",          "SC-2-180",
                                       "Robot 36",       "Robot 12 Color", "Robot 24 Color", "P3",        "MP73",
                                       "MR73",           "AVT-90"};
    if (!only.empty()) {
        modes.clear();
        // These pointers refer to the strings in only, which must outlive the list.
        for (const auto &n : only) modes.push_back(n.c_str());
    }
    // The order must match the columns of the heading below. 1000 stands for the clean column, as
    // noise is added only under 999.
    const double snrs[] = {1000, 10, 0, -3};
    std::printf("PSNR (dB) of the test card, automatic slant, seeded white noise, SNR in 3 kHz\n");
    std::printf("| mode | clean | 10 dB | 0 dB | -3 dB |\n|---|---|---|---|---|\n");
    for (const char *name : modes) {
        const sstvtx::ModeSpec *m = sstvtx::FindMode(name);
        if (!m) continue;
        const std::vector<float> clean = CardSignal(*m);
        std::printf("| %s |", name);
        for (double snr : snrs) {
            // A fresh copy for each level, because Add changes the signal in place and the noise
            // would otherwise pile up from column to column.
            std::vector<float> s = clean;
            if (snr < 999) tsupport::Noise(9).Add(s, snr, 3000, 44100);
            const double psnr = ReceivedPsnr(*m, tsupport::ToInt16(s));
            // A negative result means that no picture, or one of another mode, was received; it is
            // shown as a dash.
            if (psnr < 0) std::printf(" - |");
            else std::printf(" %.1f |", psnr);
            // Each cell takes a whole reception, so the row is shown as it grows.
            std::fflush(stdout);
        }
        std::printf("\n");
    }
    if (!only.empty()) return;
    VisSweep();
}

void VisSweep() {
    // VIS headers of every mode of the table in turn (seeded), alone between silences.
    std::printf("\nVIS headers heard (of 45, one per mode, seeded noise)\n| SNR | heard | wrong |\n|---|---|---|\n");
    for (double snr : {0.0, -3.0, -6.0, -9.0}) {
        // The level is compared exactly: VISSNR=-6 runs that row alone, while -5 matches none.
        if (std::getenv("VISSNR") && std::atof(std::getenv("VISSNR")) != snr) continue;
        int heard = 0, wrong = 0;
        std::string missed;
        for (size_t k = 0; k < sstvtx::Modes().size(); ++k) {
            const int vis = sstvtx::Modes()[k].vis;
            if (std::getenv("VISONLY") && std::atoi(std::getenv("VISONLY")) != vis) continue;
            Reset();
            SstvAutoReceive(0);
            // Each trial starts from the same selected mode, so a code heard in an earlier trial
            // cannot pass for the result of this one.
            ChangeSstvMode(5);
            sstvtx::Options o;
            o.leadSeconds = 0.2;
            o.tailSeconds = 1.2;
            auto s = sstvtx::EncodeVis(vis, o);
            // The seed depends on the place in the table only: a mode meets the same noise
            // sequence at each SNR, scaled differently, and other modes meet another.
            tsupport::Noise(100 + k).Add(s, snr, 3000, 44100);
            const auto pcm = tsupport::ToInt16(s);
            SstvProcessSamples(static_cast<uint32_t>(pcm.size()), pcm.data());
            SstvStatus st{};
            GetSstvStatus(&st);
            if (GetVisCodeIndex(st.visCode) == GetVisCodeIndex(vis)) ++heard;
            else {
                missed += " " + std::to_string(vis);
                // A header that was not matched is listed as missed in either case. It also counts
                // as wrong when the status shows a code other than 60.
                if (st.visCode != 60) ++wrong;
            }
        }
        // The missed codes are listed only when at least 40 were heard, which keeps the row short.
        std::printf("| %+.0f dB | %d | %d |%s\n", snr, heard, wrong, heard >= 40 ? missed.c_str() : "");
    }
}

}  // namespace

// Runs the job named by the first argument. An unknown word, or denoise without both of its
// arguments, falls through to the speed figures.
int main(int argc, char **argv) {
    if (argc > 1 && std::strcmp(argv[1], "sweep") == 0) {
        // With no names after the word, the list is empty and Sweep takes its own modes; Place and
        // OffsetTrial then print nothing.
        Sweep(std::vector<std::string>(argv + 2, argv + argc));
        return 0;
    }
    if (argc > 3 && std::strcmp(argv[1], "denoise") == 0) {
        DenoiseTrial(argv[2], std::atof(argv[3]));
        return 0;
    }
    if (argc > 1 && std::strcmp(argv[1], "vis") == 0) {
        VisSweep();
        return 0;
    }
    if (argc > 1 && std::strcmp(argv[1], "offset") == 0) {
        OffsetTrial(std::vector<std::string>(argv + 2, argv + argc));
        return 0;
    }
    if (argc > 1 && std::strcmp(argv[1], "place") == 0) {
        Place(std::vector<std::string>(argv + 2, argv + argc));
        return 0;
    }
    std::printf("SSTV receiver, one core (44,100 Hz input)\n");
    const bool listenOnly = argc > 1 && std::strcmp(argv[1], "listen") == 0;
    {
        tsupport::Noise noise(1);
        const double seconds = listenOnly && argc > 2 ? std::atof(argv[2]) : 120;
        std::vector<float> s(static_cast<size_t>(seconds * 44100));
        noise.AddRms(s, 0.25);
        // The noise is made and converted before the clock starts, so only the receiver is timed.
        // 120 s decoded in 0.5 s would print 240.0.
        const auto pcm = tsupport::ToInt16(s);
        Reset();
        const double t = Seconds([&] { Feed(pcm); });
        std::printf("  listening for VIS (noise)          %7.1f x real time\n", seconds / t);
    }
    if (listenOnly) return 0;
    for (const char *name : {"Martin 1", "Scottie DX", "PD290"}) {
        const sstvtx::ModeSpec *m = sstvtx::FindMode(name);
        sstvtx::Options o;
        o.tailSeconds = 2;
        const auto pcm = tsupport::ToInt16(sstvtx::Encode(*m, sstvtx::TestCard(m->width, m->lines), o));
        const double audio = pcm.size() / 44100.0;
        Reset();
        const double t = Seconds([&] { Feed(pcm); });
        // The same signal once more, this time with both measurements. They are switched on after
        // Reset because it switches them off.
        Reset();
        SetSstvAutoSkew(1);
        SetSstvAutoOffset(1);
        const double ts = Seconds([&] { Feed(pcm); });
        std::printf("  receiving %-12s %6.0f s audio   %7.1f x real time, %7.1f x with skew and offset measured\n",
                    name, audio, audio / t, audio / ts);
    }
    std::printf("\nFull redraw from the store (the whole picture, as after a skew or offset change)\n");
    {
        Reset();
        sstv::Receiver &rx = sstv::Rx();
        // The store has to be set up before the loop below writes to it directly.
        rx.stores.Ensure();
        // A sawtooth in place of a received picture: the value rises by one every 7 samples, from
        // 1500 to 2299 at sample 5,593, and is back at 1500 at sample 5,600.
        for (int i = 0; i < 20000000; ++i) rx.stores.freq[i] = static_cast<uint16_t>(1500 + (i / 7) % 800);
        // Set by hand, because the samples were written straight into the store and did not come
        // through the receiver.
        rx.stores.index = 20000000;
        rx.stores.highWater = 20000001;
        for (const char *name : {"Martin 1", "PD290", "P7", "ML320", "Robot 36 Color"}) {
            const int index = GetVisCodeIndex(sstvtx::FindMode(name)->vis);
            // The transmitter's code is turned into a table index and the code is read back from
            // the receiver's own entry, as that is the table DrawTheSSTVImage is used with here.
            const int code = static_cast<int>(sstv::ModeAt(index)->visCode);
            const int reps = 10;
            const double t = Seconds([&] {
                for (int r = 0; r < reps; ++r) DrawTheSSTVImage(code, 1.0, 0.0);
            });
            std::printf("  %-16s %6.2f ms\n", name, t / reps * 1000);
        }
    }
    std::printf("\nTransmitter\n");
    {
        InitSstvStuff();
        std::vector<uint8_t> card(640 * 496 * 4, 128);
        SetSstvTransmitBitmapSized(card.data(), 640 * 4, 4, 640, 496);
        ChangeSstvMode(static_cast<uint32_t>(GetVisCodeIndex(115)));  // P7
        // Asked for after the mode is chosen, since the call itself names none. Allocating here
        // keeps the cost out of the timed call, which gets the size as its limit.
        std::vector<int16_t> out(static_cast<size_t>(SstvTransmitLength(1.0)));
        int n = 0;
        const double t = Seconds([&] { n = SstvStartTransmitSized(out.data(), static_cast<uint32_t>(out.size()), 1.0); });
        // n is the number of samples written, so n / 44100 is the length of the audio in seconds.
        std::printf("  P7, %.0f s of audio      %6.3f s (%.0f x real time)\n", n / 44100.0, t, n / 44100.0 / t);
    }
    return 0;
}
