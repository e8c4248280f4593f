/*
 * Tests the decoders for the sync response and the API error body by feeding them JSON texts and
 * checking what they yield or the exact message they fail with. Most tests run tables of cases
 * through ExpectDecodes, which compares the desired version, the report flag and the decoded
 * desired state. The PrintTo overloads make gtest print those states readably when a comparison
 * fails. The cases cover case-insensitive member names with the two non-ASCII folds (U+017F to s,
 * U+212A to k), later members replacing earlier ones, skipping a desired state whose bytes match a
 * held digest, repair of strings into valid UTF-8, error messages with offsets or member paths,
 * and nesting a million levels deep.
 */
#include "api/decode.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <ostream>
#include <string>

namespace ulvane::api {

// Readable failure output for the records compared below.
void PrintTo(const DesiredState& s, std::ostream* os) {
  *os << "{repo_root=" << ::testing::PrintToString(s.repo_root)
      << " authorized_keys_path=" << ::testing::PrintToString(s.authorized_keys_path) << " repos=[";
  // Each repository prints "absent" for a missing quota, so a missing quota and a quota of 0 look
  // different in failure output.
  for (const auto& r : s.repositories) {
    *os << "{dir=" << ::testing::PrintToString(r.directory) << " kind=" << r.kind
        << " state=" << r.state
        << " quota=" << (r.quota_bytes ? std::to_string(*r.quota_bytes) : "absent") << " keys=[";
    for (const auto& k : r.keys) {
      *os << "{" << ::testing::PrintToString(k.name) << " " << k.access_mode << " "
          << ::testing::PrintToString(k.public_key) << "}";
    }
    *os << "]}";
  }
  *os << "] destroy=" << ::testing::PrintToString(s.destroy) << "}";
}
// A packed state prints as the state it unpacks to. Both overloads sit in ulvane::api, outside the
// anonymous namespace, so gtest finds them by argument-dependent lookup for the library's own
// types.
void PrintTo(const PackedState& s, std::ostream* os) {
  PrintTo(s.Unpack(), os);
}

namespace {

// The expected outcome of one decode. The defaults (version 0, no report, no desired state) are
// what "null", "{}" and bodies holding only unknown or nulled members decode to.
struct Want {
  int64_t version = 0;
  bool report = false;
  std::optional<DesiredState> desired;
};

// The trace puts the body on every failure inside. The assertion stops the check before got is
// dereferenced when decoding failed, and prints the decoder's message. desired_is_held and the
// digest are not compared here; the held-digest test checks those.
void ExpectDecodes(const std::string& body, const Want& want) {
  SCOPED_TRACE("body " + ::testing::PrintToString(body));
  auto got = DecodeSyncResponse(body);
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(got->desired_version, want.version);
  EXPECT_EQ(got->want_report, want.report);
  EXPECT_EQ(got->desired, want.desired);
}

// Builds a state with only repo_root set and every other field left default.
DesiredState RootOnly(std::string root) {
  DesiredState s;
  s.repo_root = std::move(root);
  return s;
}

// Each case maps a body to the expected version, report flag and desired state. The groups are
// whitespace and null, name folding, near-miss keys, skipped unknown members, member order and
// integer limits.
TEST(DecodeSyncResponseTest, TopLevelMembers) {
  const int64_t max = std::numeric_limits<int64_t>::max();
  const int64_t min = std::numeric_limits<int64_t>::min();
  struct Case {
    std::string body;
    Want want;
  };
  // Rules shown below: a member that appears again replaces the earlier one, and null resets it to
  // its default, with "desired" becoming absent. Inside the state, a repeated list replaces the
  // earlier one rather than appending to it. "-0" decodes to version 0.
  const Case cases[] = {
      {R"({"desired_version":7,"want_report":true})", {7, true, std::nullopt}},
      {"null", {}},
      {" \t\r\n null \n", {}},
      {"{}", {}},
      {" { } ", {}},
      // Case-insensitive matching, also through the two non-ASCII folds and escapes.
      {R"({"Want_Report":true})", {0, true, std::nullopt}},
      {R"({"WANT_REPORT":true,"DESIRED_VERSION":3})", {3, true, std::nullopt}},
      {R"({"want\u005FRepor\u0074":true})", {0, true, std::nullopt}},
      {"{\"desired\":{\"repo_root\":\"/a\"}}", {0, false, RootOnly("/a")}},
      {"{\"de\xc5\xbfired\":{\"repo_root\":\"/a\"}}", {0, false, RootOnly("/a")}},
      {R"({"de\u017Fired":{"repo_root":"/a"}})", {0, false, RootOnly("/a")}},
      {R"({"desired":{"repositories":[{"\u212Aeys":[{"name":"n"}]}]}})",
       {0, false, DesiredState{"", "", {{"", "", "", std::nullopt, {{"n", "", ""}}}}, {}}}},
      {"{\"desired\":{\"repositories\":[{\"\xe2\x84\xaa"
       "EYS\":[{}]}]}}",
       {0, false, DesiredState{"", "", {{"", "", "", std::nullopt, {{}}}}, {}}}},
      // Near misses are unknown keys.
      {R"({"wantreport":true,"want_report ":true,"want-report":true})", {}},
      {"{\"want_report\\u0000\":true,\"\xc5\xbfwant_report\":true}", {}},
      {R"({"want_repor\u212a":true})", {}},  // U+212A folds to k only
      // Unknown members are skipped whatever they hold, as long as it is JSON.
      {R"({"x":1e400,"y":{"z":[true,null,-0.5e-7,"\ud800",{}],"":""},"want_report":true})",
       {0, true, std::nullopt}},
      {"{\"note\":\"\xff\x7f\",\"desired_version\":1}", {1, false, std::nullopt}},
      // Document order: later members replace earlier ones, null resets.
      {R"({"desired_version":1,"desired_version":2})", {2, false, std::nullopt}},
      {R"({"want_report":true,"WANT_REPORT":false})", {}},
      {R"({"WANT_REPORT":false,"want_report":true})", {0, true, std::nullopt}},
      {R"({"desired_version":5,"desired_version":null})", {}},
      {R"({"want_report":true,"want_report":null})", {}},
      {R"({"desired":{"repo_root":"/a"},"desired":null})", {}},
      {R"({"desired":{"repo_root":"/a"},"desired":{"authorized_keys_path":"k"}})",
       {0, false, DesiredState{"", "k", {}, {}}}},
      {R"({"desired":{}})", {0, false, DesiredState{}}},
      // Within the state too, lists and texts alike.
      {R"({"desired":{"repositories":[{"directory":"a","keys":[{"name":"k","public_key":"x"}]}],)"
       R"("repositories":[{"directory":"b","state":"active"}]}})",
       {0, false, DesiredState{"", "", {{"b", "", "active", std::nullopt, {}}}, {}}}},
      {R"({"desired":{"repositories":[{"directory":"a"}],"repositories":null,"destroy":["x"],)"
       R"("destroy":null,"repo_root":"/r","repo_root":"/s","destroy":["y","z"]}})",
       {0, false, DesiredState{"/s", "", {}, {"y", "z"}}}},
      // Integer limits.
      {R"({"desired_version":9223372036854775807})", {max, false, std::nullopt}},
      {R"({"desired_version":-9223372036854775808})", {min, false, std::nullopt}},
      {R"({"desired_version":-0})", {}},
  };
  // ExpectDecodes adds each body to the trace, so a failing case can be told from the others.
  for (const Case& c : cases) ExpectDecodes(c.body, c.want);
}

// One full state exercises null elements, present but zero or negative quotas, folded key names
// with unfolded values, and unknown members inside a key.
TEST(DecodeSyncResponseTest, DesiredStateInFull) {
  const std::string body = R"({
    "desired_version": 12,
    "desired": {
      "repo_root": "/srv/borg",
      "authorized_keys_path": "/home/borg/.ssh/authorized_keys",
      "repositories": [
        {"directory": "web-1", "kind": "borg", "state": "active", "quota_bytes": 0,
         "keys": [{"name": "laptop", "access_mode": "append_only", "public_key": "ssh-ed25519 AAAA x"},
                  null,
                  {"NAME": "\u212Aey", "unknown": [1, 2]}]},
        {"directory": "db-1", "state": "disabled", "quota_bytes": null, "keys": null},
        {"directory": "old", "quota_bytes": -5, "keys": []},
        null
      ],
      "destroy": ["gone", null, ""]
    }
  })";
  DesiredState want;
  want.repo_root = "/srv/borg";
  want.authorized_keys_path = "/home/borg/.ssh/authorized_keys";
  // A null repository element in the body becomes a default repository here, so the list keeps
  // four entries in body order.
  want.repositories = {
      {"web-1",
       "borg",
       "active",
       0,
       {{"laptop", "append_only", "ssh-ed25519 AAAA x"}, {}, {"\u212Aey", "", ""}}},
      {"db-1", "", "disabled", std::nullopt, {}},
      {"old", "", "", -5, {}},
      {},
  };
  // Null entries in destroy become empty strings, so the list keeps three entries rather than
  // dropping any.
  want.destroy = {"gone", "", ""};
  ExpectDecodes(body, {12, false, want});

