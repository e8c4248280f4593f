// A JSON reader for the server's answers, and the member path both the reader and the encoder
// show in their error texts. It is a single pass over the input with no tree in between: the
// caller binds each member to a field as it comes (see the field readers below). Syntax errors
// end the pass at once; a value of the wrong kind is remembered (the first one), skipped, and the
// pass goes on, so that a later syntax error still takes precedence and the caller can tell the
// two apart. Strings come out as valid UTF-8: invalid bytes and unpaired surrogate escapes become
// U+FFFD. Nothing recurses with the nesting of the input.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace ulvane::api::json {

enum class Kind { kObject, kArray, kString, kNumber, kBoolean, kNull };

// "object", "array", "string", "number", "boolean" or "null".
const char* KindName(Kind kind);

// Where a value sits in the document, rendered only for an error message. Each level lives on
// the caller's stack and points at its parent; the top level has none.
struct Path {
  const Path* parent = nullptr;
  std::string_view key;
  int64_t index = -1;    // an array element when >= 0
  bool map_key = false;  // a key chosen by the server, shown quoted
};

// "desired.repositories[1].keys[0].name", `context["Odd Key"]`; "" for no path.
std::string RenderPath(const Path* path);

// Whether the object key `key` names the member `field` (a lower-case ASCII name): exactly, or
// without regard to case, ASCII letters in either case plus the two non-ASCII characters whose
// simple case folding is an ASCII letter (U+017F LATIN SMALL LETTER LONG S folds to s, U+212A
// KELVIN SIGN to k).
bool KeyMatches(std::string_view key, std::string_view field);

class Reader {
 public:
  // Reads `in` in place: it must outlive the reader.
  explicit Reader(std::string_view in) : in_(in) {}
  explicit Reader(const char* in) : in_(in) {}
  explicit Reader(std::string&& in) = delete;

  // The first value of the wrong kind, with its path, once one has been met.
  const std::optional<base::Error>& kind_error() const { return kind_error_; }

  // The kind of the next value, after white space. Fails at the end of input or on a byte that
  // cannot start a value.
  [[nodiscard]] base::Result<Kind> Peek();

  // After the top-level value only white space may follow.
  [[nodiscard]] base::Status Finish();

  // Remembers a wrong kind at `path` ("<path>: expected <want>, got <kind>") and skips the value.
  [[nodiscard]] base::Status WrongKind(const Path* path, std::string_view want, Kind got);

  // Remembers "<path>: <what>" unless a wrong kind was met before.
  void NoteKindError(const Path* path, std::string_view what);

  // The readers below expect Peek to have named their kind.
  [[nodiscard]] base::Status ReadNull() { return Literal("null"); }
  [[nodiscard]] base::Status ReadBool(bool& out);

  // A string value, decoded into `out` (replacing its contents); nullptr only checks it.
  [[nodiscard]] base::Status ReadString(std::string* out);

  // A number value. `text` receives its bytes, `integer` whether it has neither fraction nor
  // exponent.
  [[nodiscard]] base::Status ReadNumber(std::string_view& text, bool& integer);

  // The members of an object, the reader standing on its '{'. `on_member(key)` must consume
  // exactly one value.
  template <class OnMember>
  [[nodiscard]] base::Status ReadObject(OnMember&& on_member);

  // The elements of an array, the reader standing on its '['. `on_element(index)` must consume
  // exactly one value.
  template <class OnElement>
  [[nodiscard]] base::Status ReadArray(OnElement&& on_element);

  // Skips one value of any kind and depth, checking its syntax. Iterative: the nesting lives on
  // the heap, one bit per level, never on the call stack.
  [[nodiscard]] base::Status SkipValue();

  // Where the reader stands: after Peek, the first byte of the next value. Rewind(offset) goes
  // back to such a place to read the value again.
  size_t Offset() const { return pos_; }
  void Rewind(size_t offset) { pos_ = offset; }
  // The input from `offset` up to where the reader stands: the bytes of a value just read.
  std::string_view Since(size_t offset) const { return in_.substr(offset, pos_ - offset); }
  // The bytes of input not yet read.
  size_t Remaining() const { return in_.size() - pos_; }

 private:
  bool AtEnd() const { return pos_ >= in_.size(); }
  void SkipSpace();
  // "unexpected end of input at offset <length of the input>".
  base::Error UnexpectedEnd() const;
  // "invalid character <the byte at pos_> <context> at offset <pos_>".
  base::Error InvalidByte(std::string_view context) const;
  // After a member or an element, past white space: steps over `close` (setting `done`) or over
  // the ',' before the next one; any other byte fails as InvalidByte(`after`).
  [[nodiscard]] base::Status NextElement(char close, std::string_view after, bool& done);
  // An object key and its colon; `key` receives the decoded key, nullptr only checks it.
  [[nodiscard]] base::Status ReadKey(std::string* key);
  [[nodiscard]] base::Status Literal(std::string_view word);
  [[nodiscard]] base::Status Digits();
  // Four hex digits at `at`, or -1.
  int Hex4(size_t at) const;
  [[nodiscard]] base::Status ReadEscape(std::string* out);

  std::string_view in_;
  size_t pos_ = 0;
  std::optional<base::Error> kind_error_;
};

