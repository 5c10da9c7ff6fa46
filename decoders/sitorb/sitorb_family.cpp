// The SITOR-B family's exported capture, recording and worker functions: one-line
// calls of the shared engine over the family's table (sitorb.h).
#include "decoders/sitorb/sitorb.h"
#include "frame/capture_engine.h"
#include "tarvik_frame.h"
#include "tarvik_sitorb.h"

namespace sitorb {

CaptureFamily &Family() {
    static CaptureFamily family{kFamilyTable};
    return family;
}

}  // namespace sitorb

using sitorb::Family;

int CreateSitorBBackgroundThread(int, int decoderCount, int debug) { return Family().Create(decoderCount, debug); }
int QuitSitorBStuff(void) { return Family().Quit(); }
int StartSitorBSoundInput(int inputDevice, int decoder, int channel) {
    return Family().StartSoundInput(inputDevice, decoder, channel);
}
int StopSitorBSoundInput(int decoder) { return Family().StopSoundInput(decoder); }
int SetSitorBAudioDisplayBuf(unsigned char *strip, int decoder) { return Family().SetAudioDisplayBuf(strip, decoder); }
long AddAudioToSitorBBuffer(int decoder, int count, const int16_t *samples, long startTime) {
    return Family().AddAudio(decoder, count, samples, startTime);
}
int DecodeSitorBAudio(int count, const int16_t *samples, int sampleRate, int decoder, long startTime) {
    return Family().DecodeAudio(count, samples, sampleRate, decoder, startTime);
}
int AbortSitorBRecordingDecode(int decoder) { return Family().Abort(decoder); }
void DecodeLiveSitorBAudio(int decoder) { Family().LiveStep(decoder); }
void DecodeRecordingSitorBAudio(int decoder) { Family().RecordingStep(decoder); }
void *SitorB_Decode_Process_Task(void *record) { return Family().DecodeTask(record); }
void *SitorB_Background_Process_Task(void *) { return Family().IdleTask(); }
void MySitorBSoundInputReadCallback(void *user, AQQueue *queue, AQBuffer *buffer, uint32_t packets) {
    CaptureFamily::InputCallback(user, queue, buffer, packets);
}
