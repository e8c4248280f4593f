/*
 * Checks the JSON reading helpers. Path chains render as field paths for messages, KeyMatches
 * compares object keys with field names, and Reader peeks at values, reads numbers and skips
 * values, reporting byte offsets in syntax errors. The field readers bind one value into a field:
 * null resets it, a wrong kind leaves it unchanged and is stored on the Reader as kind_error with
 * its path, and a syntax error ends the read. ReadTopLevel, ReadListField and ReadRecordField call
 * back once per member or element, and they replace lists and records as a whole.
 */
#include "api/json.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>

namespace ulvane::api::json {
namespace {

// Each Path points to its parent, so a parent must outlive every Path built on it, and rendering
// walks the chain. A named step renders as .name, with no dot at the start; an empty name with an
// index renders as [n]; and a true fourth argument renders the name as a quoted, escaped key in
// brackets, so keys with spaces or quotes stay readable. A null path renders as "".
TEST(RenderPathTest, MembersElementsAndServerChosenKeys) {
  const Path desired{nullptr, "desired"};
  const Path repositories{&desired, "repositories"};
  const Path second{&repositories, {}, 1};
  const Path keys{&second, "keys"};
  const Path first_key{&keys, {}, 0};
  const Path name{&first_key, "name"};
  const Path element{nullptr, {}, 3};
  const Path after_element{&element, "name"};
  const Path context{nullptr, "context"};
  const Path odd{&context, "Odd Key", -1, true};
  const Path quoted{&context, "a\"b\n", -1, true};
  const Path below_map_key{&odd, "x"};
  const Path empty_map_key{&context, "", -1, true};
  struct Case {
    const Path* path;
    std::string want;
  };
  const Case cases[] = {
      {nullptr, ""},
      {&desired, "desired"},
      {&name, "desired.repositories[1].keys[0].name"},
      {&element, "[3]"},
      {&after_element, "[3].name"},
      {&odd, R"(context["Odd Key"])"},
      {&quoted, R"(context["a\"b\n"])"},
      {&below_map_key, R"(context["Odd Key"].x)"},
      {&empty_map_key, R"(context[""])"},
  };
  for (const Case& c : cases) EXPECT_EQ(RenderPath(c.path), c.want);
}

// A key matches when it equals the field exactly or after ASCII case folding. Two non-ASCII
// letters also fold, each only to its own ASCII letter, and no other letter folds. A truncated
// multibyte sequence never matches, and a NUL is compared as an ordinary byte, so "K\0" is one
// byte longer than "k" and does not match.
TEST(KeyMatchesTest, ExactOrFoldedToTheFieldName) {
  struct Case {
    std::string key;
    std::string field;
    bool want;
  };
  const Case cases[] = {
      {"want_report", "want_report", true},
      {"Want_Report", "want_report", true},
      {"WANT_REPORT", "want_report", true},
      {"\xC5\xBF", "s", true},  // U+017F LATIN SMALL LETTER LONG S
      {"\xE2\x84\xAA"
       "ey",
       "key", true},  // U+212A KELVIN SIGN
      {"de\xC5\xBFired", "desired", true},
      // Near misses.
      {"want_repor", "want_report", false},
      {"want_reports", "want_report", false},
      {"", "want_report", false},
      {"want-report", "want_report", false},
      {"\xC5\xBF", "k", false},      // long s folds to s only
      {"\xE2\x84\xAA", "s", false},  // Kelvin sign folds to k only
      {"\xC5", "s", false},          // a cut sequence
      {"\xE2\x84", "k", false},
      {"\xC3\x89t\xC3\xA9", "ete", false},  // no other folding
      {"K", "k", true},
      {std::string("K\0", 2), "k", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(KeyMatches(c.key, c.field), c.want)
        << ::testing::PrintToString(c.key) << " against " << c.field;
  }
}

// Peek skips whitespace and decides the kind from the first byte: t or f gives boolean, and - or a
// digit gives number. Running out after two whitespace bytes reports offset 2, and a '+' is
// rejected at its own offset because JSON numbers have no plus sign.
TEST(ReaderTest, PeekNamesTheNextValue) {
  struct Case {
    std::string in;
    Kind want;
  };
  const Case cases[] = {
      {"{", Kind::kObject},  {" [", Kind::kArray},  {"\t\"", Kind::kString},
      {"-", Kind::kNumber},  {"0", Kind::kNumber},  {"9", Kind::kNumber},
      {"t", Kind::kBoolean}, {"f", Kind::kBoolean}, {"\r\nn", Kind::kNull},
  };
  for (const Case& c : cases) {
    Reader r(c.in);
    auto kind = r.Peek();
    ASSERT_TRUE(kind.has_value()) << ::testing::PrintToString(c.in) << ": "
                                  << kind.error().message();
    EXPECT_EQ(*kind, c.want) << ::testing::PrintToString(c.in) << " read as " << KindName(*kind);
  }

  Reader empty(" \n");
  auto kind = empty.Peek();
  ASSERT_FALSE(kind.has_value());
  EXPECT_EQ(kind.error().message(), "unexpected end of input at offset 2");
  Reader plus(" +1");
  kind = plus.Peek();
  ASSERT_FALSE(kind.has_value());
  EXPECT_EQ(kind.error().message(),
            "invalid character '+' looking for beginning of value at offset 1");
}

// ReadNumber returns the number's text as a view into the input and marks it integral only when it
// has no fraction and no exponent, so 1.0 is not integral. It stops at the first byte the grammar
// cannot continue with: after a leading 0 no further digit belongs to the number, so "01" yields
// "0".
TEST(ReaderTest, NumbersKeepTheirTextAndSayWhetherIntegral) {
  struct Case {
    std::string in;
    std::string text;  // the number's bytes; whatever follows is not part of it
    bool integer;
  };
  const Case cases[] = {
      {"0", "0", true},
      {"-0", "-0", true},
      {"120", "120", true},
      {"-9223372036854775809", "-9223372036854775809", true},  // range is the field's business
      {"01", "0", true},                                       // a second number follows
      {"7,", "7", true},
      {"7]", "7", true},
      {"1.5", "1.5", false},
      {"1.0", "1.0", false},
      {"1e3", "1e3", false},
      {"1E+3", "1E+3", false},
      {"-0.25e-07 ", "-0.25e-07", false},
  };
  for (const Case& c : cases) {
    Reader r(c.in);
    std::string_view text;
    // Starts from the opposite of the expected value, so the check passes only if ReadNumber
    // writes the flag.
    bool integer = !c.integer;
    ASSERT_TRUE(r.ReadNumber(text, integer)) << c.in;
    EXPECT_EQ(text, c.text) << c.in;
    EXPECT_EQ(integer, c.integer) << c.in;
  }

  struct Bad {
    std::string in;
    std::string want;
  };
  // A minus sign, a fraction or an exponent each need at least one digit after them. Running out
  // reports end of input at the input's length, and a wrong byte reports that byte's offset.
  const Bad bad[] = {
      {"-", "unexpected end of input at offset 1"},
      {"-a", "invalid character 'a' in numeric literal at offset 1"},
      {"1.", "unexpected end of input at offset 2"},
      {"1.e3", "invalid character 'e' in numeric literal at offset 2"},
      {"1e", "unexpected end of input at offset 2"},
      {"1e+", "unexpected end of input at offset 3"},
      {"1e+x", "invalid character 'x' in numeric literal at offset 3"},
  };
  for (const Bad& b : bad) {
    Reader r(b.in);
    std::string_view text;
    bool integer;
    auto st = r.ReadNumber(text, integer);
    ASSERT_FALSE(st.has_value()) << b.in;
    EXPECT_EQ(st.error().message(), b.want) << b.in;
  }
}

// A skipped value must end exactly where the value ends: one byte too few or too many shifts
// everything the caller reads after it.
TEST(ReaderTest, SkipValueStopsRightAfterTheValue) {
  // Strings that hold brackets and escaped quotes check that brackets inside strings are not
  // counted, and the spaced value checks whitespace inside a value.
  const std::string values[] = {
      "{}",
      "[]",
      "null",
      "true",
      "false",
      "-1.5e3",
      R"("a\"]}")",
      R"({"a":[1,{"b":null}],"c":"}"})",
      "[[[]],[{}],{}]",
      R"({ "a" : [ 1 , 2 ] , "b" : { } })",
  };
  for (const std::string& value : values) {
    // The trailing " ," makes Finish fail at the comma. Its offset, the value's size plus one,
    // proves that SkipValue stopped exactly at the value's end and that Finish skipped the space.
    const std::string in = value + " ,";
    Reader r(in);
    ASSERT_TRUE(r.SkipValue()) << value;
    auto st = r.Finish();
    ASSERT_FALSE(st.has_value()) << value;
    EXPECT_EQ(st.error().message(), "invalid character ',' after top-level value at offset " +
                                        std::to_string(value.size() + 1))
        << value;
  }
}

