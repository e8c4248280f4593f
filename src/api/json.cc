// Hand-written: no JSON library on the target replaces invalid UTF-8 and lone surrogates with
// U+FFFD, tolerates any number syntax in skipped members and survives arbitrary nesting.
#include "api/json.h"

#include <charconv>

#include <fmt/format.h>

#include "base/quote.h"

namespace ulvane::api::json {
namespace {

using base::Fail;
using base::Status;

// Equality without regard to case, as KeyMatches describes it.
bool FoldEqual(std::string_view key, std::string_view field) {
  // Only the key is lowered, so a field containing uppercase letters never matches here. Beyond
  // ASCII, just two sequences are accepted: the UTF-8 bytes of U+017F for a wanted 's' and of
  // U+212A for a wanted 'k'. The final check rejects a key with bytes left over after the field
  // ends.
  size_t i = 0;
  for (const char want : field) {
    if (i >= key.size()) return false;
    const auto b = static_cast<unsigned char>(key[i]);
    if (b < 0x80) {
      char got = static_cast<char>(b);
      if (got >= 'A' && got <= 'Z') got = static_cast<char>(got - 'A' + 'a');
      if (got != want) return false;
      ++i;
      continue;
    }
    if (want == 's' && key.substr(i, 2) == "\xC5\xBF") {
      i += 2;
    } else if (want == 'k' && key.substr(i, 3) == "\xE2\x84\xAA") {
      i += 3;
    } else {
      return false;
    }
  }
  return i == key.size();
}

bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}

// -1 marks a byte that is not a hex digit; callers test for a negative result.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A byte as an error message shows it.
std::string DescribeByte(char c) {
  const auto b = static_cast<unsigned char>(c);
  // Printable ASCII other than the single quote is shown quoted, e.g. 'x'; a space, a single
  // quote, a control byte or a byte of 0x7F or above is shown as hex, e.g. 0x27.
  if (b > 0x20 && b < 0x7F && c != '\'') return fmt::format("'{}'", c);
  return fmt::format("0x{:02x}", b);
}

std::string Abbreviate(std::string_view text) {
  // Keeps at most 40 bytes of a number in an error message, followed by "...".
  constexpr size_t kMax = 40;
  if (text.size() <= kMax) return std::string(text);
  return std::string(text.substr(0, kMax)) + "...";
}

}  // namespace

const char* KindName(Kind kind) {
  switch (kind) {
    case Kind::kObject:
      return "object";
    case Kind::kArray:
      return "array";
    case Kind::kString:
      return "string";
    case Kind::kNumber:
      return "number";
    case Kind::kBoolean:
      return "boolean";
    case Kind::kNull:
      return "null";
  }
  // Reached only for a value outside the enumerators.
  return "value";
}

std::string RenderPath(const Path* path) {
  // Collects the chain from leaf to root and writes it root first: an index as [3], a map key
  // quoted by base::Quote inside brackets, and a field name after a dot unless it comes first.
  // observed, then repositories, then index 3 renders as observed.repositories[3]; a null path
  // gives an empty string.
  std::vector<const Path*> segments;
  for (; path != nullptr; path = path->parent) segments.push_back(path);
  std::string out;
  for (auto it = segments.rbegin(); it != segments.rend(); ++it) {
    const Path& seg = **it;
    if (seg.index >= 0) {
      out += fmt::format("[{}]", seg.index);
    } else if (seg.map_key) {
      out += "[" + base::Quote(seg.key) + "]";
    } else {
      if (!out.empty()) out += '.';
      out += seg.key;
    }
  }
  return out;
}

bool KeyMatches(std::string_view key, std::string_view field) {
  // The exact comparison comes first, so FoldEqual runs only when it fails.
  return key == field || FoldEqual(key, field);
}

