#pragma once

// Scrambles text in place, one byte for one: letters, digits and a few punctuation marks are
// replaced by other members of that set; every other byte (CR and LF included) stays.
void Obfuscate(char* data, int length);
