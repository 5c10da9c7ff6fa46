// The SITOR-B family: its records and settings, the exported decoder functions, and
// the capture, recording and worker functions as one-line calls of the shared engine
// over the family's table (sitorb_internal.h).
#include <algorithm>
#include <atomic>
#include <cmath>

#include "decoders/sitorb/sitorb_internal.h"
#include "frame/capture_engine.h"
#include "frame/decoder_doc.h"
#include "tarvik_frame.h"
#include "tarvik_sitorb.h"

using namespace sitorb;

// Binds the per-decoder records, the host-set settings and the shared capture engine together. The
// engine reaches this code through its table: init prepares the records, and decode takes each
// chunk through demodulator and framer, then hands decided text to the host and publishes the
// status. Settings are atomics or a tone request shared by all decoders and picked up at the start
// of a chunk, whereas signal state stays in each record. Decoding does nothing until
// InitSitorBStuff has finished.
SITORB_DECODER sitorb_data[TARVIK_DECODER_COUNT];

namespace {

// Bounds the AGC offset as well as the centre frequency.
constexpr double kMaxToneHz = 1e6;  // host tunings beyond this are refused

// Settings shared by all decoders, set by the host at any time: the mark and space
// tones (each decoder follows a new set at its next chunk), the inversion and the
// squelch.
tarvik::dsp::ToneRequest<2> gTones;
std::atomic<int> gInverted{0};
// The framer closes the output once secsSinceMinError reaches this value; a reset sets that count
// to 999, so with 30 nothing is shown until a good alignment or tick zeroes it.
std::atomic<int> gMaxSecsSinceMinError{30};
// Largest invalid-slot count (of 32) within a tick that still restarts the squelch count; 0 asks
// for a step with no invalid slot.
std::atomic<int> gRequiredMinErrorForSecs{0};
std::atomic<bool> gInitialised{false};

int gPrivateShift = 0;  // shift state for SitorToASCII without a record

// The status the host reads, from the framer's.
void Publish(SITORB_DECODER &d) {
    const Frame &f = d.frame;
    d.charShown.store(f.charShown, std::memory_order_relaxed);
    d.errorShown.store(f.errorShown, std::memory_order_relaxed);
    d.nothingShown.store(f.nothingShown, std::memory_order_relaxed);
    d.minError.store(f.minError, std::memory_order_relaxed);
    d.secsSinceMinError.store(f.secsSinceMinError, std::memory_order_relaxed);
    d.outputEnabled.store(f.outputEnabled, std::memory_order_relaxed);
}

// Buffers, AGC offset and the display request survive a reset. Publishing last keeps the host from
// reading the status of the signal before it.
void Reset(SITORB_DECODER &d) {
    ResetDemod(d.demod);
    ResetFrame(d.frame);
    d.samplesSinceTick = 0;
    Publish(d);
}

// One sub-block (at most one second): every whole step of it.
void DecodeSubBlock(SITORB_DECODER &d, const float *samples, int count, const FrameSettings &settings,
                    bool inverted) {
    Demod &m = d.demod;
    // Runs once per tenth of a bit, with mark energy first and space second as Decide expects.
    // FrameStep must see every step, even when no text results, because its ring and output timer
    // count steps.
    Demodulate(m, samples, count, [&](const double *energy) {
        const char c = FrameStep(d.frame, Decide(energy, inverted), settings);
        if (c != 0) {
            const char text[2] = {c, 0};
            AddTextToAcarsDecodeBuffer(text, d.decoderNumber);
        }
    });
    PeakSearch(m, samples, count);
    d.samplesSinceTick += count;
    // The squelch runs on audio time, not wall time, and the remainder carries over: two blocks of
    // 30,000 samples make 60,000, so one tick, with 15,900 left. Ticking after the demodulation
    // lets the tick judge the error counts of this block too.
    while (d.samplesSinceTick >= kInputRate) {
        d.samplesSinceTick -= kInputRate;
        SquelchTick(d.frame, settings);
    }
}

}  // namespace

namespace sitorb {

CaptureFamily &Family() {
    // Built on the first call, so it does not depend on the initialisation order of statics in
    // other files.
    static CaptureFamily family{kFamilyTable};
    return family;
}

}  // namespace sitorb

