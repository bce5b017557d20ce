// An owned GstStructure (a copy of one that someone else keeps), freed by its one owner.
#pragma once

#include <gst/gst.h>

#include <utility>

namespace gst {

class Structure {
 public:
  Structure() = default;
  // Takes ownership of a structure nobody else frees.
  static Structure adopt(GstStructure* structure) { return Structure(structure); }
  // Copies a structure that stays owned elsewhere (a promise reply, a message).
  static Structure copy(const GstStructure* structure) {
    return Structure(structure == nullptr ? nullptr : gst_structure_copy(structure));
  }
  Structure(const Structure& other) : Structure(copy(other.structure_)) {}
  Structure(Structure&& other) noexcept : structure_(std::exchange(other.structure_, nullptr)) {}
  Structure& operator=(Structure other) noexcept {
    std::swap(structure_, other.structure_);
    return *this;
  }
  ~Structure() { reset(); }

  void reset() {
    if (structure_ != nullptr) gst_structure_free(std::exchange(structure_, nullptr));
  }
  GstStructure* get() const { return structure_; }
  explicit operator bool() const { return structure_ != nullptr; }

 private:
  explicit Structure(GstStructure* structure) : structure_(structure) {}
  GstStructure* structure_ = nullptr;
};

}  // namespace gst