// The field readers bind one value each: null gives the zero state, the right kind replaces the
// field, a wrong kind leaves the field alone, is remembered with its path and does not stop
// the reading.
TEST(FieldReaderTest, NullResetsRightKindSetsWrongKindIsNoted) {
  // The run helper reads one value and requires Finish to succeed, which proves the whole input
  // was consumed. It then compares the rendered field and the stored kind_error message, which is
  // empty when there is none.
  const Path field{nullptr, "f"};
  struct Case {
    std::string in;
    std::string want;        // the field afterwards, rendered
    std::string kind_error;  // "" for none
  };
  auto run = [&](const Case& c, auto&& read, auto&& render) {
    Reader r(c.in);
    ASSERT_TRUE(read(r)) << c.in;
    ASSERT_TRUE(r.Finish()) << c.in;
    EXPECT_EQ(render(), c.want) << c.in;
    EXPECT_EQ(r.kind_error() ? r.kind_error()->message() : "", c.kind_error) << c.in;
  };

  const Case strings[] = {
      {R"("x")", "x", ""},
      {"null", "", ""},
      {"5", "old", "f: expected string, got number"},
      {"[1,[2]]", "old", "f: expected string, got array"},
  };
  for (const Case& c : strings) {
    std::string value = "old";
    run(
        c, [&](Reader& r) { return ReadStringField(r, value, field); }, [&] { return value; });
  }

  const Case bools[] = {
      {"false", "false", ""},
      {"null", "false", ""},
      {R"("false")", "true", "f: expected boolean, got string"},
      {"0", "true", "f: expected boolean, got number"},
  };
  for (const Case& c : bools) {
    bool value = true;
    run(
        c, [&](Reader& r) { return ReadBoolField(r, value, field); },
        [&] { return std::string(value ? "true" : "false"); });
  }

  // A non-integral number, an integer one past the int64 maximum and a boolean are all kind errors
  // that leave the field at 9.
  const Case integers[] = {
      {"-12", "-12", ""},
      {"null", "absent", ""},
      {"1.5", "9", "f: expected integer, got number 1.5"},
      {"9223372036854775808", "9", "f: integer 9223372036854775808 out of 64-bit range"},
      {"true", "9", "f: expected integer, got boolean"},
  };
  for (const Case& c : integers) {
    std::optional<int64_t> value = 9;
    run(
        c, [&](Reader& r) { return ReadOptionalIntField(r, value, field); },
        [&] { return value ? std::to_string(*value) : "absent"; });
    // ReadIntField shares these cases; where the optional would become absent, the plain field
    // becomes 0 instead.
    int64_t plain = 9;
    run(
        {c.in, c.want == "absent" ? "0" : c.want, c.kind_error},
        [&](Reader& r) { return ReadIntField(r, plain, field); },
        [&] { return std::to_string(plain); });
  }

  // A map is replaced as a whole; its entries are strings or null, a later key replaces an
  // earlier one, an entry of the wrong kind is left out.
  const Case maps[] = {
      {R"({"a":"1","a":"2","b":null})", "a=2;b=;", ""},
      {"null", "", ""},
      {"{}", "", ""},
      {R"({"k":"v","bad":1,"c":"d"})", "c=d;k=v;", R"(f["bad"]: expected string, got number)"},
      {R"(["x"])", "old=1;", "f: expected object, got array"},
  };
  // The map starts as old=1, so the results show it is cleared before it is filled, and the
  // std::map renders in key order. A wrong-kind entry's path uses the quoted map-key form.
  for (const Case& c : maps) {
    std::map<std::string, std::string> value{{"old", "1"}};
    run(
        c, [&](Reader& r) { return ReadStringMapField(r, value, field); },
        [&] {
          std::string out;
          for (const auto& [k, v] : value) out += k + "=" + v + ";";
          return out;
        });
  }
}