// The code table is a constant of the framer: nothing to build.
void BuildMarkSpaceCountArray(void) {}

// Shifts change the state that later calls use: 54 returns 0 and selects figures, after which 53
// gives '3' instead of 'E'. Given a record, this is the same shift state its framer decodes with.
// Invalid codes give 255.
int SitorToASCII(int code, void *record) {
    int &shift = record ? static_cast<SITORB_DECODER *>(record)->frame.shiftState : gPrivateShift;
    return Convert(code, shift);
}

// The count is only logged; every record is set up. A decoder whose buffers could not be had stays
// unallocated and ignores its audio, while a repeated call tries the missing buffers again and
// resets all decoding state.
void InitSitorBStuff(int count) {
    my_syslog("InitSitorBStuff %d", count);
    AllocateDecoderRecordBuffers();
    for (int i = 0; i < TARVIK_DECODER_COUNT; i++) {
        SITORB_DECODER &d = sitorb_data[i];
        d.decoderNumber = i;
        AllocateDemod(d.demod, i);
        Reset(d);
    }
    my_syslog("size of int %d", static_cast<int>(sizeof(int)));
    my_syslog("size of long %d", static_cast<int>(sizeof(long)));
    my_syslog("size of long long %d", static_cast<int>(sizeof(long long)));
    // Set last, so new_sitorb_decode turns chunks away while records are still being reset.
    gInitialised = true;
}

int SetSitorBCenterFrequency(int inverted, int ignored, int maxSecs, int requiredMinError, double centre) {
    (void)ignored;
    if (!std::isfinite(centre) || std::fabs(centre) > kMaxToneHz) return -1;  // nothing changed
    // Mark goes first, 85 Hz above the centre, and space second; Decide relies on this order.
    gTones.Set({centre + 85.0, centre - 85.0});
    gInverted = inverted;
    gMaxSecsSinceMinError = maxSecs;
    gRequiredMinErrorForSecs = requiredMinError;
    // The tones' bins in the centred spectrum of a 4096-point transform at 80 kHz (logged).
    const double agc = sitorb_data[0].demod.agcOffset.load();
    // 0.0512 is 4096 / 80000, bins per Hz. With centre 1000 and no offset, space at 915 Hz gives
    // floor(2048.5 - 46.848) = 2001 and mark at 1085 Hz gives 1992.
    const int spaceBin = static_cast<int>(std::floor(2048.5 - (agc + centre - 85.0) * 0.0512));
    const int markBin = static_cast<int>(std::floor(2048.5 - (agc + centre + 85.0) * 0.0512));
    my_syslog("SetSitorBTunedFrequency %f %f   %d  %d %d   [ %d %d ]", centre, agc, inverted, spaceBin, markBin,
              spaceBin + 3, markBin + 3);
    return 0;
}

// The offset moves the columns of the tone display, rounded to whole Hz; FollowTones does not add
// it to the tones being decoded.
int SetSitorBAGCOffset(int decoder, double offset) {
    if (!IsDecoderNumber(decoder) || !std::isfinite(offset) || std::fabs(offset) > kMaxToneHz) return -1;
    sitorb_data[decoder].demod.agcOffset = offset;
    return 0;
}

int GetSitorBToneData(int decoder, int *out) {
    if (!IsDecoderNumber(decoder) || !out) return -1;
    Demod &m = sitorb_data[decoder].demod;
    // ShowTones draws nothing until this flag is set, so a picture appears only from a chunk
    // decoded after the first request.
    m.displayRequested.store(true, std::memory_order_relaxed);
    m.display.Copy(out);
    return 0;
}

