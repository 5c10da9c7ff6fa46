// Weather fax: 44,100 Hz in half-second chunks (one line at 120 lpm), handed in and
// decoded through the shared thread's synchronous pass. The decoder writes no text;
// each line on which a start or stop tone is confirmed (the same class on two lines
// in a row, as the decoder counts them) is a message ("start 576", "start 288",
// "stop"), and so is a picture started.
#include <algorithm>
#include <string>
#include <vector>

#include "decoders/fax/fax_internal.h"
#include "decoders/fax/fax_thread.h"
#include "support/family.h"
#include "tarvik_fax.h"

namespace tsupport {

namespace {

std::vector<std::string> &Events() {
    static std::vector<std::string> events;
    return events;
}

}  // namespace

FamilyFixture FaxFixture() {
    return {
        .name = "fax",
        .rate = 44100.0,
        .scale = 32767.0,
        .chunk = 22050,
        .init = nullptr,
        .reset =
            [](int) {
                faxmorse::DropBlock();
                fax::ResetFaxForTesting();
                faxmorse::SetWorker(&fax::FaxWorkerForTesting());
                ClearFaxScreen();
                SetFaxSettings(0, 0, 0, 1, 0, 1.0);
                Events().clear();
            },
        .tune = [](int, double) {},
        .feed =
            [](int, const float *samples, int count) {
                const std::vector<int16_t> pcm = Pcm16(samples, count);
                FaxDecodeBlock(static_cast<uint32_t>(count), pcm.data(), 0, 44100);
                while (faxmorse::RunPass() == faxmorse::PassKind::kRecording) {
                    TarvikFaxStatus st;
                    TarvikGetFaxStatus(&st);
                    if (st.lastTone == fax::kStart576) Events().push_back("start 576");
                    if (st.lastTone == fax::kStart288) Events().push_back("start 288");
                    if (st.lastTone == fax::kStop) Events().push_back("stop");
                    if (GetFaxStartTime(nullptr) != 0) Events().push_back("picture started");
                }
            },
        .messages =
            [](const std::string &) { return TakeEvents(Events()); },
    };
}

}  // namespace tsupport
