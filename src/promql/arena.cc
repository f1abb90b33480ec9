#include "promql/arena.h"

#include <algorithm>
#include <new>

namespace vantrel::promql {

Arena::~Arena() {
  while (blocks_ != nullptr) {
    Block* next = blocks_->next;
    ::operator delete(static_cast<void*>(blocks_));
    blocks_ = next;
  }
}

void* Arena::AllocateSlow(std::size_t size, std::size_t align) {
  // Blocks grow with the total so far, which keeps the number of blocks
  // logarithmic and the waste below one half of what is in use.
  std::size_t want = std::max({kMinBlockSize, heap_bytes_, size + align + sizeof(Block)});
  void* mem = ::operator new(want);
  Block* block = static_cast<Block*>(mem);
  block->next = blocks_;
  block->size = want;
  blocks_ = block;
  heap_bytes_ += want;
  cur_ = reinterpret_cast<char*>(block) + sizeof(Block);
  end_ = reinterpret_cast<char*>(block) + want;
  std::uintptr_t p = (reinterpret_cast<std::uintptr_t>(cur_) + align - 1) & ~(align - 1);
  cur_ = reinterpret_cast<char*>(p + size);
  return reinterpret_cast<void*>(p);
}

}  // namespace vantrel::promql
