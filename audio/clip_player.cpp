// Sound-clip player: clips loaded whole (MP3 or WAV by the path's ending), normalised
// to 44,100 Hz stereo, played on up to 32 slots, each with its own output queue and a
// host record for loop, volume, pause, stop, position and peak. A finished slot is
// marked free by its callback and its queue is disposed of later from the host's
// side (a queue is never disposed of inside its own callback).
#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>

#include "audio/clip_decode.h"
#include "audio/playback_queue.h"
#include "tarvik_audio.h"
#include "tarvik_frame.h"

// The host reads and writes this record by its layout, so a field that moves must fail the build
// rather than be misread.
static_assert(offsetof(CliporaRecord, rate) == 8);
static_assert(offsetof(CliporaRecord, volume) == 24);
static_assert(offsetof(CliporaRecord, peak) == 28);
static_assert(offsetof(CliporaRecord, paused) == 40);
static_assert(offsetof(CliporaRecord, forceStop) == 44);
static_assert(offsetof(CliporaRecord, samples) == 48);
static_assert(offsetof(CliporaRecord, path) == 56);

namespace {

constexpr uint32_t kNotWritten = 0xFFFFFFFDu;

// One playing voice. It is free only when record and queue are both null: PlayCliporaFile sets
// both, the callback clears record when the clip ends, and ReapLocked later disposes of the queue.
struct Slot {
    int number = 0;
    uint32_t clipId = 0;
    AQQueueRef queue = nullptr;
    // Becoming null is the signal from the callback to the host side that the clip is over.
    std::atomic<CliporaRecord *> record{nullptr};
    // The callback plays from this pointer and the count below, not from the record's own fields.
    // The array must therefore stay allocated until the slot has stopped.
    const int16_t *samples = nullptr;  // what was loaded, as the callback plays it
    uint32_t values = 0;
    uint32_t framesPerBuffer = 4000;
    int lastState = -1;  // for logging changes only
};

Slot gSlots[TARVIK_CLIP_SLOTS];
// Taken by the host-side calls only. The callback does not take it, so a queue can be stopped
// while it is held without the two waiting on each other.
std::mutex gSlotLock;

// Sample arrays the library made: only these are ever freed.
std::mutex gOwnedLock;
std::set<const int16_t *> gOwned;

std::atomic<int> gOutputPosition{0};
std::mutex gMp3Lock;
// The result waiting between decode_mp3 and get_decoded_mp3, guarded by gMp3Lock.
clips::Pcm gDecoded;
bool gDecodedWaiting = false;

void Release(CliporaRecord *r) {
    if (!r || !r->samples) return;
    std::lock_guard<std::mutex> l(gOwnedLock);
    auto it = gOwned.find(r->samples);
    // An array that is not in the set belongs to the host: it is left alone and the record only
    // forgets it.
    if (it != gOwned.end()) {
        gOwned.erase(it);
        std::free(r->samples);
    }
    // Cleared in both cases, so releasing the same record twice does nothing the second time.
    r->samples = nullptr;
}

// Hands a normalised clip to the record (in an array the library owns).
bool Store(clips::Pcm &pcm, CliporaRecord *r) {
    // The record keeps its count in 32 bits, so a larger clip is refused.
    if (!clips::Normalise(pcm) || pcm.values.size() > 0xFFFFFFF0u) return false;
    auto *a = static_cast<int16_t *>(std::malloc(pcm.values.size() * sizeof(int16_t)));
    if (!a) return false;
    std::memcpy(a, pcm.values.data(), pcm.values.size() * sizeof(int16_t));
    {
        std::lock_guard<std::mutex> l(gOwnedLock);
        gOwned.insert(a);
    }
    // The old array goes only after the new one is complete, so a failure above leaves the record
    // with its previous clip.
    Release(r);
    r->samples = a;
    r->rate = pcm.rate;
    r->channels = pcm.channels;
    r->count = static_cast<uint32_t>(pcm.values.size());
    return true;
}

enum class Kind { kNone, kMp3, kWav };

Kind KindOf(const char *path) {
    if (!path) return Kind::kNone;
    // The search for the end is bounded, so a path with no terminator within the record's path
    // size is rejected rather than read on.
    const size_t n = strnlen(path, TARVIK_CLIP_PATH_SIZE);
    if (n < 4 || n >= TARVIK_CLIP_PATH_SIZE) return Kind::kNone;
    char end[4];
    // Only the last three characters decide, in either case. The cast matters because toupper is
    // undefined for negative char values.
    for (int i = 0; i < 3; ++i) end[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(path[n - 3 + i])));
    end[3] = '\0';
    if (std::strcmp(end, "MP3") == 0) return Kind::kMp3;
    if (std::strcmp(end, "WAV") == 0) return Kind::kWav;
    return Kind::kNone;
}

