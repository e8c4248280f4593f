// The input format the managed-block fuzzers share: an optional description of the desired
// state, a NUL byte, then the authorized_keys text; without a NUL the whole input is the text and
// a fixed state is used. The description is lines separated by LF: the repository root first,
// then one line per repository (at most 16) with TAB-separated fields: directory, state, quota
// (decimal, or anything else for none), then name, access mode and public key for each key. In
// the description the two characters "\0" stand for a NUL byte, which cannot appear there
// otherwise.
#pragma once

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api/types.h"

namespace ulvane::fuzz {

inline std::vector<std::string_view> Split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  for (;;) {
    const size_t at = text.find(separator);
    parts.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return parts;
    text.remove_prefix(at + 1);
  }
}

inline std::string WithNuls(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 1 < text.size() && text[i + 1] == '0') {
      out.push_back('\0');
      ++i;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

inline api::DesiredState ParseState(std::string_view escaped) {
  api::DesiredState desired;
  const std::string description = WithNuls(escaped);
  const auto lines = Split(description, '\n');
  desired.repo_root = std::string(lines[0]);
  for (size_t i = 1; i < lines.size() && i <= 16; ++i) {
    const auto fields = Split(lines[i], '\t');
    api::DesiredRepository repository;
    repository.directory = std::string(fields[0]);
    if (fields.size() > 1) repository.state = std::string(fields[1]);
    if (fields.size() > 2) {
      int64_t quota = 0;
      const auto [end, ec] =
          std::from_chars(fields[2].data(), fields[2].data() + fields[2].size(), quota);
      if (ec == std::errc() && end == fields[2].data() + fields[2].size()) {
        repository.quota_bytes = quota;
      }
    }
    for (size_t k = 3; k < fields.size(); k += 3) {
      api::DesiredKey key;
      key.name = std::string(fields[k]);
      if (k + 1 < fields.size()) key.access_mode = std::string(fields[k + 1]);
      if (k + 2 < fields.size()) key.public_key = std::string(fields[k + 2]);
      repository.keys.push_back(std::move(key));
    }
    desired.repositories.push_back(std::move(repository));
  }
  return desired;
}

inline api::DesiredState DefaultState() {
  api::DesiredState desired;
  desired.repo_root = "/srv/borg";
  api::DesiredRepository repository;
  repository.directory = "web-01";
  repository.state = "active";
  repository.quota_bytes = 800;
  repository.keys.push_back({"laptop", "append_only", "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5 me"});
  desired.repositories.push_back(std::move(repository));
  return desired;
}

// The state and the text an input describes.
struct StateInput {
  api::DesiredState desired;
  std::string text;
};

inline StateInput ReadStateInput(std::string_view input) {
  const size_t nul = input.find('\0');
  if (nul == std::string_view::npos) return {DefaultState(), std::string(input)};
  return {ParseState(input.substr(0, nul)), std::string(input.substr(nul + 1))};
}

}  // namespace ulvane::fuzz
