// The engine's consumer side of one camera stream on the Vessor signalling server: a
// WebSocket client that feeds the server's offer and candidates into an input's webrtcbin
// and sends back the answer and the local candidates.
#pragma once

#include <gst/gst.h>

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "gst/ref.hpp"
#include "scene/scene.hpp"
#include "vessor/protocol.hpp"
#include "vessor/sdp.hpp"

namespace vessor {

struct Connection;  // the socket and its pending output
struct Shared;      // what GStreamer's threads hand to the tick
struct IceCandidate;
struct RemoteApplied;
struct AnswerCreated;
struct LocalApplied;
struct Failed;
using Event = std::variant<IceCandidate, RemoteApplied, AnswerCreated, LocalApplied, Failed>;

class Vessor {
 public:
  // Connects and asks for a peer identity. Blocks for at most the connect timeout plus the
  // handshake's read and write timeouts: call it from a worker thread.
  static std::expected<std::unique_ptr<Vessor>, std::string> connect(
      GstElement* webrtc, Ipv4 host, uint16_t port, std::string stream_id,
      std::vector<Ipv4> local_addresses);

  // One step of the session: flush output, handle at most one server message, then every
  // queued webrtcbin event. Never blocks.
  std::expected<void, std::string> tick();

  // Sends one JSON message; output the socket cannot take now is flushed by later ticks.
  std::expected<void, std::string> send(const nlohmann::json& message);

  std::string filter_sdp(std::string_view sdp) const;

  // Ends the session on the server (when one was started) and closes the socket.
  ~Vessor();

  Vessor(const Vessor&) = delete;
  Vessor& operator=(const Vessor&) = delete;

  const Session& session() const { return session_; }

 private:
  Vessor() = default;
  std::expected<void, std::string> handle(const Action& action);
  std::expected<void, std::string> apply_offer(const std::string& sdp);
  void add_candidate(uint32_t index, const std::string& candidate);
  std::expected<void, std::string> handle_events();
  std::expected<void, std::string> handle_event(Event& event);

  std::unique_ptr<Connection> socket_;
  std::shared_ptr<Shared> events_;
  Session session_;
  std::vector<std::string> mids_;
  gst::Ref<GstElement> webrtc_;  // our own reference, taken in connect
  gulong ice_handler_ = 0;
};

}  // namespace vessor