base::Result<Kind> Reader::Peek() {
  // Classifies the value by its first byte and consumes nothing but white space. A bad literal
  // such as "tru" is caught later, when Literal reads it.
  SkipSpace();
  if (AtEnd()) return Fail(UnexpectedEnd());
  switch (in_[pos_]) {
    case '{':
      return Kind::kObject;
    case '[':
      return Kind::kArray;
    case '"':
      return Kind::kString;
    case 't':
    case 'f':
      return Kind::kBoolean;
    case 'n':
      return Kind::kNull;
    default:
      if (in_[pos_] == '-' || IsDigit(in_[pos_])) return Kind::kNumber;
      return Fail(InvalidByte("looking for beginning of value"));
  }
}

Status Reader::Finish() {
  SkipSpace();
  if (!AtEnd()) return Fail(InvalidByte("after top-level value"));
  return {};
}

Status Reader::WrongKind(const Path* path, std::string_view want, Kind got) {
  // Only the first kind fault is kept, but the whole value is still skipped, so its syntax is
  // checked and later members still apply; a syntax error inside it is what gets returned.
  NoteKindError(path, fmt::format("expected {}, got {}", want, KindName(got)));
  return SkipValue();
}

void Reader::NoteKindError(const Path* path, std::string_view what) {
  if (kind_error_) return;
  const std::string where = RenderPath(path);
  kind_error_ =
      where.empty() ? base::Error(std::string(what)) : base::Errorf("{}: {}", where, what);
}

Status Reader::ReadBool(bool& out) {
  // Peek has already seen 't' or 'f', so anything else is matched in full against "false".
  if (in_[pos_] == 't') {
    out = true;
    return Literal("true");
  }
  out = false;
  return Literal("false");
}

Status Reader::ReadString(std::string* out) {
  // A null `out` checks a string without keeping it. pos_ starts on the opening quote and ends
  // just past the closing one; raw control bytes fail, and escapes go to ReadEscape.
  if (out != nullptr) out->clear();
  ++pos_;  // the opening quote
  while (true) {
    if (AtEnd()) return Fail(UnexpectedEnd());
    const auto b = static_cast<unsigned char>(in_[pos_]);
    if (b == '"') {
      ++pos_;
      return {};
    }
    if (b < 0x20) {
      return Fail(base::Errorf("control character 0x{:02x} in string at offset {}", b, pos_));
    }
    if (b == '\\') {
      if (auto st = ReadEscape(out); !st) return st;
      continue;
    }
    if (b < 0x80) {
      // A run of plain ASCII in one append.
      const size_t start = pos_;
      while (pos_ < in_.size()) {
        const auto c = static_cast<unsigned char>(in_[pos_]);
        if (c < 0x20 || c >= 0x80 || c == '"' || c == '\\') break;
        ++pos_;
      }
      if (out != nullptr) out->append(in_.substr(start, pos_ - start));
      continue;
    }
    // Invalid UTF-8 becomes U+FFFD only when out is set; pos_ moves by the decoded length either
    // way.
    const base::Utf8Char ch = base::DecodeUtf8(in_.substr(pos_));
    if (out != nullptr) {
      if (ch.code_point < 0) {
        base::AppendUtf8(*out, 0xFFFD);
      } else {
        out->append(in_.substr(pos_, ch.length));
      }
    }
    pos_ += ch.length;
  }
}

