// The process's DTLS certificate, made ahead of the first WebRTC session that needs it.
#pragma once

#include <gst/gst.h>

namespace gst {

// webrtcbin's DTLS elements share one certificate per process, generated (an RSA key of 0.3
// to 1.5 s) by the first one made. Calling this on a worker thread while the pipeline is
// built keeps that off the main loop and off the path to the first answer or offer.
inline void prepare_dtls_certificate() {
  GstElement* dtls = gst_element_factory_make("dtlsdec", nullptr);
  if (dtls != nullptr) gst_object_unref(gst_object_ref_sink(dtls));
}

}  // namespace gst
