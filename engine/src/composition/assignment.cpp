// Composition assignment: reading and writing the document, its checks, the per-source
// snapshot taken from the input slots, and where a picture-in-picture lands on the output.
#include "composition/assignment.hpp"

#include <cmath>
#include <limits>
#include <set>

#include <fmt/format.h>

#include "json/read.hpp"
#include "pool/pool.hpp"

namespace json {

// Read is specialised for Position so that JSON input can fill one. Each Field binds a key to a
// member of `position`, so read_struct fills the members in place. All three keys are required. No
// range check happens here; validate_locked rejects geometry outside the unit square.
template <>
struct Read<composition::Position> {
  static Result<composition::Position> read(const Value& value) {
    composition::Position position;
    const Field fields[] = {required("x", position.x), required("y", position.y),
                            required("scale", position.scale)};
    if (auto ok = read_struct(value, "struct Position", fields); !ok)
      return std::unexpected(ok.error());
    return position;
  }
};

template <>
struct Read<composition::Pip> {
  // Both keys are required. The nested `position` object fills pip.position through the same Field
  // mechanism.
  static Result<composition::Pip> read(const Value& value) {
    composition::Pip pip;
    const Field fields[] = {required("sourceId", pip.source_id),
                            required("position", pip.position)};
    if (auto ok = read_struct(value, "struct Pip", fields); !ok) return std::unexpected(ok.error());
    return pip;
  }
};

}  // namespace json

