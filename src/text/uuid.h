// Random identifiers for stored files.
#pragma once

#include <string>

namespace fitloom {

// 32 lower-case hexadecimal digits of a fresh random (version 4) UUID, without
// hyphens. Taken from the kernel's random source; throws std::system_error
// when that cannot be read.
std::string random_hex_uuid();

}  // namespace fitloom
