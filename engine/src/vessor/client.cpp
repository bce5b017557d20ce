// Vessor client: the socket (Boost.Beast over an io_context of its own that the tick polls),
// the event channel fed from webrtcbin's threads, and the tick that joins them.
#include "vessor/client.hpp"

#include <gst/sdp/sdp.h>
#include <gst/webrtc/webrtc.h>

#include <chrono>
#include <deque>
#include <mutex>
#include <variant>

#include <fmt/format.h>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "gst/ref.hpp"
#include "input/feedback.hpp"
#include "json/write.hpp"

namespace vessor {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using namespace std::chrono_literals;

namespace {
constexpr auto kConnectTimeout = 5s;
constexpr auto kReadTimeout = 5s;
constexpr auto kWriteTimeout = 2s;
constexpr size_t kMaxMessage = 262144;  // largest message and largest frame
constexpr size_t kBufferBytes = 131072;
constexpr size_t kMaxUnsent = 524288;
constexpr size_t kEventCapacity = 64;
}  // namespace

// What webrtcbin's callbacks hand to the tick, in the order they happened.
struct IceCandidate {
  uint32_t index;
  std::string candidate;
};
struct RemoteApplied {};
struct AnswerCreated {
  std::string sdp;
};
struct LocalApplied {
  std::string sdp;
};
struct Failed {
  std::string message;
};
using Event = std::variant<IceCandidate, RemoteApplied, AnswerCreated, LocalApplied, Failed>;

// The bounded channel from GStreamer's threads to the tick. Posting never blocks: an event
// that does not fit is dropped and the overflow fails the next tick.
struct Shared {
  std::mutex mutex;
  std::deque<Event> events;
  bool overflow = false;

  void post(Event event) {
    std::lock_guard lock(mutex);
    if (events.size() >= kEventCapacity) {
      overflow = true;
      return;
    }
    events.push_back(std::move(event));
  }
  bool overflowed() {
    std::lock_guard lock(mutex);
    return overflow;
  }
  std::deque<Event> take() {
    std::lock_guard lock(mutex);
    return std::exchange(events, {});
  }
};

// The WebSocket and its pending output. Every operation after the handshake is
// asynchronous on an io_context that only connect, tick, send and the destructor run, and
// they only poll it, so nothing waits on the network.
namespace {

// The text of a socket error after the handshake. A close by the server shows up as a close
// frame, a closed or reset socket, or as the cancellation of whichever read or write was
// still in flight when the stream shut down: all of them are the server closing.
std::string socket_error_text(const beast::error_code& error) {
  if (error == websocket::error::closed || error == net::error::eof ||
      error == net::error::connection_reset || error == net::error::broken_pipe ||
      error == net::error::operation_aborted)
    return "Vessor closed the probe signaling socket";
  return error.message();
}

}  // namespace

struct Connection {
  net::io_context io;  // first: destroyed last, after the stream's pending handlers
  websocket::stream<beast::tcp_stream> stream{io};
  beast::flat_buffer buffer{kMaxMessage};

  bool reading = false;
  bool read_done = false;
  beast::error_code read_error;

  std::deque<std::string> output;  // front is being written while `writing`
  size_t unsent = 0;
  bool writing = false;
  beast::error_code write_error;

  void start_read() {
    if (reading || read_done) return;
    reading = true;
    stream.async_read(buffer, [this](beast::error_code error, size_t) {
      reading = false;
      read_done = true;
      read_error = error;
    });
  }

  void start_write() {
    if (writing || output.empty() || write_error) return;
    writing = true;
    stream.async_write(net::buffer(output.front()), [this](beast::error_code error, size_t) {
      writing = false;
      unsent -= output.front().size();
      output.pop_front();
      if (error) {
        write_error = error;
        return;
      }
      start_write();
    });
  }

  void poll() {
    io.restart();
    io.poll();
  }

  // Queues one text message and writes as much as the socket takes now.
  std::expected<void, std::string> queue(std::string text) {
    if (write_error) return std::unexpected(socket_error_text(write_error));
    if (unsent + text.size() > kMaxUnsent)
      return std::unexpected("Vessor signaling output exceeds its buffer");
    unsent += text.size();
    output.push_back(std::move(text));
    start_write();
    poll();
    if (write_error) return std::unexpected(socket_error_text(write_error));
    return {};
  }

