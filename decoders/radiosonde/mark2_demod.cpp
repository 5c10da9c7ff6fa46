// The Mark2 decoder: asynchronous 8N1 characters at about 9,600 bit/s, by edge
// detection (slope or level) into a character assembler, or by a block slicer that
// looks for whole frames; the frame parser with its CRC; and the GPS line.
//
// All three methods read a positive level as a 1 bit (the idle line); the host
// inverts the signal for receivers of the other sense.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "coding/crc16.h"
#include "decoders/radiosonde/sonde_internal.h"
#include "tarvik_frame.h"

using namespace sonde;

extern "C" {
// Turns receiver samples into checked Mark2 frames and reports GPS frames as a text line and a
// record. In the two edge modes the gap between edges becomes a run of equal bits, the bits become
// characters, and the characters step a parser that keeps its place between calls. In the block
// mode a sliding window is sliced as samples arrive, and a frame that passes its check is replayed
// through the same parser. All of this shares one global state without a lock, so calls must not
// overlap. A reset clears that state but keeps the settings.
int displaySoundBuf[3000];
int displayBitBuf[3000];
int fullDemodData;
}

namespace {

// At 4.9917 samples per bit the window holds 300 characters. A frame takes its length field plus
// 14 characters, so at that rate the block slicer accepts lengths up to 286.
constexpr int kRing = 15000;     // block slicer window
constexpr int kQuickLook = 300;  // samples of the slicer's first look
constexpr int kPeakRing = 500;
// The lower bound also guards the parser: with length 20 a frame ends at offset 31, after the
// altitude, whose last byte is at offset 29.
constexpr int kMinLength = 20, kMaxLength = 300;  // GPS frame length field
constexpr int kLongRun = 99;     // samples (20 bits) without an edge

struct GpsData {
    int id = 0, counter = 0, length = 0;
    int32_t tow = 0;
    float lat = 0, lon = 0, alt = 0;
    float azimuth = 0, elevation = 0, distance = 0, climb = 0, speed = 0, direction = 0;
    float prevAlt = 0, prevLat = 0, prevLon = 0;
    int prevCounter = 0;
};

struct Mark2State {
    // settings
    int demodType = 0;
    int autoThreshold = 1;
    // In slope mode this is the change needed over three samples; in level mode it is the level
    // that separates 0 from 1. The block slicer does not use it.
    float threshold = 0;
    float samplesPerBit = 48000.0f / 9616.0f;
    int updateBadCrcPackets = 0;
    int invertSignal = 0;
    // counters
    int goodCRC = 0, badCRC = 0, gpspackets = 0, myGoodPackets = 0;
    // levels
    float rmsAvg = 0;
    double positiveValue = 100.0, negativeValue = -100.0;
    double positiveBuf[kPeakRing] = {}, negativeBuf[kPeakRing] = {};
    int positiveIndex = 0, negativeIndex = 0;
    double positiveSum = 0, negativeSum = 0;
    int window[5] = {};
    // edge detector
    bool high = false;
    int sampleCount = 0;
    int currentBitValue = 0;
    // The previous three samples, newest in x1, cut to integers.
    int x1 = 0, x2 = 0, x3 = 0;
    int displaySoundPtr = 0;
    // assembler
    int processBitState = 0, numDataBits = 0, dataByte = 0;
    int idleBits = 0;  // 1 bits on an idle line since the last character
    // parser
    int processState = 0, packetType = 0, numBytesCrc = 0, ptuLength = 0, ptuDataPtr = 0;
    uint8_t ptuData[101] = {};
    uint16_t good_crc = 0;
    // The last four bytes received, newest lowest, so a big-endian value is complete when its last
    // byte arrives.
    uint32_t field = 0;
    GpsData gps;
    float oldAltitudeChange = 0, oldMotionVelocity = 0, oldMotionDirection = 0;
    // slicer
    float soundSampleBuf[kRing] = {};
    int soundSampleInPtr = 0;
    int skipSamples = 0;
    int byteBuffer[kRing / 10 + 8] = {};
};
Mark2State g;

// The check register: bytes most significant bit first, no preset, no final XOR.
void ShiftCrc(int b) {
    coding::Crc16Register r(coding::BitOrder::kMsbFirst, g.good_crc);
    r.Byte(static_cast<uint8_t>(b));
    g.good_crc = r.Value();
}

// Slices `count` samples of the ring from the oldest on into bytes (start and stop
// bits skipped by position). Returns the bytes made; bytes[] holds up to max.
int Slice(int count, int *bytes, int max, bool display) {
    float phase = 0, sum = 0;
    int bit = 0, made = 0, current = 0, lastBit = -1;
    for (int i = 0; i < count; ++i) {
        const float x = g.soundSampleBuf[(g.soundSampleInPtr + i) % kRing];
        sum += x;
        phase += 1.0f;
        if (phase >= g.samplesPerBit) {
            // Keeping the remainder stops the bit clock from drifting. At 4.9917 samples per bit
            // most bits take five samples, and about one in 120 takes four.
            phase -= g.samplesPerBit;
            const int v = sum > 0 ? 1 : 0;
            sum = 0;
            lastBit = v;
            const int within = bit % 10;
            // Bit 0 is the start bit and bit 9 the stop bit; the eight between them arrive least
            // significant first.
            if (within >= 1 && within <= 8) current |= v << (within - 1);
            if (within == 8) {
                if (made < max) bytes[made++] = current;
                current = 0;
            }
            ++bit;
        }
        if (display && i < 3000) {
            displaySoundBuf[i] = static_cast<int>(x);
            displayBitBuf[i] = lastBit < 0 ? 0 : (lastBit ? 1 : -1);
        }
    }
    return made;
}

void BlockSlicer(float x) {
    g.soundSampleBuf[g.soundSampleInPtr] = x;
    // After the advance the write position points at the oldest sample, which is where slicing
    // starts.
    g.soundSampleInPtr = (g.soundSampleInPtr + 1) % kRing;
    if (g.skipSamples >= 1) {
        g.skipSamples--;
        return;
    }
    int head[8];
    // This runs for each sample outside a skip, so the short look rejects most positions cheaply.
    // Six characters need 59 bits, or 294.5 samples at 4.9917 per bit, which fit in the 299
    // sliced.
    if (Slice(kQuickLook - 1, head, 8, false) < 6) return;
    if (!(head[0] == 0xCA && head[1] == 0xCA && head[2] == '$' && head[3] == 'R' &&
          (head[4] == 'T' || head[4] == 'M') && (head[5] == '1' || head[5] == '2')))
        return;
    const int made = Slice(kRing, g.byteBuffer, static_cast<int>(std::size(g.byteBuffer)), true);
    fullDemodData = 1;
    if (made < 12) return;
    // Two lead-in characters come before the '$', so indexes 10 and 11 are frame offsets 8 and 9,
    // where the parser reads the length too.
    const int length = g.byteBuffer[10] * 256 + g.byteBuffer[11];
    // The frame and its check bytes must lie inside what the window holds.
    if (length < kMinLength || length > kMaxLength || length + 14 > made) return;
    g.good_crc = 0;
    // The check bytes go through the register as well, so an intact frame leaves zero.
    for (int i = 2; i <= length + 13; ++i) ShiftCrc(g.byteBuffer[i]);
    if (g.good_crc != 0) return;
    // The replay gives both routes the same field decoding, counters and output. The parser
    // restarts the check at '$', so the value left by the loop above does not matter.
    for (int i = 2; i <= length + 13; ++i) ProcessByte(g.byteBuffer[i]);
    const float skip = (length + 12) * 10 * g.samplesPerBit;
    // For length 100 this is 112 characters of 10 bits at 4.9917, or 5,590 samples. When they have
    // passed, the oldest sample lies near the end of this frame, so it is not found twice.
    g.skipSamples = static_cast<int>(skip);
    const int zero = std::min(kRing, static_cast<int>(std::ceil(skip)));
    for (int i = 0; i < zero; ++i) g.soundSampleBuf[(g.soundSampleInPtr + i) % kRing] = 0;
    g.myGoodPackets++;
}

void Time(int32_t t, int &weekday, int &hour, int &minute, double &seconds) {
    // Takes milliseconds of the week. Values out of range give day 0, which keeps the result
    // usable as an index into the weekday names. For example, 90061500 gives day 1, 01:01:01.5.
    weekday = (t >= -86399999 && t <= 604799999) ? t / 86400000 : 0;
    if (weekday < 0 || weekday > 6) weekday = 0;
    const int32_t s = t / 1000;
    const int32_t sod = s % 86400;
    hour = sod / 3600;
    minute = (sod % 3600) / 60;
    seconds = (sod % 60) + (t - 1000 * s) * 0.001;
}

}  // namespace

