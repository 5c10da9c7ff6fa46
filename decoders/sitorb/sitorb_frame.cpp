// SITOR-B framer: tenth-bit decisions to characters.
//
// The decisions of the last 32 character periods stand in a ring. At every step the
// whole ring is re-read as 32 seven-bit characters (majority of ten votes per bit,
// one-bit repair toward the four 1 bits every valid code has), so every alignment is
// tried; runs of steps with no (or few) invalid characters give the character
// alignment, the phasing signals and the agreement of the two copies give which
// positions are the first (DX) copies, and one character is emitted every two
// character periods, chosen from the soft elements of both copies together.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "decoders/sitorb/sitorb_internal.h"

namespace sitorb {

namespace {

// Letters and figures of each valid code; the shifts, LF, blank and the three
// control signals are handled in Convert.
struct CodeEntry {
    unsigned char code;
    char letter;
    char figure;
};
constexpr CodeEntry kCodes[] = {
    {113, 'A', '-'}, {39, 'B', '?'},  {92, 'C', ':'},  {101, 'D', '$'}, {53, 'E', '3'},  {108, 'F', '%'},
    {86, 'G', '&'},  {75, 'H', '#'},  {89, 'I', '8'},  {116, 'J', '@'}, {60, 'K', '('},  {83, 'L', ')'},
    {78, 'M', '.'},  {77, 'N', ','},  {71, 'O', '9'},  {90, 'P', '0'},  {58, 'Q', '1'},  {85, 'R', '4'},
    {105, 'S', '!'}, {23, 'T', '5'},  {57, 'U', '7'},  {30, 'V', '='},  {114, 'W', '2'}, {46, 'X', '/'},
    {106, 'Y', '6'}, {99, 'Z', '+'},  {15, '\r', '\r'}, {29, ' ', ' '},
};
constexpr int kCodeLtrs = 45, kCodeFigs = 54, kCodeLf = 27, kCodeBlank = 43;
constexpr int kCodeAlpha = 120, kCodeBeta = 102, kCodeRq = 51;

constexpr int ConvertCode(int code, int &shift) {
    if (code < 0 || code > 127) return 255;
    for (const CodeEntry &e : kCodes)
        if (e.code == code) return static_cast<unsigned char>(shift ? e.figure : e.letter);
    switch (code) {
        case kCodeLtrs: shift = 0; return 0;
        case kCodeFigs: shift = 1; return 0;
        case kCodeLf:
        case kCodeBlank: return 0;
        case kCodeAlpha: return 'a';
        case kCodeBeta: return 'b';
        case kCodeRq: return 'c';
        default: return 255;
    }
}

constexpr int Ones(int v) {
    int n = 0;
    for (; v; v &= v - 1) ++n;
    return n;
}

// Each 7-bit value as the framer reads it: 'z' invalid, 'x' no character, 'm'
// carriage return, 'l' and 'n' the shifts, 'a' 'b' 'c' the control signals, else the
// letter.
constexpr std::array<char, 128> kSymbolToChar = [] {
    std::array<char, 128> m{};
    for (int v = 0; v < 128; v++) {
        int shift = 0;
        const int r = ConvertCode(v, shift);
        m[static_cast<size_t>(v)] = r == 255 ? 'z' : r == 0 ? 'x' : r == '\r' ? 'm' : static_cast<char>(r);
    }
    m[kCodeLtrs] = 'l';
    m[kCodeFigs] = 'n';
    return m;
}();

// The 35 valid codes (four 1 bits).
constexpr std::array<int, 35> kValidCodes = [] {
    std::array<int, 35> c{};
    for (int v = 0, n = 0; v < 128; v++)
        if (Ones(v) == 4) c[static_cast<size_t>(n++)] = v;
    return c;
}();

// Weak signals: how bits, characters and alignments are judged.
constexpr int kSoftFirst = 3, kSoftLast = 6;  // entries of a bit window around its centre
constexpr double kUndecided = 0.1;   // best - second below this many clean bits: '*'
constexpr double kStartMargin = 3.0; // first character after an alignment must be this clear
constexpr int kLockTolerance = 10;   // invalid characters an alignment may show
constexpr int kNearTolerant = 3;     // steps from the schedule such an alignment confirms
constexpr int kTrimTolerant = 1;     // and the steps it may move it
constexpr int kSwappedPhasing = 1000;
constexpr int kTrimReach = kStepsPerBit / 2;  // farthest alignment that moves the schedule

constexpr int kEmitPeriod = 2 * kStepsPerChar;  // one character every two positions
constexpr double kShiftDoubt = 1.0;  // the other shift this close to the best: maybe a lost shift
constexpr int kLockHold = 20 * kEmitPeriod;     // steps a lock holds without confirmation
constexpr int kAcquireScore = 4;                // score that takes up a new character schedule
constexpr int kTrimSteps = 2;                   // largest move of a held schedule per alignment

// Soft value of bit `bit` of slot `slot`: the sum of the entries of its window
// around the centre of the bit.
double SoftBit(const Frame &f, int slot, int bit) {
    const double *r = f.softRing + f.ringPos + (slot * kBitsPerChar + bit) * kStepsPerBit;
    double s = 0.0;
    for (int k = kSoftFirst; k <= kSoftLast; k++) s += r[k];
    return s;
}

// The valid code most likely given both copies' soft values (maximum likelihood
// over the valid codes: the largest sum of the soft values signed by the code's
// bits), or -1 when the best and the second best are too close to tell. `likely`
// is the best in any case, `margin` its lead in clean-bit units.
struct Combined {
    int code = -1;          // the code, or -1 when undecided
    int likely = -1;        // the best code in any case
    double margin = 0.0;    // its lead over the second, in clean-bit units
    double shiftGap[2] = {HUGE_VAL, HUGE_VAL};  // the best's lead over LTRS, over FIGS
};

Combined CombinedCode(const Frame &f) {
    Combined c;
    int &likely = c.likely;
    double &margin = c.margin;
    double dx[kBitsPerChar], rx[kBitsPerChar];
    for (int b = 0; b < kBitsPerChar; b++) {
        dx[b] = SoftBit(f, 0, b);
        rx[b] = SoftBit(f, 5, b);
    }
    auto match = [](int code, const double *s) {
        double m = 0.0;
        for (int b = 0; b < kBitsPerChar; b++) m += ((code >> (6 - b)) & 1) ? s[b] : -s[b];
        return m;
    };
    // Hypotheses: the same code in both copies, or RQ in the first copy with any
    // code in the second (phasing, whose second copies are alpha, and the last
    // phasing signals, whose second positions already carry the first characters'
    // repeats); RQ is never a character of the text.
    // Within the text the phasing is over: RQ can only stand with alpha (idle). Without
    // that, a character two elements from RQ (FIGS is one) would be read from its first
    // copy alone.
    double anyRx = -HUGE_VAL;
    if (f.inText)
        anyRx = match(kCodeAlpha, rx);
    else
        for (int code : kValidCodes) anyRx = std::max(anyRx, match(code, rx));
    double best = match(kCodeRq, dx) + anyRx, second = -HUGE_VAL;
    int bestCode = kCodeRq;
    // A phasing pair read the other way round: the schedule is on the second copies.
    const double swapped = match(kCodeAlpha, dx) + match(kCodeRq, rx);
    if (swapped > best) {
        second = best;
        best = swapped;
        bestCode = kSwappedPhasing;
    }
    for (int code : kValidCodes) {
        if (code == kCodeRq) continue;  // covered by the RQ hypothesis
        const double m = match(code, dx) + match(code, rx);
        if (m > best) {
            second = best;
            best = m;
            bestCode = code;
        } else if (m > second) {
            second = m;
        }
    }
    const double unit = f.softScale * (kSoftLast - kSoftFirst + 1);
    margin = unit > 0.0 ? (best - second) / unit : 0.0;
    likely = bestCode;
    if (unit > 0.0) {
        c.shiftGap[0] = (best - match(kCodeLtrs, dx) - match(kCodeLtrs, rx)) / unit;
        c.shiftGap[1] = (best - match(kCodeFigs, dx) - match(kCodeFigs, rx)) / unit;
    }
    c.code = best - second >= kUndecided * unit ? bestCode : -1;
    return c;
}

// Figures-shift text that a group of figures is made of.
bool FigureText(int r) { return (r >= '0' && r <= '9') || r == '.' || r == ',' || r == '/' || r == '-'; }

// The text of a code in the record's shift (0 for none), the shift followed and the
// per-chunk status kept.
char Text(Frame &f, int code) {
    if (code < 0) {
        f.errorShown = 1;
        return '*';
    }
    const int r = ConvertCode(code, f.shiftState);
    if (r < 'a') {
        f.charShown = 1;
        return static_cast<char>(r);
    }
    f.nothingShown = 1;
    return 0;
}

// Puts the text on the way to the host while the squelch is open.
void Show(Frame &f, const FrameSettings &s, char text) {
    if (f.secsSinceMinError >= s.maxSecsSinceMinError) {
        f.outputEnabled = 0;
        return;
    }
    f.outputEnabled = 1;
    if (text != 0 && f.outCount < kOutQueue) f.outQueue[(f.outHead + f.outCount++) % kOutQueue] = text;
}

// A letter of the text (no space, line end, signal or shift): part of a word.
bool WordCode(int code) {
    return code >= 0 && kSymbolToChar[static_cast<size_t>(code)] >= 'A' && kSymbolToChar[static_cast<size_t>(code)] <= 'Z';
}

// The character held as a possible lost shift, and the word after it: if the word
// reads as a group of figures only in figures shift (a lost FIGS), or makes sense
// only in letters shift (a lost LTRS), the held character was that shift.
void ResolveShift(Frame &f, const FrameSettings &s) {
    Frame::Held &h = f.held;
    bool lost = h.count > 0;
    int digits = 0, odd = 0;
    for (int i = 0; i < h.count; i++) {
        int shift = h.target == kCodeFigs ? 1 : 0;
        const int r = ConvertCode(h.codes[i], shift);
        if (h.target == kCodeFigs) {
            digits += r >= '0' && r <= '9';
            lost = lost && FigureText(r);
        } else {
            int figures = 1;
            odd += !FigureText(ConvertCode(h.codes[i], figures));
        }
    }
    if (h.target == kCodeFigs) lost = lost && digits > 0;
    else lost = lost && odd > 0;
    if (lost) {
        f.shiftState = h.target == kCodeFigs ? 1 : 0;
        f.nothingShown = 1;
    } else {
        Show(f, s, Text(f, h.flagged));
    }
    for (int i = 0; i < h.count; i++) Show(f, s, Text(f, h.codes[i]));
    h.active = 0;
}

// The character at the schedule's position, on its way to the host (Show).
void Emit(Frame &f, const FrameSettings &s) {
    // The character is chosen from both copies' soft values at once, so a copy with
    // wrong or erased elements is outvoted by a clean one, and two damaged copies
    // still give the character their elements agree on best.
    const Combined c = CombinedCode(f);
    const int code = c.code, likely = c.likely;
    f.lastCode = -1;
    // After a new alignment the oldest slots may still hold what came before the
    // signal: nothing is shown until one character is read with confidence.
    if (!f.started) {
        if (!(c.margin >= kStartMargin)) return;
        f.started = 1;
    }
    f.lastCode = code;
    if (code == kSwappedPhasing) {
        // Move the schedule onto the first copies; nothing is shown.
        f.outputTimer = kStepsPerChar;
        f.nothingShown = 1;
        return;
    }
    Frame::Held &h = f.held;
    if (h.active) {
        // The word after a possible lost shift: held until it ends.
        if (WordCode(code) && h.count < kHeldWord) {
            h.codes[h.count++] = code;
            return;
        }
        ResolveShift(f, s);
    }
    // An undecided shift is still taken: the text after it is then right.
    if (code < 0 && (likely == kCodeLtrs || likely == kCodeFigs)) ConvertCode(likely, f.shiftState);
    // A damaged character that the other shift fits nearly as well may be that shift,
    // lost: it is held, and the word after it tells.
    const int other = f.shiftState ? kCodeLtrs : kCodeFigs;
    const bool shiftLike = code == kCodeLtrs || code == kCodeFigs || likely == kCodeLtrs || likely == kCodeFigs;
    if (!shiftLike && (code < 0 || WordCode(code)) && c.shiftGap[other == kCodeFigs ? 1 : 0] < kShiftDoubt) {
        h.active = 1;
        h.flagged = code;
        h.target = other;
        h.count = 0;
        return;
    }
    Show(f, s, Text(f, code));
}

// Emit, and whether the text has begun (a character of it decided) or stopped (a
// control signal decided).
void EmitAndFollow(Frame &f, const FrameSettings &s) {
    Emit(f, s);
    const int code = f.lastCode;
    if (code == kCodeAlpha || code == kCodeBeta || code == kCodeRq || code == kSwappedPhasing)
        f.inText = 0;
    else if (code >= 0)
        f.inText = 1;
}

// Writes the step's decision into the ring.
void PushEntry(Frame &f, const TenthBit &b) {
    const int p = f.ringPos;
    f.bitRing[p] = f.bitRing[p + kRingLength] = b.bit;
    f.expRing[p] = f.expRing[p + kRingLength] = b.expReliability;
    f.softRing[p] = f.softRing[p + kRingLength] = b.soft;
    f.softScale += 0.002 * (std::fabs(b.soft) - f.softScale);
    f.ringPos = p + 1 == kRingLength ? 0 : p + 1;
}

// Reads the 70 entries from `bits` (with their e^reliability) as one character:
// majority of each bit's ten votes, then the weakest bit changed toward four 1 bits.
// The character map of the repaired code; `invalid` when the unrepaired one was not
// a valid character.
char ReadSlot(const int *bits, const double *exps, bool &invalid) {
    int code = 0;
    // Soft value of a bit: ln of the sum of e^reliability over its ten votes; only
    // compared, so the sums stand for their logarithms.
    double soft[kBitsPerChar];
    for (int b = 0; b < kBitsPerChar; b++) {
        int ones = 0;
        double e = 0.0;
        for (int k = 0; k < kStepsPerBit; k++) {
            ones += bits[b * kStepsPerBit + k] == 1;
            e += exps[b * kStepsPerBit + k];
        }
        soft[b] = e;
        code = 2 * code + (ones >= 5 ? 1 : 0);
    }
    int repaired = code;
    const int ones = Ones(code);
    if (ones != 4) {
        // Change the weakest bit toward four 1 bits (soft k is code bit 6 - k).
        const int want = ones < 4 ? 0 : 1;
        int best = -1;
        double bestSoft = HUGE_VAL;
        for (int k = 0; k < kBitsPerChar; k++) {
            if (((code >> (6 - k)) & 1) != want) continue;
            if (soft[k] < bestSoft) {
                bestSoft = soft[k];
                best = k;
            }
        }
        if (best >= 0) repaired = code ^ (1 << (6 - best));
    }
    invalid = kSymbolToChar[static_cast<size_t>(code)] == 'z';
    return kSymbolToChar[static_cast<size_t>(repaired)];
}

// The 32 slots' characters as read `back` steps ago (0..kHistory), oldest first.
void GatherSlots(const Frame &f, int back, char *out) {
    for (int j = 0; j < kSlots; j++) {
        int at = f.readPos - back - kStepsPerChar * (kSlots - 1 - j);
        if (at < 0) at += kRingLength;
        out[j] = f.readChar[at];
    }
}

// Reads the newest slot, records it, and gives how many of the 32 slots of this step
// read invalid before their repair.
int ReadSlots(Frame &f) {
    bool invalid = false;
    const int newest = f.ringPos + kStepsPerChar * (kSlots - 1);
    const char c = ReadSlot(f.bitRing + newest, f.expRing + newest, invalid);
    const int at = f.readPos + 1 == kRingLength ? 0 : f.readPos + 1;
    // The entry replaced is the read of this residue 32 steps of it ago.
    int &sum = f.invalidSum[at % kStepsPerChar];
    sum += (invalid ? 1 : 0) - f.readInvalid[at];
    f.readChar[at] = c;
    f.readInvalid[at] = invalid ? 1 : 0;
    f.readPos = at;
    GatherSlots(f, 0, f.slotChar);
    return sum;
}

// Shifts the history by one step and puts this step's invalid count at its end.
void PushHistory(Frame &f, int invalid) {
    std::memmove(f.invalidHistory, f.invalidHistory + 1, sizeof(int) * (kHistory - 1));
    f.invalidHistory[kHistory - 1] = invalid;
}

// The centre of the history: its invalid count e, and when it is a run of good
// alignments, how many steps of the history are as good and the mean of their
// positions.
struct Centre {
    int e;
    int zeroCount;
    double avg;
};

Centre CentreOfHistory(Frame &f) {
    Centre c{f.invalidHistory[7], 0, 0.0};
    const int e = c.e;
    if (e < f.minError) f.minError = e;
    if (e < f.tickMinError) f.tickMinError = e;
    bool aligned = e == 0;
    if (!aligned && e <= kLockTolerance) {
        aligned = true;
        for (int p = 0; p < kHistory; p++)
            if (f.invalidHistory[p] < e) aligned = false;
    }
    if (aligned) {
        f.secsSinceMinError = 0;
        for (int p = 0; p < kHistory; p++)
            if (f.invalidHistory[p] <= e) {
                c.avg += p + 1;
                c.zeroCount++;
            }
        c.avg /= c.zeroCount;
    }
    return c;
}

// Score of a frame of 32 slots read as first copies at the even positions: phasing
// signals where they belong, and first copies that agree with their repeats.
int CopyScore(const char *frame) {
    int score = 0;
    for (int k = 0; k < kSlots / 2; k++) {
        const char a = frame[2 * k], b = frame[2 * k + 1];
        if (a == 'c') score++;
        if (a == 'a') score--;
        if (b == 'a') score++;
        if (b == 'c') score--;
    }
    // Copy agreement counts only where the first copy differs from the next
    // character: in a run of one repeated signal (idle alpha) every bit offset
    // reads as a run of one valid letter whose "copies" trivially agree.
    for (int k = 0; k < 14; k++) {
        const char a = frame[2 * k];
        if (a < 'a' && a != frame[2 * k + 2]) score += a == frame[2 * (k + 2) + 1] ? 1 : -1;
    }
    return score;
}

// Which slots are first copies: a run found at the centre of the history takes up,
// confirms or trims the character schedule.
void Align(Frame &f, const Centre &c) {
    if (f.stepsSinceLock < kLockHold) f.stepsSinceLock++;
    if (c.zeroCount == 0) return;
    // A clean alignment is read at this step; one found with invalid characters is
    // read at the step it was found at (the centre of the history).
    char frame[kSlots];
    if (c.e != 0) GatherSlots(f, kHistory - 8, frame);
    const int score = CopyScore(c.e == 0 ? f.slotChar : frame);
    // A held lock is only trimmed: an alignment within a bit and a half of the
    // character schedule moves it by at most kTrimSteps (a run cut short by noise
    // misplaces its centre by a few steps), and confirms it; a run on the other
    // copy's boundaries confirms it too. A different schedule is taken only once no
    // run has confirmed the lock for kLockHold steps, and then needs a clear score
    // (the few +1s that runs of idle alpha read at a bit offset give must not lock
    // the decoder there).
    const int timer = static_cast<int>(std::floor(c.avg + 0.5)) + 124;
    int diff = (timer - f.outputTimer) % kEmitPeriod;
    if (diff > kEmitPeriod / 2) diff -= kEmitPeriod;
    if (diff <= -kEmitPeriod / 2) diff += kEmitPeriod;
    const int near = c.e == 0 ? kStepsPerBit + kStepsPerBit / 2 : kNearTolerant;
    const bool onSchedule = std::abs(diff) <= near;
    const bool onOtherCopy = std::abs(std::abs(diff) - kStepsPerChar) <= near;
    if (f.locked && (onSchedule || onOtherCopy)) f.stepsSinceLock = 0;
    if (f.locked && onSchedule) {
        // Only an alignment within half a bit moves the schedule: in idle alpha every
        // bit offset reads as valid characters, and a run a bit away would walk the
        // schedule onto the wrong elements.
        if (score > 0 && std::abs(diff) <= kTrimReach) {
            const int trim = c.e == 0 ? kTrimSteps : kTrimTolerant;
            f.outputTimer += std::clamp(diff, -trim, trim);
            std::fill(std::begin(f.invalidHistory), std::end(f.invalidHistory), 999);
        }
    } else if ((!f.locked || f.stepsSinceLock >= kLockHold) && score >= kAcquireScore) {
        f.outputTimer = timer;
        f.locked = 1;
        f.started = 0;
        f.stepsSinceLock = 0;
        std::fill(std::begin(f.invalidHistory), std::end(f.invalidHistory), 999);
    }
}

}  // namespace

int Convert(int code, int &shift) { return ConvertCode(code, shift); }

void ResetFrame(Frame &f) {
    f = Frame{};
    std::fill(std::begin(f.bitRing), std::end(f.bitRing), 2);
    std::fill(std::begin(f.expRing), std::end(f.expRing), 1.0);
    // Every earlier read was of a slot of preset entries.
    bool invalid = false;
    const char preset = ReadSlot(f.bitRing, f.expRing, invalid);
    std::memset(f.readChar, preset, sizeof f.readChar);
    std::memset(f.readInvalid, invalid ? 1 : 0, sizeof f.readInvalid);
    std::fill(std::begin(f.invalidSum), std::end(f.invalidSum), invalid ? kSlots : 0);
    f.readPos = kRingLength - 1;
    GatherSlots(f, 0, f.slotChar);
    f.stepsSinceLock = kLockHold;
    std::fill(std::begin(f.invalidHistory), std::end(f.invalidHistory), 999);
    f.secsSinceMinError = 999;
    f.tickMinError = 9999;
    f.minError = 9999;
}

void StartChunk(Frame &f) {
    f.charShown = f.errorShown = f.nothingShown = 0;
    f.minError = 9999;
}

char FrameStep(Frame &f, const TenthBit &b, const FrameSettings &s) {
    PushEntry(f, b);
    const int invalid = ReadSlots(f);
    PushHistory(f, invalid);
    const Centre c = CentreOfHistory(f);
    // Output timer: one character every two character periods, once an alignment has
    // been accepted (before that the slot read is not a character).
    const int before = f.outputTimer--;
    if (before <= 1) {
        f.outputTimer = kEmitPeriod;
        if (f.locked) EmitAndFollow(f, s);  // may move the schedule by one character
    }
    Align(f, c);
    // One character of what was decided goes out per step.
    if (f.outCount == 0) return 0;
    const char shown = f.outQueue[f.outHead];
    f.outHead = (f.outHead + 1) % kOutQueue;
    f.outCount--;
    return shown;
}

void SquelchTick(Frame &f, const FrameSettings &s) {
    int secs = f.secsSinceMinError + 1;
    if (secs < s.maxSecsSinceMinError && f.tickMinError <= s.requiredMinErrorForSecs)
        secs = 0;
    else if (secs > 998)
        secs = 999;
    f.secsSinceMinError = secs;
    f.tickMinError = 9999;
}

}  // namespace sitorb
