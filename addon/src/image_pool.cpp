// The bounded pool of image blocks: the block given back last is lent first (its pages are
// the likeliest to be mapped still), and the oldest idle block is the first freed.
#include "image_pool.hpp"

#include <algorithm>
#include <utility>

namespace handrel {

uint8_t* ImagePool::take(size_t size) {
  std::vector<Block> evicted;
  {
    const SpinGuard guard(lock_);
    const auto found = std::find_if(idle_.rbegin(), idle_.rend(),
                                    [size](const Block& block) { return block.size == size; });
    if (found != idle_.rend()) {
      uint8_t* data = found->data;
      idle_.erase(std::next(found).base());
      idle_bytes_ -= size;
      lent_bytes_ += size;
      return data;
    }
    if (size > limit_ || lent_bytes_ > limit_ - size) return nullptr;
    while (idle_bytes_ > limit_ - size - lent_bytes_) {
      evicted.push_back(idle_.front());
      idle_bytes_ -= idle_.front().size;
      idle_.erase(idle_.begin());
    }
    lent_bytes_ += size;  // claimed before the allocation, which runs unlocked
  }
  for (const Block& old : evicted) release_(old.data, old.size);
  auto* data = static_cast<uint8_t*>(allocate_(size));
  if (data == nullptr) {
    const SpinGuard guard(lock_);
    lent_bytes_ -= size;
  }
  return data;
}

void ImagePool::give_back(uint8_t* block, size_t size) {
  if (block == nullptr) return;
  const SpinGuard guard(lock_);
  idle_.push_back({block, size});
  idle_bytes_ += size;
  lent_bytes_ -= size;
}

void ImagePool::clear() {
  std::vector<Block> all;
  {
    const SpinGuard guard(lock_);
    all = std::exchange(idle_, {});
    idle_bytes_ = 0;
  }
  for (const Block& block : all) release_(block.data, block.size);
}

size_t ImagePool::idle_bytes() const {
  const SpinGuard guard(lock_);
  return idle_bytes_;
}

size_t ImagePool::lent_bytes() const {
  const SpinGuard guard(lock_);
  return lent_bytes_;
}

}  // namespace handrel
