// Hand-written: no JSON library on the target replaces invalid UTF-8 and lone surrogates with
// U+FFFD, tolerates any number syntax in skipped members and survives arbitrary nesting.
#include "api/decode.h"

#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/quote.h"

namespace ulvane::api {
namespace {

enum class Kind { kObject, kArray, kString, kNumber, kBoolean, kNull };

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
  return "value";
}

// Where a value sits in the document, rendered only for an error message.
struct Path {
  const Path* parent = nullptr;
  std::string_view key;
  int64_t index = -1;
  bool map_key = false;  // a key chosen by the server, shown quoted
};

std::string RenderPath(const Path* path) {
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

// Equality without regard to case, as the protocol matches keys: ASCII letters in either case,
// plus the two non-ASCII characters whose simple case folding is an ASCII letter (U+017F LATIN
// SMALL LETTER LONG S folds to s, U+212A KELVIN SIGN to k). `field` is a lower-case ASCII name.
bool FoldEqual(std::string_view key, std::string_view field) {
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

bool KeyMatches(std::string_view key, std::string_view field) {
  return key == field || FoldEqual(key, field);
}

bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A byte as an error message shows it.
std::string DescribeByte(char c) {
  const auto b = static_cast<unsigned char>(c);
  if (b > 0x20 && b < 0x7F && c != '\'') return fmt::format("'{}'", c);
  return fmt::format("0x{:02x}", b);
}

std::string Abbreviate(std::string_view text) {
  constexpr size_t kMax = 40;
  if (text.size() <= kMax) return std::string(text);
  return std::string(text.substr(0, kMax)) + "...";
}

using base::Fail;
using base::Status;

// A single pass over the input. Syntax errors end the pass at once. A value of the wrong kind is
// remembered (the first one), skipped, and the pass goes on, so that a later syntax error still
// takes precedence and the caller can tell the two apart.
class Reader {
 public:
  explicit Reader(std::string_view in) : in_(in) {}

  const std::optional<base::Error>& kind_error() const { return kind_error_; }

  // The kind of the next value, after white space. Fails at the end of input or on a byte that
  // cannot start a value.
  [[nodiscard]] base::Result<Kind> Peek() {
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

  // After the top-level value only white space may follow.
  [[nodiscard]] Status Finish() {
    SkipSpace();
    if (!AtEnd()) return Fail(InvalidByte("after top-level value"));
    return {};
  }

  // Remembers a wrong kind at `path` and skips the value.
  [[nodiscard]] Status WrongKind(const Path* path, std::string_view want, Kind got) {
    NoteKindError(path, fmt::format("expected {}, got {}", want, KindName(got)));
    return SkipValue();
  }

  [[nodiscard]] Status ReadNull() { return Literal("null"); }

  // The members of an object, the reader standing on its '{'. `on_member(key)` must consume
  // exactly one value.
  template <class OnMember>
  [[nodiscard]] Status ReadObject(OnMember&& on_member) {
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
      SkipSpace();
      if (AtEnd()) return Fail(UnexpectedEnd());
      const char c = in_[pos_];
      if (c == '}') {
        ++pos_;
        return {};
      }
      if (c != ',') return Fail(InvalidByte("after object key:value pair"));
      ++pos_;
    }
  }

  // The elements of an array, the reader standing on its '['. `on_element(index)` must consume
  // exactly one value.
  template <class OnElement>
  [[nodiscard]] Status ReadArray(OnElement&& on_element) {
    ++pos_;
    SkipSpace();
    if (!AtEnd() && in_[pos_] == ']') {
      ++pos_;
      return {};
    }
    for (int64_t index = 0;; ++index) {
      if (auto st = on_element(index); !st) return st;
      SkipSpace();
      if (AtEnd()) return Fail(UnexpectedEnd());
      const char c = in_[pos_];
      if (c == ']') {
        ++pos_;
        return {};
      }
      if (c != ',') return Fail(InvalidByte("after array element"));
      ++pos_;
    }
  }

  // A string value, decoded into `out` (replacing its contents); nullptr only checks it.
  [[nodiscard]] Status ReadString(std::string* out) {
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

  // A number value. `text` receives its bytes, `integer` whether it has neither fraction nor
  // exponent.
  [[nodiscard]] Status ReadNumber(std::string_view& text, bool& integer) {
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

  [[nodiscard]] Status ReadBool(bool& out) {
    if (in_[pos_] == 't') {
      out = true;
      return Literal("true");
    }
    out = false;
    return Literal("false");
  }

  // Skips one value of any kind and depth, checking its syntax. Iterative: the nesting lives in
  // `open`, one bit per level, never on the call stack.
  [[nodiscard]] Status SkipValue() {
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
        if (open.empty()) return {};
        SkipSpace();
        if (AtEnd()) return Fail(UnexpectedEnd());
        const char c = in_[pos_];
        if (c == ',') {
          ++pos_;
          if (open.back()) {
            if (auto st = ReadKey(nullptr); !st) return st;
          }
          break;
        }
        if (c == (open.back() ? '}' : ']')) {
          ++pos_;
          open.pop_back();
          continue;
        }
        return Fail(
            InvalidByte(open.back() ? "after object key:value pair" : "after array element"));
      }
    }
  }

  void NoteKindError(const Path* path, std::string_view what) {
    if (kind_error_) return;
    const std::string where = RenderPath(path);
    kind_error_ =
        where.empty() ? base::Error(std::string(what)) : base::Errorf("{}: {}", where, what);
  }

 private:
  bool AtEnd() const { return pos_ >= in_.size(); }

  void SkipSpace() {
    while (pos_ < in_.size()) {
      const char c = in_[pos_];
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return;
      ++pos_;
    }
  }

  base::Error UnexpectedEnd() const {
    return base::Errorf("unexpected end of input at offset {}", in_.size());
  }

  base::Error InvalidByte(std::string_view context) const {
    return base::Errorf("invalid character {} {} at offset {}", DescribeByte(in_[pos_]), context,
                        pos_);
  }

  // An object key and its colon; `key` receives the decoded key, nullptr only checks it.
  [[nodiscard]] Status ReadKey(std::string* key) {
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

  [[nodiscard]] Status Literal(std::string_view word) {
    for (const char want : word) {
      if (AtEnd()) return Fail(UnexpectedEnd());
      if (in_[pos_] != want) return Fail(InvalidByte(fmt::format("in literal {}", word)));
      ++pos_;
    }
    return {};
  }

  [[nodiscard]] Status Digits() {
    if (AtEnd()) return Fail(UnexpectedEnd());
    if (!IsDigit(in_[pos_])) return Fail(InvalidByte("in numeric literal"));
    while (!AtEnd() && IsDigit(in_[pos_])) ++pos_;
    return {};
  }

  // Four hex digits at `at`, or -1.
  int Hex4(size_t at) const {
    if (at + 4 > in_.size()) return -1;
    int value = 0;
    for (size_t i = at; i < at + 4; ++i) {
      const int digit = HexValue(in_[i]);
      if (digit < 0) return -1;
      value = value * 16 + digit;
    }
    return value;
  }

  [[nodiscard]] Status ReadEscape(std::string* out) {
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
        pos_ = start + 1;
        return Fail(InvalidByte("in string escape code"));
    }
    if (c != 'u') {
      if (out != nullptr) *out += plain;
      return {};
    }
    const int unit = Hex4(pos_);
    if (unit < 0) {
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
      const int low = (pos_ + 6 <= in_.size() && in_[pos_] == '\\' && in_[pos_ + 1] == 'u')
                          ? Hex4(pos_ + 2)
                          : -1;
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

  std::string_view in_;
  size_t pos_ = 0;
  std::optional<base::Error> kind_error_;
};

// Field readers. Each consumes exactly one value: null resets the field, the right kind sets
// it, any other kind is noted and skipped.

[[nodiscard]] Status ReadStringField(Reader& r, std::string& field, const Path& path) {
  auto kind = r.Peek();
  if (!kind) return Fail(kind.error());
  if (*kind == Kind::kNull) {
    field.clear();
    return r.ReadNull();
  }
  if (*kind != Kind::kString) return r.WrongKind(&path, "string", *kind);
  return r.ReadString(&field);
}

[[nodiscard]] Status ReadBoolField(Reader& r, bool& field, const Path& path) {
  auto kind = r.Peek();
  if (!kind) return Fail(kind.error());
  if (*kind == Kind::kNull) {
    field = false;
    return r.ReadNull();
  }
  if (*kind != Kind::kBoolean) return r.WrongKind(&path, "boolean", *kind);
  return r.ReadBool(field);
}

[[nodiscard]] Status ReadOptionalIntField(Reader& r, std::optional<int64_t>& field,
                                          const Path& path) {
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
  if (!integer) {
    r.NoteKindError(&path, fmt::format("expected integer, got number {}", Abbreviate(text)));
    return {};
  }
  int64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) {
    r.NoteKindError(&path, fmt::format("integer {} out of 64-bit range", Abbreviate(text)));
    return {};
  }
  field = value;
  return {};
}

[[nodiscard]] Status ReadIntField(Reader& r, int64_t& field, const Path& path) {
  std::optional<int64_t> value = field;
  if (auto st = ReadOptionalIntField(r, value, path); !st) return st;
  field = value.value_or(0);
  return {};
}

// A list field: null resets it to no list, an array replaces it.
template <class T, class ReadElement>
[[nodiscard]] Status ReadListField(Reader& r, std::vector<T>& field, const Path& path,
                                   ReadElement&& read) {
  auto kind = r.Peek();
  if (!kind) return Fail(kind.error());
  if (*kind == Kind::kNull) {
    field.clear();
    return r.ReadNull();
  }
  if (*kind != Kind::kArray) return r.WrongKind(&path, "array", *kind);
  std::vector<T> list;
  if (auto st = r.ReadArray([&](int64_t index) -> Status {
        const Path element{&path, {}, index};
        return read(list.emplace_back(), element);
      });
      !st) {
    return st;
  }
  // Grown by doubling, a list holds up to twice the room it needs; a desired state is kept
  // for as long as it is the last one applied.
  list.shrink_to_fit();
  field = std::move(list);
  return {};
}

// An object field read into a fresh record: null resets it, an object replaces it.
template <class T, class ReadMember>
[[nodiscard]] Status ReadRecordField(Reader& r, std::optional<T>& field, const Path* path,
                                     ReadMember&& read_member) {
  auto kind = r.Peek();
  if (!kind) return Fail(kind.error());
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
[[nodiscard]] Status ReadRecord(Reader& r, T& record, const Path& path, ReadMember&& read_member) {
  std::optional<T> value;
  if (auto st = ReadRecordField(r, value, &path, read_member); !st) return st;
  record = value ? std::move(*value) : T{};
  return {};
}

[[nodiscard]] Status ReadDesiredKeyMember(Reader& r, DesiredKey& key, std::string_view name,
                                          const Path& at) {
  if (KeyMatches(name, "name")) return ReadStringField(r, key.Name, Path{&at, "name"});
  if (KeyMatches(name, "access_mode")) {
    return ReadStringField(r, key.AccessMode, Path{&at, "access_mode"});
  }
  if (KeyMatches(name, "public_key")) {
    return ReadStringField(r, key.PublicKey, Path{&at, "public_key"});
  }
  return r.SkipValue();
}

[[nodiscard]] Status ReadDesiredRepositoryMember(Reader& r, DesiredRepository& repo,
                                                 std::string_view name, const Path& at) {
  if (KeyMatches(name, "directory")) {
    return ReadStringField(r, repo.Directory, Path{&at, "directory"});
  }
  if (KeyMatches(name, "kind")) return ReadStringField(r, repo.Kind, Path{&at, "kind"});
  if (KeyMatches(name, "state")) return ReadStringField(r, repo.State, Path{&at, "state"});
  if (KeyMatches(name, "quota_bytes")) {
    return ReadOptionalIntField(r, repo.QuotaBytes, Path{&at, "quota_bytes"});
  }
  if (KeyMatches(name, "keys")) {
    return ReadListField(
        r, repo.Keys, Path{&at, "keys"}, [&](DesiredKey& key, const Path& element) {
          return ReadRecord(r, key, element, [&](DesiredKey& k, std::string_view member) {
            return ReadDesiredKeyMember(r, k, member, element);
          });
        });
  }
  return r.SkipValue();
}

[[nodiscard]] Status ReadDesiredStateMember(Reader& r, DesiredState& state, std::string_view name,
                                            const Path& at) {
  if (KeyMatches(name, "repo_root")) {
    return ReadStringField(r, state.RepoRoot, Path{&at, "repo_root"});
  }
  if (KeyMatches(name, "authorized_keys_path")) {
    return ReadStringField(r, state.AuthorizedKeysPath, Path{&at, "authorized_keys_path"});
  }
  if (KeyMatches(name, "repositories")) {
    return ReadListField(
        r, state.Repositories, Path{&at, "repositories"},
        [&](DesiredRepository& repo, const Path& element) {
          return ReadRecord(r, repo, element, [&](DesiredRepository& rp, std::string_view member) {
            return ReadDesiredRepositoryMember(r, rp, member, element);
          });
        });
  }
  if (KeyMatches(name, "destroy")) {
    return ReadListField(
        r, state.Destroy, Path{&at, "destroy"},
        [&](std::string& dir, const Path& element) { return ReadStringField(r, dir, element); });
  }
  return r.SkipValue();
}

[[nodiscard]] Status ReadSyncResponseMember(Reader& r, SyncResponse& resp, std::string_view name) {
  if (KeyMatches(name, "desired_version")) {
    return ReadIntField(r, resp.DesiredVersion, Path{nullptr, "desired_version"});
  }
  if (KeyMatches(name, "want_report")) {
    return ReadBoolField(r, resp.WantReport, Path{nullptr, "want_report"});
  }
  if (KeyMatches(name, "desired")) {
    const Path at{nullptr, "desired"};
    return ReadRecordField(r, resp.Desired, &at, [&](DesiredState& state, std::string_view m) {
      return ReadDesiredStateMember(r, state, m, at);
    });
  }
  return r.SkipValue();
}

[[nodiscard]] Status ReadContextField(Reader& r, std::map<std::string, std::string>& field,
                                      const Path& path) {
  auto kind = r.Peek();
  if (!kind) return Fail(kind.error());
  if (*kind == Kind::kNull) {
    field.clear();
    return r.ReadNull();
  }
  if (*kind != Kind::kObject) return r.WrongKind(&path, "object", *kind);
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

// Reads the top-level value: null leaves `record` as it is, an object goes to `read_member`.
template <class ReadMember>
[[nodiscard]] Status ReadTopLevel(Reader& r, ReadMember&& read_member) {
  auto kind = r.Peek();
  if (!kind) return Fail(kind.error());
  Status st;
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

}  // namespace

base::Result<SyncResponse> DecodeSyncResponse(std::string_view body) {
  Reader r(body);
  SyncResponse resp;
  if (auto st = ReadTopLevel(
          r, [&](std::string_view key) { return ReadSyncResponseMember(r, resp, key); });
      !st) {
    return Fail(st.error());
  }
  if (r.kind_error()) return Fail(*r.kind_error());
  return resp;
}

base::Status DecodeAPIError(std::string_view body, APIError& out) {
  Reader r(body);
  std::string code = out.Code;
  std::string message = out.Message;
  std::map<std::string, std::string> context = out.Context;
  if (auto st = ReadTopLevel(r,
                             [&](std::string_view key) -> Status {
                               if (KeyMatches(key, "error"))
                                 return ReadStringField(r, code, Path{nullptr, "error"});
                               if (KeyMatches(key, "message")) {
                                 return ReadStringField(r, message, Path{nullptr, "message"});
                               }
                               if (KeyMatches(key, "context")) {
                                 return ReadContextField(r, context, Path{nullptr, "context"});
                               }
                               return r.SkipValue();
                             });
      !st) {
    return st;
  }
  out.Code = std::move(code);
  out.Message = std::move(message);
  out.Context = std::move(context);
  if (r.kind_error()) return Fail(*r.kind_error());
  return {};
}

}  // namespace ulvane::api