Status Reader::ReadNumber(std::string_view& text, bool& integer) {
  // Follows the JSON grammar: an optional minus, then a lone 0 or digits, then an optional
  // fraction and exponent, each needing at least one digit. `integer` stays true only without
  // both, so "-12" is an integer and "1.0" and "1e3" are not. After a leading 0 no further digit
  // is read, so "012" ends at "0" and the caller then fails on '1'.
  const size_t start = pos_;
  integer = true;
  if (in_[pos_] == '-') ++pos_;
  if (AtEnd()) return Fail(UnexpectedEnd());
  if (in_[pos_] == '0') {
    ++pos_;
  } else if (IsDigit(in_[pos_])) {
    while (!AtEnd() && IsDigit(in_[pos_])) ++pos_;
  } else {
    return Fail(InvalidByte("in numeric literal"));
  }
  if (!AtEnd() && in_[pos_] == '.') {
    integer = false;
    ++pos_;
    if (auto st = Digits(); !st) return st;
  }
  if (!AtEnd() && (in_[pos_] == 'e' || in_[pos_] == 'E')) {
    integer = false;
    ++pos_;
    if (!AtEnd() && (in_[pos_] == '+' || in_[pos_] == '-')) ++pos_;
    if (auto st = Digits(); !st) return st;
  }
  text = in_.substr(start, pos_ - start);
  return {};
}

Status Reader::SkipValue() {
  // Walks nested values with a heap stack of open containers instead of recursion, so depth is
  // limited only by memory. Each pass reads one value, and an object's key is read as soon as the
  // object opens or a comma follows, so the next pass always starts on a value.
  std::vector<bool> open;  // true for an object, false for an array
  while (true) {
    // A value starts here.
    auto kind = Peek();
    if (!kind) return Fail(kind.error());
    bool opened = false;
    switch (*kind) {
      case Kind::kObject:
      case Kind::kArray: {
        const bool object = *kind == Kind::kObject;
        ++pos_;
        SkipSpace();
        // An empty container closes here, because Peek would reject '}' or ']' as the start of a
        // value.
        if (!AtEnd() && in_[pos_] == (object ? '}' : ']')) {
          ++pos_;
          break;
        }
        open.push_back(object);
        if (object) {
          if (auto st = ReadKey(nullptr); !st) return st;
        }
        opened = true;
        break;
      }
      case Kind::kString:
        if (auto st = ReadString(nullptr); !st) return st;
        break;
      case Kind::kNumber: {
        std::string_view text;
        bool integer;
        if (auto st = ReadNumber(text, integer); !st) return st;
        break;
      }
      case Kind::kBoolean: {
        bool ignored;
        if (auto st = ReadBool(ignored); !st) return st;
        break;
      }
      case Kind::kNull:
        if (auto st = ReadNull(); !st) return st;
        break;
    }
    if (opened) continue;
    // A value ended: close the containers it completes, or move to the next element.
    while (true) {
      // After a scalar or a closed container, this consumes ',' or the closing byte level by level
      // until another element follows or the stack empties.
      if (open.empty()) return {};
      const bool object = open.back();
      bool done = false;
      if (auto st =
              NextElement(object ? '}' : ']',
                          object ? "after object key:value pair" : "after array element", done);
          !st) {
        return st;
      }
      if (done) {
        open.pop_back();
        continue;
      }
      if (object) {
        if (auto st = ReadKey(nullptr); !st) return st;
      }
      break;
    }
  }
}

void Reader::SkipSpace() {
  while (pos_ < in_.size()) {
    const char c = in_[pos_];
    // Only the four JSON white space bytes are skipped.
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return;
    ++pos_;
  }
}

base::Error Reader::UnexpectedEnd() const {
  // The offset is the input length, since reading stopped at the end.
  return base::Errorf("unexpected end of input at offset {}", in_.size());
}

base::Error Reader::InvalidByte(std::string_view context) const {
  return base::Errorf("invalid character {} {} at offset {}", DescribeByte(in_[pos_]), context,
                      pos_);
}

Status Reader::NextElement(char close, std::string_view after, bool& done) {
  SkipSpace();
  if (AtEnd()) return Fail(UnexpectedEnd());
  const char c = in_[pos_];
  // Accepts only ',' or `close`, and `done` tells which: in [1 2] the byte '2' fails "after array
  // element".
  if (c != close && c != ',') return Fail(InvalidByte(after));
  ++pos_;
  done = c == close;
  return {};
}

