// A GL object name with one owner: moving it hands the name over and leaves 0 behind, so
// a moved-from renderer has nothing left to delete. Deleting stays explicit, on the GL
// thread, through the context's function table.
#pragma once

#include <cstdint>
#include <utility>

namespace render {

class GlName {
 public:
  GlName() = default;
  explicit GlName(uint32_t id) : id_(id) {}
  GlName(GlName&& other) noexcept : id_(std::exchange(other.id_, 0)) {}
  GlName& operator=(GlName&& other) noexcept {
    std::swap(id_, other.id_);
    return *this;
  }
  GlName(const GlName&) = delete;
  GlName& operator=(const GlName&) = delete;

  uint32_t get() const { return id_; }
  explicit operator bool() const { return id_ != 0; }
  // Where a glGen* call writes the new name.
  uint32_t* out() { return &id_; }
  // Gives the name up, for the caller to delete.
  uint32_t take() { return std::exchange(id_, 0); }

 private:
  uint32_t id_ = 0;
};

}  // namespace render
