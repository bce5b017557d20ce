// Loading the engine's own GStreamer plug-in "rsrtp" that publication needs.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

namespace publish {

// The folder of the engine's own plug-ins: "gst-plugins" beside the running program.
std::filesystem::path own_plugin_folder();

// Adds the rsrtp plug-in of `folder` to the GStreamer registry, loads the plug-in "rsrtp"
// (from there or from GST_PLUGIN_PATH) and requires its "rtpgccbwe" element. GStreamer
// must be initialised.
std::expected<void, std::string> load_rsrtp(const std::filesystem::path& folder);

// load_rsrtp with own_plugin_folder().
std::expected<void, std::string> load_rsrtp();

// The start-up checks of publication once GStreamer is initialised: load_rsrtp(), then the
// publisher's retransmission-sender check (check_rtx_extension), so that a missing
// extension stops the engine before any pipeline exists.
std::expected<void, std::string> prepare();

}  // namespace publish
