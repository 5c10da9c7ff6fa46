// The SITOR-B family's capture, recording and worker functions over the shared engine.
#include <chrono>
#include <thread>

#include "decoders/sitorb/sitorb.h"
#include "frame/capture_engine.h"
#include "tarvik_frame.h"
#include "tarvik_sitorb.h"

namespace {

const FamilyTraits kSitorBTraits{"SitorB",
                                 44100,
                                 44100,
                                 440,
                                 HeartbeatStyle::kNone,
                                 44100.0,
                                 5512,
                                 false,
                                 0,
                                 "CreateSitorBBackgroundThread %d   %d",
                                 "SitorB_Decode_Process_Task %d",
                                 "Start Sound source %d     decoder %d",
                                 "DecodeSitorBAudio %d %d %d %ld",
                                 InitSitorBStuff,
                                 new_sitorb_decode};

CaptureFamily gSitorB{kSitorBTraits};

}  // namespace

void SitorBRecordingProgress(int decoder, int *total, int *done) {
    if (gSitorB.GetStatus(decoder, total, done) != 0) {
        *total = 0;
        *done = 0;
    }
}

int CreateSitorBBackgroundThread(int, int decoderCount, int debug) { return gSitorB.Create(decoderCount, debug); }
int QuitSitorBStuff(void) { return gSitorB.Quit(); }
int StartSitorBSoundInput(int inputDevice, int decoder, int channel) {
    return gSitorB.StartSoundInput(inputDevice, decoder, channel);
}
int StopSitorBSoundInput(int decoder) { return IsDecoderNumber(decoder) ? gSitorB.StopSoundInput(decoder) : -1; }
int SetSitorBAudioDisplayBuf(unsigned char *strip, int decoder) { return gSitorB.SetAudioDisplayBuf(strip, decoder); }
long AddAudioToSitorBBuffer(int decoder, int count, const int16_t *samples, long startTime) {
    return gSitorB.AddAudio(decoder, count, samples, startTime);
}
int DecodeSitorBAudio(int count, const int16_t *samples, int sampleRate, int decoder, long startTime) {
    return gSitorB.DecodeAudio(count, samples, sampleRate, decoder, startTime);
}
int AbortSitorBRecordingDecode(int decoder) { return gSitorB.Abort(decoder); }
void DecodeLiveSitorBAudio(int decoder) {
    if (IsDecoderNumber(decoder)) gSitorB.LiveStep(decoder);
}
void DecodeRecordingSitorBAudio(int decoder) {
    if (IsDecoderNumber(decoder)) gSitorB.RecordingStep(decoder);
}

// Entry points for hosts that run the workers on their own threads: arg is a
// decoder record (its first field is the decoder number).
void *SitorB_Decode_Process_Task(void *arg) {
    if (arg == nullptr) return nullptr;
    const int decoder = *static_cast<const int *>(arg);
    if (!IsDecoderNumber(decoder)) return nullptr;
    my_syslog("SitorB_Decode_Process_Task %d", decoder);
    while (gSitorB.Running()) {
        int total = 0, done = 0;
        gSitorB.GetStatus(decoder, &total, &done);
        if (total > 0)
            gSitorB.RecordingStep(decoder);
        else
            gSitorB.LiveStep(decoder);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return nullptr;
}

void *SitorB_Background_Process_Task(void *) {
    while (gSitorB.Running()) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    return nullptr;
}

void MySitorBSoundInputReadCallback(void *user, AQQueue *queue, AQBuffer *buffer, uint32_t packets) {
    CaptureFamily::InputCallback(user, queue, buffer, packets);
}