  // Without the members, lists are empty and the quota absent.
  DesiredState bare;
  // A repository given only a directory has an empty kind and state and no quota. "destroy": null
  // leaves the list empty.
  bare.repositories = {{"d", "", "", std::nullopt, {}}};
  ExpectDecodes(R"({"desired":{"repositories":[{"directory":"d"}],"destroy":null}})",
                {0, false, bare});
}

// The digest covers exactly the bytes of the last "desired" member's value, and equal bytes
// leave the state undecoded; anything else is decoded as without a held digest.
TEST(DecodeSyncResponseTest, DesiredStateSpeltAsHeldIsNotDecoded) {
  // The held digest is taken over these exact bytes, so only a byte-identical value in the body
  // counts as held.
  const std::string held_text = R"({"repo_root":"/srv","repositories":[{"directory":"a"}]})";
  // Sha256 yields a value that can be empty, so the assertion guards the later &*held.
  const auto held = sys::Sha256(held_text);
  ASSERT_TRUE(held.has_value());
  DesiredState decoded = RootOnly("/srv");
  decoded.repositories = {{"a", "", "", std::nullopt, {}}};
  // The same state as held_text, but with one extra space after the brace, so its digest differs
  // and the state is decoded.
  const std::string spaced = R"({ "repo_root":"/srv","repositories":[{"directory":"a"}]})";
  const std::string other = R"({"repo_root":"/other"})";
  struct Case {
    std::string name;
    std::string body;
    bool given_held;
    std::optional<DesiredState> desired;
    bool is_held;
    std::optional<std::string> digest_of;  // the text whose digest the answer reports
  };
  // Whitespace around the value stays out of the digest. A digest is reported even when none is
  // held. Only the last "desired" member decides the outcome, and a final null leaves no digest
  // and no state.
  const Case cases[] = {
      {"same bytes", R"({"desired_version":7,"desired":)" + held_text + "}", true, std::nullopt,
       true, held_text},
      {"same bytes, white space around", "{\"desired\":\n " + held_text + " \n}", true,
       std::nullopt, true, held_text},
      {"same bytes, no digest given", R"({"desired":)" + held_text + "}", false, decoded, false,
       held_text},
      {"an equal state spelt otherwise", R"({"desired":)" + spaced + "}", true, decoded, false,
       spaced},
      {"another state", R"({"desired":)" + other + "}", true, RootOnly("/other"), false, other},
      {"held, then replaced", R"({"desired":)" + held_text + R"(,"desired":)" + other + "}", true,
       RootOnly("/other"), false, other},
      {"replaced by the held", R"({"desired":)" + other + R"(,"desired":)" + held_text + "}", true,
       std::nullopt, true, held_text},
      {"held, then null", R"({"desired":)" + held_text + R"(,"desired":null})", true, std::nullopt,
       false, std::nullopt},
      {"no desired state", R"({"desired_version":7})", true, std::nullopt, false, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Passing nullptr means no held digest, so the state is always decoded.
    auto got = DecodeSyncResponse(c.body, c.given_held ? &*held : nullptr);
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(got->desired, c.desired);
    EXPECT_EQ(got->desired_is_held, c.is_held);
    // digest_of names the text whose SHA-256 the answer must report; when it is empty, no digest
    // may be reported.
    if (c.digest_of) {
      EXPECT_EQ(got->desired_digest, sys::Sha256(*c.digest_of).value());
    } else {
      EXPECT_FALSE(got->desired_digest.has_value());
    }
  }

  // Bytes that match are still checked: a broken answer fails whatever it holds.
  auto broken = DecodeSyncResponse(R"({"desired":)" + held_text + ",}", &*held);
  ASSERT_FALSE(broken.has_value());
  // A wrong kind elsewhere in the answer still fails it.
  auto wrong = DecodeSyncResponse(R"({"desired":)" + held_text + R"(,"want_report":1})", &*held);
  ASSERT_FALSE(wrong.has_value());
  // The wrong kind is reported with the member name as its path, as when no digest is held.
  EXPECT_EQ(wrong.error().message(), "want_report: expected boolean, got number");
}

// Each JSON string is placed as the repo_root value, and the decoded root must equal want byte for
// byte.
TEST(DecodeSyncResponseTest, StringsBecomeValidUTF8) {
  struct Case {
    std::string json;  // a JSON string literal, quotes included
    std::string want;
  };
  const Case cases[] = {
      {R"("plain")", "plain"},
      {R"("\"\\\/\b\f\n\r\t")", "\"\\/\b\f\n\r\t"},
      {R"("\u00e9\u00E9\u20AC")", "\u00e9\u00e9\u20ac"},
      {R"("\u0000")", std::string("\0", 1)},
      {R"("\ud83d\ude00")", "\U0001F600"},
      {"\"\xf0\x9f\x98\x80 caf\xc3\xa9\x7f\"", "\U0001F600 caf\u00e9\x7f"},
      // Unpaired surrogate escapes: one U+FFFD each, the next character read on its own.
      {R"("\ud800")", "\uFFFD"},
      {R"("\ud800x")", "\uFFFDx"},
      {R"("\udc00\ud800")", "\uFFFD\uFFFD"},
      {R"("\ud800\ud800\udc00")", "\uFFFD\U00010000"},
      {R"("\ud800\u0041")", "\uFFFDA"},
      {R"("\ude00\ud83d")", "\uFFFD\uFFFD"},
      {R"("\ud800\n")", "\uFFFD\n"},
      // Invalid UTF-8: one U+FFFD per byte.
      {"\"\xff\"", "\uFFFD"},
      {"\"a\xe2\x82z\"", "a\uFFFD\uFFFDz"},
      {"\"\xc0\xaf\"", "\uFFFD\uFFFD"},
      {"\"\xed\xa0\x80\"", "\uFFFD\uFFFD\uFFFD"},
      {"\"\xf4\x90\x80\x80\"", "\uFFFD\uFFFD\uFFFD\uFFFD"},
      {"\"\xe2\x82\"", "\uFFFD\uFFFD"},  // cut sequence right before the closing quote
  };
  for (const Case& c : cases) {
    // Each case decodes with version 0, no report and only repo_root set.
    ExpectDecodes(R"({"desired":{"repo_root":)" + c.json + "}}", {0, false, RootOnly(c.want)});
  }
}

