// The protocol's records over the JSON reader: which member goes to which field, and where each
// record sits in an error's path.
#include "api/decode.h"

#include <map>
#include <optional>
#include <string>

#include "api/json.h"

namespace ulvane::api {
namespace {

using base::Status;
using json::KeyMatches;
using json::Path;
using json::ReadBoolField;
using json::Reader;
using json::ReadIntField;
using json::ReadListElements;
using json::ReadListField;
using json::ReadOptionalIntField;
using json::ReadRecord;
using json::ReadRecordField;
using json::ReadStringField;
using json::ReadStringMapField;
using json::ReadTopLevel;

// Each known member goes to its field, with the member's name added to the error path. Any other
// member is skipped, so unknown members do not fail the decode.
[[nodiscard]] Status ReadDesiredKeyMember(Reader& r, DesiredKey& key, std::string_view name,
                                          const Path& at) {
  if (KeyMatches(name, "name")) return ReadStringField(r, key.name, Path{&at, "name"});
  if (KeyMatches(name, "access_mode")) {
    return ReadStringField(r, key.access_mode, Path{&at, "access_mode"});
  }
  if (KeyMatches(name, "public_key")) {
    return ReadStringField(r, key.public_key, Path{&at, "public_key"});
  }
  return r.SkipValue();
}

// The nested key records reuse the list element's path, so an error inside a key is reported at
// that element.
[[nodiscard]] Status ReadDesiredRepositoryMember(Reader& r, DesiredRepository& repo,
                                                 std::string_view name, const Path& at) {
  if (KeyMatches(name, "directory")) {
    return ReadStringField(r, repo.directory, Path{&at, "directory"});
  }
  if (KeyMatches(name, "kind")) return ReadStringField(r, repo.kind, Path{&at, "kind"});
  if (KeyMatches(name, "state")) return ReadStringField(r, repo.state, Path{&at, "state"});
  if (KeyMatches(name, "quota_bytes")) {
    return ReadOptionalIntField(r, repo.quota_bytes, Path{&at, "quota_bytes"});
  }
  if (KeyMatches(name, "keys")) {
    return ReadListField(
        r, repo.keys, Path{&at, "keys"}, [&](DesiredKey& key, const Path& element) {
          return ReadRecord(r, key, element, [&](DesiredKey& k, std::string_view member) {
            return ReadDesiredKeyMember(r, k, member, element);
          });
        });
  }
  return r.SkipValue();
}

// One desired state object, packed as it is read: each repository is decoded alone and goes into
// the builder at once, so that the state is never whole in its field-by-field form.
class DesiredStateReader {
 public:
  // text_bytes sizes the builder's text storage in advance.
  DesiredStateReader(Reader& r, const Path& at, size_t text_bytes)
      : r_(r), at_(at), builder_(text_bytes) {}

  [[nodiscard]] Status Member(std::string_view name) {
    if (KeyMatches(name, "repo_root")) {
      return ReadStringField(r_, repo_root_, Path{&at_, "repo_root"});
    }
    if (KeyMatches(name, "authorized_keys_path")) {
      return ReadStringField(r_, authorized_keys_path_, Path{&at_, "authorized_keys_path"});
    }
    if (KeyMatches(name, "repositories")) {
      // The builder's repositories are cleared through the first callback, so a list read later
      // does not add to one read earlier.
      return ReadListElements(
          r_, Path{&at_, "repositories"}, [&] { builder_.ClearRepositories(); },
          [&](const Path& element) -> Status {
            // Each element gets a fresh record, so fields of one repository never carry into the
            // next.
            DesiredRepository repository;
            if (auto st = ReadRecord(r_, repository, element,
                                     [&](DesiredRepository& rp, std::string_view member) {
                                       return ReadDesiredRepositoryMember(r_, rp, member, element);
                                     });
                !st) {
              return st;
            }
            // Only a fully read repository reaches the builder; a read failure returns before this
            // point.
            builder_.AddRepository(repository);
            return {};
          });
    }
    if (KeyMatches(name, "destroy")) {
      return ReadListElements(
          r_, Path{&at_, "destroy"}, [&] { builder_.ClearDestroy(); },
          [&](const Path& element) -> Status {
            std::string directory;
            // Each destroy element must be a string, and any error is reported at that element's
            // path.
            if (auto st = ReadStringField(r_, directory, element); !st) return st;
            builder_.AddDestroy(directory);
            return {};
          });
    }
    return r_.SkipValue();
  }

  // The two texts are held aside and set only at the end, so they may appear before or after the
  // lists.
  PackedState Finish() {
    builder_.SetRepoRoot(repo_root_);
    builder_.SetAuthorizedKeysPath(authorized_keys_path_);
    return builder_.Finish();
  }

