/*
 * Translates between characters and Morse patterns written as text, with 1 for a dot and 2 for a
 * dash. Both directions search one table whose entries say whether they serve keying, reading or
 * both. A sign can thus be keyed one way and read another: '-' is keyed as 21112, which reads as
 * '='.
 */
#include "coding/morse_code.h"

#include <cstddef>

namespace coding {

namespace {

// Bit flags, so that an entry marked kBoth passes either test.
enum Use { kKeyed = 1, kRead = 2, kBoth = 3 };

struct Entry {
    char c;
    const char *code;
    int use;
};

// The first match wins, so a character or a pattern should appear only once per use. Letters are
// held in upper case only.
constexpr Entry kTable[] = {
    {'A', "12", kBoth},        {'B', "2111", kBoth},      {'C', "2121", kBoth},     {'D', "211", kBoth},
    {'E', "1", kBoth},         {'F', "1121", kBoth},      {'G', "221", kBoth},      {'H', "1111", kBoth},
    {'I', "11", kBoth},        {'J', "1222", kBoth},      {'K', "212", kBoth},      {'L', "1211", kBoth},
    {'M', "22", kBoth},        {'N', "21", kBoth},        {'O', "222", kBoth},      {'P', "1221", kBoth},
    {'Q', "2212", kBoth},      {'R', "121", kBoth},       {'S', "111", kBoth},      {'T', "2", kBoth},
    {'U', "112", kBoth},       {'V', "1112", kBoth},      {'W', "122", kBoth},      {'X', "2112", kBoth},
    {'Y', "2122", kBoth},      {'Z', "2211", kBoth},      {'0', "22222", kBoth},    {'1', "12222", kBoth},
    {'2', "11222", kBoth},     {'3', "11122", kBoth},     {'4', "11112", kBoth},    {'5', "11111", kBoth},
    {'6', "21111", kBoth},     {'7', "22111", kBoth},     {'8', "22211", kBoth},    {'9', "22221", kBoth},
    {'.', "121212", kBoth},    {',', "221122", kBoth},    {':', "222111", kBoth},   {'?', "112211", kBoth},
    {'/', "21121", kBoth},     {'@', "122121", kBoth},
    // Keyed only: the keyers' own keys.
    {'(', "212212", kKeyed},   {'-', "21112", kKeyed},    {';', "212121", kKeyed},  {']', "111212", kKeyed},
    {'_', "12111", kKeyed},    {'|', "12121", kKeyed},
    // Read only: the recommendation's patterns of the rest.
    {'\'', "122221", kRead},   {'-', "211112", kRead},    {'(', "21221", kRead},    {')', "212212", kRead},
    {'"', "121121", kRead},    {'=', "21112", kRead},     {'+', "12121", kRead},
};

// The pattern in '1'/'2' form equals `code`.
bool Same(const char *pattern, const char *code) {
    size_t i = 0;
    for (; pattern[i] != '\0' && code[i] != '\0'; ++i) {
        // Dots and dashes are accepted as well as digits: ".-" and "12" both match A.
        const char p = pattern[i] == '.' ? '1' : pattern[i] == '-' ? '2' : pattern[i];
        if (p != code[i]) return false;
    }
    // Both must end together, or "1" would match the start of "12".
    return pattern[i] == '\0' && code[i] == '\0';
}

}  // namespace

const char *MorseKeyed(int c) {
    for (const Entry &e : kTable)
        if (e.c == c && (e.use & kKeyed)) return e.code;
    // An empty string, not null, for a character that has no keyed pattern.
    return "";
}

int MorseRead(const char *pattern) {
    if (pattern == nullptr || pattern[0] == '\0') return 0;
    for (const Entry &e : kTable)
        if ((e.use & kRead) && Same(pattern, e.code)) return static_cast<unsigned char>(e.c);
    return 0;
}

}  // namespace coding