// Syntax errors give a zero-based byte offset. Wrong kinds give the member's path instead of an
// offset.
TEST(DecodeSyncResponseTest, FailuresSayWhatAndWhere) {
  struct Case {
    std::string body;
    std::string want;
  };
  // At the end of input, the offset equals the body length: "  \n" gives 3, and
  // {"desired_version":7 is 20 bytes. Some offending bytes are shown in hex, such as the BOM's
  // 0xef, form feed 0x0c (not JSON whitespace) and the apostrophe 0x27. In "01", the number ends
  // after 0, so '1' is seen after the pair. 1.0 and 1e3 are refused as integers even though their
  // values are whole, and their text is echoed. The last group shows that the whole body is parsed
  // before any wrong kind is reported.
  const Case cases[] = {
      // Syntax: empty, cut short, trailing data, malformed tokens.
      {"", "unexpected end of input at offset 0"},
      {"  \n", "unexpected end of input at offset 3"},
      {R"({"desired_version":7)", "unexpected end of input at offset 20"},
      {R"({"want_report":tr)", "unexpected end of input at offset 17"},
      {R"({"desired":{"destroy":["a)", "unexpected end of input at offset 25"},
      {R"({"a":"\u12)", "unexpected end of input at offset 10"},
      {R"({"a":1}x)", "invalid character 'x' after top-level value at offset 7"},
      {R"({}{})", "invalid character '{' after top-level value at offset 2"},
      {"\xef\xbb\xbf{}", "invalid character 0xef looking for beginning of value at offset 0"},
      {"\f{}", "invalid character 0x0c looking for beginning of value at offset 0"},
      {R"({"a":01})", "invalid character '1' after object key:value pair at offset 6"},
      {R"({"a":-})", "invalid character '}' in numeric literal at offset 6"},
      {R"({"a":1.})", "invalid character '}' in numeric literal at offset 7"},
      {R"({"a":1e+})", "invalid character '}' in numeric literal at offset 8"},
      {R"({"a":.5})", "invalid character '.' looking for beginning of value at offset 5"},
      {R"({"a":+1})", "invalid character '+' looking for beginning of value at offset 5"},
      {R"({"a":tru})", "invalid character '}' in literal true at offset 8"},
      {R"({"a":True})", "invalid character 'T' looking for beginning of value at offset 5"},
      {R"({"a":'x'})", "invalid character 0x27 looking for beginning of value at offset 5"},
      {"{\"a\":\"x\ny\"}", "control character 0x0a in string at offset 7"},
      {"{\"a\":\"\x01\"}", "control character 0x01 in string at offset 6"},
      {R"({"a":"\q"})", "invalid character 'q' in string escape code at offset 7"},
      {R"({"a":"\u12g4"})",
       "invalid character 'g' in \\u hexadecimal character escape at offset 10"},
      {R"({"a":1,})",
       "invalid character '}' looking for beginning of object key string at offset 7"},
      {R"({"a" 1})", "invalid character '1' after object key at offset 5"},
      {R"({a:1})", "invalid character 'a' looking for beginning of object key string at offset 1"},
      {R"({"a":[1,]})", "invalid character ']' looking for beginning of value at offset 8"},
      {R"({"a":[1 2]})", "invalid character '2' after array element at offset 8"},
      {R"({"a":{"b":1]})", "invalid character ']' after object key:value pair at offset 11"},
      // Wrong kinds, with the member's place.
      {"[]", "expected object, got array"},
      {R"("x")", "expected object, got string"},
      {"0", "expected object, got number"},
      {R"({"desired_version":"7"})", "desired_version: expected integer, got string"},
      {R"({"desired_version":1.5})", "desired_version: expected integer, got number 1.5"},
      {R"({"desired_version":1.0})", "desired_version: expected integer, got number 1.0"},
      {R"({"desired_version":1e3})", "desired_version: expected integer, got number 1e3"},
      {R"({"desired_version":true})", "desired_version: expected integer, got boolean"},
      {R"({"desired_version":9223372036854775808})",
       "desired_version: integer 9223372036854775808 out of 64-bit range"},
      {R"({"desired_version":-9223372036854775809})",
       "desired_version: integer -9223372036854775809 out of 64-bit range"},
      {R"({"want_report":"true"})", "want_report: expected boolean, got string"},
      {R"({"Want_Report":1})", "want_report: expected boolean, got number"},
      {R"({"desired":[]})", "desired: expected object, got array"},
      {R"({"desired":"x"})", "desired: expected object, got string"},
      {R"({"desired":{"repositories":{}}})", "desired.repositories: expected array, got object"},
      {R"({"desired":{"repositories":[{},{"keys":[{"name":5}]}]}})",
       "desired.repositories[1].keys[0].name: expected string, got number"},
      {R"({"desired":{"repositories":[{"quota_bytes":"1"}]}})",
       "desired.repositories[0].quota_bytes: expected integer, got string"},
      {R"({"desired":{"destroy":["a",false]}})",
       "desired.destroy[1]: expected string, got boolean"},
      // The first wrong kind is the one reported; any syntax error takes precedence.
      {R"({"want_report":1,"desired_version":"x"})", "want_report: expected boolean, got number"},
      {R"({"want_report":1,)", "unexpected end of input at offset 17"},
      {"[1,2", "unexpected end of input at offset 4"},
      {R"({"desired_version":"x"} x)", "invalid character 'x' after top-level value at offset 24"},
  };
  // Every body must fail, and the message must match exactly. The body is printed on failure
  // because there is no trace here.
  for (const Case& c : cases) {
    auto got = DecodeSyncResponse(c.body);
    ASSERT_FALSE(got.has_value()) << "body " << ::testing::PrintToString(c.body);
    EXPECT_EQ(got.error().message(), c.want) << "body " << ::testing::PrintToString(c.body);
  }
}

