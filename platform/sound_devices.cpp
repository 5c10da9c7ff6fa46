// The sound device table, rebuilt by BuildSoundDeviceList.
#include "platform/sound_devices.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "platform/audio_queue.h"
#include "tarvik_frame.h"
#include "tarvik_sound.h"

namespace {

// The arrays use two kinds of index. Names, IDs, channel counts, deviceUID and hasInputVolume go
// by table index; the input and output lists (index and UID arrays) go by list position and lead
// back to a table index. With a microphone, speakers and a headset that does both,
// inputDeviceIndex begins 0, 2 and outputDeviceIndex begins 1, 2.
struct SoundDeviceTable {
    uint32_t numDevices = 0;
    std::string deviceName[kMaxSoundDevices];
    uint32_t deviceID[kMaxSoundDevices] = {};
    uint32_t inputChannels[kMaxSoundDevices] = {};
    uint32_t outputChannels[kMaxSoundDevices] = {};
    uint32_t inputDeviceIndex[kMaxSoundDevices] = {};
    uint32_t outputDeviceIndex[kMaxSoundDevices] = {};
    uint32_t numInputDevices = 0;
    uint32_t numOutputDevices = 0;
    std::string deviceUID[kMaxSoundDevices];  // empty: the device has none
    std::string outputDeviceUID[kMaxSoundDevices];
    std::string inputDeviceUID[kMaxSoundDevices];
    uint32_t hasInputVolume[kMaxSoundDevices] = {};
};

// Guards gBuilt and soundDevices. A std::mutex is not recursive, so BuildLocked, EnsureBuilt and
// NoSuchDevice rely on their caller to hold it and do not lock it themselves.
std::mutex gTableLock;
// Set as soon as a build starts, even one whose listing fails. After a failure EnsureBuilt
// therefore leaves the empty table alone, and it takes BuildSoundDeviceList to try again.
bool gBuilt = false;
SoundDeviceTable soundDevices;

uint32_t BuildLocked() {
    my_syslog("GetInputDevices");
    // Clearing before the listing means a failure leaves zero devices, not the old ones, and a
    // shorter list leaves no old entries behind its end.
    soundDevices = SoundDeviceTable{};
    gBuilt = true;
    std::vector<AQDeviceInfo> list;
    if (AQListDevices(list) != kAQNoErr) {
        my_syslog("Can't get property info: kAudioHardwarePropertyDevices");
        return 0;
    }
    my_syslog("numberOfDevices %d", static_cast<int>(list.size()));
    my_syslog("sizeof(AudioDeviceID) %d", 4);
    SoundDeviceTable &t = soundDevices;
    // A device adds at most one entry to each of the two lists, so the limit on numDevices also
    // keeps the list arrays within kMaxSoundDevices. Devices past the limit are dropped.
    for (size_t k = 0; k < list.size() && t.numDevices < kMaxSoundDevices; ++k) {
        const AQDeviceInfo &d = list[k];
        const uint32_t i = t.numDevices;
        // The cut bounds what GetSoundDeviceInfo copies out: at most 1000 bytes and the
        // terminator.
        t.deviceName[i] = d.name.substr(0, 1000);
        t.deviceID[i] = d.id;
        my_syslog("AudioDeviceID(%d) %d %s", static_cast<int>(k), static_cast<int>(d.id), t.deviceName[i].c_str());
        t.hasInputVolume[i] = d.inputGainSettable ? 1 : 0;
        my_syslog(d.inputGainSettable ? "AudioObjectHasProperty kAudioDevicePropertyScopeInput YES "
                                      : "AudioObjectHasProperty kAudioDevicePropertyScopeInput NO ");
        t.deviceUID[i] = d.uid;
        my_syslog("OUTPUT AudioDeviceID(%d) mNumberBuffers %d", static_cast<int>(k), d.outputChannels ? 1 : 0);
        if (d.outputChannels) {
            my_syslog("OUTPUT AudioDeviceID(%d) status %d mNumberChannels %d", static_cast<int>(k), 0,
                      static_cast<int>(d.outputChannels));
            t.outputChannels[i] = d.outputChannels;
            // The UID must be stored before the next line raises numOutputDevices, so that both
            // list entries land at the same position. The input list below works the same way.
            t.outputDeviceUID[t.numOutputDevices] = d.uid;
            t.outputDeviceIndex[t.numOutputDevices++] = i;
        }
        my_syslog("INPUT AudioDeviceID(%d) mNumberBuffers %d", static_cast<int>(k), d.inputChannels ? 1 : 0);
        if (d.inputChannels) {
            my_syslog("INPUT AudioDeviceID(%d) status %d mNumberChannels %d", static_cast<int>(k), 0,
                      static_cast<int>(d.inputChannels));
            t.inputChannels[i] = d.inputChannels;
            t.inputDeviceUID[t.numInputDevices] = d.uid;
            t.inputDeviceIndex[t.numInputDevices++] = i;
        }
        ++t.numDevices;
    }
    return t.numDevices;
}

// Call with gTableLock held; the test and the build then form one step, and two first callers
// cannot both build.
void EnsureBuilt() {
    if (!gBuilt) BuildLocked();
}

}  // namespace

uint32_t BuildSoundDeviceList(void) {
    std::lock_guard<std::mutex> g(gTableLock);
    return BuildLocked();
}

