// Multipart bodies split by us, by the rules the transport applies to them.
#include "http/multipart.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

namespace mp = fitloom::http::multipart;

// The outcome of one pass through read(): ok is what parse_deferred returned, and req is the
// request as it stood afterwards, so a test can look at its headers, body and files.
struct Read {
    bool ok;
    httplib::Request req;
};

// Runs the two steps in the order they depend on, on the same request: defer_parsing first, then
// parse_deferred. The result of defer_parsing is not checked here, because requests that are not
// multipart go through this helper too and must still come out with ok set.
Read read(const std::string& type, const std::string& body, const std::string& method = "POST") {
    Read r{false, {}};
    r.req.method = method;
    r.req.headers.emplace("Content-Type", type);
    r.req.body = body;
    mp::defer_parsing(r.req);
    r.ok = mp::parse_deferred(r.req);
    return r;
}

const std::string kB = "XyZ";
// The start of a part, without the blank line that ends its headers. Bodies built from it
// therefore continue with "\r\n" before the content, as in kFile + "\r\nPNG".
const std::string kFile =
    "--XyZ\r\nContent-Disposition: form-data; name=\"files\"; filename=\"a.png\"\r\n";

TEST(Multipart, PartsOfAWellFormedBody) {
    // The length is given because the second byte is NUL; without it the string would stop after
    // "P". The CRLF inside the content must not end the part, since no delimiter follows it.
    std::string binary("P\0N\r\nG", 6);
    Read r = read("multipart/form-data; boundary=" + kB,
                  "preamble\r\n--XyZ\r\ncontent-disposition: form-data; name=\"files\"; "
                  "filename=\"a.png\"\r\ncontent-type:  image/png \r\n\r\n" +
                      binary +
                      "\r\n--XyZ\r\nContent-Disposition: form-data; name=\"name\"\r\n\r\nN\r\n"
                      "--XyZ--\r\nepilogue");
    ASSERT_TRUE(r.ok);
    // Once parsed, the request shows the Content-Type it was sent with, so code that looks at the
    // header afterwards sees no trace of the deferral.
    EXPECT_EQ(r.req.get_header_value("Content-Type"), "multipart/form-data; boundary=XyZ");
    EXPECT_TRUE(r.req.is_multipart_form_data());
    // Two parts only: the text before the first delimiter and after the closing one yields no
    // entry.
    ASSERT_EQ(r.req.files.size(), 2u);
    const auto& file = r.req.files.find("files")->second;
    EXPECT_EQ(file.filename, "a.png");
    EXPECT_EQ(file.content_type, "image/png");
    EXPECT_EQ(file.content, binary);
    EXPECT_EQ(r.req.files.find("name")->second.content, "N");
    EXPECT_EQ(r.req.files.find("name")->second.filename, "");
}

// Header parameters as forms may write them: in any order, names in any
// letter case, values as tokens or quoted strings with backslash escapes.
TEST(Multipart, ParametersInAnyLegalForm) {
    struct Case {
        std::string type;         // the request's Content-Type
        std::string disposition;  // the part's Content-Disposition value
        std::string name;         // "" when the disposition is not read
        std::string filename;
    };
    const std::string kType = "multipart/form-data; boundary=bnd123";
    const std::string kFiles = "form-data; name=\"files\"; filename=\"x.jpg\"";
    const Case cases[] = {
        {kType, kFiles, "files", "x.jpg"},
        {kType + "; charset=utf-8", kFiles, "files", "x.jpg"},
        {"multipart/form-data; BOUNDARY=bnd123", kFiles, "files", "x.jpg"},
        {"multipart/form-data; Boundary=\"bnd123\" ; charset=utf-8", kFiles, "files", "x.jpg"},
        {"multipart/form-data; charset=\"boundary=zzz\"; boundary=bnd123", kFiles, "files",
         "x.jpg"},
        {kType, "form-data; filename=\"x.jpg\"; name=\"files\"", "files", "x.jpg"},
        {kType, "form-data; name=files; filename=plain.jpg", "files", "plain.jpg"},
        {kType, "FORM-DATA;NAME=\"files\";FileName=\"x.jpg\";", "files", "x.jpg"},
        {kType, R"(form-data; name="files"; filename="a\"b.jpg")", "files", "a\"b.jpg"},
        {kType, R"(form-data; name="files"; filename="a\\b;c.jpg")", "files", "a\\b;c.jpg"},
        {kType, R"(form-data; name="files"; filename="C:\photos\x.jpg")", "files",
         R"(C:\photos\x.jpg)"},
        {kType, "form-data; name=\"files\"; filename=\"x.jpg\"; filename*=UTF-8''x%C3%A9.jpg",
         "files", "x.jpg"},
        {kType, "form-data; name=\"name\"", "name", ""},
        // Not a form field, or not a parameter list: the part has no name.
        {kType, "attachment; name=\"files\"; filename=\"x.jpg\"", "", ""},
        {kType, "form-data; name=\"files; filename=\"x.jpg\"", "", ""},
        {kType, "form-data; name=\"files\" x; filename=\"x.jpg\"", "", ""},
        {kType, "form-data; files; filename=\"x.jpg\"", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.type + " / " + c.disposition);
        Read r = read(c.type, "--bnd123\r\nContent-Disposition: " + c.disposition +
                                  "\r\n\r\nPNG\r\n--bnd123--\r\n");
        // A plain failure and continue, not an ASSERT, so that one bad row does not hide the rows
        // after it. It also keeps begin() below from being dereferenced on an empty map.
        if (!r.ok || r.req.files.size() != 1) {
            ADD_FAILURE() << "read: " << r.ok << ", parts: " << r.req.files.size();
            continue;
        }
        // The header must match as written, with its quotes, letter case and extra parameters, and
        // not as a rebuilt "boundary=bnd123".
        EXPECT_EQ(r.req.get_header_value("Content-Type"), c.type);
        const auto& [name, part] = *r.req.files.begin();
        EXPECT_EQ(name, c.name);
        // The name is held twice, as the map's key and inside the part, and the two have to agree,
        // also when both are empty.
        EXPECT_EQ(part.name, c.name);
        EXPECT_EQ(part.filename, c.filename);
        EXPECT_EQ(part.content, "PNG");
    }
}

