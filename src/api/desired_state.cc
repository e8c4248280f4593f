/*
 * Converts a desired state between its field-by-field form and its packed form, where all texts
 * sit in one char buffer and each record holds offsets into it. The packing constructor totals the
 * text sizes so the builder can reserve the buffer once, then feeds every field through
 * PackedStateBuilder. Finish hands the result back and either trims the arrays or, when a replaced
 * field left unreferenced text behind, packs the state again from its unpacked copy. Unpack copies
 * every view back into owned strings, and equality compares by view, so two states whose buffers
 * are laid out differently can still compare equal.
 */
#include "api/desired_state.h"

#include <functional>
#include <limits>
#include <stdexcept>
#include <utility>

namespace ulvane::api {
namespace {

// Texts up to this size go through the shared table; longer ones (keys, paths) rarely repeat.
constexpr size_t kSharedTextMax = 24;

}  // namespace

PackedState::PackedState(const DesiredState& state) {
  // The sum leaves out kind, state, key names and access modes because AddShared may store one
  // copy for many records, so the buffer can still grow past this reservation when they are not
  // shared.
  size_t text_bytes = state.repo_root.size() + state.authorized_keys_path.size();
  for (const auto& repository : state.repositories) {
    text_bytes += repository.directory.size();
    for (const auto& key : repository.keys) text_bytes += key.public_key.size();
  }
  for (const auto& name : state.destroy) text_bytes += name.size();
  PackedStateBuilder builder(text_bytes);
  builder.SetRepoRoot(state.repo_root);
  builder.SetAuthorizedKeysPath(state.authorized_keys_path);
  for (const auto& repository : state.repositories) builder.AddRepository(repository);
  for (const auto& name : state.destroy) builder.AddDestroy(name);
  *this = builder.Finish();
}

// An empty TextRef comes back as an empty string, and a repository whose has_quota is false comes
// back with quota_bytes unset, because the views already reflect both.
DesiredState PackedState::Unpack() const {
  DesiredState state;
  state.repo_root = repo_root();
  state.authorized_keys_path = authorized_keys_path();
  state.repositories.reserve(repositories_.size());
  for (const RepositoryView repository : repositories()) {
    auto& out = state.repositories.emplace_back();
    out.directory = repository.directory;
    out.kind = repository.kind;
    out.state = repository.state;
    out.quota_bytes = repository.quota_bytes;
    out.keys.reserve(repository.keys.size());
    for (const KeyView key : repository.keys) {
      out.keys.push_back(
          {std::string(key.name), std::string(key.access_mode), std::string(key.public_key)});
    }
  }
  state.destroy.reserve(destroy_.size());
  for (const std::string_view name : destroy()) state.destroy.emplace_back(name);
  return state;
}

// Counts capacity rather than size, since capacity is what each array holds from malloc; the
// PackedState object itself is not included.
size_t PackedState::HeapBytes() const {
  return text_.capacity() + repositories_.capacity() * sizeof(Repository) +
         keys_.capacity() * sizeof(Key) + destroy_.capacity() * sizeof(TextRef);
}

bool operator==(const PackedState& a, const PackedState& b) {
  // Sizes are compared first, so the loops below can index b at a's positions; the key lists are
  // then compared view by view.
  if (a.repo_root() != b.repo_root() || a.authorized_keys_path() != b.authorized_keys_path() ||
      a.repositories_.size() != b.repositories_.size() || a.destroy_.size() != b.destroy_.size()) {
    return false;
  }
  const auto repositories_a = a.repositories();
  const auto repositories_b = b.repositories();
  for (size_t i = 0; i < repositories_a.size(); ++i) {
    const RepositoryView x = repositories_a[i];
    const RepositoryView y = repositories_b[i];
    if (x.directory != y.directory || x.kind != y.kind || x.state != y.state ||
        x.quota_bytes != y.quota_bytes || x.keys.size() != y.keys.size()) {
      return false;
    }
    for (size_t k = 0; k < x.keys.size(); ++k) {
      if (x.keys[k] != y.keys[k]) return false;
    }
  }
  const auto destroy_a = a.destroy();
  const auto destroy_b = b.destroy();
  for (size_t i = 0; i < destroy_a.size(); ++i) {
    if (destroy_a[i] != destroy_b[i]) return false;
  }
  return true;
}

PackedStateBuilder::PackedStateBuilder(size_t text_bytes) {
  state_.text_.reserve(text_bytes);
}

PackedState::TextRef PackedStateBuilder::Add(std::string_view text) {
  // The check is written as text.size() > kMax - buffer.size() so it cannot overflow, and it keeps
  // every offset and size within uint32_t: a 10-byte text on a buffer of kMax - 5 bytes throws.
  constexpr size_t kMax = std::numeric_limits<uint32_t>::max();
  auto& buffer = state_.text_;
  if (text.size() > kMax - buffer.size()) {
    throw std::length_error("a packed desired state holds at most 4 GiB of text");
  }
  const PackedState::TextRef ref{static_cast<uint32_t>(buffer.size()),
                                 static_cast<uint32_t>(text.size())};
  buffer.append(text.data(), text.size());
  return ref;
}

PackedState::TextRef PackedStateBuilder::AddShared(std::string_view text) {
  // Empty texts skip the table because a slot of size 0 marks it unused. A hit needs equal text,
  // while a miss overwrites the slot, so two values that hash to the same slot alternate and are
  // stored again.
  if (text.empty() || text.size() > kSharedTextMax) return Add(text);
  auto& slot = shared_[std::hash<std::string_view>{}(text) % shared_.size()];
  if (slot.size != 0 && state_.Text(slot) == text) return slot;
  slot = Add(text);
  return slot;
}

void PackedStateBuilder::SetRepoRoot(std::string_view text) {
  // A second call leaves the earlier text in the buffer with nothing pointing at it, so dropped_
  // makes Finish repack; an earlier empty text left no bytes and does not count.
  dropped_ = dropped_ || state_.repo_root_.size != 0;
  state_.repo_root_ = Add(text);
}

void PackedStateBuilder::SetAuthorizedKeysPath(std::string_view text) {
  dropped_ = dropped_ || state_.authorized_keys_path_.size != 0;
  state_.authorized_keys_path_ = Add(text);
}

void PackedStateBuilder::ClearRepositories() {
  // The texts of the dropped repositories and keys stay in the buffer, so this sets dropped_ like
  // the setters; keys_ is cleared too because only repositories point into it.
  dropped_ = dropped_ || !state_.repositories_.empty();
  state_.repositories_.clear();
  state_.keys_.clear();
}

void PackedStateBuilder::ClearDestroy() {
  dropped_ = dropped_ || !state_.destroy_.empty();
  state_.destroy_.clear();
}

void PackedStateBuilder::AddRepository(const DesiredRepository& repository) {
  state_.repositories_.push_back({});
  auto& out = state_.repositories_.back();
  out.directory = Add(repository.directory);
  out.kind = AddShared(repository.kind);
  out.state = AddShared(repository.state);
  out.has_quota = repository.quota_bytes.has_value();
  out.quota_bytes = repository.quota_bytes.value_or(0);
  // This repository's keys lie contiguously in keys_ from first_key, so PackedList can view them
  // without a copy.
  out.first_key = static_cast<uint32_t>(state_.keys_.size());
  out.key_count = static_cast<uint32_t>(repository.keys.size());
  for (const auto& key : repository.keys) {
    state_.keys_.push_back({AddShared(key.name), AddShared(key.access_mode), Add(key.public_key)});
  }
}

void PackedStateBuilder::AddDestroy(std::string_view name) {
  state_.destroy_.push_back(Add(name));
}

PackedState PackedStateBuilder::Finish() {
  PackedState state = std::exchange(state_, PackedState{});
  // The shared table is cleared because its refs point into the buffer just handed out; a later
  // state must not reuse them.
  std::fill(shared_.begin(), shared_.end(), PackedState::TextRef{});
  // Unpack followed by the packing constructor rebuilds the state with only live text. That
  // constructor uses a fresh builder that never replaces a field, so its own Finish does not
  // repack again.
  if (std::exchange(dropped_, false)) return PackedState(state.Unpack());
  // Grown by doubling, the buffers may hold up to twice the room they need, and the state is
  // kept for as long as it is the last one applied. Trimming a large buffer moves no bytes.
  state.text_.shrink_to_fit();
  state.repositories_.shrink_to_fit();
  state.keys_.shrink_to_fit();
  state.destroy_.shrink_to_fit();
  return state;
}

}  // namespace ulvane::api