// Only the first kind error is kept: the later string given for the boolean b does not replace a's
// error. ReadTopLevel calls the callback with each key, and the callback must consume the value,
// here with SkipValue for unknown keys. The cut input ends right after "b":, which is 11 bytes,
// and that syntax error is returned.
TEST(FieldReaderTest, OnlyTheFirstWrongKindIsKeptAndASyntaxErrorEndsTheReading) {
  const Path a{nullptr, "a"};
  const Path b{nullptr, "b"};
  std::string first = "1";
  bool second = false;
  Reader r(R"({"a":2,"b":"x","a":"y"})");
  ASSERT_TRUE(ReadTopLevel(r, [&](std::string_view key) -> base::Status {
    if (KeyMatches(key, "a")) return ReadStringField(r, first, a);
    if (KeyMatches(key, "b")) return ReadBoolField(r, second, b);
    return r.SkipValue();
  }));
  ASSERT_TRUE(r.kind_error().has_value());
  EXPECT_EQ(r.kind_error()->message(), "a: expected string, got number");
  EXPECT_EQ(first, "y") << "the reading goes on after a wrong kind";

  Reader cut(R"({"a":2,"b":)");
  auto st = ReadTopLevel(cut, [&](std::string_view) { return cut.SkipValue(); });
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "unexpected end of input at offset 11");
}