TEST(Multipart, BodiesTheTransportRefused) {
    // Small differences decide these rows. A body ending in "--XyZ--" without a final CRLF is
    // refused, while the well-formed test above has that CRLF and passes. "--XyZxx" is no
    // delimiter, because neither CRLF nor "--" follows the boundary. "xboundary" must not be taken
    // for "boundary" merely because it ends the same way.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"multipart/form-data", "--x\r\n\r\n"},
        {"multipart/form-data; boundary=", "--\r\n\r\n--\r\n"},
        {"multipart/form-data; boundary=XyZ", ""},
        {"multipart/form-data; boundary=XyZ", "--XyZ\r\n"},
        {"multipart/form-data; boundary=XyZ", kFile + "\r\nPNG"},
        {"multipart/form-data; boundary=XyZ", kFile + "\r\nPNG\r\n--XyZ--"},
        {"multipart/form-data; boundary=XyZ", kFile + "\r\nPNG\r\n--XyZxx\r\n"},
        {"multipart/form-data; boundary=XyZ",
         "--XyZ\r\nX-Long: " + std::string(10000, 'h') + "\r\n\r\nx\r\n--XyZ--\r\n"},
        {"multipart/form-data; boundary=XyZ", R"({"prompt":"p"})"},
        // A boundary that is not in the body, or no boundary parameter.
        {"multipart/form-data; boundary=XyZ; charset=utf-8", "--bnd\r\n\r\nx\r\n--bnd--\r\n"},
        {"multipart/form-data; boundary=\"XyZ", kFile + "\r\nPNG\r\n--XyZ--\r\n"},
        {"multipart/form-data; xboundary=XyZ", kFile + "\r\nPNG\r\n--XyZ--\r\n"},
    };
    for (const auto& [type, body] : cases) {
        // Only the first 60 bytes go into the message, which keeps the row with the 10000-byte
        // header readable when it fails.
        EXPECT_FALSE(read(type, body).ok) << type << " / " << body.substr(0, 60);
    }
}

TEST(Multipart, OtherRequestsAreLeftAlone) {
    // A quoted boundary, and a part without a name (kept under "").
    Read quoted = read("multipart/form-data; boundary=\"XyZ\"",
                       "--XyZ\r\nContent-Disposition: form-data; filename=\"a.png\"\r\n\r\nPNG"
                       "\r\n--XyZ--\r\n");
    ASSERT_TRUE(quoted.ok);
    // The part has a filename but no name, and it is still kept, under the empty key, instead of
    // making the whole body fail.
    EXPECT_EQ(quoted.req.files.count(""), 1u);
    // GET bodies are never read, and other types pass through.
    Read get = read("multipart/form-data; boundary=XyZ", "", "GET");
    // The same type with an empty body is refused for POST in the test above, so it is the method
    // that makes the difference here.
    EXPECT_TRUE(get.ok);
    EXPECT_TRUE(get.req.files.empty());
    Read json = read("application/json", "{}");
    EXPECT_TRUE(json.ok);
    EXPECT_EQ(json.req.body, "{}");
    // A client cannot smuggle the kept type in itself.
    httplib::Request forged;
    forged.method = "POST";
    forged.headers.emplace("Content-Type", "application/json");
    forged.headers.emplace("X-Fitloom-Multipart-Type", "multipart/form-data; boundary=XyZ");
    forged.body = "{}";
    EXPECT_FALSE(mp::defer_parsing(forged));
    // With no multipart Content-Type, nothing was deferred, so this has to succeed without
    // touching the body. If it acted on the header the client sent, "{}" would be read as a
    // multipart body without a delimiter and the result would be false.
    EXPECT_TRUE(mp::parse_deferred(forged));
    EXPECT_EQ(forged.get_header_value("Content-Type"), "application/json");
    EXPECT_EQ(forged.body, "{}");
}

}  // namespace