 private:
  Reader& r_;
  const Path& at_;
  PackedStateBuilder builder_;
  std::string repo_root_;
  std::string authorized_keys_path_;
};

// The desired state, remembering the digest of its bytes; see DecodeSyncResponse for `held`.
[[nodiscard]] Status ReadDesired(Reader& r, SyncResponse& resp, const sys::Sha256Digest* held) {
  // The path has no parent because desired is a top-level member.
  const Path at{nullptr, "desired"};
  // A later member replaces an earlier one, its digest and its match included.
  resp.desired_digest.reset();
  resp.desired_is_held = false;
  auto kind = r.Peek();
  if (!kind) return base::Fail(kind.error());
  if (*kind == json::Kind::kNull) {
    resp.desired.reset();
    return r.ReadNull();
  }
  // Any value other than null or an object fails with the reader's kind error.
  if (*kind != json::Kind::kObject) return r.WrongKind(&at, "object", *kind);
  // The digest is taken over the raw bytes between start and the end of the value, so it covers
  // the server's exact text and not a re-encoding.
  const size_t start = r.Offset();
  const auto read = [&]() -> Status {
    // Room for the texts: their JSON, which the rest of the answer holds, is nearly always larger.
    DesiredStateReader reader(r, at, r.Remaining());
    if (auto st = r.ReadObject([&](std::string_view member) { return reader.Member(member); });
        !st) {
      return st;
    }
    resp.desired = reader.Finish();
    return {};
  };
  // With a held digest the value is only checked first: bytes equal to the held state's are not
  // decoded at all.
  if (auto st = held != nullptr ? r.SkipValue() : read(); !st) return st;
  // Whichever branch ran, the reader now stands just past the value.
  auto digest = sys::Sha256(r.Since(start));
  if (!digest) return base::Fail(digest.error());
  resp.desired_digest = *digest;
  // Without a held digest the state is already decoded, and only its digest is recorded.
  if (held == nullptr) return {};
  // Equal bytes: desired stays empty and desired_is_held tells the caller to keep the state it
  // holds.
  if (*digest == *held) {
    resp.desired.reset();
    resp.desired_is_held = true;
    return {};
  }
  // Different bytes: the value was only skipped, so the reader returns to its start and decodes
  // it. A value is read twice only when it differs from the held state.
  r.Rewind(start);
  return read();
}

// Version and report flag are read as an integer and a bool. A missing member leaves its field as
// SyncResponse starts it.
[[nodiscard]] Status ReadSyncResponseMember(Reader& r, SyncResponse& resp, std::string_view name,
                                            const sys::Sha256Digest* held) {
  if (KeyMatches(name, "desired_version")) {
    return ReadIntField(r, resp.desired_version, Path{nullptr, "desired_version"});
  }
  if (KeyMatches(name, "want_report")) {
    return ReadBoolField(r, resp.want_report, Path{nullptr, "want_report"});
  }
  if (KeyMatches(name, "desired")) return ReadDesired(r, resp, held);
  return r.SkipValue();
}

}  // namespace

// The held digest reaches every desired member, and each such member replaces what an earlier one
// set.
base::Result<SyncResponse> DecodeSyncResponse(std::string_view body,
                                              const sys::Sha256Digest* held_desired) {
  Reader r(body);
  SyncResponse resp;
  if (auto st = ReadTopLevel(
          r,
          [&](std::string_view key) { return ReadSyncResponseMember(r, resp, key, held_desired); });
      !st) {
    return base::Fail(st.error());
  }
  // An error the reader recorded in kind_error without stopping still fails the whole decode.
  if (r.kind_error()) return base::Fail(*r.kind_error());
  return resp;
}

// Reads into copies of out's fields and stores them only after the body has been read, so a body
// that fails to read leaves out unchanged. A recorded kind error is returned only after the fields
// have been stored.
base::Status DecodeApiError(std::string_view body, ApiError& out) {
  Reader r(body);
  std::string code = out.code;
  std::string message = out.message;
  std::map<std::string, std::string> context = out.context;
  if (auto st = ReadTopLevel(r,
                             [&](std::string_view key) -> Status {
                               if (KeyMatches(key, "error")) {
                                 return ReadStringField(r, code, Path{nullptr, "error"});
                               }
                               if (KeyMatches(key, "message")) {
                                 return ReadStringField(r, message, Path{nullptr, "message"});
                               }
                               if (KeyMatches(key, "context")) {
                                 return ReadStringMapField(r, context, Path{nullptr, "context"});
                               }
                               return r.SkipValue();
                             });
      !st) {
    return st;
  }
  out.code = std::move(code);
  out.message = std::move(message);
  out.context = std::move(context);
  if (r.kind_error()) return base::Fail(*r.kind_error());
  return {};
}

}  // namespace ulvane::api