// ReadListField starts a fresh element for each entry and hands the callback that element with its
// indexed Path. A null element becomes an empty string, a wrong-kind element is a kind error and
// stays at its fresh empty value, and null clears the list.
TEST(FieldReaderTest, ListsAndRecordsAreReplacedNotMerged) {
  const Path list_path{nullptr, "list"};
  std::vector<std::string> list = {"old"};
  auto read_list = [&](Reader& r) {
    return ReadListField(r, list, list_path, [&](std::string& element, const Path& at) {
      return ReadStringField(r, element, at);
    });
  };
  Reader replaced(R"(["a",null,"b"])");
  ASSERT_TRUE(read_list(replaced));
  EXPECT_EQ(list, (std::vector<std::string>{"a", "", "b"}));
  Reader wrong_element(R"(["c",false])");
  ASSERT_TRUE(read_list(wrong_element));
  EXPECT_EQ(list, (std::vector<std::string>{"c", ""}));
  EXPECT_EQ(wrong_element.kind_error()->message(), "list[1]: expected string, got boolean");
  Reader cleared("null");
  ASSERT_TRUE(read_list(cleared));
  EXPECT_TRUE(list.empty());

  struct Record {
    std::string x;
    std::string y;
  };
  const Path record_path{nullptr, "record"};
  std::optional<Record> record = Record{"old x", "old y"};
  auto read_record = [&](Reader& r) {
    // The record's Path is passed by pointer. The callback skips unknown keys such as z, even when
    // their value is an array.
    return ReadRecordField(r, record, &record_path, [&](Record& rec, std::string_view key) {
      if (KeyMatches(key, "x")) return ReadStringField(r, rec.x, Path{&record_path, "x"});
      return r.SkipValue();
    });
  };
  // An object builds a fresh record, so a wrong kind keeps the earlier record whole, and null
  // resets the optional to absent.
  Reader fresh(R"({"x":"new","z":[1]})");
  ASSERT_TRUE(read_record(fresh));
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(record->x, "new");
  EXPECT_EQ(record->y, "") << "members the object leaves out start from zero";
  Reader wrong("[]");
  ASSERT_TRUE(read_record(wrong));
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(record->x, "new");
  EXPECT_EQ(wrong.kind_error()->message(), "record: expected object, got array");
  Reader reset("null");
  ASSERT_TRUE(read_record(reset));
  EXPECT_FALSE(record.has_value());
}

}  // namespace
}  // namespace ulvane::api::json
