// tarvik play iq FILE: the IQ playback subcommand, reached through `tarvik play`.
#pragma once

#include <vector>

#include "tool.h"

namespace tool {

// Options of `play iq` (added to the options of `play`).
const std::vector<Option> &PlayIqOptions();
// args.words[0] is "iq".
int PlayIq(const Args &args);

}  // namespace tool