template <class OnMember>
base::Status Reader::ReadObject(OnMember&& on_member) {
  ++pos_;
  SkipSpace();
  if (!AtEnd() && in_[pos_] == '}') {
    ++pos_;
    return {};
  }
  std::string key;
  while (true) {
    key.clear();
    if (auto st = ReadKey(&key); !st) return st;
    if (auto st = on_member(std::string_view(key)); !st) return st;
    bool done = false;
    if (auto st = NextElement('}', "after object key:value pair", done); !st) return st;
    if (done) return {};
  }
}

template <class OnElement>
base::Status Reader::ReadArray(OnElement&& on_element) {
  ++pos_;
  SkipSpace();
  if (!AtEnd() && in_[pos_] == ']') {
    ++pos_;
    return {};
  }
  for (int64_t index = 0;; ++index) {
    if (auto st = on_element(index); !st) return st;
    bool done = false;
    if (auto st = NextElement(']', "after array element", done); !st) return st;
    if (done) return {};
  }
}

// Field readers. Each consumes exactly one value: null resets the field to its zero state, the
// right kind sets it, any other kind is noted (see Reader::WrongKind) and skipped.

[[nodiscard]] base::Status ReadStringField(Reader& r, std::string& field, const Path& path);
[[nodiscard]] base::Status ReadBoolField(Reader& r, bool& field, const Path& path);
// An integer that fits 64 bits; a fraction, an exponent or a larger value is noted.
[[nodiscard]] base::Status ReadOptionalIntField(Reader& r, std::optional<int64_t>& field,
                                                const Path& path);
// The same, null giving 0.
[[nodiscard]] base::Status ReadIntField(Reader& r, int64_t& field, const Path& path);
// An object of strings; null values become "". A later duplicate key replaces an earlier one.
[[nodiscard]] base::Status ReadStringMapField(Reader& r, std::map<std::string, std::string>& field,
                                              const Path& path);

// A list read element by element into any container: null calls `clear()`, an array calls
// `clear()` and then `read(path)` for each element, which must consume exactly one value; any
// other kind is noted and skipped.
template <class Clear, class ReadElement>
[[nodiscard]] base::Status ReadListElements(Reader& r, const Path& path, Clear&& clear,
                                            ReadElement&& read) {
  auto kind = r.Peek();
  if (!kind) return base::Fail(kind.error());
  if (*kind == Kind::kNull) {
    clear();
    return r.ReadNull();
  }
  if (*kind != Kind::kArray) return r.WrongKind(&path, "array", *kind);
  clear();
  return r.ReadArray([&](int64_t index) -> base::Status {
    const Path element{&path, {}, index};
    return read(element);
  });
}

// A list field: null resets it to no list, an array replaces it. `read(element, path)` reads
// one element into a fresh T.
template <class T, class ReadElement>
[[nodiscard]] base::Status ReadListField(Reader& r, std::vector<T>& field, const Path& path,
                                         ReadElement&& read) {
  std::vector<T> list;
  bool replaced = false;
  if (auto st = ReadListElements(
          r, path,
          [&] {
            list.clear();
            replaced = true;
          },
          [&](const Path& element) { return read(list.emplace_back(), element); });
      !st) {
    return st;
  }
  if (!replaced) return {};
  // Grown by doubling, a list holds up to twice the room it needs.
  list.shrink_to_fit();
  field = std::move(list);
  return {};
}

// An object field read into a fresh record: null resets it, an object replaces it.
// `read_member(record, key)` consumes the member's value.
template <class T, class ReadMember>
[[nodiscard]] base::Status ReadRecordField(Reader& r, std::optional<T>& field, const Path* path,
                                           ReadMember&& read_member) {
  auto kind = r.Peek();
  if (!kind) return base::Fail(kind.error());
  if (*kind == Kind::kNull) {
    field.reset();
    return r.ReadNull();
  }
  if (*kind != Kind::kObject) return r.WrongKind(path, "object", *kind);
  T record{};
  if (auto st = r.ReadObject([&](std::string_view key) { return read_member(record, key); }); !st) {
    return st;
  }
  field = std::move(record);
  return {};
}

// Same for a record that is not optional (a list element): null leaves the zero record.
template <class T, class ReadMember>
[[nodiscard]] base::Status ReadRecord(Reader& r, T& record, const Path& path,
                                      ReadMember&& read_member) {
  std::optional<T> value;
  if (auto st = ReadRecordField(r, value, &path, read_member); !st) return st;
  record = value ? std::move(*value) : T{};
  return {};
}

// The whole document: null leaves everything as it is, an object goes member by member to
// `read_member(key)`, any other kind is noted; then only white space may follow.
template <class ReadMember>
[[nodiscard]] base::Status ReadTopLevel(Reader& r, ReadMember&& read_member) {
  auto kind = r.Peek();
  if (!kind) return base::Fail(kind.error());
  base::Status st;
  if (*kind == Kind::kNull) {
    st = r.ReadNull();
  } else if (*kind == Kind::kObject) {
    st = r.ReadObject(read_member);
  } else {
    st = r.WrongKind(nullptr, "object", *kind);
  }
  if (!st) return st;
  return r.Finish();
}

}  // namespace ulvane::api::json
