// Arena: a bump allocator that owns every node, list and unescaped string of
// one parsed expression. Everything allocated from it is trivially
// destructible and is released at once when the arena goes away, so a tree of
// any depth is freed without recursion and short queries allocate nothing on
// the heap (the first block lives inside the arena object).
//
// Thread-safety: none; an arena belongs to the one call that parses into it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <string_view>
#include <type_traits>
#include <utility>

namespace vantrel::promql {

class Arena {
 public:
  Arena() = default;
  Arena(const Arena&) = delete;
  Arena& operator=(const Arena&) = delete;
  ~Arena();

  // Returns `size` bytes aligned to `align` (a power of two, at most
  // alignof(std::max_align_t)). Never returns null; throws std::bad_alloc
  // when memory is exhausted.
  void* Allocate(std::size_t size, std::size_t align) {
    std::uintptr_t p = (reinterpret_cast<std::uintptr_t>(cur_) + align - 1) & ~(align - 1);
    if (p + size <= reinterpret_cast<std::uintptr_t>(end_)) {
      cur_ = reinterpret_cast<char*>(p + size);
      return reinterpret_cast<void*>(p);
    }
    return AllocateSlow(size, align);
  }

  // Constructs a T in the arena. T must be trivially destructible: the arena
  // never runs destructors.
  template <typename T, typename... Args>
  T* New(Args&&... args) {
    static_assert(std::is_trivially_destructible_v<T>);
    return new (Allocate(sizeof(T), alignof(T))) T(std::forward<Args>(args)...);
  }

  // Uninitialised room for n objects of the trivially destructible type T.
  template <typename T>
  T* AllocateArray(std::size_t n) {
    static_assert(std::is_trivially_destructible_v<T>);
    return static_cast<T*>(Allocate(n * sizeof(T) + (n == 0), alignof(T)));
  }

  // A copy of `s` that lives as long as the arena.
  std::string_view CopyString(std::string_view s) {
    if (s.empty()) return {};
    char* p = AllocateArray<char>(s.size());
    std::memcpy(p, s.data(), s.size());
    return {p, s.size()};
  }

  // Bytes obtained from the heap so far (the inline block not counted).
  std::size_t heap_bytes() const { return heap_bytes_; }

 private:
  struct Block {
    Block* next;
    std::size_t size;
  };
  static constexpr std::size_t kInlineSize = 2048;
  static constexpr std::size_t kMinBlockSize = 8192;

  void* AllocateSlow(std::size_t size, std::size_t align);

  alignas(std::max_align_t) char inline_[kInlineSize];
  char* cur_ = inline_;
  char* end_ = inline_ + kInlineSize;
  Block* blocks_ = nullptr;
  std::size_t heap_bytes_ = 0;
};

// A growable stack whose storage comes from an arena (the storage it
// outgrows is left there). T must be trivially copyable.
template <typename T>
class ArenaStack {
 public:
  explicit ArenaStack(Arena& arena) : arena_(arena) {}

  void push_back(const T& value) {
    if (size_ == capacity_) Grow();
    data_[size_++] = value;
  }
  T& back() { return data_[size_ - 1]; }
  void pop_back() { --size_; }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  // Drops the elements from `n` on; n <= size().
  void truncate(std::size_t n) { size_ = n; }
  T* data() { return data_; }
  T& operator[](std::size_t i) { return data_[i]; }

 private:
  void Grow() {
    std::size_t cap = capacity_ == 0 ? 16 : capacity_ * 2;
    T* grown = arena_.AllocateArray<T>(cap);
    if (size_ > 0) std::memcpy(static_cast<void*>(grown), data_, size_ * sizeof(T));
    data_ = grown;
    capacity_ = cap;
  }

  Arena& arena_;
  T* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

}  // namespace vantrel::promql
