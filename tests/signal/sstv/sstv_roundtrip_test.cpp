// Pictures sent by the test-side encoder come back through the library's receiver in
// their mode, in place and at the expected quality.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "sstv_fixture.h"
#include "tarvik_frame.h"
#include <cstring>

namespace {

using sstvtest::Decode;
using sstvtest::Received;

TEST(SstvExplore, Martin1) {
    sstvtest::ResetReceiver();
    const auto *mode = sstvtx::FindMode(std::getenv("MODE") ? std::getenv("MODE") : "Martin 1");
    auto card = sstvtx::TestCard(mode->width, mode->lines);
    sstvtx::Options o;
    o.tailSeconds = 2;
    auto sig = sstvtest::Signal(*mode, card, o);
    sstvtest::RxOptions ro;
    ro.autoSlant = std::getenv("SLANT") != nullptr;
    o.tuneHz = std::getenv("TUNE") ? std::atof(std::getenv("TUNE")) : 0;
    o.clockPpm = std::getenv("PPM") ? std::atof(std::getenv("PPM")) : 0;
    sig = sstvtest::Signal(*mode, card, o, std::getenv("SNR") ? std::atof(std::getenv("SNR")) : 1000);
    auto got = Decode(sig, ro);
    ASSERT_EQ(got.size(), 1u);
    card = sstvtest::Expected(*mode, card);
    auto q = sstvtx::Compare(card, got[0].picture);
    std::printf("skew %.6f aoff %.3f start %ld (vis end %.1f)\n", got[0].autoSkew, got[0].autoOffset, got[0].startSample, (o.leadSeconds*1000+sstvtx::VisMs(*mode))*44.1);
    std::printf("mode %d state %d psnr %.2f mae %.2f off %.2f gain %.3f bias %.2f edge %.2f %.2f\n", got[0].modeIndex,
                got[0].state, q.psnr, q.meanAbsError, got[0].usedFreqOffset, q.gain[0], q.bias[0],
                sstvtx::RowShift(card, got[0].picture, 100), sstvtx::RowShift(card, got[0].picture, 250));
    if (std::getenv("LOG")) {
        static char buf[1 << 24];
        get_syslog_text(buf);
        const char *p = buf;
        while ((p = std::strstr(p, "calc_auto_offset")) != nullptr) {
            const char *e = std::strchr(p, '\n');
            std::printf("%.*s\n", static_cast<int>(e ? e - p : 80), p);
            p = e ? e : p + 1;
        }
    }
    FILE *f = std::fopen("/tmp/m1.ppm", "wb");
    std::fprintf(f, "P6\n%d %d\n255\n", got[0].picture.width, got[0].picture.height);
    std::fwrite(got[0].picture.rgb.data(), 1, got[0].picture.rgb.size(), f);
    std::fclose(f);
}

}  // namespace