// A null `key` checks the key without keeping it; pos_ ends just after the colon.
Status Reader::ReadKey(std::string* key) {
  SkipSpace();
  if (AtEnd()) return Fail(UnexpectedEnd());
  if (in_[pos_] != '"') return Fail(InvalidByte("looking for beginning of object key string"));
  if (auto st = ReadString(key); !st) return st;
  SkipSpace();
  if (AtEnd()) return Fail(UnexpectedEnd());
  if (in_[pos_] != ':') return Fail(InvalidByte("after object key"));
  ++pos_;
  return {};
}

Status Reader::Literal(std::string_view word) {
  for (const char want : word) {
    if (AtEnd()) return Fail(UnexpectedEnd());
    if (in_[pos_] != want) return Fail(InvalidByte(fmt::format("in literal {}", word)));
    ++pos_;
  }
  return {};
}

Status Reader::Digits() {
  if (AtEnd()) return Fail(UnexpectedEnd());
  if (!IsDigit(in_[pos_])) return Fail(InvalidByte("in numeric literal"));
  while (!AtEnd() && IsDigit(in_[pos_])) ++pos_;
  return {};
}

int Reader::Hex4(size_t at) const {
  // Reads four hex digits at `at` without moving pos_, or returns -1 when fewer than four remain
  // or any digit is not hex; "00e9" gives 233.
  if (at + 4 > in_.size()) return -1;
  int value = 0;
  for (size_t i = at; i < at + 4; ++i) {
    const int digit = HexValue(in_[i]);
    if (digit < 0) return -1;
    value = value * 16 + digit;
  }
  return value;
}

Status Reader::ReadEscape(std::string* out) {
  const size_t start = pos_;
  ++pos_;  // the backslash
  if (AtEnd()) return Fail(UnexpectedEnd());
  const char c = in_[pos_++];
  char plain = 0;
  switch (c) {
    case '"':
      plain = '"';
      break;
    case '\\':
      plain = '\\';
      break;
    case '/':
      plain = '/';
      break;
    case 'b':
      plain = '\b';
      break;
    case 'f':
      plain = '\f';
      break;
    case 'n':
      plain = '\n';
      break;
    case 'r':
      plain = '\r';
      break;
    case 't':
      plain = '\t';
      break;
    case 'u':
      break;
    default:
      // Points pos_ at the letter after the backslash, so the error names it.
      pos_ = start + 1;
      return Fail(InvalidByte("in string escape code"));
  }
  if (c != 'u') {
    if (out != nullptr) *out += plain;
    return {};
  }
  const int unit = Hex4(pos_);
  if (unit < 0) {
    // When the four digits would run past the end, the first non-hex byte in what remains is
    // reported; if every remaining byte is hex, the input was cut short.
    if (pos_ + 4 > in_.size()) {
      // Either cut short or a bad digit within what is left.
      for (size_t i = pos_; i < in_.size(); ++i) {
        if (HexValue(in_[i]) < 0) {
          pos_ = i;
          return Fail(InvalidByte("in \\u hexadecimal character escape"));
        }
      }
      return Fail(UnexpectedEnd());
    }
    while (HexValue(in_[pos_]) >= 0) ++pos_;
    return Fail(InvalidByte("in \\u hexadecimal character escape"));
  }
  pos_ += 4;
  char32_t cp = static_cast<char32_t>(unit);
  if (unit >= 0xD800 && unit <= 0xDBFF) {
    // A high surrogate counts only with a low one right after it; otherwise it stands alone
    // and whatever follows is read on its own.
    const int low =
        (pos_ + 6 <= in_.size() && in_[pos_] == '\\' && in_[pos_ + 1] == 'u') ? Hex4(pos_ + 2) : -1;
    if (low >= 0xDC00 && low <= 0xDFFF) {
      cp = 0x10000 + ((static_cast<char32_t>(unit) - 0xD800) << 10) +
           (static_cast<char32_t>(low) - 0xDC00);
      pos_ += 6;
    } else {
      cp = 0xFFFD;
    }
  } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
    cp = 0xFFFD;
  }
  if (out != nullptr) base::AppendUtf8(*out, cp);
  return {};
}

