// Morse code, one table for the library's keyers and for reading: '1' is a dot, '2' a
// dash. The characters are those of ITU-R M.1677-1; the keyers key a few of them
// (and some keys standing for procedure signals) as their callers have always had
// them, and a reader reads those patterns after the recommendation.
#pragma once

namespace coding {

// The code a keyer sends for a character (upper case; "" when it has none): A-Z, 0-9,
// . , : ? / @ as the recommendation has them, and ( as -.--.-, - as -...-, ; as
// -.-.-., ] as ...-.- (end of work), _ as .-... (wait), | as .-.-. (end of message).
const char *MorseKeyed(int c);

// The character a pattern of dots and dashes ('.' and '-', or '1' and '2') reads as
// after the recommendation (A-Z, 0-9 and . , : ? ' - / ( ) " = + @); 0 for none.
int MorseRead(const char *pattern);

}  // namespace coding
