// Stored timestamps: UTC without a zone designator.
#pragma once

#include <string>

namespace fitloom::db {

// Current UTC time in the stored form "YYYY-MM-DD HH:MM:SS.ffffff".
std::string utc_now();

// Stored timestamp text to its JSON form: "T" between date and time, the
// fraction only when it is not zero. Empty text gives "".
std::string iso_timestamp(const std::string& stored);

}  // namespace fitloom::db
