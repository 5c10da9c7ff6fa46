// The ALE family's settings, set-up and exported capture, recording and worker
// functions: one-line calls of the shared engine over the family's table.
#include <algorithm>

#include "decoders/ale/ale_internal.h"
#include "frame/capture_engine.h"
#include "tarvik_ale.h"
#include "tarvik_frame.h"

namespace ale {

CaptureFamily &Family() {
    static CaptureFamily family{kFamilyTable};
    return family;
}

// Words are stamped with the engine's clock: wall time live, the recording's own
// clock for a recording.
void DecodeFamilyChunk(int decoder, const float *samples, int count) {
    SetClock(decoder, Family().DecoderClock(decoder));
    new_ale_decode(decoder, samples, count > 0 ? static_cast<unsigned>(count) : 0u);
}

void InitFamily(int) { InitAleStuff(); }

}  // namespace ale

using ale::Family;

void InitAleStuff(void) {
    static std::atomic<bool> initialised{false};
    const bool first = !initialised.exchange(true);
    AllocateDecoderRecordBuffers();
    ale::Settings &s = ale::CurrentSettings();
    s.holdAfterWord = ale::kDefaultHold;
    s.checkInterval = ale::kDefaultInterval;
    for (int i = 0; i < ale::kDecoders; ++i) {
        ale::Decoder &d = ale::Record(i);
        // The first time nothing runs yet; later a worker may, so its own next block
        // starts the decoder afresh (what the first initialisation allocated is kept).
        if (first) {
            ale::Restart(d);
            d.displayMade = d.display.Make(ale::kRate, ale::kDisplaySamples,
                                           {.startHz = 0, .stopHz = 3000, .height = 1023, .maxDb = 40.0, .minDb = -50.0});
            if (!d.displayMade) my_syslog("ALE decoder %d: no memory for its tone display", i);
        } else {
            d.restartRequested.store(true, std::memory_order_release);
        }
        d.display.Fill(1023);
    }
    BuildALEMatrix();
}

int SetAleSettings(int holdAfterWord, int checkInterval, int, int toneThreshold, int rejectNonAscii38, int maxBER) {
    ale::Settings &s = ale::CurrentSettings();
    s.holdAfterWord = std::max(0, holdAfterWord);
    s.checkInterval = std::max(1, checkInterval);  // 0 would never come round
    s.toneThreshold = std::max(0, toneThreshold);
    s.rejectNonAscii38 = rejectNonAscii38 != 0 ? 1 : 0;
    s.maxAllowedBER = maxBER;
    return 0;
}

int CreateAleBackgroundThread(int, int decoderCount) { return Family().Create(decoderCount, -1); }
int QuitAleStuff(void) { return Family().Quit(); }
int StartAleSoundInput(int inputDevice, int decoder, int channel) {
    return Family().StartSoundInput(inputDevice, decoder, channel);
}
int StopAleSoundInput(int decoder) { return Family().StopSoundInput(decoder); }
int GetAleInputVolume(int decoder) { return Family().InputVolume(decoder); }
int SetAleAudioDisplayBuf(unsigned char *strip, int decoder) { return Family().SetAudioDisplayBuf(strip, decoder); }
long AddAudioToAleBuffer(int decoder, int count, const int16_t *samples, long startTime) {
    return Family().AddAudio(decoder, count, samples, startTime);
}
int DecodeAleAudio(int count, const int16_t *samples, int sampleRate, int decoder, long startTime) {
    return Family().DecodeAudio(count, samples, sampleRate, decoder, startTime);
}
int GetAleStatus(int decoder, int *total, int *done) { return Family().GetStatus(decoder, total, done); }
int AbortAleRecordingDecode(int decoder) { return Family().Abort(decoder); }
void SendAleHeartbeat(int decoder, int digit) { Family().SendHeartbeat(decoder, digit); }
void DecodeLiveAleAudio(int decoder) { Family().LiveStep(decoder); }
void DecodeRecordingAleAudio(int decoder) { Family().RecordingStep(decoder); }
void *Ale_Decode_Process_Task(void *record) { return Family().DecodeTask(record); }
void *Ale_Background_Process_Task(void *) { return Family().IdleTask(); }
void MyAleSoundInputReadCallback(void *user, AQQueue *queue, AQBuffer *buffer, uint32_t packets) {
    CaptureFamily::InputCallback(user, queue, buffer, packets);
}
