// SSTV: 44,100 Hz in the receiver's passes of 20,000 samples, through its synchronous
// seam. The receiver writes no text; each picture it starts (a VIS header taken) is a
// message, "picture <mode>". A finished or abandoned picture re-arms it.
#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "support/family.h"
#include "tarvik_sstv.h"

namespace tsupport {

namespace {

// One list for the whole process: Observe appends to it, reset clears it and messages empties it,
// so messages has to be called before the next reset.
std::vector<std::string> &Events() {
    static std::vector<std::string> events;
    return events;
}

// Holds 1024 by 768 pixels of 4 bytes, 3,145,728 bytes in all. It is static because the receiver
// is handed its address in reset and goes on being used in later feed calls.
std::vector<uint8_t> &Bitmap() {
    static std::vector<uint8_t> bitmap(1024 * 768 * 4);
    return bitmap;
}

// Polls the receiver after a pass. The new-image flag is cleared as soon as it is seen, so that
// one picture does not give an event on every later poll.
void Observe() {
    SstvStatus st{};
    GetSstvStatus(&st);
    if (st.startNewImage) {
        ResetStartNewImage();
        SstvModeInfo info{};
        // The sign is tested before the cast, since a negative index would turn into a huge
        // unsigned one; a failed lookup is recorded as "?".
        const bool named = st.sstvModeIndex >= 0 && GetSstvModeInfo(static_cast<uint32_t>(st.sstvModeIndex), &info) == 0;
        Events().push_back(std::string("picture ") + (named ? info.name : "?"));
    }
    if (st.sstvDecodeState == SSTV_STATE_IMAGE_FINISHED || st.sstvDecodeState == SSTV_STATE_NOISE_ABORT)
        re_init_sstv_decode();
}

}  // namespace

FamilyFixture SstvFixture() {
    return {
        .name = "sstv",
        .rate = 44100.0,
        .scale = 32767.0,
        .chunk = 20000,
        .init = nullptr,
        .reset =
            [](int) {
                InitSstvStuff();
                SetSstvBitmapSized(Bitmap().data(), 1024 * 4, 4, 1024, 768);
                SstvAutoMode(1);
                SstvAutoReceive(1);
                SetSstvAutoSkew(0);
                SetSstvAutoOffset(0);
                re_init_sstv_decode();
                // The flag and the list are cleared last, so nothing left from an earlier run is
                // reported as a new picture.
                ResetStartNewImage();
                Events().clear();
            },
        .tune = [](int, double) {},
        .feed =
            [](int, const float *samples, int count) {
                const std::vector<int16_t> pcm = Pcm16(samples, count);
                int done = 0;
                while (done < count) {
                    // A pass may take fewer samples than offered, so the rest is offered again.
                    // Observe also runs after a pass that took nothing, and the break then keeps
                    // the loop from spinning forever.
                    const int took = SstvProcessSamples(static_cast<uint32_t>(count - done), pcm.data() + done);
                    done += std::max(took, 0);
                    Observe();
                    if (took <= 0) break;
                }
            },
        .messages =
            [](const std::string &) { return TakeEvents(Events()); },
    };
}

}  // namespace tsupport
