// The desired state in two forms: DesiredState, field by field as the wire record names them, for
// building one in code; PackedState, all its texts in one buffer and its records as offsets into
// it, for keeping. The agent keeps the last applied state between polls and applies it again from
// there, so its size is the agent's resting memory: field by field a state takes about one and a
// half times its JSON, packed a good deal less than the JSON.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <limits>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace ulvane::api {

struct DesiredKey {
  std::string name;         // "name"
  std::string access_mode;  // "access_mode"
  std::string public_key;   // "public_key"
  friend bool operator==(const DesiredKey&, const DesiredKey&) = default;
};

struct DesiredRepository {
  std::string directory;               // "directory"
  std::string kind;                    // "kind", received and not used
  std::string state;                   // "state"
  std::optional<int64_t> quota_bytes;  // "quota_bytes"
  std::vector<DesiredKey> keys;        // "keys"; missing or null means none
  friend bool operator==(const DesiredRepository&, const DesiredRepository&) = default;
};

struct DesiredState {
  std::string repo_root;                        // "repo_root"
  std::string authorized_keys_path;             // "authorized_keys_path"
  std::vector<DesiredRepository> repositories;  // "repositories"; missing or null means none
  std::vector<std::string> destroy;             // "destroy"; missing or null means none
  friend bool operator==(const DesiredState&, const DesiredState&) = default;
};

class PackedState;

// A key of a packed state; the views point into the state and live as long as it.
struct KeyView {
  std::string_view name;
  std::string_view access_mode;
  std::string_view public_key;
  friend bool operator==(const KeyView&, const KeyView&) = default;
};

// Elements of a packed state by position, handed out as views (T is KeyView, RepositoryView or
// std::string_view).
template <class T>
class PackedList {
 public:
  class Iterator {
   public:
    using iterator_category = std::input_iterator_tag;
    using value_type = T;
    using difference_type = std::ptrdiff_t;
    using pointer = void;
    using reference = T;
    Iterator() = default;
    Iterator(const PackedState* state, uint32_t first, size_t index)
        : state_(state), first_(first), index_(index) {}
    T operator*() const { return PackedList(state_, first_, 0)[index_]; }
    Iterator& operator++() {
      ++index_;
      return *this;
    }
    Iterator operator++(int) {
      Iterator before = *this;
      ++index_;
      return before;
    }
    friend bool operator==(const Iterator& a, const Iterator& b) { return a.index_ == b.index_; }

   private:
    // Not the list itself: a list may be a temporary the iterator outlives.
    const PackedState* state_ = nullptr;
    uint32_t first_ = 0;
    size_t index_ = 0;
  };

  PackedList() = default;
  PackedList(const PackedState* state, uint32_t first, uint32_t count)
      : state_(state), first_(first), count_(count) {}
  size_t size() const { return count_; }
  bool empty() const { return count_ == 0; }
  T operator[](size_t index) const;  // index < size()
  Iterator begin() const { return {state_, first_, 0}; }
  Iterator end() const { return {state_, first_, count_}; }

 private:
  const PackedState* state_ = nullptr;
  uint32_t first_ = 0;
  uint32_t count_ = 0;
};

// A repository of a packed state; the views point into the state and live as long as it.
struct RepositoryView {
  std::string_view directory;
  std::string_view kind;
  std::string_view state;
  std::optional<int64_t> quota_bytes;
  PackedList<KeyView> keys;
};

// A growable array of trivially copyable values in one block from malloc. Growing and shrinking go
// through realloc, which moves a large block's pages (mremap) instead of copying them: a large
// state is not held twice while it is packed or trimmed to its size.
template <class T>
class PackedArray {
  static_assert(std::is_trivially_copyable_v<T>);

 public:
  PackedArray() = default;
  PackedArray(const PackedArray& other) { append(other.data_, other.size_); }
  PackedArray& operator=(const PackedArray& other) {
    if (this != &other) {
      PackedArray copy(other);
      Swap(copy);
    }
    return *this;
  }
  PackedArray(PackedArray&& other) noexcept { Swap(other); }
  PackedArray& operator=(PackedArray&& other) noexcept {
    PackedArray taken(std::move(other));
    Swap(taken);
    return *this;
  }
  ~PackedArray() { std::free(data_); }

  const T* data() const { return data_; }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  size_t capacity() const { return capacity_; }
  const T& operator[](size_t index) const { return data_[index]; }
  T& back() { return data_[size_ - 1]; }

  void clear() { size_ = 0; }
  void reserve(size_t capacity) {
    if (capacity > capacity_) Resize(capacity);
  }
  void push_back(const T& value) {
    if (size_ == capacity_) Resize(capacity_ < 8 ? 8 : 2 * capacity_);
    data_[size_++] = value;
  }
  void append(const T* values, size_t count) {
    if (count == 0) return;
    if (count > capacity_ - size_) Resize(std::max(size_ + count, 2 * capacity_));
    std::memcpy(data_ + size_, values, count * sizeof(T));
    size_ += count;
  }
  void shrink_to_fit() {
    if (capacity_ > size_) Resize(size_);
  }

