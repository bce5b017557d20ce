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
  // Scanning a folder the registry already knows costs only a stat per file, and a
  // missing folder adds nothing; the load below then reports the missing plug-in.
  if (!folder.empty()) gst_registry_scan_path(gst_registry_get(), folder.c_str());
  auto plugin = gst::Ref<GstPlugin>::adopt(gst_plugin_load_by_name("rsrtp"));
  if (!plugin)
    return std::unexpected("native publication requires the pinned rsrtp/rtpgccbwe plugin");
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