// Does not build the table: before the first build numDevices is 0 and every index gives -1.
// Either output may be null and is then skipped. A non-null name needs room for 1001 bytes, since
// no size is passed.
int GetSoundDeviceInfo(uint32_t tableIndex, uint32_t info[6], char *name) {
    std::lock_guard<std::mutex> g(gTableLock);
    const SoundDeviceTable &t = soundDevices;
    if (tableIndex >= t.numDevices) return -1;
    if (info) {
        info[0] = t.deviceID[tableIndex];
        info[1] = t.inputChannels[tableIndex];
        info[2] = t.outputChannels[tableIndex];
        info[3] = t.inputDeviceIndex[tableIndex];
        info[4] = t.outputDeviceIndex[tableIndex];
        info[5] = t.hasInputVolume[tableIndex];
    }
    if (name) {
        const std::string &n = t.deviceName[tableIndex];
        std::memcpy(name, n.c_str(), n.size() + 1);
    }
    return 0;
}

namespace {
// Records the reason for a refused list position through AQSetFailure. The count picks the plural:
// position 3 with one input reads "there is no input 3: the sound system lists 1 input", with two
// it ends in "2 inputs".
void NoSuchDevice(const char *kind, int position, uint32_t count) {
    AQSetFailure("there is no %s %d: the sound system lists %u %s%s (tarvik devices shows them)", kind, position,
                 count, kind, count == 1 ? "" : "s");
}
}  // namespace

bool SoundInputDeviceUID(int position, std::string &uid) {
    std::lock_guard<std::mutex> g(gTableLock);
    EnsureBuilt();
    if (position < 0 || static_cast<uint32_t>(position) >= soundDevices.numInputDevices) {
        NoSuchDevice("input", position, soundDevices.numInputDevices);
        return false;
    }
    uid = soundDevices.inputDeviceUID[position];
    return true;
}

bool SoundInputDevice(int position, std::string &uid, uint32_t &deviceID) {
    std::lock_guard<std::mutex> g(gTableLock);
    EnsureBuilt();
    if (position < 0 || static_cast<uint32_t>(position) >= soundDevices.numInputDevices) {
        NoSuchDevice("input", position, soundDevices.numInputDevices);
        return false;
    }
    uid = soundDevices.inputDeviceUID[position];
    // Two steps: the list position gives the table index, and that gives the identifier.
    deviceID = soundDevices.deviceID[soundDevices.inputDeviceIndex[position]];
    return true;
}

// On false the three outputs keep their old values, because the position is checked before the
// first of them is written.
bool SoundOutputDevice(int position, std::string &uid, int &tableIndex, std::string &name) {
    std::lock_guard<std::mutex> g(gTableLock);
    EnsureBuilt();
    if (position < 0 || static_cast<uint32_t>(position) >= soundDevices.numOutputDevices) {
        NoSuchDevice("output", position, soundDevices.numOutputDevices);
        return false;
    }
    uid = soundDevices.outputDeviceUID[position];
    tableIndex = static_cast<int>(soundDevices.outputDeviceIndex[position]);
    name = soundDevices.deviceName[tableIndex];
    return true;
}

// Takes a table index, not a list position, and unlike the list lookups returns false without
// recording a reason.
bool SoundDeviceUID(int tableIndex, std::string &uid) {
    std::lock_guard<std::mutex> g(gTableLock);
    EnsureBuilt();
    if (tableIndex < 0 || static_cast<uint32_t>(tableIndex) >= soundDevices.numDevices) return false;
    uid = soundDevices.deviceUID[tableIndex];
    return true;
}

// Works on the table as it stands and does not build it, so an unbuilt table gives -1. A UID too
// long for dst is cut and still returns 0; with size 1 dst gets just the terminator.
int TarvikSoundDeviceUID(uint32_t tableIndex, char *dst, int size) {
    std::lock_guard<std::mutex> g(gTableLock);
    if (tableIndex >= soundDevices.numDevices || dst == nullptr || size < 1) return -1;
    const std::string &u = soundDevices.deviceUID[tableIndex];
    size_t n = std::min(u.size(), static_cast<size_t>(size - 1));
    std::memcpy(dst, u.data(), n);
    dst[n] = 0;
    return 0;
}

// A null path falls back to the environment variable, which may itself be unset and then passes
// null on. Values of which other than 0 and 1 do nothing.
void TarvikSetVirtualSoundFile(int which, const char *path) {
    if (which == 0) {
        AQSetVirtualInputFile(path ? path : std::getenv("TARVIK_VIRTUAL_INPUT_WAV"));
    } else if (which == 1) {
        AQSetVirtualOutputFile(path ? path : std::getenv("TARVIK_VIRTUAL_OUTPUT_WAV"));
    }
}

int TarvikTakeSoundError(char *dst, int size) {
    // Taken before dst is checked, so a call without a usable buffer still takes the text.
    const std::string why = AQTakeFailure();
    if (dst == nullptr || size < 1) return 0;
    const size_t n = std::min(why.size(), static_cast<size_t>(size - 1));
    std::memcpy(dst, why.data(), n);
    dst[n] = 0;
    // The length leaves out the terminator, so 0 means either no text or no room for it.
    return static_cast<int>(n);
}
