// RFC 4588 retransmission packets: original sequence number plus original payload.
#include "rtxsend/packet.hpp"

#include <cstring>

namespace rsrtp::rtx {

namespace {

// The defined-by-profile value of the one-byte form; a block is treated as one-byte only on an
// exact match.
constexpr uint16_t kOneByteProfile = 0xBEDE;
constexpr uint16_t kTwoByteProfile = 0x1000;  // upper 12 bits; the low 4 are appbits

// Scoped mapping of an RTP buffer.
class Mapped {
 public:
  // ok_ is declared after rtp_, so rtp_ already holds GST_RTP_BUFFER_INIT when the map call fills
  // it, and the destructor unmaps only a mapping that succeeded.
  Mapped(GstBuffer* buffer, GstMapFlags flags) : ok_(gst_rtp_buffer_map(buffer, flags, &rtp_)) {}
  ~Mapped() {
    if (ok_) gst_rtp_buffer_unmap(&rtp_);
  }
  // A copy would unmap the same buffer a second time.
  Mapped(const Mapped&) = delete;
  Mapped& operator=(const Mapped&) = delete;
  explicit operator bool() const { return ok_; }
  GstRTPBuffer* get() { return &rtp_; }

 private:
  GstRTPBuffer rtp_ = GST_RTP_BUFFER_INIT;
  bool ok_;
};

// Writes the elements of the configured header extensions after the copied ones, in the
// form the packet already uses (one-byte form when it has none and the element fits).
void write_extensions(GstBuffer* original, GstBuffer* out,
                      const std::vector<GstRTPHeaderExtension*>& extensions) {
  for (auto* extension : extensions) {
    const gsize max = gst_rtp_header_extension_get_max_size(extension, original);
    // A zero maximum means this element has nothing to write for this packet.
    if (max == 0) continue;
    std::vector<guint8> data(max);
    const auto supported = gst_rtp_header_extension_get_supported_flags(extension);
    // The buffer is mapped again for each element, so each pass sees the block as the previous
    // elements left it; if mapping fails, all remaining elements are skipped.
    Mapped rtp(out, GST_MAP_READWRITE);
    if (!rtp) return;
    guint16 bits = 0;
    const bool has_block = gst_rtp_buffer_get_extension_data(rtp.get(), &bits, nullptr, nullptr);
    const guint id = gst_rtp_header_extension_get_id(extension);
    // The one-byte form can carry only IDs 1 to 14, so an element with ID 15 goes to the two-byte
    // form.
    bool one_byte = (supported & GST_RTP_HEADER_EXTENSION_ONE_BYTE) && id >= 1 && id <= 14;
    // An existing block fixes the form: a one-byte block takes only elements that fit it, and a
    // two-byte block takes only elements that support that form.
    if (has_block) {
      if (bits == kOneByteProfile) {
        if (!one_byte) continue;
      } else if ((bits & 0xFFF0) == kTwoByteProfile) {
        if (!(supported & GST_RTP_HEADER_EXTENSION_TWO_BYTE)) continue;
        one_byte = false;
      } else {
        continue;  // a profile-specific block that RFC 8285 elements cannot join
      }
    }
    const auto flags =
        one_byte ? GST_RTP_HEADER_EXTENSION_ONE_BYTE : GST_RTP_HEADER_EXTENSION_TWO_BYTE;
    const gssize written =
        gst_rtp_header_extension_write(extension, original, flags, out, data.data(), data.size());
    if (written <= 0) continue;
    // One-byte element data is at most 16 bytes; a longer one-byte write is added in neither
    // branch and so is dropped.
    if (one_byte && written <= 16) {
      gst_rtp_buffer_add_extension_onebyte_header(rtp.get(), static_cast<guint8>(id), data.data(),
                                                  static_cast<guint>(written));
    } else if (!one_byte) {
      gst_rtp_buffer_add_extension_twobytes_header(rtp.get(), 0, static_cast<guint8>(id),
                                                   data.data(), static_cast<guint>(written));
    }
  }
}

}  // namespace

BufferRef make_retransmission(GstBuffer* original, const RtxHeader& header,
                              const std::vector<GstRTPHeaderExtension*>& extensions) {
  Mapped in(original, GST_MAP_READ);
  if (!in) return {};
  const guint payload_size = gst_rtp_buffer_get_payload_len(in.get());
  const guint8 csrc_count = gst_rtp_buffer_get_csrc_count(in.get());
  // Two extra payload bytes hold the original sequence number, so a 100-byte payload gives 102;
  // the extension block and padding are not allocated here.
  auto out = BufferRef::adopt(gst_rtp_buffer_new_allocate(payload_size + 2, 0, csrc_count));
  {
    // The scope releases this mapping before write_extensions maps the buffer again.
    Mapped rtp(out.get(), GST_MAP_READWRITE);
    if (!rtp) return {};
    gst_rtp_buffer_set_marker(rtp.get(), gst_rtp_buffer_get_marker(in.get()));
    gst_rtp_buffer_set_payload_type(rtp.get(), header.payload_type);
    gst_rtp_buffer_set_seq(rtp.get(), header.seqnum);
    gst_rtp_buffer_set_timestamp(rtp.get(), gst_rtp_buffer_get_timestamp(in.get()));
    gst_rtp_buffer_set_ssrc(rtp.get(), header.ssrc);
    for (guint8 i = 0; i < csrc_count; ++i)
      gst_rtp_buffer_set_csrc(rtp.get(), i, gst_rtp_buffer_get_csrc(in.get(), i));
    guint16 bits = 0;
    gpointer data = nullptr;
    guint words = 0;
    // The block is sized in 32-bit words first, then its new data pointer is fetched and filled; 3
    // words means copying 12 bytes.
    if (gst_rtp_buffer_get_extension_data(in.get(), &bits, &data, &words)) {
      gst_rtp_buffer_set_extension_data(rtp.get(), bits, static_cast<guint16>(words));
      gpointer target = nullptr;
      gst_rtp_buffer_get_extension_data(rtp.get(), &bits, &target, &words);
      std::memcpy(target, data, size_t{words} * 4);
    }
    auto* payload = static_cast<guint8*>(gst_rtp_buffer_get_payload(rtp.get()));
    const guint16 osn = gst_rtp_buffer_get_seq(in.get());
    // The sequence number is written high byte first, so 0x1234 gives 0x12 then 0x34.
    payload[0] = static_cast<guint8>(osn >> 8);
    payload[1] = static_cast<guint8>(osn & 0xFF);
    // An empty original payload leaves only the two sequence-number bytes.
    if (payload_size > 0)
      std::memcpy(payload + 2, gst_rtp_buffer_get_payload(in.get()), payload_size);
  }
  // The retransmission keeps the original's timing.
  GST_BUFFER_PTS(out.get()) = GST_BUFFER_PTS(original);
  GST_BUFFER_DTS(out.get()) = GST_BUFFER_DTS(original);
  GST_BUFFER_DURATION(out.get()) = GST_BUFFER_DURATION(original);
  if (!extensions.empty()) write_extensions(original, out.get(), extensions);
  return out;
}

}  // namespace rsrtp::rtx
