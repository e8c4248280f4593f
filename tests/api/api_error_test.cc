/*
 * Checks how ApiError turns its status, code and message into text and an unauthorized flag, and
 * how ParseError builds one from an HTTP status and a body. A code appears in the text only when
 * the body is a JSON object whose error field is a non-empty string and whose message, if present,
 * is a string. Any other body, whether malformed, cut short, of the wrong kind or not JSON at all,
 * leaves the code empty and stores the raw body, trimmed of white space, as the message. Only
 * status 401 counts as unauthorized, whatever the code says.
 */
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "api/client.h"
#include "api/types.h"

namespace ulvane::api {
namespace {

// Error() gives "code: message" whenever the code is non-empty, even with an empty message
// ("forbidden: "). Without a code it gives "http " plus the status and drops the message.
TEST(ApiErrorTest, TextAndUnauthorized) {
  struct Case {
    int status;
    std::string code;
    std::string message;
    std::string want;
    bool unauthorized;
  };
  // The third case shows that a 401 is unauthorized even without a code, and that its message
  // never reaches the text.
  const Case cases[] = {
      {401, "unauthorized", "invalid token", "unauthorized: invalid token", true},
      {403, "forbidden", "", "forbidden: ", false},
      {401, "", "ignored without a code", "http 401", true},
      {502, "", "", "http 502", false},
      {0, "", "", "http 0", false},
  };
  for (const Case& c : cases) {
    ApiError e;
    e.status = c.status;
    e.code = c.code;
    e.message = c.message;
    EXPECT_EQ(e.Error(), c.want);
    EXPECT_EQ(e.Unauthorized(), c.unauthorized) << c.status;
  }
}

TEST(ParseErrorTest, StatusAndBody) {
  const std::string json_body = R"({"error":"unauthorized","message":"invalid agent token"})";
  const std::string html = "\n<html><body><h1>502 Bad Gateway</h1></body></html>\r\n";
  struct Case {
    const char* name;
    int status;
    std::string body;
    std::string text;
    std::string code;
    std::string message;
    bool unauthorized;
  };
  // Cases in pairs: the same JSON body under 401 and 403 differs only in Unauthorized. Each
  // non-object, null, numeric or cut-short error field, and each wrong message kind, falls back to
  // "http N" with the trimmed body kept. Key names match without regard to case.
  const Case cases[] = {
      {"401 with JSON body", 401, json_body, "unauthorized: invalid agent token", "unauthorized",
       "invalid agent token", true},
      {"403 same body", 403, json_body, "unauthorized: invalid agent token", "unauthorized",
       "invalid agent token", false},
      {"502 HTML page", 502, html, "http 502", "",
       "<html><body><h1>502 Bad Gateway</h1></body></html>", false},
      {"500 error only", 500, R"({"error":"internal"})", "internal: ", "internal", "", false},
      {"500 message only", 500, " {\"message\":\"boom\"}\n", "http 500", "",
       R"({"message":"boom"})", false},
      {"500 empty error", 500, R"({"error":"","message":"boom"})", "http 500", "",
       R"({"error":"","message":"boom"})", false},
      {"500 null error", 500, R"({"error":null,"message":"boom"})", "http 500", "",
       R"({"error":null,"message":"boom"})", false},
      {"500 numeric error", 500, R"({"error":42,"message":"boom"})", "http 500", "",
       R"({"error":42,"message":"boom"})", false},
      {"500 code then cut", 500, R"({"error":"internal","message":"bo)", "http 500", "",
       R"({"error":"internal","message":"bo)", false},
      {"500 code but wrong message kind", 500, R"({"error":"internal","message":[]})", "http 500",
       "", R"({"error":"internal","message":[]})", false},
      {"500 null body", 500, "null", "http 500", "", "null", false},
      {"unicode white space trimmed", 500, "\u00a0\u3000 oops \u2029\t", "http 500", "", "oops",
       false},
      {"204 empty", 204, "", "http 204", "", "", false},
      {"302 without location", 302, "", "http 302", "", "", false},
      {"case-folded keys", 400, R"({"Error":"bad_request","MESSAGE":"no"})", "bad_request: no",
       "bad_request", "no", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The error's own message is the ApiError text, so callers can log it directly.
    const base::Error err = ParseError(c.status, c.body);
    EXPECT_EQ(err.message(), c.text);
    // After wrapping with "sync", As<ApiError> still finds the detail beneath the added layer.
    const ApiError* detail = err.Wrap("sync").As<ApiError>();
    ASSERT_NE(detail, nullptr);
    EXPECT_EQ(detail->status, c.status);
    EXPECT_EQ(detail->code, c.code);
    EXPECT_EQ(detail->message, c.message);
    EXPECT_EQ(detail->Error(), c.text);
    EXPECT_EQ(detail->Unauthorized(), c.unauthorized);
  }
}

// Decoding is field by field: a type mismatch in one field fails the body but keeps fields already
// decoded, while a syntax error discards everything.
TEST(ParseErrorTest, ContextAsDecodingLeftIt) {
  // A wrong kind elsewhere still leaves the well-formed context in place ...
  const base::Error wrong = ParseError(500, R"({"error":1,"context":{"request":"r-1"}})");
  ASSERT_NE(wrong.As<ApiError>(), nullptr);
  EXPECT_EQ(wrong.As<ApiError>()->context,
            (std::map<std::string, std::string>{{"request", "r-1"}}));
  // ... while a syntax error leaves nothing.
  const base::Error cut = ParseError(500, R"({"error":"x","context":{"request":"r-1"})");
  ASSERT_NE(cut.As<ApiError>(), nullptr);
  EXPECT_TRUE(cut.As<ApiError>()->context.empty());
  EXPECT_EQ(cut.As<ApiError>()->message, R"({"error":"x","context":{"request":"r-1"})");
}

}  // namespace
}  // namespace ulvane::api
