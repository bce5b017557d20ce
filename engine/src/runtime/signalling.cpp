// Connecting the scene's Vessor clients off the main thread, and ticking them.
#include "runtime/signalling.hpp"

#include <thread>

namespace runtime {

std::expected<Signalling, std::string> Signalling::connect(const scene::VessorInputs& inputs,
                                                           GstElement* main_webrtc,
                                                           GstElement* pip_webrtc) {
  if (main_webrtc == nullptr || pip_webrtc == nullptr)
    return std::unexpected("required Vessor peer absent");
  using Connected = std::expected<std::unique_ptr<vessor::Vessor>, std::string>;
  // Both connections wait on the network at once: a slow server costs one timeout, not two.
  Connected main = std::unexpected(std::string());
  Connected pip = std::unexpected(std::string());
  std::thread main_worker([&] {
    main = vessor::Vessor::connect(main_webrtc, inputs.host, inputs.port, inputs.main_stream_id,
                                   inputs.local_host_addresses);
  });
  std::thread pip_worker([&] {
    pip = vessor::Vessor::connect(pip_webrtc, inputs.host, inputs.port, inputs.pip_stream_id,
                                  inputs.local_host_addresses);
  });
  main_worker.join();
  pip_worker.join();
  if (!main) return std::unexpected(main.error());
  if (!pip) return std::unexpected(pip.error());
  Signalling signalling;
  signalling.clients_.push_back(std::move(*main));
  signalling.clients_.push_back(std::move(*pip));
  return signalling;
}

std::expected<void, std::string> Signalling::tick() {
  for (auto& client : clients_)
    if (auto ticked = client->tick(); !ticked) return ticked;
  return {};
}

}  // namespace runtime
