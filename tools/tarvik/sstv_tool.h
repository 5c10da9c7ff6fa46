// Steps the SSTV subcommands share: modes by name and sending a picture.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace sstvtool {

// Table index of a mode by name (case, spaces and hyphens ignored), or -1.
int FindModeByName(const std::string &name);
// The names of the built-in modes, for messages.
std::string ModeList();
std::string Normalise(const std::string &s);
// The library's transmission of an RGB picture (scaled to the mode's size) in the
// mode of this index, with tailSeconds of silence. False after a message.
bool Transmit(int modeIndex, const std::vector<uint8_t> &rgb, int width, int height, double tailSeconds,
              std::vector<int16_t> &out);

}  // namespace sstvtool
