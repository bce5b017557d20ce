// Finds and loads the rsrtp plug-in without any environment variable: the build and the
// installation put it in "gst-plugins" beside the program.
#include "publish/plugins.hpp"

#include <gst/gst.h>

#include <system_error>

#include "gst/ref.hpp"
#include "publish/rtx_extension.hpp"

namespace publish {

std::filesystem::path own_plugin_folder() {
  std::error_code error;
  const auto program = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return {};
  return program.parent_path() / "gst-plugins";
}

std::expected<void, std::string> load_rsrtp(const std::filesystem::path& folder) {
  // Loading the file registers the plug-in in this process's registry. A scan of the
  // folder would do the same through GStreamer's plug-in scanner process, which cannot
  // load a plug-in built with AddressSanitizer; loading in-process works for every build.
  const auto file = folder / "libgstrsrtp.so";
  std::error_code unreadable;
  if (!folder.empty() && std::filesystem::exists(file, unreadable)) {
    GError* raw = nullptr;
    auto plugin = gst::Ref<GstPlugin>::adopt(gst_plugin_load_file(file.c_str(), &raw));
    gst::Error error(raw);
    // A plug-in that does not load is reported by the lookup below, like a missing one.
    if (error) GST_WARNING("%s", error->message);
  }
  auto plugin = gst::Ref<GstPlugin>::adopt(gst_plugin_load_by_name("rsrtp"));
  if (!plugin) {
    return std::unexpected("native publication requires the pinned rsrtp/rtpgccbwe plugin");
  }
  auto factory = gst::Ref<GstElementFactory>::adopt(gst_element_factory_find("rtpgccbwe"));
  if (!factory) return std::unexpected("native publication requires the pinned rtpgccbwe plugin");
  return {};
}

std::expected<void, std::string> load_rsrtp() {
  return load_rsrtp(own_plugin_folder());
}

std::expected<void, std::string> prepare() {
  if (auto loaded = load_rsrtp(); !loaded) return loaded;
  return check_rtx_extension();
}

}  // namespace publish
