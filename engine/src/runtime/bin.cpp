// The gst-launch descriptions of the composed stream's bins.
#include "runtime/bin.hpp"

#include <gst/app/gstappsink.h>
#include <gst/app/gstappsrc.h>

#include <fmt/format.h>

#include "gst/element.hpp"
#include "media/media_path.hpp"

namespace runtime {

std::string main_bin_description(const scene::Scene& scene) {
  const auto W = scene.width;
  const auto H = scene.height;
  const auto F = scene.fps;
  // With no remote output this is empty and the encoder follows the scene capsfilter directly.
  // With one, the tee lets tier bins branch off, and its two-buffer queue feeds the local encoder.
  const std::string tee = scene.remote_output
                              ? "tee name=composed ! queue max-size-buffers=2 max-size-bytes=0 "
                                "max-size-time=0 !"
                              : "";
  // The empty last argument passes no level to the local encoder; the level, if any, goes into
  // `codec_caps` below.
  const std::string encoder =
      media::encoder_pipeline(scene.media_path, "output_encoder", scene.bitrate_kbps, F, {});
  // Stays empty when the scene is not assigned and has no `h264_level`, so "! {K} h264parse"
  // becomes "!  h264parse".
  std::string codec_caps;
  // Assigned scenes fix only the profile, and any `h264_level` is ignored; otherwise level "3.1"
  // gives "level=(string)3.1".
  if (scene.assigned()) {
    codec_caps = "video/x-h264,profile=constrained-baseline !";
  } else if (scene.h264_level) {
    codec_caps = fmt::format("video/x-h264,profile=constrained-baseline,level=(string){} !",
                             *scene.h264_level);
  }
  // Frames enter through an appsrc holding at most two buffers and dropping downstream. Next,
  // videorate only drops, down to F. The two capsfilters pin GL RGBA 2D textures at W×H around the
  // renderer. Finally, the appsink keeps just the newest encoded access unit.
  return fmt::format(
      "appsrc name=main_frames is-live=true format=time max-bytes=0 max-buffers=2 "
      "leaky-type=downstream ! videorate name=cadence drop-only=true max-rate={F} ! glcolorscale "
      "name=scale ! capsfilter name=scene_input "
      "caps=\"video/x-raw(memory:GLMemory),format=RGBA,texture-target=2D,width={W},height={H},"
      "framerate={F}/1\" ! glfilterapp name=scene ! capsfilter name=scene_output "
      "caps=\"video/x-raw(memory:GLMemory),format=RGBA,texture-target=2D,width={W},height={H}\" "
      "! {T} {E} ! {K} h264parse ! video/x-h264,stream-format=avc,alignment=au ! appsink "
      "name=encoded sync=false async=false max-buffers=1 drop=true",
      fmt::arg("F", F), fmt::arg("W", W), fmt::arg("H", H), fmt::arg("T", tee),
      fmt::arg("E", encoder), fmt::arg("K", codec_caps));
}

std::expected<MainBin, std::string> build_main_bin(const scene::Scene& scene) {
  // Passing false builds the bin without ghost pads, so the main bin's ends stay the named appsrc
  // and appsink.
  auto parsed = gst::parse_bin(main_bin_description(scene), false);
  if (!parsed) return std::unexpected(parsed.error());
  MainBin main;
  main.bin = std::move(*parsed);
  // Adopts the reference that gst_bin_get_by_name hands over; a name absent from the bin gives an
  // empty Ref.
  auto child = [&](const char* name) {
    return gst::Ref<GstElement>::adopt(gst_bin_get_by_name(GST_BIN(main.bin.get()), name));
  };
  main.scene_input = child("scene_input");
  main.scene_output = child("scene_output");
  main.scale = child("scale");
  // The checks run in this order, so when several elements are missing the first failing check
  // decides the error message.
  if (!main.scene_input || !main.scene_output || !main.scale)
    return std::unexpected("composed scaling elements missing");
  main.main_frames = child("main_frames");
  if (!main.main_frames || !GST_IS_APP_SRC(main.main_frames.get()))
    return std::unexpected("missing appsrc");
  main.encoded = child("encoded");
  if (!main.encoded || !GST_IS_APP_SINK(main.encoded.get()))
    return std::unexpected("missing encoded sink");
  main.scene = child("scene");
  if (!main.scene) return std::unexpected("native renderer sink absent");
  main.output_encoder = child("output_encoder");
  main.cadence = child("cadence");
  if (!main.output_encoder || !main.cadence)
    return std::unexpected("composed stream probe pads missing");
  main.composed = child("composed");
  // The tee is required only when remote output is configured; otherwise `composed` may stay
  // empty.
  if (scene.remote_output && !main.composed) return std::unexpected("composed tee missing");
  return main;
}

// The leaky queue lets a slow tier drop frames instead of stalling its feed. Every tier fixes
// constrained-baseline, and `level` goes to the encoder stage instead of the caps.
std::string tier_bin_description(const scene::Scene& scene, int32_t width, int32_t height,
                                 uint32_t rate_kbps, const std::string& level) {
  return fmt::format(
      "queue max-size-buffers=2 max-size-bytes=0 max-size-time=0 leaky=downstream ! glcolorscale "
      "name=scale ! capsfilter name=remote_dimensions "
      "caps=\"video/x-raw(memory:GLMemory),format=RGBA,texture-target=2D,width={},height={}\" ! "
      "{} ! video/x-h264,profile=constrained-baseline ! h264parse ! "
      "video/x-h264,stream-format=avc,alignment=au ! appsink name=encoded sync=false async=false "
      "max-buffers=1 drop=true",
      width, height,
      media::encoder_pipeline(scene.media_path, "encoder", rate_kbps, scene.fps, level));
}

}  // namespace runtime
