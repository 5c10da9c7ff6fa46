// Decoder records and their decode-text rings.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "frame/decoder_doc.h"
#include "frame/zero_pages.h"
#include "tarvik_frame.h"

// Holds the decoder records and moves decoded text from the decoding side to the host through one
// ring per decoder. Appends are serialised by the record's lock, while the read takes no lock and
// relies on the order in which the two indices are published. Until the buffers are allocated,
// appends and reads only log and return.
DECODER_DOC doc[kDecoderCount];

// The rings are never released (the records live as long as the library); their
// pages cost resident memory only as a decoder writes them.
void AllocateDecoderRecordBuffers() {
    for (auto &d : doc) {
        // Each buffer is tested separately, so a later call retries just those whose allocation
        // failed.
        if (d.sampleRing == nullptr) {
            d.sampleRing = tarvik::frame::AllocateZeroedArray<int16_t>(kRingSize);
            d.sampleWriteIndex.store(0, std::memory_order_relaxed);
            d.sampleReadIndex.store(0, std::memory_order_relaxed);
            d.displayCounter = 0;
            d.displayPeak = 0;
        }
        if (d.decodeChunk == nullptr) d.decodeChunk = tarvik::frame::AllocateZeroedArray<float>(kDecodeChunkFloats);
        if (d.textRing.load(std::memory_order_acquire) == nullptr) {
            char *ring = tarvik::frame::AllocateZeroedArray<char>(kRingSize);
            d.textWriteIndex.store(0, std::memory_order_relaxed);
            d.textReadIndex.store(0, std::memory_order_relaxed);
            // Published last: a thread that sees the pointer also sees the zeroed indices.
            d.textRing.store(ring, std::memory_order_release);
        }
    }
}

// Appends len bytes. The whole text goes in or, when the unread space cannot take
// it, none of it: a host that stops reading loses the newest lines, never a torn one.
static void AppendText(const char *text, size_t len, int decoder) {
    DECODER_DOC &d = doc[decoder];
    std::lock_guard<std::mutex> lock(d.textAppendLock);
    char *ring = d.textRing.load(std::memory_order_acquire);
    if (ring == nullptr) {
        my_syslog("AddTextToAcarsDecodeBuffer decodeTextBuffer nil decoder: %d", decoder);
        return;
    }
    if (len == 0) return;
    int write = d.textWriteIndex.load(std::memory_order_relaxed);
    int read = d.textReadIndex.load(std::memory_order_acquire);
    // One entry stays free so that equal indices always mean empty. With write 5 and read 999,990,
    // 15 bytes are unread and 999,984 fit.
    size_t space = static_cast<size_t>(kRingSize - 1 - RingUnread(write, read));
    if (len > space) {
        d.textBytesDropped.fetch_add(static_cast<long long>(len), std::memory_order_relaxed);
        return;
    }
    // Splits at the ring's end: 12 bytes at index 999,995 put 5 there and 7 at the start.
    size_t first = std::min(len, static_cast<size_t>(kRingSize - write));
    std::memcpy(ring + write, text, first);
    std::memcpy(ring, text + first, len - first);
    // Stored after the copies, so a reader that sees the new index also sees the bytes.
    d.textWriteIndex.store(RingAdvance(write, static_cast<int>(len)), std::memory_order_release);
}

void AddTextToAcarsDecodeBuffer(const char *text, int decoder) {
    if (!IsDecoderNumber(decoder)) {
        my_syslog("AddTextToAcarsDecodeBuffer bad decoder: %d", decoder);
        return;
    }
    AppendText(text ? text : "", text ? std::strlen(text) : 0, decoder);
}

void MyDisplayCStringAttribute(const char *text, int, int, int decoder) {
    AddTextToAcarsDecodeBuffer(text, decoder);
}

int ReadAcarsDecodeText(char *dst, int max, int decoder) {
    if (dst == nullptr) return 0;
    if (!IsDecoderNumber(decoder) || max < 0) {
        dst[0] = 0;
        return 0;
    }
    DECODER_DOC &d = doc[decoder];
    const char *ring = d.textRing.load(std::memory_order_acquire);
    if (ring == nullptr) {
        my_syslog("ReadAcarsDecodeText decodeTextBuffer nil decoder: %d", decoder);
        return 0;
    }
    // Without a lock here, each ring needs a single reader at a time; two could take the same
    // bytes.
    int read = d.textReadIndex.load(std::memory_order_relaxed);
    int write = d.textWriteIndex.load(std::memory_order_acquire);
    // At most max bytes are taken and the rest wait for the next call; dst needs max + 1 bytes for
    // the NUL.
    int n = std::min(RingUnread(write, read), max);
    int first = std::min(n, kRingSize - read);
    std::memcpy(dst, ring + read, static_cast<size_t>(first));
    std::memcpy(dst + first, ring, static_cast<size_t>(n - first));
    dst[n] = 0;
    // Frees the space only after the copy, otherwise an append could overwrite bytes still being
    // read.
    d.textReadIndex.store(RingAdvance(read, n), std::memory_order_release);
    return n;
}

void MyDisplayCString(void) {}

long long TextBytesDropped(int decoder) {
    return IsDecoderNumber(decoder) ? doc[decoder].textBytesDropped.load() : 0;
}
