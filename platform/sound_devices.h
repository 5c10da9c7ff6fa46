// The sound device table and its input and output lists, for the capture and
// playback paths of the library.
#pragma once

#include <cstdint>
#include <string>

constexpr int kMaxSoundDevices = 64;

// UID of the device at an input-list position; the table is built on first use.
// An empty UID means the platform's default device. False for a bad position.
bool SoundInputDeviceUID(int position, std::string &uid);
// The same with the device's platform identifier.
bool SoundInputDevice(int position, std::string &uid, uint32_t &deviceID);
// UID, table index and name of the device at an output-list position.
bool SoundOutputDevice(int position, std::string &uid, int &tableIndex, std::string &name);
// UID of the device at a table index.
bool SoundDeviceUID(int tableIndex, std::string &uid);
