// Stand-in elements for codecs this machine lacks: they carry the properties and
// factory names of hardware codec plug-ins and pass buffers through unchanged, so the
// engine's path logic runs against real pads, pipelines and the real registry.
#pragma once

#include <gst/gst.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace standin {

enum class Kind { Uint, Uint64, String, Int64ReadOnly, Compliance };

struct Property {
  std::string name;
  Kind kind = Kind::Uint;
  int64_t initial = 0;  // for numeric kinds
};

struct Spec {
  std::string factory;
  std::string klass = "Codec/Encoder/Video/Hardware";
  std::vector<Property> properties;
  // A "compliance" stand-in that keeps its value whatever is written.
  bool ignore_compliance_writes = false;
  // A converter accepts and offers any caps instead of passing caps queries through.
  bool converter = false;
};

// Registers the factory once per process; later calls with the same name are ignored.
void register_element(const Spec& spec);

// Changes the "adapter-luid" that instances of a registered factory report.
void set_adapter_luid(const std::string& factory, int64_t luid);

// An encoder with every property the engine's fragments and tuning touch.
Spec encoder(const std::string& factory, std::optional<int64_t> adapter_luid = std::nullopt);
// A decoder carrying an adapter LUID.
Spec decoder(const std::string& factory, std::optional<int64_t> adapter_luid);

}  // namespace standin