int GetSitorBStatus(int decoder, int *total, int *done, unsigned char *status) {
    if (!IsDecoderNumber(decoder)) return -1;
    int t = 0, n = 0;
    Family().GetStatus(decoder, &t, &n);
    if (total) *total = t;
    if (done) *done = n;
    if (status) {
        const SITORB_DECODER &d = sitorb_data[decoder];
        // Read once so that both bytes below come from the same value: 999 is stored as 231 and 3.
        // The status array needs room for seven bytes.
        const int secs = d.secsSinceMinError;
        status[0] = static_cast<unsigned char>(d.charShown);
        status[1] = static_cast<unsigned char>(d.errorShown);
        status[2] = static_cast<unsigned char>(d.nothingShown);
        status[3] = static_cast<unsigned char>(d.minError & 0xff);
        status[4] = static_cast<unsigned char>(secs & 0xff);
        status[5] = static_cast<unsigned char>((secs >> 8) & 0xff);
        status[6] = static_cast<unsigned char>(d.outputEnabled);
    }
    return 0;
}

void new_sitorb_decode(int decoder, const float *samples, int count) {
    if (!IsDecoderNumber(decoder) || !gInitialised || !samples || count <= 0) return;
    SITORB_DECODER &d = sitorb_data[decoder];
    if (!d.demod.allocated) return;
    StartChunk(d.frame);
    // The peak is kept across the sub-blocks of one chunk, so it is cleared here and not in
    // DecodeSubBlock.
    d.demod.maxK = -1;
    d.demod.maxV = -9999.0;
    FollowTones(d.demod, gTones);
    // One copy serves the whole chunk, so a change by the host takes effect at the next one.
    const FrameSettings settings{.maxSecsSinceMinError = gMaxSecsSinceMinError.load(),
                                 .requiredMinErrorForSecs = gRequiredMinErrorForSecs.load()};
    const bool inverted = gInverted.load(std::memory_order_relaxed) != 0;
    // Long chunks are taken one second at a time, so no work buffer overflows.
    for (int start = 0; start < count; start += kSubBlock)
        DecodeSubBlock(d, samples + start, std::min(kSubBlock, count - start), settings, inverted);
    ShowTones(d.demod, samples, count);
    Publish(d);
    my_syslog("maxK = %d   %g", d.demod.maxK, -78.125 * d.demod.maxK + 40000.0);
}

// Feeds decoder 0 without resetting it, so successive calls continue one signal. Samples past
// 100,000 are dropped, and values keep their 16-bit scale.
int test_decode(const int16_t *samples, int count) {
    static float buffer[100000];
    if (!samples || count <= 0) return 0;
    const int n = std::min(count, 100000);
    for (int i = 0; i < n; i++) buffer[i] = samples[i];
    new_sitorb_decode(0, buffer, n);
    return 0;
}

// The first argument is ignored.
int CreateSitorBBackgroundThread(int, int decoderCount, int debug) { return Family().Create(decoderCount, debug); }
int QuitSitorBStuff(void) { return Family().Quit(); }
int StartSitorBSoundInput(int inputDevice, int decoder, int channel) {
    return Family().StartSoundInput(inputDevice, decoder, channel);
}
int StopSitorBSoundInput(int decoder) { return Family().StopSoundInput(decoder); }
int SetSitorBAudioDisplayBuf(unsigned char *strip, int decoder) { return Family().SetAudioDisplayBuf(strip, decoder); }
long AddAudioToSitorBBuffer(int decoder, int count, const int16_t *samples, long startTime) {
    return Family().AddAudio(decoder, count, samples, startTime);
}
int DecodeSitorBAudio(int count, const int16_t *samples, int sampleRate, int decoder, long startTime) {
    return Family().DecodeAudio(count, samples, sampleRate, decoder, startTime);
}
int AbortSitorBRecordingDecode(int decoder) { return Family().Abort(decoder); }
void DecodeLiveSitorBAudio(int decoder) { Family().LiveStep(decoder); }
void DecodeRecordingSitorBAudio(int decoder) { Family().RecordingStep(decoder); }
void *SitorB_Decode_Process_Task(void *record) { return Family().DecodeTask(record); }
void *SitorB_Background_Process_Task(void *) { return Family().IdleTask(); }
// Passes its arguments on unchanged to a static member, so unlike its neighbours it does not call
// Family() here.
void MySitorBSoundInputReadCallback(void *user, AQQueue *queue, AQBuffer *buffer, uint32_t packets) {
    CaptureFamily::InputCallback(user, queue, buffer, packets);
}
