// Letter case folding for searches: a text and the text searched for are
// compared after both are folded, so "ÉLAN", "Élan" and "élan" match.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace fitloom::text {

// The simple case folding of one code point for ASCII, the Latin blocks
// (Latin-1, Extended-A and -B, Extended Additional), Greek and Cyrillic;
// every other code point is its own fold.
char32_t fold_code_point(char32_t c);

// `s` with every code point folded, as UTF-8. Malformed sequences become
// U+FFFD.
std::string fold(std::string_view s);

// Code points in `s` (malformed bytes count one each).
std::size_t code_points(std::string_view s);

// True when the folded `haystack` contains `folded_needle` (already folded).
bool folded_contains(std::string_view haystack, std::string_view folded_needle);

}  // namespace fitloom::text