bool LoadByName(const char *path, CliporaRecord *r) {
    switch (KindOf(path)) {
        case Kind::kMp3: return LoadMp3ToBuffer(path, r) == 0;
        case Kind::kWav: return LoadWavToBuffer(path, r) == 0;
        default: return false;
    }
}

// Disposes of queues whose clips have ended (host side only).
void ReapLocked() {
    // The caller holds gSlotLock. A queue without a record is one whose callback has finished its
    // clip.
    for (Slot &s : gSlots) {
        if (s.queue != nullptr && s.record.load() == nullptr) {
            AQStopResetDispose(s.queue);
            s.queue = nullptr;
        }
    }
}

inline int16_t Scale(int16_t v, uint32_t volume) {
    // 256 is unity gain: 1000 at 128 gives 500, and 20000 at 512 gives 40000, which saturates to
    // 32767. In 64 bits even the largest volume cannot overflow the product.
    const int64_t x = (static_cast<int64_t>(v) * static_cast<int64_t>(volume)) >> 8;
    return static_cast<int16_t>(std::clamp<int64_t>(x, -32768, 32767));
}

}  // namespace

extern "C" {

// Numbers the slots and clears up ended clips; clips still playing are not touched.
int InitCliporaFunctions(void) {
    std::lock_guard<std::mutex> l(gSlotLock);
    for (int i = 0; i < TARVIK_CLIP_SLOTS; ++i) gSlots[i].number = i;
    ReapLocked();
    return 0;
}

uint32_t LoadMp3ToBuffer(const char *path, CliporaRecord *r) {
    if (!r) return 0xFFFFFFFFu;
    clips::Pcm pcm;
    // The record changes only in Store, so a file that cannot be decoded leaves it as it was.
    if (!clips::DecodeMp3File(path, pcm) || !Store(pcm, r)) return 0xFFFFFFFFu;
    return 0;
}

uint32_t LoadWavToBuffer(const char *path, CliporaRecord *r) {
    if (!r) return 0xFFFFFFFFu;
    clips::Pcm pcm;
    if (!clips::DecodeWavFile(path, pcm) || !Store(pcm, r)) return 0xFFFFFFFFu;
    return 0;
}

// Brings a record filled elsewhere to 44,100 Hz stereo. One already in that form keeps its array;
// otherwise a converted copy replaces it, and the old array is freed only if the library made it.
int CheckChannelsAndSampleRate(CliporaRecord *r) {
    if (!r || !r->samples || r->count == 0) return -1;
    if (r->rate == 44100 && r->channels == 2) return 0;
    clips::Pcm pcm;
    pcm.rate = r->rate;
    pcm.channels = r->channels;
    try {
        pcm.values.assign(r->samples, r->samples + r->count);
    } catch (...) {
        return -1;
    }
    return Store(pcm, r) ? 0 : -1;
}

int64_t WriteCliporaFileToWaveFile(const CliporaRecord *r, const char *path) {
    // The bound on count keeps 36 + 2 * count within the 32-bit size fields of the header.
    if (!r || !path || (r->count > 0 && !r->samples) || r->count > (0xFFFFFFFFu - 36u) / 2u) return -3;
    std::FILE *f = std::fopen(path, "wb");
    if (!f) {
        my_syslog("clip: cannot create %s", path);
        return -1;
    }
    const uint32_t bytes = r->count * 2u;
    uint8_t h[44];
    auto put32 = [&](int at, uint32_t v) {
        for (int i = 0; i < 4; ++i) h[at + i] = static_cast<uint8_t>(v >> (8 * i));
    };
    auto put16 = [&](int at, uint32_t v) {
        h[at] = static_cast<uint8_t>(v);
        h[at + 1] = static_cast<uint8_t>(v >> 8);
    };
    std::memcpy(h, "RIFF", 4);
    // The size of what follows this field: 1000 samples are 2000 bytes, so 2036 is written.
    put32(4, 36 + bytes);
    std::memcpy(h + 8, "WAVEfmt ", 8);
    put32(16, 16);
    put16(20, 1);
    // Channels and rate are fixed here and not taken from the record, so the clip must already be
    // normalised.
    put16(22, 2);
    put32(24, 44100);
    put32(28, 176400);
    put16(32, 4);
    put16(34, 16);
    std::memcpy(h + 36, "data", 4);
    put32(40, bytes);
    if (std::fwrite(h, 1, 44, f) != 44) {
        std::fclose(f);
        return -1;
    }
    int64_t written = 0;
    uint8_t piece[10000];
    for (uint32_t at = 0; at < r->count;) {
        // Goes out in pieces of up to 5000 samples, low byte first whatever the machine's order.
        const uint32_t n = std::min<uint32_t>(5000, r->count - at);
        for (uint32_t i = 0; i < n; ++i) {
            const uint16_t v = static_cast<uint16_t>(r->samples[at + i]);
            piece[2 * i] = static_cast<uint8_t>(v);
            piece[2 * i + 1] = static_cast<uint8_t>(v >> 8);
        }
        if (std::fwrite(piece, 1, 2 * n, f) != 2 * n) {
            std::fclose(f);
            return -2;
        }
        written += 2 * n;
        at += n;
    }
    // Closing flushes the last buffered bytes, so a full disk may show only here.
    if (std::fclose(f) != 0) return -2;
    // Counts sample bytes without the 44 of the header, so an empty clip gives 0 and is no error.
    return written;
}

uint32_t ConvertCliporaFile(const char *sourcePath, const char *wavPath) {
    if (KindOf(sourcePath) == Kind::kNone || !wavPath) return TARVIK_CLIP_NOT_LOADED;
    CliporaRecord r{};
    if (!LoadByName(sourcePath, &r)) return TARVIK_CLIP_NOT_LOADED;
    const int64_t w = WriteCliporaFileToWaveFile(&r, wavPath);
    // Released whether or not the write succeeded, since the local record is the only one that
    // refers to the array.
    Release(&r);
    return w < 0 ? kNotWritten : 0;
}

int StartCliporaSoundOutputStereo(uint32_t clipId, int32_t buffers, uint32_t framesPerBuffer, int32_t slot,
                                  double volume) {
    if (slot < 0 || slot >= TARVIK_CLIP_SLOTS || buffers < 1 || buffers > 16 || framesPerBuffer < 1 ||
        framesPerBuffer > 48000)
        return -1;
    // The slot's record must be stored before this call: the callback returns at once when it
    // finds none.
    Slot &s = gSlots[slot];
    s.clipId = clipId;
    s.number = slot;
    s.framesPerBuffer = framesPerBuffer;
    // Matches no real state, so the first callback logs one line.
    s.lastState = -1;
    my_syslog("Start Sound Output %d %d %d %d %g", static_cast<int>(clipId), slot, buffers,
              static_cast<int>(framesPerBuffer), volume);
    PlaybackQueueRequest q;
    q.outputPosition = gOutputPosition.load();
    q.channels = 2;
    q.framesPerBuffer = framesPerBuffer;
    q.buffers = buffers;
    q.volume = volume;
    q.callback = MyCliporaOutputCallback;
    q.user = &s;
    int status = 0;
    s.queue = OpenPlaybackQueue(q, &status);
    // A missing queue with status 0 still has to be reported as a failure, hence -1.
    return s.queue ? 0 : (status == 0 ? -1 : status);
}

// Returns the slot number, or one of the error codes. The two unnamed parameters are ignored.
uint32_t PlayCliporaFile(uint32_t clipId, const char *path, int32_t, int32_t, CliporaRecord *record) {
    if (!record || KindOf(path) == Kind::kNone) return TARVIK_CLIP_NOT_LOADED;
    std::lock_guard<std::mutex> l(gSlotLock);
    // Clears ended clips first, so their slots count as free in the search below.
    ReapLocked();
    int free = -1;
    for (int i = 0; i < TARVIK_CLIP_SLOTS; ++i) {
        if (gSlots[i].record.load() == nullptr && gSlots[i].queue == nullptr) {
            free = i;
            break;
        }
    }
    if (free < 0) return TARVIK_CLIP_ALL_BUSY;
    my_syslog("PlayCliporaFile %d", free);
    // The host may pass the record's own path; copying it onto itself with snprintf would be
    // undefined.
    if (record->path != path) std::snprintf(record->path, sizeof record->path, "%s", path);
    record->peak = 0;
    if (!LoadByName(path, record) || !record->samples || record->count == 0) return TARVIK_CLIP_NOT_LOADED;
    Slot &s = gSlots[free];
    s.samples = record->samples;
    s.values = record->count;
    record->index = 0;
    record->isPlaying = 1;
    // Stored after the samples, count and start state, with release order; the callback's acquire
    // load then sees them complete.
    s.record.store(record, std::memory_order_release);
    // Three buffers of 4000 frames are about 0.27 seconds of sound queued ahead.
    if (StartCliporaSoundOutputStereo(clipId, 3, 4000, free, 1.0) != 0) {
        // Undoes the claim so that the slot can be used again; the loaded samples stay with the
        // record.
        s.record.store(nullptr);
        record->isPlaying = 0;
        return TARVIK_CLIP_NOT_LOADED;
    }
    return static_cast<uint32_t>(free);
}

// Fills one buffer and passes it back to the queue, which is what keeps the callbacks coming. Once
// the clip has ended and record is null, buffers are no longer returned and the queue runs dry.
void MyCliporaOutputCallback(void *slotPtr, struct AQQueue *queue, struct AQBuffer *buffer) {
    auto *s = static_cast<Slot *>(slotPtr);
    if (!s || !buffer || !buffer->audioData) return;
    CliporaRecord *r = s->record.load(std::memory_order_acquire);
    if (!r) return;  // the clip is over: nothing more is played on this queue
    // A stereo frame takes 4 bytes; the smaller of the requested and the available size is used.
    const uint32_t frames = std::min<uint32_t>(s->framesPerBuffer, buffer->audioDataBytesCapacity / 4);
    const uint32_t n = 2 * frames;
    buffer->audioDataByteSize = frames * 4;
    auto *dst = static_cast<int16_t *>(buffer->audioData);
    // Silence first, so a pause, a forced stop or the space after the clip's end needs no filling
    // of its own.
    std::memset(dst, 0, frames * 4);
    const int state = (r->paused ? 1 : 0) | (r->forceStop ? 2 : 0);
    if (state != s->lastState) {
        my_syslog("MyCliporaOutputCallback  forceStop %d  isPlaying %d  paused: %d   ID: %d  file: %d  index: %d   "
                  "zQueueOutput  %d  ",
                  static_cast<int>(r->forceStop), static_cast<int>(r->isPlaying), static_cast<int>(r->paused),
                  static_cast<int>(s->clipId), s->number, static_cast<int>(r->index), AQLogId(queue));
        s->lastState = state;
    }
    if (!r->paused && !r->forceStop) {
        const uint32_t count = s->values;
        uint32_t index = r->index;
        const uint32_t volume = r->volume;
        int peak = 0;
        if (count == 0 || !s->samples) {
            r->isPlaying = 0;
        } else {
            // The index counts single samples, not frames. One at or beyond the end starts over
            // when looping, otherwise it ends the clip.
            if (index >= count) index = r->loop ? 0 : count;
            uint32_t k = 0;
            while (k < n) {
                if (index >= count) {
                    if (r->loop) {
                        index = 0;
                    } else {
                        r->isPlaying = 0;
                        index = 0;
                        break;
                    }
                }
                // Copies up to the end of the buffer or of the clip, whichever comes first. A
                // looping clip of 6000 samples fills a buffer of 8000 with all 6000 and then its
                // first 2000.
                const uint32_t take = std::min(n - k, count - index);
                for (uint32_t i = 0; i < take; ++i) {
                    const int16_t v = Scale(s->samples[index + i], volume);
                    dst[k + i] = v;
                    // Only positive samples raise the peak; it is measured after the volume.
                    if (v > peak) peak = v;
                }
                k += take;
                index += take;
            }
            // The clip may end exactly with the buffer; noticing it here saves a further, silent
            // round.
            if (!r->loop && index >= count) {
                r->isPlaying = 0;
                index = 0;
            }
        }
        r->index = index;
        r->peak = peak;
        if (r->isPlaying) {
            AQEnqueueBuffer(queue, buffer);
            return;
        }
    }
    if (r->forceStop) {
        // Cleared once obeyed, so the record can be played again.
        r->forceStop = 0;
        r->isPlaying = 0;
        my_syslog(" forceStop  ");
    }
    // While paused the silent buffer is queued and the index stands still, so playback resumes
    // where it left off.
    if (r->paused && r->isPlaying) {
        AQEnqueueBuffer(queue, buffer);
        return;
    }
    // Over: the slot is free from now on; its queue is disposed of from the host side.
    s->record.store(nullptr, std::memory_order_release);
    my_syslog(" all done  ");
    // The last buffer still holds the clip's tail and has to be queued to be heard. The record is
    // not touched after its release above, as the host may reuse it from then on.
    AQEnqueueBuffer(queue, buffer);
}

int StopCliporaSoundOutput(int32_t slot) {
    if (slot < 0 || slot >= TARVIK_CLIP_SLOTS) return -1;
    std::lock_guard<std::mutex> l(gSlotLock);
    Slot &s = gSlots[slot];
    // Nothing is open, so clearing the record is enough to free the slot.
    if (s.queue == nullptr) {
        s.record.store(nullptr);
        return 0;
    }
    my_syslog("**************************************************************************** StopSoundOutput");
    my_syslog("StopSoundOutput zQueueOutput %d", AQLogId(s.queue));
    const int st = AQStopResetDispose(s.queue);
    // On failure the queue and record are kept, so the slot stays taken and the stop can be tried
    // again.
    if (st != 0) return st;
    s.queue = nullptr;
    // The exchange yields null if the callback ended the clip first; then there is no record left
    // to mark.
    if (CliporaRecord *r = s.record.exchange(nullptr)) r->isPlaying = 0;
    my_syslog("done stopping aq, disposed of buffers");
    return 0;
}

// The clip must have stopped before this, as its slot plays from the same array.
void ReleaseCliporaClip(CliporaRecord *record) { Release(record); }

int SetCliporaOutputDevice(int32_t outputPosition) {
    if (outputPosition < 0 || outputPosition > 64) return -1;
    // Read when a queue is opened, so clips already playing stay on their device.
    gOutputPosition.store(outputPosition);
    return 0;
}

// Decodes and reports rate, channels and sample count so the caller can size its array, then keeps
// the samples for get_decoded_mp3. They are not normalised, so the rate and channels are those of
// the stream. The result pointers may be null.
int decode_mp3(const uint8_t *mp3, uint64_t size, void *, uint32_t *rate, uint32_t *channels, uint32_t *values) {
    std::lock_guard<std::mutex> l(gMp3Lock);
    // An earlier result is dropped even if this call fails.
    gDecoded = clips::Pcm{};
    gDecodedWaiting = false;
    if (size > (1ull << 31)) return -1;
    clips::Pcm pcm;
    if (!clips::DecodeMp3Memory(mp3, static_cast<size_t>(size), pcm)) return -1;
    if (rate) *rate = pcm.rate;
    if (channels) *channels = pcm.channels;
    if (values) *values = static_cast<uint32_t>(pcm.values.size());
    gDecoded = std::move(pcm);
    gDecodedWaiting = true;
    return 0;
}

int get_decoded_mp3(uint32_t count, int16_t *out) {
    std::lock_guard<std::mutex> l(gMp3Lock);
    if (!gDecodedWaiting || !out) return 0;
    // Copies no more than was asked for. The result is handed out once: samples beyond count are
    // discarded with it.
    const size_t n = std::min<size_t>(count, gDecoded.values.size());
    std::memcpy(out, gDecoded.values.data(), n * sizeof(int16_t));
    gDecoded = clips::Pcm{};
    gDecodedWaiting = false;
    return static_cast<int>(n);
}

}  // extern "C"
