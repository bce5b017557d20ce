// ICE settings every webrtcbin of the engine shares, whether it publishes or receives.
#pragma once

#include <gst/gst.h>

#include "gst/ref.hpp"

namespace gst {

// libnice asks a UPnP router for port mappings by default: SSDP discovery on every interface
// for each webrtcbin, whose GSSDP clients (one an interface) also leak the local socket address
// they look up, two 64-byte objects an interface for every peer and every input. Candidates
// come from the host, STUN and TURN alone.
inline void disable_upnp(GstElement* webrtcbin) {
  GObject* raw_ice = nullptr;
  g_object_get(webrtcbin, "ice-agent", &raw_ice, nullptr);
  auto ice = Ref<GObject>::adopt(raw_ice);
  if (!ice || g_object_class_find_property(G_OBJECT_GET_CLASS(ice.get()), "agent") == nullptr) {
    return;
  }
  GObject* raw_agent = nullptr;
  g_object_get(ice.get(), "agent", &raw_agent, nullptr);
  auto agent = Ref<GObject>::adopt(raw_agent);
  if (agent && g_object_class_find_property(G_OBJECT_GET_CLASS(agent.get()), "upnp") != nullptr) {
    g_object_set(agent.get(), "upnp", FALSE, nullptr);
  }
}

}  // namespace gst
