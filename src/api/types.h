// The records exchanged with the server. Optional values are std::optional: absent and zero are
// different on the wire. Field names follow the wire records one to one.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "api/desired_state.h"
#include "base/error.h"
#include "base/time.h"
#include "sys/sha256.h"

namespace ulvane::api {

struct ObservedRepository {
  std::string directory;                            // "directory", always written
  bool exists = false;                              // "exists", always written
  std::optional<int64_t> size_bytes;                // "size_bytes", omitted when absent
  std::optional<base::Timestamp> last_activity_at;  // "last_activity_at", omitted when absent
  std::string borg_repo_id;                         // "borg_repo_id", omitted when empty
  friend bool operator==(const ObservedRepository&, const ObservedRepository&) = default;
};

struct ObservedFilesystem {
  std::string path;                    // "path", always written
  std::optional<int64_t> total_bytes;  // "total_bytes", omitted when absent
  std::optional<int64_t> free_bytes;   // "free_bytes", omitted when absent
  friend bool operator==(const ObservedFilesystem&, const ObservedFilesystem&) = default;
};

struct ObservedState {
  std::string hostname;                          // "hostname", omitted when empty
  std::optional<ObservedFilesystem> filesystem;  // "filesystem", omitted when absent
  bool authorized_keys_drift = false;            // "authorized_keys_drift", always written
  // "repositories" and "unmanaged": always written, [] when empty and null when absent.
  std::optional<std::vector<ObservedRepository>> repositories;
  std::optional<std::vector<ObservedRepository>> unmanaged;
  friend bool operator==(const ObservedState&, const ObservedState&) = default;
};

struct SyncRequest {
  std::string agent_version;                      // "agent_version", always written
  std::optional<int64_t> applied_version;         // "applied_version", null when absent
  std::string observed_hash;                      // "observed_hash", omitted when empty
  std::shared_ptr<const ObservedState> observed;  // "observed", omitted when absent
};

struct SyncResponse {
  int64_t desired_version = 0;         // "desired_version"
  bool want_report = false;            // "want_report"
  std::optional<PackedState> desired;  // "desired"
  // Not on the wire: the SHA-256 of the desired state's bytes as the answer spelt them, when it
  // carries one. Equal bytes decode to an equal state, so a caller that keeps the digest of the
  // state it holds can tell the same state again without decoding it (DecodeSyncResponse).
  // Both braced: they may be left out of a designated initializer.
  std::optional<sys::Sha256Digest> desired_digest{};
  // The answer carried exactly the bytes of the state the caller holds: `desired` stays empty.
  bool desired_is_held{false};
};

// The error of a sync whose answer status is not 200. It travels as the detail of a
// base::Error, so callers find it anywhere in a chain with `err.As<api::ApiError>()`.
class ApiError : public base::ErrorDetail {
 public:
  int status = 0;                              // HTTP status; never on the wire
  std::string code;                            // "error"
  std::string message;                         // "message"
  std::map<std::string, std::string> context;  // "context", received and not used

  // "<code>: <message>" when code is not empty, otherwise "http <status>".
  std::string Error() const;
  // True for status 401 only.
  bool Unauthorized() const { return status == 401; }
};

}  // namespace ulvane::api
