/*
 * Builds a complete HTML page around a failure reason and a log path, and returns it as a data
 * address that needs no server to load.
 */
#include "window/failure_page.h"

#include "text/base64.h"

namespace fitloom::window {

namespace {

// Works in a single pass over the input, so the & of an inserted entity is not escaped again: a<b
// & c becomes a&lt;b &amp; c. Bytes of multi-byte UTF-8 characters fall to the default case and
// pass unchanged.
std::string escaped(std::string_view s) {
    std::string out;
    for (char c : s) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            default:
                out += c;
        }
    }
    return out;
}

}  // namespace

std::string failure_page(std::string_view reason, std::string_view log_path) {
    std::string html =
        "<!doctype html><html lang=\"en\"><meta charset=\"utf-8\"><title>Fitloom Studio</title>"
        "<style>body{font:15px/1.5 system-ui,sans-serif;margin:56px;max-width:620px;"
        "color:#2b2521;background:#f5f1ea}h1{font:600 24px Georgia,serif}"
        "code{background:#ebe4d8;padding:1px 5px;border-radius:4px}</style>"
        "<h1>Fitloom Studio could not start</h1><p><code>" +
        escaped(reason) +
        "</code></p><p>Another program, or another copy of the studio, may be using its port "
        "or its data folder; or the data folder cannot be written. Close the other copy, or "
        "start the studio with another <code>--port</code>, then open it again.</p>"
        "<p>The log: <code>" +
        escaped(log_path) + "</code></p></html>";
    // Base64 keeps the markup from being read as address syntax; the # of the style colours would
    // otherwise start a fragment.
    return "data:text/html;charset=utf-8;base64," + base64::encode(html);
}

}  // namespace fitloom::window
