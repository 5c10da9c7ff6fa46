// The ACARS family's exported capture and worker functions: one-line calls of the
// shared engine over the family's table (acars_internal.h).
#include "decoders/acars/acars_internal.h"
#include "frame/capture_engine.h"
#include "tarvik_acars.h"
#include "tarvik_frame.h"

void AcarsInitFamily(int) { InitAcarsStuff(); }

CaptureFamily &AcarsFamily() {
    static CaptureFamily family{kAcarsFamilyTable};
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
int StopAcarsSoundInput(int decoder) { return AcarsFamily().StopSoundInput(decoder); }
int GetAcarsInputVolume(int decoder) { return AcarsFamily().InputVolume(decoder); }
int SetAcarsAudioDisplayBuf(unsigned char *strip, int decoder) {
    return AcarsFamily().SetAudioDisplayBuf(strip, decoder);
}
void *Acars_Background_Process_Task(void *) { return AcarsFamily().DecodeTask(nullptr); }
void MyAcarsSoundInputReadCallback(void *user, AQQueue *queue, AQBuffer *buffer, uint32_t packets) {
    CaptureFamily::InputCallback(user, queue, buffer, packets);
}
