// Negotiation of the transport-wide sequence extension on camera inputs.
#include "input/feedback.hpp"

#include <gst/webrtc/webrtc.h>

#include <charconv>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "gst/ref.hpp"

namespace input {

namespace {

// The id this side picks when it offers; the camera's answer keeps it.
constexpr unsigned kOfferedId = 1;

// "extmap-N" fields that name the transport-wide extension, so a renegotiation replaces them.
void remove_twcc_fields(GstStructure* structure) {
  // Names are gathered first and removed in a second pass, because removing a field while walking
  // by index would shift the later fields and skip some of them.
  std::vector<std::string> names;
  const gint count = gst_structure_n_fields(structure);
  for (gint i = 0; i < count; ++i) {
    const std::string name = gst_structure_nth_field_name(structure, static_cast<guint>(i));
    if (!name.starts_with("extmap-")) continue;
    const GValue* value = gst_structure_get_value(structure, name.c_str());
    // An extension with attributes is an array whose second entry is the URI.
    if (G_VALUE_HOLDS_STRING(value) && std::string_view(g_value_get_string(value)) == kTwccUri)
      names.push_back(name);
  }
  for (const auto& name : names) gst_structure_remove_field(structure, name.c_str());
}

// Each structure ends up with one transport-wide field: any older one, under any id, is removed
// before "extmap-<id>" is set, so a call with id 3 after one with id 1 leaves only extmap-3.
void set_twcc_field(GstCaps* caps, unsigned id) {
  const std::string field = fmt::format("extmap-{}", id);
  for (guint i = 0; i < gst_caps_get_size(caps); ++i) {
    GstStructure* structure = gst_caps_get_structure(caps, i);
    remove_twcc_fields(structure);
    gst_structure_set(structure, field.c_str(), G_TYPE_STRING, kTwccUri, nullptr);
  }
}

// The offer's section a transceiver answers: its own once webrtcbin has associated it,
// otherwise (a receive transceiver is only paired with a section while the answer is made)
// the first section of its preferences' kind, which is the one webrtcbin pairs it with.
const GstSDPMedia* offered_section(GstWebRTCRTPTransceiver* transceiver, GstCaps* preferences,
                                   const GstSDPMessage& offer) {
  // G_MAXUINT stays when the transceiver has no index yet; any index not below the offer's section
  // count falls through to the search by kind.
  guint mline = G_MAXUINT;
  g_object_get(transceiver, "mlineindex", &mline, nullptr);
  if (mline < gst_sdp_message_medias_len(&offer)) return gst_sdp_message_get_media(&offer, mline);
  // Without a preferences structure or its "media" field there is no kind to match against, so no
  // section.
  if (gst_caps_get_size(preferences) == 0) return nullptr;
  const gchar* kind = gst_structure_get_string(gst_caps_get_structure(preferences, 0), "media");
  if (kind == nullptr) return nullptr;
  for (guint i = 0; i < gst_sdp_message_medias_len(&offer); ++i) {
    const GstSDPMedia* media = gst_sdp_message_get_media(&offer, i);
    if (const gchar* offered = gst_sdp_media_get_media(media);
        offered && g_str_equal(offered, kind))
      return media;
  }
  return nullptr;
}

void answer_for(GstWebRTCRTPTransceiver* transceiver, const GstSDPMessage& offer) {
  GstCaps* current = nullptr;
  // The getter hands over a reference of our own, or null when no preferences are set; such
  // transceivers are left unchanged.
  g_object_get(transceiver, "codec-preferences", &current, nullptr);
  auto held = gst::MiniRef<GstCaps>::adopt(current);
  if (!held) return;
  const GstSDPMedia* section = offered_section(transceiver, held.get(), offer);
  if (section == nullptr) return;
  const auto id = twcc_extension_id(*section);
  if (!id) return;
  // The change is made on a copy, which is writable, and the copy is installed as the
  // transceiver's new preferences.
  auto preferences = gst::MiniRef<GstCaps>::adopt(gst_caps_copy(held.get()));
  set_twcc_field(preferences.get(), *id);
  g_object_set(transceiver, "codec-preferences", preferences.get(), nullptr);
}

}  // namespace

std::optional<unsigned> twcc_extension_id(const GstSDPMedia& media) {
  for (guint i = 0; i < gst_sdp_media_attributes_len(&media); ++i) {
    const GstSDPAttribute* attribute = gst_sdp_media_get_attribute(&media, i);
    if (attribute->key == nullptr || std::string_view(attribute->key) != "extmap" ||
        attribute->value == nullptr)
      continue;
    // "<id>[/<direction>] <uri> [<attributes>]"
    const std::string_view value(attribute->value);
    // Example: "3/recvonly <uri> <attrs>" splits at the first space, the URI runs to the next
    // space, and from_chars reads 3 and stops on '/', which is accepted, so 3 is returned; "3x
    // <uri>" stops on 'x' and the attribute is skipped.
    const size_t space = value.find(' ');
    if (space == std::string_view::npos) continue;
    std::string_view uri = value.substr(space + 1);
    uri = uri.substr(0, uri.find(' '));
    if (uri != kTwccUri) continue;
    unsigned id = 0;
    const auto parsed = std::from_chars(value.data(), value.data() + space, id);
    // One-byte headers carry ids 1 to 14, two-byte headers up to 255.
    if (parsed.ec != std::errc() || id == 0 || id > 255) continue;
    if (parsed.ptr != value.data() + space && *parsed.ptr != '/') continue;
    // The first matching extmap attribute of the section decides; any later ones are not looked
    // at.
    return id;
  }
  return std::nullopt;
}

void answer_offered_feedback(GstElement* webrtc) {
  GstWebRTCSessionDescription* remote = nullptr;
  g_object_get(webrtc, "remote-description", &remote, nullptr);
  // The property yields a copy of the remote description, freed at the end; it is null before any
  // offer is set, and then nothing changes.
  if (remote == nullptr) return;
  GArray* transceivers = nullptr;
  // The signal returns a new array, released below whether or not the description has an SDP.
  g_signal_emit_by_name(webrtc, "get-transceivers", &transceivers);
  if (transceivers != nullptr && remote->sdp != nullptr) {
    for (guint i = 0; i < transceivers->len; ++i)
      answer_for(g_array_index(transceivers, GstWebRTCRTPTransceiver*, i), *remote->sdp);
  }
  if (transceivers != nullptr) g_array_unref(transceivers);
  gst_webrtc_session_description_free(remote);
}

void prefer_feedback(GstCaps* preferences) {
  // Offers always use kOfferedId (1) and set the transport-cc feedback flag on every structure of
  // the preferences.
  set_twcc_field(preferences, kOfferedId);
  for (guint i = 0; i < gst_caps_get_size(preferences); ++i) {
    gst_structure_set(gst_caps_get_structure(preferences, i), "rtcp-fb-transport-cc",
                      G_TYPE_BOOLEAN, TRUE, nullptr);
  }
}

bool drop_unusable_feedback(GstSDPMessage* description) {
  bool dropped = false;
  for (guint m = 0; m < gst_sdp_message_medias_len(description); ++m) {
    auto* media = const_cast<GstSDPMedia*>(gst_sdp_message_get_media(description, m));
    // Sections that carry the extension keep their feedback attributes.
    if (twcc_extension_id(*media)) continue;
    // Attributes are walked from last to first, so removing index i leaves the indexes still to
    // visit unchanged.
    for (guint i = gst_sdp_media_attributes_len(media); i-- > 0;) {
      const GstSDPAttribute* attribute = gst_sdp_media_get_attribute(media, i);
      // Matches values such as "96 transport-cc", for any payload type.
      if (attribute->key == nullptr || std::string_view(attribute->key) != "rtcp-fb" ||
          attribute->value == nullptr ||
          !std::string_view(attribute->value).ends_with(" transport-cc"))
        continue;
      gst_sdp_media_remove_attribute(media, i);
      dropped = true;
    }
  }
  return dropped;
}

}  // namespace input
