// The parent's live control of a publishing run: the scene, composition, output and
// snapshot commands under revision gating, and the routing of input and overlay commands.
#pragma once

#include <gst/gst.h>

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "cadence/draw.hpp"
#include "cadence/state.hpp"
#include "gst/ref.hpp"
#include "input/slot.hpp"
#include "json/value.hpp"

namespace pool {
struct SlotMap;
struct SharedPool;
}  // namespace pool
namespace snapshot {
struct SharedWriter;
}

namespace scene_control {

// The scalers whose sink stream locks are held while the composed caps change: the main
// bin's and every remote tier bin's. Shared, so a tier built later can add its own.
struct Scalers {
  std::mutex mutex;
  std::vector<gst::Ref<GstElement>> elements;
};

// Shares of what the runtime driver built; every member is reference-counted.
struct Parts {
  std::shared_ptr<Scalers> scalers = std::make_shared<Scalers>();
  std::shared_ptr<pool::SharedPool> pool;                   // absent without a pool
  std::shared_ptr<snapshot::SharedWriter> snapshot_writer;  // absent without a directory
  std::shared_ptr<pool::SlotMap> slots;                     // the pool's map
  gst::Ref<GstElement> output_encoder;
  std::shared_ptr<cadence::EncodeTiming> encode_timing;
  std::shared_ptr<cadence::SharedOverlay> overlay;
  std::shared_ptr<input::Slot> main_slot;
  std::shared_ptr<input::Slot> pip_slot;
  std::shared_ptr<cadence::SceneState> scene_state;
  gst::Ref<GstElement> scene_input;   // capsfilter
  gst::Ref<GstElement> scene_output;  // capsfilter
  uint64_t duration_limit_seconds = 0;
};

using Result = std::expected<nlohmann::json, std::string>;

// A cloneable handle; all commands run on the main loop, one at a time.
class SceneControl {
 public:
  explicit SceneControl(Parts parts);

  Result execute(std::string_view name, const json::Value& args);
  // The pool's tick under its lock: the input events to write on the control channel.
  std::vector<nlohmann::json> input_events();
  // Renegotiates the composed stream to `caps` with no buffer inside any scaler.
  static void reconfigure_scalers(Scalers& scalers, const SceneControl& control, GstCaps* caps);

  const Parts& parts() const { return parts_; }

 private:
  Result configure_output(const json::Value& args);
  Result capture(const json::Value& args);
  Result commit(const json::Value& args);
  Result composition_status();
  Result scene_status();
  Result update(const json::Value& args);
  Result sources();

  Parts parts_;
};

// "video/x-raw(memory:GLMemory)", RGBA, 2D, the size and fps/1.
gst::MiniRef<GstCaps> composed_caps(int32_t width, int32_t height, uint32_t fps);

// The argument checks of "output.configure" that need no runtime state.
struct OutputRequest {
  int32_t width = 0;
  int32_t height = 0;
  uint32_t max_bitrate = 0;  // bit/s
};
std::expected<OutputRequest, std::string> read_output_request(const json::Value& args);
// `max_bitrate` (bit/s) in the unit of the path's encoder "bitrate" property, rounded down.
uint32_t encoder_units(scene::MediaPath path, uint32_t max_bitrate);

// One scene input's entry in "scene.sources"; the slot is read under its lock.
nlohmann::json slot_source(const input::Slot& slot, input::Clock::time_point now);

}  // namespace scene_control