// A 100-digit number is out of range, and the message shows only its first 40 digits followed by
// "...".
TEST(DecodeSyncResponseTest, LongNumberShownShortened) {
  const std::string digits(100, '9');
  auto got = DecodeSyncResponse(R"({"desired_version":)" + digits + "}");
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(),
            "desired_version: integer " + std::string(40, '9') + "... out of 64-bit range");
}

// Nesting lives on the heap, never on the call stack: a million levels must neither overflow
// nor be refused when well-formed and skipped.
TEST(DecodeSyncResponseTest, DeepNestingIsSkippedOrRejected) {
  // A million levels is far deeper than recursive descent could go on a typical thread stack.
  constexpr size_t kDepth = 1'000'000;
  const std::string arrays = std::string(kDepth, '[') + std::string(kDepth, ']');
  std::string objects;
  // Each level adds six bytes ({"a": and its closing brace), so this reservation holds the whole
  // text without regrowing.
  objects.reserve(kDepth * 7);
  for (size_t i = 0; i < kDepth; ++i) objects += R"({"a":)";
  objects += "1";
  objects.append(kDepth, '}');

  // A nested value under an unknown key is skipped, and the members after it still apply.
  ExpectDecodes(R"({"x":)" + arrays + R"(,"want_report":true})", {0, true, std::nullopt});
  ExpectDecodes(R"({"x":)" + objects + R"(,"desired_version":4})", {4, false, std::nullopt});
  // A top-level object whose only member "a" is unknown decodes to all defaults.
  ExpectDecodes(objects, {});

  struct Case {
    std::string body;
    std::string want;
  };
  // {"x": is 5 bytes, so the '}' after a million '[' sits at offset 1000005. {"desired": is 11
  // bytes, so the second '{' is at offset 12, where a key string was expected. A well-formed deep
  // array as repositories[0] fails only on its kind.
  const Case cases[] = {
      {std::string(kDepth, '['), "unexpected end of input at offset 1000000"},
      {arrays, "expected object, got array"},
      {objects.substr(0, objects.size() - 1),
       "unexpected end of input at offset " + std::to_string(objects.size() - 1)},
      {R"({"x":)" + std::string(kDepth, '[') + "}",
       "invalid character '}' looking for beginning of value at offset 1000005"},
      {R"({"desired":{"repositories":[)" + arrays + "]}}",
       "desired.repositories[0]: expected object, got array"},
      {R"({"desired":)" + std::string(kDepth, '{'),
       "invalid character '{' looking for beginning of object key string at offset 12"},
  };
  // The expected message is printed if decoding unexpectedly succeeds.
  for (const Case& c : cases) {
    auto got = DecodeSyncResponse(c.body);
    ASSERT_FALSE(got.has_value()) << c.want;
    EXPECT_EQ(got.error().message(), c.want);
  }
}