 private:
  void Swap(PackedArray& other) noexcept {
    std::swap(data_, other.data_);
    std::swap(size_, other.size_);
    std::swap(capacity_, other.capacity_);
  }
  // Throws as std::vector does: std::length_error past what a size can hold, std::bad_alloc.
  void Resize(size_t capacity) {
    if (capacity == 0) {
      std::free(data_);
      data_ = nullptr;
      capacity_ = 0;
      return;
    }
    if (capacity > std::numeric_limits<size_t>::max() / sizeof(T)) {
      throw std::length_error("packed array too large");
    }
    void* moved = std::realloc(data_, capacity * sizeof(T));
    if (moved == nullptr) throw std::bad_alloc();
    data_ = static_cast<T*>(moved);
    capacity_ = capacity;
  }

  T* data_ = nullptr;
  size_t size_ = 0;
  size_t capacity_ = 0;
};

class PackedState {
 public:
  // The empty state, as DesiredState{} is.
  PackedState() = default;
  // Packs a state built in code. Implicit on purpose: the two are the same value in two forms,
  // and whatever takes a packed state can take one written out field by field.
  PackedState(const DesiredState& state);  // NOLINT(google-explicit-constructor)

  std::string_view repo_root() const { return Text(repo_root_); }
  std::string_view authorized_keys_path() const { return Text(authorized_keys_path_); }
  PackedList<RepositoryView> repositories() const {
    return {this, 0, static_cast<uint32_t>(repositories_.size())};
  }
  PackedList<std::string_view> destroy() const {
    return {this, 0, static_cast<uint32_t>(destroy_.size())};
  }

  // The same state field by field.
  DesiredState Unpack() const;

  // The bytes the state takes on the heap.
  size_t HeapBytes() const;

  // Equal field by field: how the texts are laid out in the buffer does not matter.
  friend bool operator==(const PackedState& a, const PackedState& b);

 private:
  friend class PackedList<KeyView>;
  friend class PackedList<RepositoryView>;
  friend class PackedList<std::string_view>;
  friend class PackedStateBuilder;

  struct TextRef {
    uint32_t offset = 0;
    uint32_t size = 0;
  };
  struct Key {
    TextRef name, access_mode, public_key;
  };
  struct Repository {
    TextRef directory, kind, state;
    bool has_quota = false;
    int64_t quota_bytes = 0;
    uint32_t first_key = 0;
    uint32_t key_count = 0;
  };

  std::string_view Text(TextRef ref) const {
    return ref.size == 0 ? std::string_view()
                         : std::string_view(text_.data() + ref.offset, ref.size);
  }

  PackedArray<char> text_;
  TextRef repo_root_, authorized_keys_path_;
  PackedArray<Repository> repositories_;
  PackedArray<Key> keys_;
  PackedArray<TextRef> destroy_;
};

// Builds a packed state record by record, the way the decoder reads one: a list met again
// replaces the one before it.
class PackedStateBuilder {
 public:
  // `text_bytes`: the room to reserve for the texts, e.g. the size of the JSON they come from.
  explicit PackedStateBuilder(size_t text_bytes = 0);

  // Each text, and the state as a whole, may hold up to 4 GiB of text; more throws
  // std::length_error, as a std::string past its max_size() does. Answers are far smaller.

  void SetRepoRoot(std::string_view text);
  void SetAuthorizedKeysPath(std::string_view text);
  // Starts the repositories (or the destroy list) anew, dropping those added so far.
  void ClearRepositories();
  void ClearDestroy();
  void AddRepository(const DesiredRepository& repository);
  void AddDestroy(std::string_view name);

  // The state; the builder is left empty.
  PackedState Finish();

 private:
  PackedState::TextRef Add(std::string_view text);
  // Short texts repeat across a state (access modes, states, kinds, key names): each value is
  // stored once per slot of a small table.
  PackedState::TextRef AddShared(std::string_view text);

  PackedState state_;
  // Texts no longer referred to were left by a replaced field or list: Finish packs the state
  // again without them.
  bool dropped_ = false;
  std::array<PackedState::TextRef, 64> shared_{};
};

template <class T>
T PackedList<T>::operator[](size_t index) const {
  const size_t at = first_ + index;
  if constexpr (std::is_same_v<T, KeyView>) {
    const auto& key = state_->keys_[at];
    return {state_->Text(key.name), state_->Text(key.access_mode), state_->Text(key.public_key)};
  } else if constexpr (std::is_same_v<T, RepositoryView>) {
    const auto& repository = state_->repositories_[at];
    return {state_->Text(repository.directory), state_->Text(repository.kind),
            state_->Text(repository.state),
            repository.has_quota ? std::optional<int64_t>(repository.quota_bytes) : std::nullopt,
            PackedList<KeyView>(state_, repository.first_key, repository.key_count)};
  } else {
    return state_->Text(state_->destroy_[at]);
  }
}

}  // namespace ulvane::api
