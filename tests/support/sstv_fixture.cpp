/*
 * Runs the SSTV receiver over whole signals and checks the pictures that come out. ResetReceiver
 * points the library at one shared bitmap; Decode feeds samples, polls the status after each call
 * and copies finished pictures out of that bitmap. The two round-trip checks build a signal, with
 * the test encoder or the library's own transmitter, and compare the decoded card with the
 * expected one. Receiver state is global, so the checks call ResetReceiver first and cannot run
 * side by side.
 */
#include "support/sstv_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "support/signal.h"

namespace sstvtest {
namespace {

// The library draws straight into this memory, so the vector must not be resized after
// ResetReceiver has passed its address on.
std::vector<uint8_t> gBitmap(1024 * 768 * 4);

SstvStatus Status() {
    SstvStatus s{};
    GetSstvStatus(&s);
    return s;
}

// Copies the mode's width by height from the top left corner of the shared bitmap, whose rows are
// always 1024 pixels apart, and drops the fourth byte of each pixel. An index the library refuses
// gives a default image. The copy must be made before the next picture is drawn over it.
sstvtx::Image Grab(int index) {
    SstvModeInfo info{};
    sstvtx::Image im;
    if (GetSstvModeInfo(static_cast<uint32_t>(index), &info) != 0) return im;
    im.width = static_cast<int>(info.width);
    im.height = static_cast<int>(info.numLines);
    im.rgb.resize(static_cast<size_t>(im.width) * im.height * 3);
    for (int y = 0; y < im.height; ++y)
        for (int x = 0; x < im.width; ++x)
            std::memcpy(&im.rgb[(static_cast<size_t>(y) * im.width + x) * 3], &gBitmap[(y * 1024 + x) * 4], 3);
    return im;
}

}  // namespace

void ResetReceiver() {
    InitSstvStuff();
    SetSstvBitmapSized(gBitmap.data(), 1024 * 4, 4, 1024, 768);
    SstvAutoMode(1);
    SstvAutoReceive(1);
    SetSstvAutoSkew(0);
    SetSstvAutoOffset(0);
    SetSstvSkew(1.0);
    SetSstvOffset(4.8);
    re_init_sstv_decode();
}

// Works by pointer difference, so the argument must be a reference to an element of the table
// itself; a copy of a mode has no position in it.
int LibraryIndex(const sstvtx::ModeSpec &mode) {
    const auto &all = sstvtx::Modes();
    return static_cast<int>(&mode - all.data());
}

// Expects a receiver prepared by ResetReceiver and does not reset it on entry, so state left by an
// earlier call carries over.
std::vector<Received> Decode(const std::vector<int16_t> &samples, const RxOptions &options) {
    std::vector<Received> out;
    SetSstvAutoSkew(options.autoSlant);
    SetSstvAutoOffset(options.autoSlant);
    if (options.forceMode >= 0) StartSstvDecode(static_cast<uint32_t>(options.forceMode));
    size_t done = 0;
    int lastState = Status().sstvDecodeState;
    long started = 0;
    while (done < samples.size()) {
        const uint32_t n = static_cast<uint32_t>(std::min<size_t>(samples.size() - done, 4410000));
        // The receiver may take fewer samples than offered, so progress follows its return value
        // and the rest is offered again.
        const int took = SstvProcessSamples(n, samples.data() + done);
        done += static_cast<size_t>(took);
        SstvStatus s = Status();
        if (s.startNewImage) {
            ResetStartNewImage();
            // This is the position reached after the call that raised the flag, so it is only as
            // fine as that call's length.
            started = static_cast<long>(done);
        }
        (void)lastState;
        lastState = s.sstvDecodeState;
        if (s.sstvDecodeState == SSTV_STATE_IMAGE_FINISHED || s.sstvDecodeState == SSTV_STATE_NOISE_ABORT) {
            Received r;
            r.modeIndex = s.sstvModeIndex;
            r.visCode = s.visCode;
            r.state = s.sstvDecodeState;
            r.usedFreqOffset = s.usedFreqOffset;
            r.autoSkew = s.autoSkewValue;
            r.autoOffset = s.autoOffsetValue;
            r.figureOfMerit = s.figureOfMerit;
            r.startSample = started;
            if (options.autoSlant && r.state == SSTV_STATE_IMAGE_FINISHED) {
                // The redraw has to come before Grab, which would otherwise copy the picture as
                // first drawn. The measured offset is a correction added to the current one, while
                // the measured skew is passed as it is.
                DrawTheSSTVImage(s.visCode, r.autoSkew, s.offset + r.autoOffset);
            }
            r.picture = Grab(r.modeIndex);
            out.push_back(std::move(r));
            // The next picture in the same signal starts from the nominal skew, and the restart
            // lets the receiver look for it.
            SetSstvSkew(1.0);
            re_init_sstv_decode();
        } else if (took < static_cast<int>(n)) {
            // A short count without a finished or abandoned picture ends the loop, since offering
            // the same samples again might never make progress.
            break;
        }
    }
    SstvStatus s = Status();
    if (s.sstvDecodeState == SSTV_STATE_IMAGE_DONE) {
        // The last line came with the last samples: the measurement runs on the next one.
        const std::vector<int16_t> quiet(2, 0);
        // forceMode is left at its default here, as passing it on would start another picture
        // instead of completing this one.
        std::vector<Received> more = Decode(quiet, RxOptions{.autoSlant = options.autoSlant});
        for (auto &r : more) out.push_back(std::move(r));
        return out;
    }
    // The signal ended inside a picture. What has been drawn so far is returned, with skew, offset
    // and merit left at their defaults because no measurement was made.
    if (s.sstvDecodeState == SSTV_STATE_RECEIVING_IMAGE) {
        Received r;
        r.modeIndex = s.sstvModeIndex;
        r.visCode = s.visCode;
        r.state = s.sstvDecodeState;
        r.picture = Grab(r.modeIndex);
        out.push_back(std::move(r));
    }
    return out;
}

std::vector<int16_t> Signal(const sstvtx::ModeSpec &mode, const sstvtx::Image &picture, const sstvtx::Options &options,
                            double snrDb, uint64_t seed) {
    std::vector<float> s = sstvtx::Encode(mode, picture, options);
    // The default snrDb of 1000 therefore means no noise at all. With noise, the same seed is used
    // for the same signal, which keeps a test repeatable.
    if (snrDb < 999) {
        tsupport::Noise noise(seed);
        noise.Add(s, snrDb, 3000, options.rate);
    }
    return tsupport::ToInt16(s);
}

sstvtx::Image Expected(const sstvtx::ModeSpec &mode, const sstvtx::Image &card) { return sstvtx::Carried(mode, card); }


// Rows a little inside the top and the bottom of the picture. The limit is a pixel, or
// 0.22 ms where pixels are shorter (P3: 1.06 px), the offset measure's resolution.
void ExpectInPlace(const sstvtx::Image &want, const sstvtx::Image &got, double pixelMs, double pixels) {
    const double limit = std::max(pixels, 0.22 / pixelMs) + 1e-6;
    // For a picture of 256 lines these are rows 68 and 250.
    const int top = want.height / 4 + 4, bottom = want.height - 6;
    EXPECT_LE(std::fabs(sstvtx::RowShift(want, got, top)), limit) << "offset at row " << top;
    EXPECT_LE(std::fabs(sstvtx::RowShift(want, got, bottom)), limit) << "offset at row " << bottom;
    // Two rows can each pass and still show a slant: shifts of +0.8 and -0.8 are within a limit of
    // 1 but differ by 1.6.
    EXPECT_LE(std::fabs(sstvtx::RowShift(want, got, top) - sstvtx::RowShift(want, got, bottom)), limit) << "slant";
}

void CheckTestEncoderRoundTrip(const sstvtx::ModeSpec &m, double minPsnr, double pixels) {
    const sstvtx::ModeSpec *mode = &m;
    ResetReceiver();
    const sstvtx::Image card = sstvtx::TestCard(mode->width, mode->lines);
    sstvtx::Options o;
    o.tailSeconds = 2;
    const auto got = Decode(Signal(*mode, card, o), {.autoSlant = true});
    // ASSERT returns from this function at once, which protects the got[0] accesses below; the
    // calling test itself carries on.
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].state, SSTV_STATE_IMAGE_FINISHED);
    EXPECT_EQ(got[0].modeIndex, GetVisCodeIndex(mode->vis));
    const sstvtx::Image want = Expected(*mode, card);
    const sstvtx::Quality q = sstvtx::Compare(want, got[0].picture);
    EXPECT_GE(q.psnr, minPsnr) << "mean abs error " << q.meanAbsError;
    ExpectInPlace(want, got[0].picture, mode->pixelMs, pixels);
    std::printf("%-16s PSNR %.1f dB  MAE %.2f  skew %.6f  offset %+.2f ms\n", mode->name, q.psnr, q.meanAbsError,
                got[0].autoSkew, got[0].autoOffset);
}