  // Runs the io_context until `done` or the deadline; false on the deadline.
  template <typename Done>
  bool run_until(Done done, std::chrono::steady_clock::duration limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    io.restart();
    while (!done()) {
      auto now = std::chrono::steady_clock::now();
      if (now >= deadline) return false;
      if (io.run_one_for(deadline - now) == 0 && io.stopped()) io.restart();
    }
    return true;
  }
};

namespace {

// A finished asynchronous step of connect: error or success, once.
struct Step {
  bool done = false;
  beast::error_code error;
  auto handler() {
    return [this](beast::error_code e, auto&&...) {
      done = true;
      error = e;
    };
  }
};

std::string failure(std::string_view what, const Ipv4& host, uint16_t port,
                    const beast::error_code& error) {
  return fmt::format("Vessor signaling {} to {}:{} failed: {}", what, host.to_string(), port,
                     error.message());
}

// Owned by a signal handler or a promise: a reference to the channel.
void free_shared(gpointer data, GClosure* = nullptr) {
  delete static_cast<std::shared_ptr<Shared>*>(data);
}
void free_shared_notify(gpointer data) {
  free_shared(data);
}
Shared& shared_of(gpointer data) {
  return **static_cast<std::shared_ptr<Shared>*>(data);
}

void on_ice_candidate(GstElement*, guint index, gchar* candidate, gpointer data) {
  if (candidate == nullptr) {
    shared_of(data).post(Failed{"invalid ICE callback signature"});
    return;
  }
  shared_of(data).post(IceCandidate{index, candidate});
}

bool answered(GstPromise* promise) {
  return gst_promise_wait(promise) == GST_PROMISE_RESULT_REPLIED;
}

bool has_error(GstPromise* promise) {
  const GstStructure* reply = gst_promise_get_reply(promise);
  return reply != nullptr && gst_structure_has_field(reply, "error");
}

void on_remote_applied(GstPromise* promise, gpointer data) {
  if (!answered(promise) || has_error(promise)) {
    shared_of(data).post(Failed{"SDP description rejected"});
    return;
  }
  shared_of(data).post(RemoteApplied{});
}

void on_answer_created(GstPromise* promise, gpointer data) {
  GstWebRTCSessionDescription* answer = nullptr;
  if (answered(promise)) {
    const GstStructure* reply = gst_promise_get_reply(promise);
    if (reply != nullptr &&
        gst_structure_has_field_typed(reply, "answer", GST_TYPE_WEBRTC_SESSION_DESCRIPTION))
      gst_structure_get(reply, "answer", GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &answer, nullptr);
  }
  if (answer == nullptr || answer->sdp == nullptr) {
    if (answer != nullptr) gst_webrtc_session_description_free(answer);
    shared_of(data).post(Failed{"Vessor answer creation failed"});
    return;
  }
  gchar* text = gst_sdp_message_as_text(answer->sdp);
  shared_of(data).post(AnswerCreated{text == nullptr ? std::string() : std::string(text)});
  g_free(text);
  gst_webrtc_session_description_free(answer);
}

// The promise of set-local-description carries the text that was applied.
struct LocalReply {
  std::shared_ptr<Shared> shared;
  std::string sdp;
};

void on_local_applied(GstPromise* promise, gpointer data) {
  auto* reply = static_cast<LocalReply*>(data);
  if (!answered(promise) || has_error(promise)) {
    reply->shared->post(Failed{"local Vessor SDP rejected"});
    return;
  }
  reply->shared->post(LocalApplied{reply->sdp});
}

void free_local_reply(gpointer data) {
  delete static_cast<LocalReply*>(data);
}

GstPromise* shared_promise(GstPromiseChangeFunc func, const std::shared_ptr<Shared>& shared) {
  return gst_promise_new_with_change_func(func, new std::shared_ptr<Shared>(shared),
                                          free_shared_notify);
}

// Parses SDP text the way the session descriptions need it.
std::expected<GstSDPMessage*, std::string> parse_sdp(const std::string& text) {
  GstSDPMessage* message = nullptr;
  gst_sdp_message_new(&message);
  if (gst_sdp_message_parse_buffer(reinterpret_cast<const guint8*>(text.data()),
                                   static_cast<guint>(text.size()), message) != GST_SDP_OK) {
    gst_sdp_message_free(message);
    return std::unexpected("Failed to parse buffer");
  }
  return message;
}

bool disables_video(std::string_view sdp) {
  size_t at = 0;
  while (at < sdp.size()) {
    if (sdp.substr(at).starts_with("m=video 0 ")) return true;
    size_t end = sdp.find('\n', at);
    if (end == std::string_view::npos) break;
    at = end + 1;
  }
  return false;
}

}  // namespace

std::expected<std::unique_ptr<Vessor>, std::string> Vessor::connect(
    GstElement* webrtc, Ipv4 host, uint16_t port, std::string stream_id,
    std::vector<Ipv4> local_addresses) {
  if (webrtc == nullptr) return std::unexpected("required Vessor peer absent");
  auto socket = std::make_unique<Connection>();
  auto& tcp = beast::get_lowest_layer(socket->stream);
  net::ip::tcp::endpoint endpoint(net::ip::address_v4(host.octets), port);

  Step connected;
  tcp.expires_after(kConnectTimeout);
  tcp.async_connect(endpoint, connected.handler());
  socket->run_until([&] { return connected.done; }, kConnectTimeout + 1s);
  if (!connected.done) connected.error = beast::error::timeout;
  if (connected.error) return std::unexpected(failure("connection", host, port, connected.error));

  socket->stream.read_message_max(kMaxMessage);
  socket->stream.write_buffer_bytes(kBufferBytes);
  socket->stream.auto_fragment(true);
  socket->stream.text(true);
  // Handshake bound by the read timeout: its request is small, its response is the wait.
  Step shaken;
  tcp.expires_after(kReadTimeout + kWriteTimeout);
  socket->stream.async_handshake(fmt::format("{}:{}", host.to_string(), port), "/",
                                 shaken.handler());
  socket->run_until([&] { return shaken.done; }, kReadTimeout + kWriteTimeout + 1s);
  if (!shaken.done) shaken.error = beast::error::timeout;
  if (shaken.error) return std::unexpected(failure("handshake", host, port, shaken.error));

  // The first question must leave now: waiting for it here is bounded by the write timeout.
  tcp.expires_after(kWriteTimeout);
  std::string question = json::write(peer_id_question());
  Step asked;
  socket->stream.async_write(net::buffer(question), asked.handler());
  socket->run_until([&] { return asked.done; }, kWriteTimeout + 1s);
  if (!asked.done) asked.error = beast::error::timeout;
  if (asked.error)
    return std::unexpected(failure("peer identity request", host, port, asked.error));
  // From here the WebSocket layer has no deadline of its own: nothing waits on it.
  tcp.expires_never();
  socket->start_read();

  std::unique_ptr<Vessor> client(new Vessor());
  client->socket_ = std::move(socket);
  client->events_ = std::make_shared<Shared>();
  client->session_.stream_id = std::move(stream_id);
  client->session_.host = host;
  client->session_.local_addresses = std::move(local_addresses);
  client->webrtc_ = gst::Ref<GstElement>::borrow(webrtc);
  client->ice_handler_ = g_signal_connect_data(
      webrtc, "on-ice-candidate", G_CALLBACK(on_ice_candidate),
      new std::shared_ptr<Shared>(client->events_), free_shared, GConnectFlags{});
  return client;
}

std::expected<void, std::string> Vessor::send(const nlohmann::json& message) {
  return socket_->queue(json::write(message));
}

std::string Vessor::filter_sdp(std::string_view sdp) const {
  return vessor::filter_sdp(sdp, session_.host, session_.local_addresses);
}

std::expected<void, std::string> Vessor::apply_offer(const std::string& sdp) {
  auto parsed = parse_sdp(sdp);
  if (!parsed) return std::unexpected(parsed.error());
  GstSDPMessage* message = *parsed;
  mids_.clear();
  for (guint i = 0; i < gst_sdp_message_medias_len(message); ++i) {
    const gchar* mid =
        gst_sdp_media_get_attribute_val(gst_sdp_message_get_media(message, i), "mid");
    if (mid == nullptr) {
      gst_sdp_message_free(message);
      return std::unexpected("Vessor media MID absent");
    }
    mids_.emplace_back(mid);
  }
  GstWebRTCSessionDescription* offer =
      gst_webrtc_session_description_new(GST_WEBRTC_SDP_TYPE_OFFER, message);
  GstPromise* promise = shared_promise(on_remote_applied, events_);
  g_signal_emit_by_name(webrtc_.get(), "set-remote-description", offer, promise);
  gst_promise_unref(promise);
  gst_webrtc_session_description_free(offer);
  return {};
}

void Vessor::add_candidate(uint32_t index, const std::string& candidate) {
  g_signal_emit_by_name(webrtc_.get(), "add-ice-candidate", index, candidate.c_str());
}

std::expected<void, std::string> Vessor::handle(const Action& action) {
  if (const auto* reply = std::get_if<Reply>(&action)) return send(reply->message);
  if (const auto* add = std::get_if<AddCandidate>(&action)) {
    add_candidate(add->index, add->candidate);
    return {};
  }
  if (const auto* offer = std::get_if<ApplyOffer>(&action)) return apply_offer(offer->sdp);
  return {};
}

std::expected<void, std::string> Vessor::handle_events() {
  std::deque<Event> events = events_->take();
  for (auto& event : events)
    if (auto handled = handle_event(event); !handled) return handled;
  return {};
}

std::expected<void, std::string> Vessor::handle_event(Event& event) {
  if (auto* ice = std::get_if<IceCandidate>(&event)) {
    if (!candidate_allowed(ice->candidate, session_.host, session_.local_addresses)) return {};
    if (ice->index >= mids_.size())
      return std::unexpected("local ICE media index is outside the Vessor offer");
    return send(candidate_message(session_, ice->index, ice->candidate, mids_[ice->index]));
  }
  if (std::holds_alternative<RemoteApplied>(event)) {
    session_.remote_set = true;
    for (const auto& [index, candidate] : session_.pending_ice) add_candidate(index, candidate);
    session_.pending_ice.clear();
    input::answer_offered_feedback(webrtc_.get());
    GstPromise* promise = shared_promise(on_answer_created, events_);
    g_signal_emit_by_name(webrtc_.get(), "create-answer", nullptr, promise);
    gst_promise_unref(promise);
    return {};
  }
  if (auto* answer = std::get_if<AnswerCreated>(&event)) {
    std::string filtered = filter_sdp(answer->sdp);
    if (disables_video(filtered))
      return std::unexpected("native SDP rejected the Vessor video stream");
    auto parsed = parse_sdp(filtered);
    if (!parsed) return std::unexpected(parsed.error());
    if (input::drop_unusable_feedback(*parsed)) {
      gst::CString text(gst_sdp_message_as_text(*parsed));
      filtered = gst::to_string(text.get());
    }
    GstWebRTCSessionDescription* description =
        gst_webrtc_session_description_new(GST_WEBRTC_SDP_TYPE_ANSWER, *parsed);
    GstPromise* promise = gst_promise_new_with_change_func(
        on_local_applied, new LocalReply{events_, std::move(filtered)}, free_local_reply);
    g_signal_emit_by_name(webrtc_.get(), "set-local-description", description, promise);
    gst_promise_unref(promise);
    gst_webrtc_session_description_free(description);
    return {};
  }
  if (auto* local = std::get_if<LocalApplied>(&event))
    return send(answer_message(session_, local->sdp));
  return std::unexpected(std::get<Failed>(event).message);
}

std::expected<void, std::string> Vessor::tick() {
  if (events_->overflowed()) return std::unexpected("Vessor control event queue overflow");
  Connection& socket = *socket_;
  socket.poll();
  // A finished read reports its error first: a close by the server ends the read and may
  // also have cancelled a write.
  if (socket.read_done && socket.read_error)
    return std::unexpected(socket_error_text(socket.read_error));
  if (socket.write_error) return std::unexpected(socket_error_text(socket.write_error));

  if (socket.read_done) {
    socket.read_done = false;
    bool text = socket.stream.got_text();
    std::string message = beast::buffers_to_string(socket.buffer.data());
    socket.buffer.consume(socket.buffer.size());
    socket.start_read();
    if (text) {
      auto action = handle_text(session_, message);
      if (!action) return std::unexpected(action.error());
      if (auto handled = handle(*action); !handled) return handled;
    }
  }

  return handle_events();
}

Vessor::~Vessor() {
  if (webrtc_ && ice_handler_ != 0) g_signal_handler_disconnect(webrtc_.get(), ice_handler_);
  webrtc_ = {};
  if (!socket_) return;
  Connection& socket = *socket_;
  if (!session_.peer_id.empty() && !session_.session_id.empty())
    (void)socket.queue(json::write(end_session_question(session_)));
  // Bounded by the write timeout: the session's end is a courtesy, not worth a stall.
  auto deadline = std::chrono::steady_clock::now() + kWriteTimeout;
  socket.run_until([&] { return !socket.writing || socket.write_error; }, kWriteTimeout);
  if (socket.write_error || !socket.stream.is_open()) return;
  bool closed = false;
  socket.stream.async_close(websocket::close_reason{}, [&](beast::error_code) { closed = true; });
  auto left = deadline - std::chrono::steady_clock::now();
  socket.run_until([&] { return closed; },
                   std::max<std::chrono::steady_clock::duration>(left, 100ms));
}

}  // namespace vessor