// DecodeApiError fills the ApiError passed in and returns a status. A null context value becomes
// an empty string, and the unknown "extra" member is skipped.
TEST(DecodeApiErrorTest, MembersAndContext) {
  ApiError e;
  ASSERT_TRUE(DecodeApiError(
      R"({"error":"unauthorized","message":"bad \u003ctoken\u003e","context":{"host":"h1","n":null},"extra":[1]})",
      e));
  EXPECT_EQ(e.code, "unauthorized");
  EXPECT_EQ(e.message, "bad <token>");
  // context compares as a whole map, so any extra or missing entry fails the check.
  EXPECT_EQ(e.context, (std::map<std::string, std::string>{{"host", "h1"}, {"n", ""}}));

  ApiError folded;
  ASSERT_TRUE(DecodeApiError(
      R"({"ERROR":"a","Message":"b","Context":{"k":"v"},"\u212Aontext":{"x":"y"}})", folded));
  EXPECT_EQ(folded.code, "a");
  EXPECT_EQ(folded.message, "b");
  EXPECT_EQ(folded.context, (std::map<std::string, std::string>{{"k", "v"}}))
      << "U+212A stands for k only";
}

// A wrong kind still applies every other member and drops only the bad value. A syntax error
// leaves the out-parameter as it was.
TEST(DecodeApiErrorTest, WrongKindAppliesTheRestSyntaxErrorAppliesNothing) {
  ApiError wrong;
  auto st = DecodeApiError(R"({"error":5,"message":"m","context":{"k":"v","bad":1}})", wrong);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "error: expected string, got number");
  // The bad "error" value leaves code empty, while message and the good context entry are still
  // set.
  EXPECT_EQ(wrong.code, "");
  EXPECT_EQ(wrong.message, "m");
  EXPECT_EQ(wrong.context, (std::map<std::string, std::string>{{"k", "v"}}));

  ApiError bad_entry;
  // A bad context entry is reported as the context member with its key quoted in brackets.
  st = DecodeApiError(R"({"context":{"Odd Key":[]}})", bad_entry);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), R"(context["Odd Key"]: expected string, got array)");

  ApiError cut;
  cut.message = "kept";
  st = DecodeApiError(R"({"error":"x","context":{"k":"v"},)", cut);
  ASSERT_FALSE(st.has_value());
  // The body is 33 bytes and is cut after its last comma, so the error is at the end of input.
  EXPECT_EQ(st.error().message(), "unexpected end of input at offset 33");
  // Even the members read before the cut ("error", "context") are not applied, and the message set
  // before the call stays.
  EXPECT_EQ(cut.code, "");
  EXPECT_EQ(cut.message, "kept");
  EXPECT_TRUE(cut.context.empty());
}

}  // namespace
}  // namespace ulvane::api
