// The two kinds of failure that the outside-service clients raise.
#pragma once

#include <stdexcept>
#include <string>

namespace fitloom {

// A setting that the call needs is empty or unusable; raised before anything is sent.
struct ConfigError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// No connection, a time-out, an error status or an answer that cannot be read.
struct ServiceError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

}  // namespace fitloom
