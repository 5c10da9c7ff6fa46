// Internal interface of the ACARS decoder, shared with its family wrappers and tests.
#pragma once

#include "tarvik_acars.h"

// Stores the aircraft list the host lends (count records of 72 bytes). A null list
// or a count below 1 empties the list. The memory stays the host's and must remain
// valid while decoders run.
void AcarsSetAircraftList(const void *list, int count);

// Description of the first aircraft whose registration equals address, or null.
// The returned text is not NUL-terminated when it fills all 64 bytes: *length says
// how many bytes belong to it.
const char *AcarsFindAircraft(const char *address, int *length);

class CaptureFamily;
// The ACARS family of the capture engine: the UDP hand-over attaches the records it
// feeds through it, so that the worker serves them.
CaptureFamily &AcarsFamily();

// acarsCheckCrc value that also repairs blocks with one or two wrong bits.
constexpr int kAcarsCheckAndRepair = 2;

// Text length at which the framer closes a frame that has not ended.
constexpr int kAcarsMaxText = 244;
