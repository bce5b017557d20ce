// RAII handles for GStreamer and GLib references: one owner unrefs, copies take a ref.
#pragma once

#include <gst/gst.h>

#include <memory>
#include <string>
#include <utility>

namespace gst {

// Owns one strong reference to a GObject-derived object (GstElement, GstBus, ...).
// Construction adopts the reference it is given; floating references are sunk, so
// a freshly created element and one returned by gst_bin_get_by_name are handled alike.
template <typename T>
class Ref {
 public:
  Ref() = default;
  static Ref adopt(T* object) { return Ref(object); }
  // Takes a reference of our own to an object someone else keeps owning.
  static Ref borrow(T* object) {
    if (object != nullptr) g_object_ref_sink(object);
    return Ref(object);
  }
  Ref(const Ref& other) : object_(other.object_) {
    if (object_ != nullptr) g_object_ref(object_);
  }
  Ref(Ref&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
  Ref& operator=(Ref other) noexcept {
    std::swap(object_, other.object_);
    return *this;
  }
  ~Ref() { reset(); }

  void reset() {
    if (object_ != nullptr) g_object_unref(std::exchange(object_, nullptr));
  }
  T* get() const { return object_; }
  T* release() { return std::exchange(object_, nullptr); }
  T* operator->() const { return object_; }
  explicit operator bool() const { return object_ != nullptr; }

 private:
  explicit Ref(T* object) : object_(object) {
    if (object_ != nullptr && g_object_is_floating(object_)) g_object_ref_sink(object_);
  }
  T* object_ = nullptr;
};

// Owns one GstMiniObject-derived reference (GstCaps, GstBuffer, GstSample, GstMessage, ...).
template <typename T>
class MiniRef {
 public:
  MiniRef() = default;
  static MiniRef adopt(T* object) { return MiniRef(object); }
  static MiniRef borrow(T* object) {
    if (object != nullptr) gst_mini_object_ref(GST_MINI_OBJECT_CAST(object));
    return MiniRef(object);
  }
  MiniRef(const MiniRef& other) : object_(other.object_) {
    if (object_ != nullptr) gst_mini_object_ref(GST_MINI_OBJECT_CAST(object_));
  }
  MiniRef(MiniRef&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
  MiniRef& operator=(MiniRef other) noexcept {
    std::swap(object_, other.object_);
    return *this;
  }
  ~MiniRef() { reset(); }

  void reset() {
    if (object_ != nullptr)
      gst_mini_object_unref(GST_MINI_OBJECT_CAST(std::exchange(object_, nullptr)));
  }
  T* get() const { return object_; }
  T* release() { return std::exchange(object_, nullptr); }
  T* operator->() const { return object_; }
  explicit operator bool() const { return object_ != nullptr; }

 private:
  explicit MiniRef(T* object) : object_(object) {}
  T* object_ = nullptr;
};

struct ErrorFree {
  void operator()(GError* error) const { g_error_free(error); }
};
using Error = std::unique_ptr<GError, ErrorFree>;

struct GFree {
  void operator()(void* memory) const { g_free(memory); }
};
// A g_malloc'd string such as gst_object_get_path_string's result.
using CString = std::unique_ptr<gchar, GFree>;

inline std::string to_string(const gchar* text) {
  return text == nullptr ? std::string() : text;
}

}  // namespace gst
