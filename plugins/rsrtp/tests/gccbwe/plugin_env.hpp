// Makes the freshly built "rsrtp" plug-in known to GStreamer in a test process.
#pragma once

#include <gst/gst.h>

#include <cstdlib>
#include <mutex>

namespace rsrtp::test {

// Plug-ins are scanned in this process rather than by gst-plugin-scanner, which could not
// load a sanitized build of ours, into a registry file of the build's own, so that a failed
// scan never lands in the user's registry cache.
inline void load_rsrtp() {
  static std::once_flag once;
  std::call_once(once, [] {
    setenv("GST_REGISTRY_FORK", "no", 1);
    setenv("GST_REGISTRY", ZELTRANE_PLUGIN_DIR "/../gccbwe-tests.registry", 0);
    gst_init(nullptr, nullptr);
    gst_registry_scan_path(gst_registry_get(), ZELTRANE_PLUGIN_DIR);
  });
}

}  // namespace rsrtp::test
