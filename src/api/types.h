// The records exchanged with the server. Optional values are std::optional: absent and zero are
// different on the wire. Field names follow the wire records one to one.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/time.h"

namespace ulvane::api {

struct DesiredKey {
  std::string Name;        // "name"
  std::string AccessMode;  // "access_mode"
  std::string PublicKey;   // "public_key"
  friend bool operator==(const DesiredKey&, const DesiredKey&) = default;
};

struct DesiredRepository {
  std::string Directory;              // "directory"
  std::string Kind;                   // "kind", received and not used
  std::string State;                  // "state"
  std::optional<int64_t> QuotaBytes;  // "quota_bytes"
  std::vector<DesiredKey> Keys;       // "keys"; missing or null means none
  friend bool operator==(const DesiredRepository&, const DesiredRepository&) = default;
};

struct DesiredState {
  std::string RepoRoot;                         // "repo_root"
  std::string AuthorizedKeysPath;               // "authorized_keys_path"
  std::vector<DesiredRepository> Repositories;  // "repositories"; missing or null means none
  std::vector<std::string> Destroy;             // "destroy"; missing or null means none
  friend bool operator==(const DesiredState&, const DesiredState&) = default;
};

struct ObservedRepository {
  std::string Directory;                          // "directory", always written
  bool Exists = false;                            // "exists", always written
  std::optional<int64_t> SizeBytes;               // "size_bytes", omitted when absent
  std::optional<base::Timestamp> LastActivityAt;  // "last_activity_at", omitted when absent
  std::string BorgRepoID;                         // "borg_repo_id", omitted when empty
  friend bool operator==(const ObservedRepository&, const ObservedRepository&) = default;
};

struct ObservedFilesystem {
  std::string Path;                   // "path", always written
  std::optional<int64_t> TotalBytes;  // "total_bytes", omitted when absent
  std::optional<int64_t> FreeBytes;   // "free_bytes", omitted when absent
  friend bool operator==(const ObservedFilesystem&, const ObservedFilesystem&) = default;
};

struct ObservedState {
  std::string Hostname;                          // "hostname", omitted when empty
  std::optional<ObservedFilesystem> Filesystem;  // "filesystem", omitted when absent
  bool AuthorizedKeysDrift = false;              // "authorized_keys_drift", always written
  // "repositories" and "unmanaged": always written, [] when empty and null when absent.
  std::optional<std::vector<ObservedRepository>> Repositories;
  std::optional<std::vector<ObservedRepository>> Unmanaged;
  friend bool operator==(const ObservedState&, const ObservedState&) = default;
};

struct SyncRequest {
  std::string AgentVersion;                       // "agent_version", always written
  std::optional<int64_t> AppliedVersion;          // "applied_version", null when absent
  std::string ObservedHash;                       // "observed_hash", omitted when empty
  std::shared_ptr<const ObservedState> Observed;  // "observed", omitted when absent
};

struct SyncResponse {
  int64_t DesiredVersion = 0;           // "desired_version"
  bool WantReport = false;              // "want_report"
  std::optional<DesiredState> Desired;  // "desired"
};

// The error of a sync whose answer status is not 200. It travels as the detail of a
// base::Error, so callers find it anywhere in a chain with `err.As<api::ApiError>()`.
class ApiError : public base::ErrorDetail {
 public:
  int Status = 0;                              // HTTP status; never on the wire
  std::string Code;                            // "error"
  std::string Message;                         // "message"
  std::map<std::string, std::string> Context;  // "context", received and not used

  // "<Code>: <Message>" when Code is not empty, otherwise "http <Status>".
  std::string Error() const;
  // True for status 401 only.
  bool Unauthorized() const { return Status == 401; }
};

}  // namespace ulvane::api
