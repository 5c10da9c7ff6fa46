// SSTV figures: the receiver's real-time factor (listening to noise, and receiving a
// picture with the slant measurement at its end), the time of a full redraw of the
// largest pictures, the transmitter's time for its longest mode, and the skew search.
//
//   bench_sstv
#include <algorithm>
#include <chrono>
#include <functional>
#include <cstdio>
#include <vector>

#include "decoders/sstv/sstv_internal.h"
#include "support/tx/signal.h"
#include "support/tx/sstv_tx.h"
#include "tarvik_sstv.h"

namespace {

double Seconds(const std::function<void()> &f) {
    const auto t0 = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

std::vector<uint8_t> gBitmap(1024 * 768 * 4);

void Reset() {
    InitSstvStuff();
    SetSstvBitmapSized(gBitmap.data(), 1024 * 4, 4, 1024, 768);
    SetSstvAutoSkew(0);
    SetSstvAutoOffset(0);
    re_init_sstv_decode();
}

void Feed(const std::vector<int16_t> &s) {
    size_t done = 0;
    while (done < s.size()) {
        const int took = SstvProcessSamples(static_cast<uint32_t>(s.size() - done), s.data() + done);
        done += static_cast<size_t>(std::max(took, 1));
        SstvStatus st{};
        GetSstvStatus(&st);
        if (st.sstvDecodeState >= SSTV_STATE_IMAGE_FINISHED) re_init_sstv_decode();
    }
}

}  // namespace

int main() {
    std::printf("SSTV receiver, one core (44,100 Hz input)\n");
    {
        tsupport::Noise noise(1);
        std::vector<float> s(static_cast<size_t>(120 * 44100));
        noise.AddRms(s, 0.25);
        const auto pcm = tsupport::ToInt16(s);
        Reset();
        const double t = Seconds([&] { Feed(pcm); });
        std::printf("  listening for VIS (noise)          %7.1f x real time\n", 120.0 / t);
    }
    for (const char *name : {"Martin 1", "Scottie DX", "PD290"}) {
        const sstvtx::ModeSpec *m = sstvtx::FindMode(name);
        sstvtx::Options o;
        o.tailSeconds = 2;
        const auto pcm = tsupport::ToInt16(sstvtx::Encode(*m, sstvtx::TestCard(m->width, m->lines), o));
        const double audio = pcm.size() / 44100.0;
        Reset();
        const double t = Seconds([&] { Feed(pcm); });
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
        rx.stores.Ensure();
        for (int i = 0; i < 20000000; ++i) rx.stores.freq[i] = static_cast<uint16_t>(1500 + (i / 7) % 800);
        rx.stores.index = 20000000;
        rx.stores.highWater = 20000001;
        for (const char *name : {"Martin 1", "PD290", "P7", "ML320", "Robot 36 Color"}) {
            const int index = GetVisCodeIndex(sstvtx::FindMode(name)->vis);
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
        std::vector<int16_t> out(static_cast<size_t>(SstvTransmitLength(1.0)));
        int n = 0;
        const double t = Seconds([&] { n = SstvStartTransmitSized(out.data(), static_cast<uint32_t>(out.size()), 1.0); });
        std::printf("  P7, %.0f s of audio      %6.3f s (%.0f x real time)\n", n / 44100.0, t, n / 44100.0 / t);
    }
    return 0;
}
