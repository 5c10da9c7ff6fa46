// The DSC family's capture, recording and worker functions over the shared engine.
#include <chrono>
#include <thread>

#include "decoders/dsc/dsc_internal.h"
#include "frame/capture_engine.h"
#include "tarvik_dsc.h"
#include "tarvik_frame.h"

namespace {

void DecodeChunk(int decoder, const float *samples, int count);

const FamilyTraits kDscTraits{"Gmdss",
                              8820,
                              8820,
                              480,
                              HeartbeatStyle::kDsc,
                              44100.0,
                              5512,
                              false,
                              0,
                              "CreateGmdssBackgroundThread %d   %d",
                              "Gmdss_Decode_Process_Task %d",
                              "Start Sound %d",
                              "DecodeGmdssAudio %d %d %d %ld",
                              InitGmdssStuff,
                              DecodeChunk};

CaptureFamily gDsc{kDscTraits};

// Calls are stamped with the engine's clock: wall time for live input, the
// recording's own clock for a recording.
void DecodeChunk(int decoder, const float *samples, int count) {
    dsc::SetDecoderClock(decoder, gDsc.DecoderClock(decoder));
    new_gmdss_decode(decoder, samples, count);
}

}  // namespace

int CreateGmdssBackgroundThread(int, int decoderCount, int debug) { return gDsc.Create(decoderCount, debug); }
int QuitGmdssStuff(void) { return gDsc.Quit(); }
int StartGmdssSoundInput(int inputDevice, int decoder, int channel) {
    return gDsc.StartSoundInput(inputDevice, decoder, channel);
}
int StopGmdssSoundInput(int decoder) { return IsDecoderNumber(decoder) ? gDsc.StopSoundInput(decoder) : -1; }
int GetGmdssInputVolume(int decoder) { return gDsc.InputVolume(decoder); }
int SetGmdssAudioDisplayBuf(unsigned char *strip, int decoder) { return gDsc.SetAudioDisplayBuf(strip, decoder); }
long AddAudioToGmdssBuffer(int decoder, int count, const int16_t *samples, long startTime) {
    return gDsc.AddAudio(decoder, count, samples, startTime);
}
int DecodeGmdssAudio(int count, const int16_t *samples, int sampleRate, int decoder, long startTime) {
    return gDsc.DecodeAudio(count, samples, sampleRate, decoder, startTime);
}
int GetGmdssStatus(int decoder, int *total, int *done) { return gDsc.GetStatus(decoder, total, done); }
int AbortGmdssRecordingDecode(int decoder) { return gDsc.Abort(decoder); }
void SendGmdssHeartbeat(int decoder, int digit) { gDsc.SendHeartbeat(decoder, digit); }
void DecodeLiveGmdssAudio(int decoder) {
    if (IsDecoderNumber(decoder)) gDsc.LiveStep(decoder);
}
void DecodeRecordingGmdssAudio(int decoder) {
    if (IsDecoderNumber(decoder)) gDsc.RecordingStep(decoder);
}

void *Gmdss_Decode_Process_Task(void *arg) {
    if (arg == nullptr) return nullptr;
    const int decoder = *static_cast<const int *>(arg);
    if (!IsDecoderNumber(decoder)) return nullptr;
    my_syslog("Gmdss_Decode_Process_Task %d", decoder);
    while (gDsc.Running()) {
        int total = 0, done = 0;
        gDsc.GetStatus(decoder, &total, &done);
        if (total > 0)
            gDsc.RecordingStep(decoder);
        else
            gDsc.LiveStep(decoder);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return nullptr;
}

void *Gmdss_Background_Process_Task(void *) {
    while (gDsc.Running()) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    return nullptr;
}

void MyGmdssSoundInputReadCallback(void *user, AQQueue *queue, AQBuffer *buffer, uint32_t packets) {
    CaptureFamily::InputCallback(user, queue, buffer, packets);
}
