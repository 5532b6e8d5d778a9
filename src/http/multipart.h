// Multipart form bodies read by us: the transport reads such a body as plain
// bytes into one buffer (its own multipart parser cost about 25 ms for a
// 4.4 MB upload), and this splits it into the request's parts with the same
// rules the transport applies.
#pragma once

#include <httplib.h>

#include <string>

namespace fitloom::http::multipart {

// Before the transport reads the body: a multipart request (POST, PUT, PATCH
// or DELETE) gets a neutral content type, so that its body arrives whole in
// `body`; the original type is kept aside. Anything kept aside by the client
// itself is dropped. The body's buffer is made once, for its announced length
// when that is at most `max_body`.
void defer_parsing(httplib::Request& req, std::size_t max_body);

// After the body is read: restores the content type and fills `files` from
// the body. False when the body is not a well-formed multipart body for its
// boundary (the transport answered those with 400).
bool parse_deferred(httplib::Request& req);

}  // namespace fitloom::http::multipart
