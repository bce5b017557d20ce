// Memory for captured images, lent to the runtime as the bitmaps' buffers and taken back when
// the runtime lets go of them, so that later captures write into pages that are already
// mapped: mapping fresh pages in costs more than the copy of the pixels itself.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "spin_lock.hpp"

namespace handrel {

class ImagePool {
 public:
  using Allocate = void* (*)(size_t size);
  using Release = void (*)(void* block, size_t size);

  // Owns at most `limit` bytes of blocks, lent and idle together; gets new blocks from
  // `allocate` and frees them with `release`.
  ImagePool(size_t limit, Allocate allocate, Release release)
      : limit_(limit), allocate_(allocate), release_(release) {}
  ~ImagePool() { clear(); }
  ImagePool(const ImagePool&) = delete;
  ImagePool& operator=(const ImagePool&) = delete;

  // A block of `size` bytes with unspecified contents, lent until give_back: the idle one of
  // exactly that size given back last, else a new one, for which idle blocks of other sizes
  // are freed, oldest first, as far as the limit needs. nullptr when the lent blocks leave no
  // room under the limit or there is no memory: the caller then uses memory of its own.
  uint8_t* take(size_t size);

  // Takes back a block that take() lent for `size` bytes; it waits idle for reuse.
  void give_back(uint8_t* block, size_t size);

  // Frees every idle block.
  void clear();

  size_t idle_bytes() const;
  size_t lent_bytes() const;

 private:
  struct Block {
    uint8_t* data;
    size_t size;
  };

  const size_t limit_;
  const Allocate allocate_;
  const Release release_;
  mutable SpinLock lock_;    // finalizers of several runtimes (worker threads) may give back
  std::vector<Block> idle_;  // oldest first
  size_t idle_bytes_ = 0;
  size_t lent_bytes_ = 0;
};

}  // namespace handrel