void CheckLibraryRoundTrip(const sstvtx::ModeSpec &m, double minPsnr, double pixels) {
    const sstvtx::ModeSpec *mode = &m;
    ResetReceiver();
    const sstvtx::Image card = sstvtx::TestCard(mode->width, mode->lines);
    // Filling with 255 first sets the fourth byte of every pixel, since the loop overwrites only
    // the first three.
    std::vector<uint8_t> rgba(static_cast<size_t>(card.width) * card.height * 4, 255);
    for (size_t i = 0; i < static_cast<size_t>(card.width) * card.height; ++i)
        std::copy_n(&card.rgb[i * 3], 3, &rgba[i * 4]);
    ASSERT_EQ(SetSstvTransmitBitmapSized(rgba.data(), card.width * 4, 4, card.width, card.height), 0);
    const int index = GetVisCodeIndex(mode->vis);
    ASSERT_EQ(ChangeSstvMode(static_cast<uint32_t>(index)), 0);
    // Neither this call nor the transmit call names a mode, so both rely on the mode chosen just
    // above. The tail of 2.0 seconds must be the same in both for the buffer to fit.
    const int length = SstvTransmitLength(2.0);
    ASSERT_GT(length, 0);
    std::vector<int16_t> samples(static_cast<size_t>(length));
    const int n = SstvStartTransmitSized(samples.data(), static_cast<uint32_t>(samples.size()), 2.0);
    ASSERT_GT(n, 0);
    EXPECT_LE(length - n, 2);
    samples.resize(static_cast<size_t>(n));
    // SSTV carries the picture in the tone's frequency, so half the level should still give the
    // same picture.
    for (auto &s : samples) s = static_cast<int16_t>(s / 2);
    const auto got = Decode(samples, {.autoSlant = true});
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].modeIndex, index);
    // The library sends grey as 0.575 |RGB|.
    sstvtx::Image want = card;
    if (mode->layout == sstvtx::Layout::kMono)
        for (size_t i = 0; i + 2 < want.rgb.size(); i += 3) {
            // White gives 0.575 * 441.7 = 253.96, stored as 253, and pure red gives 146, so the
            // card itself would be the wrong reference for a grey mode.
            const double r = want.rgb[i], g = want.rgb[i + 1], b = want.rgb[i + 2];
            want.rgb[i] = want.rgb[i + 1] = want.rgb[i + 2] =
                static_cast<uint8_t>(std::min(255.0, 0.575 * std::sqrt(r * r + g * g + b * b)));
        }
    const sstvtx::Quality q = sstvtx::Compare(want, got[0].picture);
    EXPECT_GE(q.psnr, minPsnr);
    ExpectInPlace(want, got[0].picture, mode->pixelMs, pixels);
}


}  // namespace sstvtest
