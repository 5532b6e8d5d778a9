// Multipart form bodies read by us: such a body is read as plain bytes into
// one buffer (the transport's own multipart parser cost about 25 ms for a
// 4.4 MB upload), and this splits it into the request's parts with the same
// rules the transport applies, but for the parameters of the Content-Type
// and of each part's Content-Disposition, read in any order and letter case,
// as tokens or quoted strings (which the transport reads only in one form).
#pragma once

#include <httplib.h>

#include <string>

namespace fitloom::http::multipart {

// Before the body is read: a multipart request (POST, PUT, PATCH or DELETE)
// gets a neutral content type, so that its body is read whole, as plain
// bytes; the original type is kept aside. Anything kept aside by the client
// itself is dropped. True when the request is such a request.
bool defer_parsing(httplib::Request& req);

// After the body is read: restores the content type and fills `files` from
// the body. False when the body is not a well-formed multipart body for its
// boundary (the transport answered those with 400).
bool parse_deferred(httplib::Request& req);

}  // namespace fitloom::http::multipart
