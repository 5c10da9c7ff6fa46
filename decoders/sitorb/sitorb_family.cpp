// Capture and worker functions of the SITOR-B family.
#include "decoders/sitorb/sitorb.h"

void SitorBRecordingProgress(int decoder, int *total, int *done) {
    (void)decoder;
    *total = 0;
    *done = 0;
}