namespace composition {

namespace {

// The assigned sources: the main source (when there is one), then every PiP in order.
std::vector<std::string> assigned_sources(const Assignment& assignment) {
  // The order matters: snapshot_locked treats index 0 as the main source only when main_source_id
  // is set, and validate_locked runs its duplicate check over this combined list.
  std::vector<std::string> ids;
  if (assignment.main_source_id) ids.push_back(*assignment.main_source_id);
  for (const auto& pip : assignment.pip) ids.push_back(pip.source_id);
  return ids;
}

// isfinite rejects NaN and infinities. Both bounds are inclusive, so 0 and 1 are accepted.
bool unit_interval(double value) {
  return std::isfinite(value) && value >= 0 && value <= 1;
}

// Width and height of a sample's video caps; 0 where the caps give none.
std::pair<uint32_t, uint32_t> sample_size(GstSample* sample) {
  // A null sample, or caps with no structure, gives {0, 0}. A missing or negative width or height
  // becomes 0 on its own, leaving the other dimension as read.
  GstCaps* caps = sample != nullptr ? gst_sample_get_caps(sample) : nullptr;
  if (caps == nullptr || gst_caps_get_size(caps) == 0) return {0, 0};
  const GstStructure* structure = gst_caps_get_structure(caps, 0);
  int width = 0;
  int height = 0;
  if (!gst_structure_get_int(structure, "width", &width) || width < 0) width = 0;
  if (!gst_structure_get_int(structure, "height", &height) || height < 0) height = 0;
  return {static_cast<uint32_t>(width), static_cast<uint32_t>(height)};
}

// NaN maps to 0, and values at or beyond the int32 range, infinities included, clamp to its
// bounds. Other values truncate toward zero, so callers round first.
int32_t saturate(double value) {
  if (std::isnan(value)) return 0;
  if (value >= static_cast<double>(std::numeric_limits<int32_t>::max()))
    return std::numeric_limits<int32_t>::max();
  if (value <= static_cast<double>(std::numeric_limits<int32_t>::min()))
    return std::numeric_limits<int32_t>::min();
  return static_cast<int32_t>(value);
}

}  // namespace

Assignment Assignment::empty(uint64_t runtime_generation) {
  // Only the generation is set; every other member keeps its default.
  Assignment assignment;
  assignment.generation = runtime_generation;
  return assignment;
}

std::expected<Assignment, std::string> Assignment::parse(const json::Value& args) {
  Assignment assignment;
  // mainSourceId is the only optional key; a document missing any other key fails with the
  // reader's error as text.
  const json::Field fields[] = {
      json::required("generation", assignment.generation),
      json::required("revision", assignment.revision),
      json::optional("mainSourceId", assignment.main_source_id),
      json::required("pip", assignment.pip),
      json::required("mediaDemand", assignment.media_demand),
      json::required("inputGenerations", assignment.input_generations),
  };
  if (auto ok = json::read_struct(args, "struct Assignment", fields); !ok)
    return std::unexpected(ok.error().to_string());
  return assignment;
}

// Uses the same key names that parse reads, and writes an absent main source as JSON null.
nlohmann::json Assignment::to_json() const {
  auto pips = nlohmann::json::array();
  for (const auto& entry : pip) {
    pips.push_back(
        {{"sourceId", entry.source_id},
         {"position",
          {{"x", entry.position.x}, {"y", entry.position.y}, {"scale", entry.position.scale}}}});
  }
  auto generations = nlohmann::json::object();
  for (const auto& [id, value] : input_generations) generations[id] = value;
  return {{"generation", generation},
          {"revision", revision},
          {"mainSourceId", main_source_id ? nlohmann::json(*main_source_id) : nlohmann::json()},
          {"pip", std::move(pips)},
          {"mediaDemand", media_demand},
          {"inputGenerations", std::move(generations)}};
}

std::expected<void, std::string> Assignment::validate(pool::SlotMap& slots,
                                                      uint64_t runtime_generation,
                                                      uint64_t applied_revision) const {
  // The pool mutex is held across validate_locked, which takes each slot's own mutex inside
  // snapshot_locked: pool first, then slot.
  std::lock_guard lock(slots.mutex);
  return validate_locked(slots.slots, runtime_generation, applied_revision, input::Clock::now());
}

Snapshot Assignment::snapshot(pool::SlotMap& slots) const {
  std::lock_guard lock(slots.mutex);
  return snapshot_locked(slots.slots, input::Clock::now());
}

std::expected<void, std::string> Assignment::validate_locked(const Slots& slots,
                                                             uint64_t runtime_generation,
                                                             uint64_t applied_revision,
                                                             input::Clock::time_point now) const {
  // The generation must match exactly, and the revision must be strictly newer. With applied
  // revision 4, revision 4 is stale and 5 passes.
  if (generation != runtime_generation || revision <= applied_revision) {
    return std::unexpected("composition generation/revision is stale");
  }
  std::set<std::string> seen;
  for (const auto& id : assigned_sources(*this)) {
    // Empty ids are refused, as are repeats anywhere across main and PiPs. For example, main "a"
    // with a PiP "a" fails.
    if (id.empty() || !seen.insert(id).second) {
      return std::unexpected("composition requires distinct explicit source identities");
    }
  }
  for (const auto& entry : pip) {
    const Position& p = entry.position;
    // x and y lie in [0, 1]; scale lies in (0, 1], so a zero scale is refused.
    if (!unit_interval(p.x) || !unit_interval(p.y) || !std::isfinite(p.scale) || p.scale <= 0 ||
        p.scale > 1) {
      return std::unexpected("composition requires normalized PiP geometry");
    }
  }
  // Fresh frames are demanded only with media demand. The first source lacking one is named
  // through dump(), which prints it as a quoted JSON string.
  if (media_demand) {
    const Snapshot taken = snapshot_locked(slots, now);
    for (const auto& source : taken.sources) {
      if (source["hasFrame"] != true) {
        return std::unexpected(fmt::format("composition source has no fresh proven frame: {}",
                                           source["sourceId"].dump()));
      }
    }
  }
  return {};
}

// Each assigned id yields one record in `sources`, in assigned_sources order. The record keeps its
// defaults unless the slot exists and its generation matches the requested one.
Snapshot Assignment::snapshot_locked(const Slots& slots, input::Clock::time_point now) const {
  Snapshot taken;
  const auto ids = assigned_sources(*this);
  for (size_t index = 0; index < ids.size(); ++index) {
    const std::string& id = ids[index];
    // Index 0 is the main source only when one is assigned, because assigned_sources puts it
    // first.
    const bool is_main = main_source_id && index == 0;
    const auto wanted = input_generations.find(id);
    nlohmann::json source = {
        {"sourceId", id},
        {"generation",
         wanted != input_generations.end() ? nlohmann::json(wanted->second) : nlohmann::json()},
        {"hasFrame", false},
        {"frames", 0},
        {"frameAgeMs", nullptr},
        {"width", 0},
        {"height", 0}};
    gst::MiniRef<GstSample> sample;
    uint32_t width = 0;
    uint32_t height = 0;
    uint64_t frames = 0;
    if (const auto found = slots.find(id); found != slots.end() && found->second) {
      const input::Slot& slot = *found->second;
      std::lock_guard lock(slot.mutex);
      if (slot.last_frame_at) {
        // The frame age is reported even when the slot's generation does not match the requested
        // one.
        source["frameAgeMs"] =
            std::chrono::duration_cast<std::chrono::milliseconds>(now - *slot.last_frame_at)
                .count();
      }
      // A mismatched or unrequested generation leaves hasFrame false, with zero frames and size.
      if (wanted != input_generations.end() && wanted->second == slot.generation) {
        // Continuous sources must also be within their freeze budget. A sample is handed on only
        // with media demand, so without it main_sample and pips stay empty.
        const bool usable = !slot.failed && slot.sample && slot.last_frame_at &&
                            (!slot.continuous || input::within_freeze_budget(slot, now));
        const bool has_frame = usable && media_demand;
        if (has_frame) sample = slot.sample;
        // The size is read from the slot's sample even when it is not usable, so width and height
        // are reported whenever a sample exists.
        if (slot.sample) std::tie(width, height) = sample_size(slot.sample.get());
        frames = slot.frames;
        source["hasFrame"] = has_frame;
        source["frames"] = frames;
        source["width"] = width;
        source["height"] = height;
      }
    }
    if (is_main) {
      if (sample) {
        taken.main_sample = std::move(sample);
        taken.main_frame_number = frames;
      }
    } else if (sample) {
      Position position;
      for (const auto& entry : pip) {
        if (entry.source_id == id) {
          position = entry.position;
          break;
        }
      }
      // PiPs without a sample are left out, so `pips` can be shorter than `pip`, while `sources`
      // keeps an entry for every id.
      taken.pips.push_back({id, std::move(sample), position, width, height});
    }
    taken.sources.push_back(std::move(source));
  }
  return taken;
}

// The width is scale times the output width. The height keeps the source's aspect ratio in output
// pixels and is capped at the full output height. For output 1920x1080, a 1280x720 source and
// scale 0.25: width is 480, fraction is 720*0.25/1280*1920/1080 = 0.25, and height is 270.
scene::Rect place_pip(const Position& position, uint32_t source_width, uint32_t source_height,
                      int32_t output_width, int32_t output_height) {
  const double W = output_width;
  const double H = output_height;
  const double w = source_width;
  const double h = source_height;
  // std::max keeps the box at least one pixel wide, even for a tiny scale or a zero output size.
  const int32_t width = std::max(1, saturate(std::round(position.scale * W)));
  double fraction = h * position.scale / w * W / H;
  // A zero source width makes the fraction infinite, which min caps to 1.0. If the height is also
  // zero, the fraction is NaN and is set to 1.0 directly; either way the box takes the full output
  // height.
  fraction = std::isnan(fraction) ? 1.0 : std::min(1.0, fraction);
  const int32_t height = std::max(1, saturate(std::round(fraction * H)));
  // The normalized position is pulled in first so the box fits, then clamped again in pixels after
  // rounding. With x 0.9 and scale 0.25: 0.75*1920 = 1440, which equals 1920-480.
  int32_t x = saturate(std::round(std::min(position.x, 1.0 - position.scale) * W));
  x = std::min(x, output_width - width);
  int32_t y = saturate(std::round(std::min(position.y, 1.0 - fraction) * H));
  y = std::min(y, output_height - height);
  return {x, y, width, height};
}

}  // namespace composition
