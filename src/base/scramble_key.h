#pragma once
// The scramble's default key: one printable ASCII character that every program of the
// system (agent, settings application, monitor, helper tool) must agree on, because each of
// them scrambles or unscrambles the same stored data.

namespace ha {

inline constexpr char kScrambleDefaultKey = 'H';

// The character in use: kScrambleDefaultKey unless a program set another at start-up.
char scrambleDefaultKey();
// For a program whose shared setting names another character. Refuses anything that is not
// printable ASCII (0x21..0x7E) and returns false.
bool setScrambleDefaultKey(char key);

}  // namespace ha
