// File names for pictures saved into a folder that the user picked.
#pragma once

#include <string>
#include <string_view>

namespace fitloom::filename_sanitiser {

// A plain base name made from the wished one, safe to join to any folder:
//  - ASCII letters and digits, ".", "-" and "_" are kept, and so are characters
//    beyond ASCII, except invisible ones (controls, format and bidirectional
//    marks, line and paragraph separators) and look-alikes of "/" and "\";
//  - every run of other characters (separators, white space, NUL, controls,
//    punctuation) becomes one "_";
//  - leading "." and "_" and trailing "_" are dropped, so the result is never
//    "." or "..", never hidden, and has no directory part;
//  - the result is cut to limits::kMaxSavedNameBytes bytes on a character
//    boundary, keeping its extension when that is short.
// The result can be empty.
std::string sanitise(std::string_view wished);

// The n-th candidate for a sanitised name: n = 0 is the name itself; n >= 1 is
// the stem, "_", n and the suffix, where the suffix is the last "." and what
// follows it, or ".jpg" when the name has no ".".
std::string candidate_name(const std::string& name, unsigned n);

}  // namespace fitloom::filename_sanitiser