// Settings survive, including the current threshold; counters, levels, partial frames and the
// sample window do not. The fresh state is a local of roughly 74 KB, so the calling thread needs
// that much stack.
void Mark2Reset() {
    Mark2State fresh;
    fresh.demodType = g.demodType;
    fresh.autoThreshold = g.autoThreshold;
    fresh.threshold = g.threshold;
    fresh.samplesPerBit = g.samplesPerBit;
    fresh.updateBadCrcPackets = g.updateBadCrcPackets;
    fresh.invertSignal = g.invertSignal;
    g = fresh;
    fullDemodData = 0;
}

extern "C" {

int ProcessMark2SoundSample(float x) {
    // A single NaN would otherwise stay in the running mean for good.
    if (!std::isfinite(x)) x = 0;
    if (g.invertSignal) x = -x;
    if (g.demodType == 2) {
        BlockSlicer(x);
        return 0;
    }
    if (g.demodType != 0 && g.demodType != 1) return 0;
    const int xi = static_cast<int>(x);
    g.rmsAvg = 0.9995f * g.rmsAvg + 0.0005f * x * x;
    if (g.autoThreshold) {
        if (g.demodType == 0) {
            // For a square wave of ±1000 the root mean square is 1000 and the threshold 1225,
            // which a full swing of 2000 exceeds.
            g.threshold = std::sqrt(g.rmsAvg) * 1.225f;
        } else {
            std::memmove(g.window, g.window + 1, 4 * sizeof(int));
            g.window[4] = xi;
            const int *w = g.window;
            // The middle of five samples must be strictly above its neighbours, so a flat top with
            // equal samples does not count as a peak.
            if (w[2] > w[0] && w[2] > w[1] && w[2] > w[3] && w[2] > w[4]) {
                // Replaces the oldest of 500 entries in the running sum; the factor 0.002 makes it
                // a mean. Entries start at zero, so a first peak of 1000 gives only 2, and the
                // mean is full after 500 peaks.
                g.positiveSum += w[2] - g.positiveBuf[g.positiveIndex];
                g.positiveBuf[g.positiveIndex] = w[2];
                g.positiveIndex = (g.positiveIndex + 1) % kPeakRing;
                g.positiveValue = g.positiveSum * 0.002;
            }
            if (w[2] < w[0] && w[2] < w[1] && w[2] < w[3] && w[2] < w[4]) {
                g.negativeSum += w[2] - g.negativeBuf[g.negativeIndex];
                g.negativeBuf[g.negativeIndex] = w[2];
                g.negativeIndex = (g.negativeIndex + 1) % kPeakRing;
                g.negativeValue = g.negativeSum * 0.002;
            }
            g.threshold = static_cast<float>((g.positiveValue + g.negativeValue) / 2.0);
        }
    }
    // Does not count the present sample: edges five samples apart give 4 here.
    const int n = g.sampleCount;
    if (g.sampleCount < 1000000) g.sampleCount++;
    const float thr = g.threshold;
    // Only the edge opposite to the current state is looked for, so one transition that stays over
    // the threshold for several samples counts once.
    bool rising = false, falling = false;
    if (!g.high)
        rising = g.demodType == 0 ? x - static_cast<float>(g.x3) > thr : (x > thr && static_cast<float>(g.x2) > thr);
    else
        falling = g.demodType == 0 ? x - static_cast<float>(g.x3) < -thr : (x < thr && static_cast<float>(g.x2) < thr);
    if (rising || falling) {
        // Rounds to whole bits of five samples, whatever samplesPerBit is set to. In slope mode
        // gaps of 2 to 6 samples make one bit and 7 to 11 two; in level mode 3 to 7 make one and 8
        // to 12 two.
        const int bits = g.demodType == 0 ? (n + 4) / 5 : (n + 3) / 5;
        // A run ended by a rising edge was low: 0 bits; by a falling edge, 1 bits.
        ProcessBits(rising ? 0 : 1, std::min(bits, 64));
        g.high = rising;
        g.currentBitValue = rising ? 1 : -1;
        g.sampleCount = 0;
    }
    else if (n >= kLongRun) {
        // A line that stays put (the end of a burst) hands over the bits of the run so
        // far, so the last character does not wait for the next burst.
        ProcessBits(g.high ? 1 : 0, (n + 1) / 5);
        // At n = 99 exactly 100 samples, or 20 bits, have been handed over. Restarting at zero
        // keeps the count for the rest of the run in step with the last edge.
        g.sampleCount = 0;
    }
    g.x3 = g.x2;
    g.x2 = g.x1;
    g.x1 = xi;
    displaySoundBuf[g.displaySoundPtr] = xi;
    displayBitBuf[g.displaySoundPtr] = g.currentBitValue;
    g.displaySoundPtr = (g.displaySoundPtr + 1) % 3000;
    return g.currentBitValue;
}

// Types 0 and 1 are the slope and level edge modes and 2 is the block slicer; with another value
// samples are ignored. Switching does not clear a partly received frame.
int SetMark2DemodType(int type) {
    g.demodType = type;
    return 0;
}
int SetMark2AutoThreshold(int flag) {
    g.autoThreshold = flag;
    return 0;
}
int SetMark2Threshold(double threshold) {
    // With the automatic threshold on, the next sample in an edge mode overwrites this.
    g.threshold = static_cast<float>(threshold);
    return 0;
}
double GetMark2Threshold(void) { return g.threshold; }
int SetMark2SamplesPerBit(double spb) {
    if (!std::isfinite(spb)) spb = 48000.0 / 9616.0;
    // Only the block slicer uses this rate. The lower limit also bounds how many characters the
    // window can yield: 750 at 2 samples per bit, within byteBuffer.
    g.samplesPerBit = static_cast<float>(std::clamp(spb, 2.0, 20.0));
    return 0;
}
int SetMark2UseBadCrcPackets(int flag) {
    g.updateBadCrcPackets = flag;
    return 0;
}
int SetMark2InvertSignal(int flag) {
    g.invertSignal = flag;
    return 0;
}
int GetMark2GoodPackets(void) { return g.goodCRC; }
int GetMark2BadPackets(void) { return g.badCRC; }
int Mark2ResetGoodBadPackets(void) {
    g.goodCRC = g.badCRC = 0;
    return 0;
}

// A frame the transmitter stopped sending in the middle (the line went idle) is
// counted bad instead of taking the bytes of the next burst.
constexpr int kIdleEndsFrame = 30;

// State 0 waits for a start bit, 1 collects eight data bits and 2 waits for the stop bit. A 0 in
// state 2 changes nothing, so the character is held until the line goes high.
int ProcessBit(int bit) {
    if (bit && g.processBitState == 0) {
        if (++g.idleBits == kIdleEndsFrame && g.packetType != 0) {
            my_syslog("%s BAD CRC %04x  %d  %d (cut short)", g.packetType == 1 ? "GPS" : "PTU", g.good_crc,
                      g.numBytesCrc, g.processState);
            g.badCRC++;
            g.packetType = 0;
            g.processState = 0;
        }
        // The count then alternates between 30 and 31, so the equality test above fires once per
        // idle stretch and the counter cannot overflow.
        if (g.idleBits > kIdleEndsFrame) g.idleBits = kIdleEndsFrame;
        return 0;
    }
    g.idleBits = 0;
    if (bit) {
        if (g.processBitState == 1) {
            // Bits enter at the top and move down, so after eight of them the first one received
            // is the lowest.
            g.dataByte = (g.dataByte >> 1) | 0x80;
            if (++g.numDataBits == 8) g.processBitState = 2;
        } else if (g.processBitState == 2) {
            ProcessByte(g.dataByte);
            g.processBitState = 0;
        }
    } else {
        if (g.processBitState == 0) {
            g.processBitState = 1;
            g.numDataBits = 0;
            g.dataByte = 0;
        } else if (g.processBitState == 1) {
            g.dataByte >>= 1;
            if (++g.numDataBits == 8) g.processBitState = 2;
        }
    }
    return 0;
}

int ProcessBits(int bit, int count) {
    for (int i = 0; i < count && i < 1000; ++i) ProcessBit(bit);
    return 0;
}

// Works on the parser's own register, so a call in the middle of a frame changes the outcome of
// that frame's check.
int update_good_crc(int byte) {
    ShiftCrc(byte & 0xFF);
    return g.good_crc;
}

int ProcessByte(int byte) {
    const int b = byte & 0xFF;
    g.idleBits = 0;
    g.numBytesCrc++;
    ShiftCrc(b);
    // Position in the frame, with '$' at 0.
    const int offset = g.numBytesCrc - 1;
    switch (g.processState) {
    case 0:
        if (b == '$') {
            // Drops whatever earlier bytes left in the register and starts with '$' already
            // counted.
            g.good_crc = 0x0024;
            g.numBytesCrc = 1;
            g.processState = 1;
        }
        return 0;
    case 1: g.processState = b == 'R' ? 2 : 0; return 0;
    case 2:
        if (b == 'M') {
            g.ptuDataPtr = 0;
            // Stands in until the frame's own length byte arrives.
            g.ptuLength = 99;
            g.processState = 2000;
        } else if (b == 'T') {
            g.processState = 1000;
        }
        return 0;
    case 1000:
        if (b == '1' || b == '2') {
            g.packetType = 1;
            g.gpspackets++;
            g.processState = 1001;
            // Keeps the end test below from firing before the length is read at offset 9.
            g.gps.length = kMaxLength;
        } else {
            g.processState = 0;
        }
        return 0;
    default: break;
    }
    if (g.processState == 2000) {
        g.packetType = 2;
        g.ptuData[g.ptuDataPtr] = static_cast<uint8_t>(b);
        // The seventh stored byte is at frame offset 9. A value of 60 gives a total of 72 bytes,
        // counted from '$'.
        if (g.ptuDataPtr == 6) g.ptuLength = b + 12;
        // The index stops at 100, the last slot, so a longer frame overwrites that slot and stays
        // inside the array. The end test uses the byte count instead.
        if (g.ptuDataPtr < 100) g.ptuDataPtr++;
        if (g.numBytesCrc >= g.ptuLength) {
            if (g.good_crc == 0) {
                my_syslog("PTU Good CRC");
                g.goodCRC++;
            } else {
                my_syslog("PTU BAD CRC %04x   %d   %d", g.good_crc, g.numBytesCrc, g.processState);
                g.badCRC++;
            }
            g.packetType = 0;
            g.processState = 0;
        }
        return 0;
    }
    // GPS frame, offsets 4 on.
    g.processState++;
    g.field = (g.field << 8) | static_cast<uint32_t>(b);
    switch (offset) {
    case 5: g.gps.id = static_cast<int>(g.field & 0xFFFF); break;
    case 7: g.gps.counter = static_cast<int>(g.field & 0xFFFF); break;
    case 9: {
        const int length = static_cast<int>(g.field & 0xFFFF);
        // A length from the air outside what a Mark2 frame carries ends the frame.
        if (length < kMinLength || length > kMaxLength) {
            my_syslog("GPS BAD LENGTH %d", length);
            g.badCRC++;
            g.packetType = 0;
            g.processState = 0;
            return 0;
        }
        g.gps.length = length;
        break;
    }
    case 13: g.gps.tow = static_cast<int32_t>(g.field); break;
    // The factor is 180 degrees over 2^31, so a count of 536870912 gives 45 degrees.
    case 21: g.gps.lat = static_cast<float>(static_cast<int32_t>(g.field) * 8.381903e-8); break;
    case 25: g.gps.lon = static_cast<float>(static_cast<int32_t>(g.field) * 8.381903e-8); break;
    case 29: g.gps.alt = static_cast<float>(static_cast<int32_t>(g.field) * 0.001); break;
    default: break;
    }
    // The length field leaves out 12 bytes of the frame, so length 100 ends at byte 112, check
    // bytes included.
    if (g.numBytesCrc >= g.gps.length + 12) {
        const bool good = g.good_crc == 0;
        if (good) {
            my_syslog("GPS Good CRC");
            g.goodCRC++;
        } else {
            my_syslog("GPS BAD CRC %04x  %d  %d ", g.good_crc, g.numBytesCrc, g.processState);
            g.badCRC++;
        }
        if (good || g.updateBadCrcPackets) updatePacketDisplay();
        if (!good) {
            // Counted and, when asked for, shown; the record says the check failed.
        }
        g.packetType = 0;
        g.processState = 0;
    }
    return 0;
}

int updatePacketDisplay(void) {
    GpsData &p = g.gps;
    // Rates need a counter that has advanced. After a repeat or a step back the old rates stay,
    // while the reference values below still move to this frame.
    if (p.prevCounter > 0 && p.counter > p.prevCounter) {
        const float dt = static_cast<float>(p.counter - p.prevCounter);
        if (p.prevAlt > 0) {
            // Takes a tenth of the new rate per counter step. From zero, a steady climb of 5 shows
            // as 0.5, then 0.95, and nears 5 over a few dozen frames.
            p.climb = 0.9f * g.oldAltitudeChange + 0.1f * (p.alt - p.prevAlt) / dt;
            g.oldAltitudeChange = p.climb;
        }
        if (p.lat != p.prevLat || p.lon != p.prevLon) {
            float d = 0, a = 0, e = 0;
            CalculateBearing(&d, &a, &e, p.prevLat, p.prevLon, 0, p.lat, p.lon, 0);
            p.speed = 0.9f * g.oldMotionVelocity + 0.1f * (d * 1000.0f / dt);
            p.direction = 0.9f * g.oldMotionDirection + 0.1f * a;
            g.oldMotionVelocity = p.speed;
            g.oldMotionDirection = p.direction;
        }
    }
    p.prevLat = p.lat;
    p.prevLon = p.lon;
    p.prevAlt = p.alt;
    p.prevCounter = p.counter;

    int weekday, hour, minute;
    double seconds;
    Time(p.tow, weekday, hour, minute, seconds);
    SondeFrameRecord rec{};
    rec.type = RADIOSONDE_MARK2;
    std::snprintf(rec.id, sizeof rec.id, "%x", p.id);
    rec.frame = p.counter;
    rec.gpsWeek = -1;
    rec.timeOfWeek = p.tow;
    rec.weekday = weekday;
    rec.hour = hour;
    rec.minute = minute;
    rec.seconds = seconds;
    rec.hasFix = 1;
    rec.latitude = p.lat;
    rec.longitude = p.lon;
    rec.altitude = p.alt;
    rec.speed = p.speed;
    rec.direction = p.direction;
    rec.climb = p.climb;
    // Reads the register as the parser left it, so no byte may be shifted in between the end of
    // the frame and this point.
    rec.crc = g.good_crc == 0 ? 1 : 0;
    // Needs the position set above, and supplies the distance, azimuth and elevation used below.
    FillBearing(rec);
    p.distance = static_cast<float>(rec.distance);
    p.azimuth = static_cast<float>(rec.azimuth);
    p.elevation = static_cast<float>(rec.elevation);

    char line[1024];
    std::snprintf(line, sizeof line, "%x %d %s %02d:%02d:%06.3f %.6f %.6f %.2f %.1f %.1f %.1f %.2f %.2f %.2f\n", p.id,
                  p.counter, kWeekday[weekday], hour, minute, seconds, p.lat, p.lon, p.alt, p.speed, p.direction,
                  p.climb, rec.distance, rec.azimuth, rec.elevation);
    AddTextToRadiosondeDecodeBuffer(line);
    PushRecord(rec);
    return 0;
}

}  // extern "C"
