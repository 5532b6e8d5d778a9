// Keeps secrets out of what the program writes: a service that quotes our
// API key back in an answer must not get it into a log line or a message.
#pragma once

#include <string>
#include <string_view>

namespace fitloom {

// `text` with every occurrence of `secret` replaced by "***" (unchanged when
// the secret is empty). Answers are JSON, whose strings may spell a
// character as an escape ("\/" for "/", "\u0041" for "A"): an occurrence
// written with such escapes is replaced too, since parsing the answer would
// turn it back into the secret itself.
std::string redact(std::string text, std::string_view secret);

}  // namespace fitloom
