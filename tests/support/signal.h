// The signal generators live with the test transmitters (tarvik_tx), which the
// tool's demo links too; this name stays for tests that include it.
#pragma once

#include "support/tx/signal.h"
