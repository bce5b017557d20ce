// Makes the freshly built "rsrtp" plug-in known to GStreamer in a test process.
#pragma once

#include <gst/gst.h>

#include <mutex>

namespace rsrtp::test {

inline void load_rsrtp() {
  static std::once_flag once;
  std::call_once(once, [] {
    gst_init(nullptr, nullptr);
    gst_registry_scan_path(gst_registry_get(), ZELTRANE_PLUGIN_DIR);
  });
}

}  // namespace rsrtp::test
