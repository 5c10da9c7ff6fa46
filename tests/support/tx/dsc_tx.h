// A DSC transmitter for tests, after ITU-R M.493 (MF/HF, 100 baud, 170 Hz shift).
//
// It builds the characters of a call (format specifier, addresses, category,
// telecommands, position, time, frequencies, end of sequence and error-check
// character), the 10-bit symbols with their check bits, the dot pattern and phasing
// sequence, the DX/RX time-diversity order, and keys the bits as continuous-phase
// FSK. It shares no code with the library's decoder.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tsupport::dsc {

// End-of-sequence characters.
constexpr int kEosAckRq = 117;
constexpr int kEosAckBq = 122;
constexpr int kEos = 127;

// A call: format specifier, the characters between it and the end of sequence, the
// end-of-sequence character.
struct Call {
    int format = 0;
    std::vector<int> body;
    int eos = kEos;
};

// Two-digit characters of an MMSI (nine digits and a trailing 0).
std::vector<int> MmsiChars(uint32_t mmsi);
// Position: quadrant (0 NE, 1 NW, 2 SE, 3 SW), latitude and longitude in degrees and minutes.
std::vector<int> PositionChars(int quadrant, int latDeg, int latMin, int lonDeg, int lonMin);
// Time hhmm (UTC).
std::vector<int> TimeChars(int hour, int minute);
// A frequency in units of 100 Hz (six digits: three characters).
std::vector<int> FrequencyChars(int hundredsOfHz);
// Geographic area: quadrant, north-west corner (degrees), extents south and east (degrees).
std::vector<int> AreaChars(int quadrant, int latDeg, int lonDeg, int dLat, int dLon);

Call Distress(uint32_t self, int nature, const std::vector<int> &position, const std::vector<int> &time,
              int subsequentComms);
Call AllShips(int category, uint32_t self, int tc1, int tc2, const std::vector<int> &frequencies);
Call DistressAcknowledgement(uint32_t self, uint32_t distressed, int nature, const std::vector<int> &position,
                             const std::vector<int> &time, int subsequentComms);
Call Individual(uint32_t address, int category, uint32_t self, int tc1, int tc2,
                const std::vector<int> &frequencies, int eos = kEosAckRq);
Call GeographicArea(const std::vector<int> &area, int category, uint32_t self, int tc1, int tc2,
                    const std::vector<int> &frequencies);

// Error-check character: exclusive or of the format specifier (once), the body and
// the end-of-sequence character.
int ErrorCheck(const Call &call);

// Characters as sent: format specifier twice, body, end of sequence, error check.
std::vector<int> Characters(const Call &call);

// The 10-bit word of a character: seven information bits, least significant first,
// then the number of B (0) elements among them in three bits, most significant first.
// Bit k of the result is the k-th bit sent.
unsigned Word(int symbol);

// Words in the order sent: phasing (DX 125 x6, RX 111..104) then the characters
// in time diversity (each RX copy five symbol periods after its DX copy), with two
// more end-of-sequence characters in DX positions at the end.
std::vector<unsigned> Transmission(const Call &call);
// Positions in Transmission() of the DX and RX copies of character k of Characters().
int DxPosition(int k);
int RxPosition(int k);

// The bits sent: `dots` bits of dot pattern (B, Y, B, Y ...) then the words.
std::vector<int> Bits(const std::vector<unsigned> &words, int dots = 200);

// Continuous-phase FSK of the bits at `rate`: Y (1) on centre - 85 Hz, B (0) on
// centre + 85 Hz; `inverted` keys the opposite sense.
std::vector<float> Key(const std::vector<int> &bits, double centre = 1700.0, double rate = 44100.0,
                       double amplitude = 0.5, bool inverted = false);

// Everything at once: the call keyed with leading and trailing silence (seconds),
// after a dot pattern of `dots` bits (20: the short pattern; 200 for a scanning receiver).
std::vector<float> Signal(const Call &call, double leadSeconds = 0.1, double tailSeconds = 0.5, int dots = 20,
                          double amplitude = 0.5, double rate = 44100.0);

}  // namespace tsupport::dsc
