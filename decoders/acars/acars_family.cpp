// The ACARS family's capture and worker functions over the shared engine: one worker
// sweeps every record the family feeds and decodes a second of audio at a time.
#include <chrono>
#include <thread>

#include "decoders/acars/acars_internal.h"
#include "frame/capture_engine.h"
#include "tarvik_acars.h"
#include "tarvik_frame.h"

namespace {

void InitAll(int) { InitAcarsStuff(); }

const FamilyTraits kAcarsTraits{"Acars",
                                48000,
                                0,
                                480,
                                HeartbeatStyle::kNone,
                                48000.0,
                                6000,
                                true,
                                200,
                                nullptr,
                                nullptr,
                                "Start Sound %d",
                                nullptr,
                                InitAll,
                                new_decode};

}  // namespace

CaptureFamily &AcarsFamily() {
    static CaptureFamily family{kAcarsTraits};
    return family;
}

int CreateAcarsBackgroundThread(const AcarsAircraftRecord *planeList, int numPlanes) {
    AcarsSetAircraftList(planeList, numPlanes);
    return AcarsFamily().Create(0, -1);
}

int QuitAcarsStuff(void) { return AcarsFamily().Quit(); }

int StartAcarsSoundInput48000(int inputDevice, int decoder, int channel) {
    return AcarsFamily().StartSoundInput(inputDevice, decoder, channel);
}

int StopAcarsSoundInput(int decoder) { return IsDecoderNumber(decoder) ? AcarsFamily().StopSoundInput(decoder) : -1; }

int GetAcarsInputVolume(int decoder) { return AcarsFamily().InputVolume(decoder); }

int SetAcarsAudioDisplayBuf(unsigned char *strip, int decoder) {
    return AcarsFamily().SetAudioDisplayBuf(strip, decoder);
}

void *Acars_Background_Process_Task(void *) {
    while (AcarsFamily().Running()) std::this_thread::sleep_for(std::chrono::milliseconds(200));
    return nullptr;
}

void MyAcarsSoundInputReadCallback(void *user, AQQueue *queue, AQBuffer *buffer, uint32_t packets) {
    CaptureFamily::InputCallback(user, queue, buffer, packets);
}
