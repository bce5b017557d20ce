// Memory-type probes: a hardware path must prove that frames stay in GPU memory.
#include "media/memory.hpp"

#include <atomic>
#include <memory>

#include <fmt/format.h>

#include "gst/element.hpp"

namespace media {

// Gives the LUID as decimal text, or nullopt when the property is missing or cannot be transformed
// to int64. The property is read in its own type first, which need not be int64.
std::optional<std::string> adapter_luid(GstElement* element) {
  GParamSpec* spec = gst::find_property(element, "adapter-luid");
  if (spec == nullptr) return std::nullopt;
  GValue raw = G_VALUE_INIT;
  GValue luid = G_VALUE_INIT;
  g_value_init(&raw, spec->value_type);
  g_value_init(&luid, G_TYPE_INT64);
  g_object_get_property(G_OBJECT(element), "adapter-luid", &raw);
  std::optional<std::string> text;
  if (g_value_transform(&raw, &luid)) text = fmt::format("{}", g_value_get_int64(&luid));
  g_value_unset(&raw);
  g_value_unset(&luid);
  return text;
}

// Quotes each memory's allocator type in order, e.g. ["x", "y"] for two memories. A memory without
// an allocator or type prints as "", and a buffer with no memory prints as [].
std::string memory_types(GstBuffer* buffer) {
  std::string text = "[";
  const guint count = gst_buffer_n_memory(buffer);
  for (guint index = 0; index < count; ++index) {
    GstMemory* memory = gst_buffer_peek_memory(buffer, index);
    const char* type = memory->allocator != nullptr ? memory->allocator->mem_type : nullptr;
    if (index > 0) text += ", ";
    text += fmt::format("\"{}\"", type == nullptr ? "" : type);
  }
  return text + "]";
}

namespace {

// The atomic exchange on `first` lets exactly one admitted buffer print the caps line, even if the
// probe runs on more than one thread.
struct MemoryRule {
  std::string element;
  std::string memory_type;
  gst::SharedFailure failure;
  std::atomic<bool> first{true};
};

bool all_of_type(GstBuffer* buffer, const std::string& memory_type) {
  const guint count = gst_buffer_n_memory(buffer);
  // A buffer with no memory never satisfies the rule.
  if (count == 0) return false;
  for (guint index = 0; index < count; ++index) {
    if (!gst_memory_is_type(gst_buffer_peek_memory(buffer, index), memory_type.c_str())) {
      return false;
    }
  }
  return true;
}

// Checks one buffer; false means it is to be dropped.
bool admit(MemoryRule& rule, GstPad* pad, GstBuffer* buffer) {
  if (!all_of_type(buffer, rule.memory_type)) {
    gst::fail(*rule.failure, fmt::format("{} did not produce required {} memory; observed {}",
                                         rule.element, rule.memory_type, memory_types(buffer)));
    return false;
  }
  // Only the first admitted buffer gets true here, so the caps are logged once per rule; rejected
  // buffers never clear the flag.
  if (rule.first.exchange(false)) {
    auto caps = gst::MiniRef<GstCaps>::adopt(gst_pad_get_current_caps(pad));
    gst::CString text(caps ? gst_caps_to_string(caps.get()) : nullptr);
    fmt::print(stderr, "{} observed {} memory: {}\n", rule.element, rule.memory_type,
               text ? text.get() : "none");
  }
  return true;
}

GstPadProbeReturn check_memory(GstPad* pad, GstPadProbeInfo* info, gpointer data) {
  auto& rule = *static_cast<MemoryRule*>(data);
  if ((info->type & GST_PAD_PROBE_TYPE_BUFFER) != 0) {
    return admit(rule, pad, GST_PAD_PROBE_INFO_BUFFER(info)) ? GST_PAD_PROBE_OK
                                                             : GST_PAD_PROBE_DROP;
  }
  if ((info->type & GST_PAD_PROBE_TYPE_BUFFER_LIST) != 0) {
    GstBufferList* list = GST_PAD_PROBE_INFO_BUFFER_LIST(info);
    for (guint index = 0; index < gst_buffer_list_length(list); ++index) {
      // A list is dropped whole at its first nonconforming buffer. Probe data of any other type
      // passes unchecked.
      if (!admit(rule, pad, gst_buffer_list_get(list, index))) return GST_PAD_PROBE_DROP;
    }
  }
  return GST_PAD_PROBE_OK;
}

}  // namespace

std::expected<gst::Ref<GstElement>, std::string> require_memory(gst::Ref<GstElement> element,
                                                                const std::string& pad,
                                                                const std::string& memory_type,
                                                                gst::SharedFailure failure) {
  auto probe_pad = gst::Ref<GstPad>::adopt(gst_element_get_static_pad(element.get(), pad.c_str()));
  if (!probe_pad) return std::unexpected("required GPU memory-probe pad missing");
  // The rule is freed by the destroy notify below when the probe goes away.
  auto* rule = new MemoryRule{gst::element_name(element.get()), memory_type, std::move(failure)};
  gst_pad_add_probe(
      probe_pad.get(),
      static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
      check_memory, rule, [](gpointer data) { delete static_cast<MemoryRule*>(data); });
  // The pad Ref is released on return, and the pad lives on with its element; the element goes
  // back to the caller.
  return element;
}

}  // namespace media
