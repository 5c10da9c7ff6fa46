// The DSC family's exported capture, recording and worker functions: one-line calls
// of the shared engine over the family's table (dsc_internal.h).
#include "decoders/dsc/dsc_internal.h"
#include "frame/capture_engine.h"
#include "tarvik_dsc.h"
#include "tarvik_frame.h"

namespace dsc {

// The single engine object behind the exported functions here, built on the first call; C++
// guarantees that threads racing on that call still construct it once.
CaptureFamily &Family() {
    static CaptureFamily family{kFamilyTable};
    return family;
}

// Calls are stamped with the engine's clock: wall time for live input, the
// recording's own clock for a recording.
void DecodeFamilyChunk(int decoder, const float *samples, int count) {
    // The clock has to be stored before decoding, because StampSeconds reads it back while the
    // chunk is decoded; a negative value makes it fall back to wall time. It is set once per
    // chunk, not per sample.
    SetDecoderClock(decoder, Family().DecoderClock(decoder));
    new_gmdss_decode(decoder, samples, count);
}

}  // namespace dsc

using dsc::Family;

// The first argument is accepted and ignored; only the decoder count and debug flag reach the
// engine.
int CreateGmdssBackgroundThread(int, int decoderCount, int debug) { return Family().Create(decoderCount, debug); }
int QuitGmdssStuff(void) { return Family().Quit(); }
int StartGmdssSoundInput(int inputDevice, int decoder, int channel) {
    return Family().StartSoundInput(inputDevice, decoder, channel);
}
int StopGmdssSoundInput(int decoder) { return Family().StopSoundInput(decoder); }
int GetGmdssInputVolume(int decoder) { return Family().InputVolume(decoder); }
int SetGmdssAudioDisplayBuf(unsigned char *strip, int decoder) { return Family().SetAudioDisplayBuf(strip, decoder); }
long AddAudioToGmdssBuffer(int decoder, int count, const int16_t *samples, long startTime) {
    return Family().AddAudio(decoder, count, samples, startTime);
}
// Unlike AddAudioToGmdssBuffer, the decoder number comes after the samples and their rate here;
// both integers convert silently, so a swapped order would still compile.
int DecodeGmdssAudio(int count, const int16_t *samples, int sampleRate, int decoder, long startTime) {
    return Family().DecodeAudio(count, samples, sampleRate, decoder, startTime);
}
int GetGmdssStatus(int decoder, int *total, int *done) { return Family().GetStatus(decoder, total, done); }
int AbortGmdssRecordingDecode(int decoder) { return Family().Abort(decoder); }
void SendGmdssHeartbeat(int decoder, int digit) { Family().SendHeartbeat(decoder, digit); }
void DecodeLiveGmdssAudio(int decoder) { Family().LiveStep(decoder); }
void DecodeRecordingGmdssAudio(int decoder) { Family().RecordingStep(decoder); }
// The engine gets the thread argument unchanged, whereas the background task below discards its
// own.
void *Gmdss_Decode_Process_Task(void *record) { return Family().DecodeTask(record); }
void *Gmdss_Background_Process_Task(void *) { return Family().IdleTask(); }
// Calls a static member, so the engine object is not fetched here; the context travels in `user`.
void MyGmdssSoundInputReadCallback(void *user, AQQueue *queue, AQBuffer *buffer, uint32_t packets) {
    CaptureFamily::InputCallback(user, queue, buffer, packets);
}
