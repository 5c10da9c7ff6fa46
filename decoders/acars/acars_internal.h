// Internal interface of the ACARS decoder, shared with its family wrappers and tests.
#pragma once

#include "frame/capture_engine.h"
#include "tarvik_acars.h"

// Stores the aircraft list the host lends (count records of 72 bytes). A null list
// or a count below 1 empties the list. The memory stays the host's and must remain
// valid while decoders run.
void AcarsSetAircraftList(const void *list, int count);

// Description of the first aircraft whose registration equals address, or null.
// The returned text is not NUL-terminated when it fills all 64 bytes: *length says
// how many bytes belong to it.
const char *AcarsFindAircraft(const char *address, int *length);

// Family initialisation for the engine: the decoder state of every record.
void AcarsInitFamily(int decoderCount);

// One worker sweeps every record the family feeds (capture or UDP hand-over) and
// decodes a second of audio at a time; there is no recording path.
inline constexpr FamilyTable kAcarsFamilyTable{
    .name = "Acars",
    .liveChunk = 48000,
    .recordingChunk = 0,
    .stripPeriod = 480,
    .heartbeat = nullptr,
    .captureRate = 48000.0,
    .framesPerCallback = 6000,
    .sweepWorker = true,
    .sweepSleepMs = 200,
    .takesUdpAudio = true,
    .startLog = "Start Sound %d",
    .init = AcarsInitFamily,
    .decode = new_decode,
};

// The ACARS family of the capture engine, built from the table on first use.
CaptureFamily &AcarsFamily();

// acarsCheckCrc value that also repairs blocks with one or two wrong bits.
constexpr int kAcarsCheckAndRepair = 2;

// Text length at which the framer closes a frame that has not ended.
constexpr int kAcarsMaxText = 244;
