// Fuzzes the arguments of the publication commands as the router reads them: peer.create's
// Create and its admission, the peer identity, peer.answer's SDP bound, peer.ice's Ice and
// peer.send's label and payload with the data-channel shape rule.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "json/parse.hpp"
#include "publish/admission.hpp"
#include "publish/commands.hpp"
#include "publish/data.hpp"

namespace {

void require(bool condition) {
  if (!condition) std::abort();
}

template <typename T>
void refused_with_reason(const std::expected<T, std::string>& result) {
  if (!result) require(!result.error().empty());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // One command line's worth of arguments at most.
  if (size > 262'144) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto args = json::parse(text);
  if (!args) return 0;

  auto create = publish::read_create(*args);
  refused_with_reason(create);
  if (create) {
    publish::AdmissionBook book;
    const publish::Occupancy nobody{[](const std::string&) { return false; }, 0};
    const auto now = publish::TimePoint{} + std::chrono::hours(1);
    auto admitted = book.admit(*create, {}, nobody, now);
    refused_with_reason(admitted);
    if (admitted && !*admitted) {
      // Admitted: the identity was explicit and its generation is now recorded.
      require(!create->client_id.empty() && create->client_id.size() <= 256);
      require(create->generation > 0);
      require(book.entries().at(create->client_id).generation == create->generation);
      // The same request again is stale.
      auto again = book.admit(*create, {}, nobody, now);
      require(again && *again && (**again)["reason"] == "stalePeerGeneration");
    }
  }

  auto identity = publish::read_peer_identity(*args);
  refused_with_reason(identity);
  auto sdp = publish::read_answer_sdp(*args);
  if (sdp) require(sdp->size() <= publish::kMaxAnswerBytes);
  refused_with_reason(publish::read_ice(*args));
  refused_with_reason(publish::read_tier(*args));
  auto send = publish::read_send(*args);
  refused_with_reason(send);
  if (send) {
    // The payload text is compact JSON; the shape rule accepts exactly bounded objects.
    auto payload = json::parse(send->text);
    require(static_cast<bool>(payload));
    auto object = publish::data_object(send->text);
    require(object.has_value() == (payload->kind == json::Kind::Object &&
                                   send->text.size() <= publish::kMaxDataMessageBytes));
  }
  publish::data_object(text);
  return 0;
}