Status ReadStringField(Reader& r, std::string& field, const Path& path) {
  auto kind = r.Peek();
  if (!kind) return Fail(kind.error());
  // null empties the field; a value of any other wrong kind is noted and skipped, leaving the
  // field as it was.
  if (*kind == Kind::kNull) {
    field.clear();
    return r.ReadNull();
  }
  if (*kind != Kind::kString) return r.WrongKind(&path, "string", *kind);
  return r.ReadString(&field);
}

Status ReadBoolField(Reader& r, bool& field, const Path& path) {
  auto kind = r.Peek();
  if (!kind) return Fail(kind.error());
  if (*kind == Kind::kNull) {
    field = false;
    return r.ReadNull();
  }
  if (*kind != Kind::kBoolean) return r.WrongKind(&path, "boolean", *kind);
  return r.ReadBool(field);
}

Status ReadOptionalIntField(Reader& r, std::optional<int64_t>& field, const Path& path) {
  auto kind = r.Peek();
  if (!kind) return Fail(kind.error());
  if (*kind == Kind::kNull) {
    field.reset();
    return r.ReadNull();
  }
  if (*kind != Kind::kNumber) return r.WrongKind(&path, "integer", *kind);
  std::string_view text;
  bool integer;
  if (auto st = r.ReadNumber(text, integer); !st) return st;
  // A fraction or an exponent, e.g. 1.5 or 1e3, is noted as a kind fault and the field is kept;
  // the number has been consumed, so reading goes on.
  if (!integer) {
    r.NoteKindError(&path, fmt::format("expected integer, got number {}", Abbreviate(text)));
    return {};
  }
  int64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // ReadNumber has already checked the grammar, so failure here means the value does not fit
  // int64_t, e.g. 9223372036854775808; the end check also requires the whole text to be parsed.
  if (ec != std::errc() || end != text.data() + text.size()) {
    r.NoteKindError(&path, fmt::format("integer {} out of 64-bit range", Abbreviate(text)));
    return {};
  }
  field = value;
  return {};
}

Status ReadIntField(Reader& r, int64_t& field, const Path& path) {
  // Starting from the current value means a noted fault leaves the field as it was, while null
  // sets it to 0.
  std::optional<int64_t> value = field;
  if (auto st = ReadOptionalIntField(r, value, path); !st) return st;
  field = value.value_or(0);
  return {};
}

Status ReadStringMapField(Reader& r, std::map<std::string, std::string>& field, const Path& path) {
  auto kind = r.Peek();
  if (!kind) return Fail(kind.error());
  if (*kind == Kind::kNull) {
    field.clear();
    return r.ReadNull();
  }
  if (*kind != Kind::kObject) return r.WrongKind(&path, "object", *kind);
  // Entries go into a local map that replaces the field only after the whole object reads without
  // a syntax error, so such an error leaves the field untouched. A repeated key keeps its last
  // value, a null value is stored as an empty string, and an entry of another kind is noted and
  // left out.
  std::map<std::string, std::string> map;
  if (auto st = r.ReadObject([&](std::string_view key) -> Status {
        const Path entry{&path, key, -1, true};
        auto entry_kind = r.Peek();
        if (!entry_kind) return Fail(entry_kind.error());
        if (*entry_kind != Kind::kString && *entry_kind != Kind::kNull) {
          return r.WrongKind(&entry, "string", *entry_kind);
        }
        std::string value;
        if (auto st = ReadStringField(r, value, entry); !st) return st;
        map.insert_or_assign(std::string(key), std::move(value));
        return {};
      });
      !st) {
    return st;
  }
  field = std::move(map);
  return {};
}

}  // namespace ulvane::api::json
