// One fixture interface for every decoder family's tests: init, reset, tune, feed,
// read text. Each family fills one FamilyFixture (tests/support/family_<name>.cpp)
// and declares its function here; signal tests use it to drive a decoder the way
// its worker does, and tests that run over every family (the false-positive table
// in tests/signal/families/) take it from their table.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace tsupport {

struct FamilyFixture {
    const char *name;
    double rate;   // samples per second the decoder takes
    double scale;  // feed takes samples of this scale (32768: 16-bit units) from -1..1
    int chunk;     // samples per feed call, as the family's worker hands them
    // Once per program, before anything else (the family's allocations).
    std::function<void()> init;
    // Fresh decoding state on the decoder number, with the family's default switches.
    std::function<void(int decoder)> reset;
    // Audio centre (Hz) of the signal; 0 for the family's default.
    std::function<void(int decoder, double centre)> tune;
    // One chunk of samples, already scaled.
    std::function<void(int decoder, const float *samples, int count)> feed;
    // The messages in what the decoder wrote to its ring (status lines left out).
    std::function<std::vector<std::string>(const std::string &text)> messages;
};

FamilyFixture DscFixture();
FamilyFixture SitorBFixture();
FamilyFixture AcarsFixture();
FamilyFixture AleFixture();
FamilyFixture FaxFixture();
FamilyFixture SstvFixture();

// Initialises (once per program and family), resets and tunes the decoder, feeds
// the samples (-1..1 at the family's rate) in the family's chunks, and returns the
// text on the ring (empties it first).
std::string RunFixture(const FamilyFixture &f, const std::vector<float> &samples, int decoder = 0,
                       double centre = 0);

// Samples already scaled to 16-bit units, clipped, as the families that take 16-bit
// blocks hand them in.
std::vector<int16_t> Pcm16(const float *samples, int count);
// The events a family collected (its messages), leaving none.
std::vector<std::string> TakeEvents(std::vector<std::string> &events);

// Feeds samples (-1..1) in the family's chunks, scaled as the family takes them.
void FeedFixture(const FamilyFixture &f, int decoder, const std::vector<float> &samples);

}  // namespace tsupport
