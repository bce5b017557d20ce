// The driver of bench/soak.sh: one engine (--engine, three remote tiers, a snapshot folder)
// with two webrtcbin cameras, viewers joining and leaving every few seconds (client ids
// reused with rising generations, every fourth viewer vanishing without closing), scene
// updates, compositions, overlay commands, snapshots taken and released and tier requests.
// Every 10 s it records the engine's resident memory, open descriptors and threads (/proc)
// and the GStreamer elements alive in it: the engine runs with GStreamer's leaks tracer
// limited to elements, and SIGUSR1 makes that tracer log "listed N alive objects" into the
// engine's GStreamer debug log, whose newest count is read. At the end it prints the growth
// from minute 5 to the end, the figures after each viewer left against the baseline, and
// every unexpected event, refusal or error line.
//   publish_soak_driver MINUTES OUT_DIR   (inside a network namespace: bench/soak.sh)
#include <gst/gst.h>
#include <signal.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "peers.hpp"
#include "publication_fixture.hpp"

namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

constexpr uint64_t kRuntimeGeneration = 1;
constexpr auto kSampleEvery = 10s;
constexpr auto kCycle = 4s;
constexpr auto kStep = 30s;

struct Sample {
  double minutes = 0;
  uint64_t rss_kb = 0;
  uint64_t descriptors = 0;
  uint64_t threads = 0;
  int64_t elements = -1;  // -1: the tracer's count was not found
  bool quiet = false;     // no viewer connected or waiting for removal
};

std::string read_text(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

uint64_t status_field(const std::string& status, const std::string& name) {
  std::smatch match;
  const std::regex field(name + R"(:\s+(\d+))");
  return std::regex_search(status, match, field) ? std::stoull(match[1]) : 0;
}

// The newest "listed N alive objects" of the leaks tracer after asking it for one.
int64_t alive_elements(pid_t pid, const fs::path& log) {
  static std::mutex one_at_a_time;
  std::lock_guard lock(one_at_a_time);
  const auto before = fs::exists(log) ? fs::file_size(log) : 0;
  kill(pid, SIGUSR1);
  const std::regex listed(R"(listed (\d+) alive objects)");
  for (int i = 0; i < 40; ++i) {
    std::this_thread::sleep_for(50ms);
    std::ifstream in(log);
    in.seekg(static_cast<std::streamoff>(before));
    std::string line;
    int64_t found = -1;
    while (std::getline(in, line)) {
      std::smatch match;
      if (std::regex_search(line, match, listed)) found = std::stoll(match[1]);
      if (line.find("No objects alive currently") != std::string::npos) found = 0;
    }
    if (found >= 0) return found;
  }
  return -1;
}

Sample sample(pid_t pid, const fs::path& log, Clock::time_point start, bool quiet) {
  Sample taken;
  taken.minutes = std::chrono::duration<double>(Clock::now() - start).count() / 60;
  const auto proc = fs::path("/proc") / std::to_string(pid);
  const std::string status = read_text(proc / "status");
  taken.rss_kb = status_field(status, "VmRSS");
  taken.threads = status_field(status, "Threads");
  std::error_code error;
  for (auto it = fs::directory_iterator(proc / "fd", error);
       !error && it != fs::directory_iterator(); it.increment(error)) {
    ++taken.descriptors;
  }
  taken.elements = alive_elements(pid, log);
  taken.quiet = quiet;
  return taken;
}

// Samples every 10 s on a thread of its own, whatever the driver is waiting for.
class Sampler {
 public:
  Sampler(pid_t pid, fs::path log, Clock::time_point start)
      : thread_([this, pid, log = std::move(log), start](std::stop_token stop) {
          auto next = Clock::now();
          while (!stop.stop_requested()) {
            if (Clock::now() >= next) {
              Sample taken = sample(pid, log, start, quiet.load());
              std::lock_guard lock(mutex_);
              samples_.push_back(taken);
              next += kSampleEvery;
            }
            std::this_thread::sleep_for(100ms);
          }
        }) {}
  // Stops sampling (before the engine exits) and returns every sample.
  std::vector<Sample> stop() {
    thread_.request_stop();
    if (thread_.joinable()) thread_.join();
    std::lock_guard lock(mutex_);
    return samples_;
  }
  std::atomic<bool> quiet{true};  // no viewer connected or waiting for its removal

 private:
  std::mutex mutex_;
  std::vector<Sample> samples_;
  std::jthread thread_;  // last: stopped and joined first
};

fs::path soak_scene(const fs::path& out) {
  const auto scene = publication_scene(0);
  if (scene.empty()) return {};
  auto document = json::parse(std::ifstream(scene));
  document["inputs"] = {{"kind", "assigned"}};
  document["runtime_generation"] = kRuntimeGeneration;
  document["remote_output"] = {{"width", 320}, {"height", 240}, {"bitrate_kbps", 600}};
  document["remote_mid_output"] = {{"width", 240}, {"height", 180}, {"bitrate_kbps", 300}};
  document["remote_low_output"] = {{"width", 160}, {"height", 120}, {"bitrate_kbps", 150}};
  document["h264_level"] = "4";
  fs::create_directories(out / "shots");
  document["snapshot_directory"] = (out / "shots").string();
  const auto path = out / "soak.json";
  std::ofstream(path) << document.dump();
  return path;
}

// What the run noticed that it did not expect.
struct Findings {
  std::vector<std::string> unexpected;
  std::map<std::string, uint64_t> events;

  void note(std::string text) {
    fmt::print(stderr, "unexpected: {}\n", text);
    unexpected.push_back(std::move(text));
  }
  // A command whose refusal would be a fault.
  json ok(EngineProcess& engine, const std::string& command, const json& args) {
    json answer = engine.call(command, args);
    if (answer.value("success", false) != true) note(command + " -> " + answer.dump());
    return answer.value("result", json());
  }
  void audit(std::deque<json> taken) {
    static const std::set<std::string> kExpected = {"ice",
                                                    "offer",
                                                    "answerApplied",
                                                    "peerState",
                                                    "peerStats",
                                                    "peerClosed",
                                                    "tierChanged",
                                                    "input.ice",
                                                    "input.description",
                                                    "input.remoteDescriptionSet",
                                                    "input.status",
                                                    "encodingStatus",
                                                    "snapshot.status",
                                                    "composition.status",
                                                    "scene.status",
                                                    "keyframeRequest",
                                                    "mediaReady",
                                                    "processReady",
                                                    "overlay.status"};
    for (json& event : taken) {
      const std::string name = event.value("event", "");
      events[name] += 1;
      if (!kExpected.contains(name)) note("event " + event.dump());
    }
  }
};

// The engine takes one render revision at a time: a scene update or composition commit is
// refused until the previous one has been drawn. Waits (bounded) until it has, and returns
// the revision a new scene update must exceed.
uint64_t settled_revision(EngineProcess& engine, Findings& findings) {
  json status;
  for (int i = 0; i < 150; ++i) {
    status = findings.ok(engine, "scene.status", nullptr);
    if (status.value("renderedRevision", uint64_t{0}) == status.value("revision", uint64_t{0}))
      return status.value("revision", uint64_t{0});
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  findings.note("render revision not drawn within 3 s: " + status.dump());
  return status.value("revision", uint64_t{0});
}

struct Viewer {
  std::unique_ptr<peers::Viewer> peer;
  std::string client;
  uint64_t generation = 0;
};

// Waits for the removal of a peer, checking its reason; other events stay kept.
void removed(EngineProcess& engine, Findings& findings, const std::string& client,
             uint64_t generation, const std::set<std::string>& reasons,
             std::chrono::milliseconds deadline) {
  const auto until = Clock::now() + deadline;
  while (Clock::now() < until) {
    auto gone =
        engine.event("peerClosed", client,
                     std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()));
    if (!gone) break;
    if ((*gone)["data"].value("generation", uint64_t{0}) != generation) continue;
    const std::string reason = (*gone)["data"]["detail"].value("reason", "");
    findings.events["peerClosed/" + reason] += 1;
    if (!reasons.contains(reason)) findings.note("peerClosed " + gone->dump());
    return;
  }
  findings.note(fmt::format("{} generation {} was not removed", client, generation));
}

void print_report(const std::vector<Sample>& samples, const Sample& baseline,
                  const std::vector<Sample>& after_leave, const Findings& findings) {
  fmt::print("samples (minutes rss_kb descriptors threads elements quiet):\n");
  for (const auto& s : samples) {
    fmt::print("  {:6.2f} {} {} {} {} {}\n", s.minutes, s.rss_kb, s.descriptors, s.threads,
               s.elements, s.quiet ? "quiet" : "busy");
  }
  const Sample* from = nullptr;
  for (const auto& s : samples) {
    if (s.minutes >= 5 && s.quiet) {
      from = &s;
      break;
    }
  }
  if (from == nullptr && !samples.empty()) from = &samples.front();
  const Sample* to = nullptr;
  for (const auto& s : samples) {
    if (s.quiet) to = &s;
  }
  if (from != nullptr && to != nullptr) {
    const double growth =
        100.0 * (double(to->rss_kb) - double(from->rss_kb)) / double(from->rss_kb);
    fmt::print(
        "rss growth: {:+.2f} % from {} kB at minute {:.1f} to {} kB at minute {:.1f} (quiet "
        "samples; goal <= 5 %: {})\n",
        growth, from->rss_kb, from->minutes, to->rss_kb, to->minutes,
        growth <= 5 ? "met" : "missed");
    fmt::print(
        "descriptors: {} -> {}; threads: {} -> {}; elements: {} -> {} (minute {:.1f} to {:.1f})\n",
        from->descriptors, to->descriptors, from->threads, to->threads, from->elements,
        to->elements, from->minutes, to->minutes);
  }
  uint64_t back = 0;
  std::string differing;
  for (const auto& s : after_leave) {
    if (s.descriptors == baseline.descriptors && s.threads == baseline.threads &&
        s.elements == baseline.elements) {
      ++back;
    } else if (differing.size() < 2000) {
      differing += fmt::format(" [{:.1f} min: fds {} threads {} elements {}]", s.minutes,
                               s.descriptors, s.threads, s.elements);
    }
  }
  fmt::print(
      "after each viewer left: {} of {} back to the baseline (fds {}, threads {}, elements {}){}\n",
      back, after_leave.size(), baseline.descriptors, baseline.threads, baseline.elements,
      differing.empty() ? "" : "; others:" + differing);
  fmt::print("events:");
  for (const auto& [name, count] : findings.events) fmt::print(" {}={}", name, count);
  fmt::print("\nunexpected: {}\n", findings.unexpected.size());
  for (const auto& text : findings.unexpected) fmt::print("  {}\n", text);
}

// Error and critical lines of the engine's standard error (the tracer's log is elsewhere).
void audit_stderr(const std::string& err, Findings& findings) {
  std::istringstream lines(err);
  std::string line;
  const std::regex bad(R"(error|CRITICAL|WARNING|Sanitizer|failed)", std::regex::icase);
  while (std::getline(lines, line)) {
    // The gate's refusal is part of the plan (a commit every cycle, rendered or not), and
    // the software-mode notice is printed by every run here.
    if (line.find("previous composition has not rendered") != std::string::npos ||
        line.starts_with("WARNING: deliberate software codec/rendering mode"))
      continue;
    if (std::regex_search(line, bad)) findings.note("stderr: " + line);
  }
}

// GStreamer's error and warning lines in the engine's debug log, counted by where they come
// from (category, file, line and function); errors are unexpected, warnings are listed.
void audit_gst_log(const fs::path& log, Findings& findings) {
  std::ifstream in(log);
  std::string line;
  const std::regex level(R"(\s(ERROR|WARN)\s+(\S+)\s+(\S+:\d+:[^:]+):)");
  std::map<std::string, std::pair<uint64_t, std::string>> seen;
  while (std::getline(in, line)) {
    std::smatch match;
    if (!std::regex_search(line, match, level)) continue;
    auto& [count, example] =
        seen[std::string(match[1]) + " " + std::string(match[2]) + " " + std::string(match[3])];
    if (count++ == 0) example = line.substr(0, 400);
  }
  for (const auto& [where, found] : seen) {
    const std::string text = fmt::format("gst {} x{}: {}", where, found.first, found.second);
    if (where.starts_with("ERROR")) {
      findings.note(text);
    } else {
      fmt::print("warning (listed, not counted): {}\n", text);
    }
  }
}

int run(int minutes, const fs::path& out) {
  gst_init(nullptr, nullptr);
  const auto scene = soak_scene(out);
  if (scene.empty()) {
    fmt::print(stderr, "soak: the fixtures could not be made\n");
    return 1;
  }
  const auto log = out / "gst-leaks.log";
  setenv("GST_TRACERS", "leaks(filters=GstElement)", 1);
  setenv("GST_LEAKS_TRACER_SIG", "1", 1);
  // Errors and warnings of every category, and the tracer's count (a TRACE line).
  setenv("GST_DEBUG", "*:2,leaks:7", 1);
  setenv("GST_DEBUG_NO_COLOR", "1", 1);
  setenv("GST_DEBUG_FILE", log.c_str(), 1);
  EngineProcess engine(ZELTRANE_BINARY, {"--engine", scene.string()}, out / "engine.err");
  for (const char* name : {"GST_TRACERS", "GST_LEAKS_TRACER_SIG", "GST_DEBUG", "GST_DEBUG_FILE"})
    unsetenv(name);
  Findings findings;
  if (!engine.event("mediaReady", std::nullopt, kStep)) {
    fmt::print(stderr, "soak: the engine never became ready\n{}", engine.err());
    return 1;
  }
  const auto start = Clock::now();
  pool_test::Camera front;
  pool_test::Camera rear;
  front.play();
  rear.play();
  for (auto [camera, source] : {std::pair{&front, "front"}, std::pair{&rear, "rear"}}) {
    if (auto opened = peers::open_camera(engine, *camera, source, 1, 10, kStep); !opened) {
      fmt::print(stderr, "soak: camera {}: {}\n{}", source, opened.error(), engine.err());
      return 1;
    }
  }
  std::vector<Sample> after_leave;
  std::this_thread::sleep_for(2s);
  const Sample baseline = sample(engine.pid(), log, start, true);
  Sampler sampler(engine.pid(), log, start);
  fmt::print(stderr, "baseline: rss {} kB, fds {}, threads {}, elements {}\n", baseline.rss_kb,
             baseline.descriptors, baseline.threads, baseline.elements);

  std::map<std::string, uint64_t> generations;
  std::vector<std::pair<std::string, uint64_t>> vanished;  // waiting for removal
  uint64_t composition_revision = 0;
  uint64_t capture = 0;
  const auto end = start + std::chrono::minutes(minutes);
  for (uint64_t cycle = 0; Clock::now() < end; ++cycle) {
    const auto cycle_start = Clock::now();
    const std::string client = fmt::format("viewer-{}", cycle % 3);
    sampler.quiet = false;
    Viewer viewer{std::make_unique<peers::Viewer>(), client, ++generations[client]};
    if (auto watched = peers::watch(engine, *viewer.peer, client, viewer.generation, 10, kStep);
        !watched) {
      findings.note(
          fmt::format("{} generation {}: {}", client, viewer.generation, watched.error()));
    }
    // Tier requests, scene updates, compositions, overlay and snapshots while it watches.
    const char* tier = cycle % 3 == 0 ? "low" : cycle % 3 == 1 ? "mid" : "high";
    findings.ok(engine, "peer.tier",
                {{"clientId", client}, {"generation", viewer.generation}, {"tier", tier}});
    const double angle = 0.1 * static_cast<double>(cycle % 60);
    findings.ok(engine, "scene.update",
                {{"revision", settled_revision(engine, findings) + 1},
                 {"swap_sources", false},
                 {"width", 320},
                 {"height", 240},
                 {"pip_rect", {200, 140, 100, 80}},
                 {"model_rect", {120, 20, 80, 80}},
                 {"logo_rect", {240, 20, 64, 48}},
                 {"text_rect", {10, 190, 120, 40}},
                 {"quaternion", {0.0, 0.0, std::sin(angle / 2), std::cos(angle / 2)}}});
    const bool swap = cycle % 2 == 1;
    json commit = {{"generation", kRuntimeGeneration},
                   {"revision", composition_revision + 1},
                   {"mainSourceId", swap ? "rear" : "front"},
                   {"pip",
                    {{{"sourceId", swap ? "front" : "rear"},
                      {"position", {{"x", 0.7}, {"y", 0.05}, {"scale", 0.25}}}}}},
                   {"mediaDemand", true},
                   {"inputGenerations", {{"front", 1}, {"rear", 1}}}};
    settled_revision(engine, findings);
    if (findings.ok(engine, "composition.commit", commit).value("applied", false))
      ++composition_revision;
    findings.ok(engine, "overlay.data.set", {{"data", {{"cycle", cycle}}}});
    findings.ok(engine, "overlay.state.get", nullptr);
    const uint64_t id = ++capture;
    findings.ok(engine, "snapshot.capture", {{"captureId", id}, {"quality", 80}});
    for (int i = 0; i < 100; ++i) {
      json status = findings.ok(engine, "snapshot.status", {{"captureId", id}});
      if (status.value("ready", false) || status.value("failed", false)) {
        if (status.value("failed", false)) findings.note("snapshot " + status.dump());
        break;
      }
      std::this_thread::sleep_for(50ms);
    }
    findings.ok(engine, "snapshot.release", {{"captureId", id}});
    findings.ok(engine, "scene.status", nullptr);
    findings.ok(engine, "input.status", {{"includeRecovery", true}});

    // Leaving: closed, or (every fourth viewer) vanished without a word.
    if (cycle % 4 == 3) {
      viewer.peer.reset();
      vanished.emplace_back(client, viewer.generation);
    } else {
      findings.ok(engine, "peer.close", {{"clientId", client}, {"generation", viewer.generation}});
      removed(engine, findings, client, viewer.generation, {"requested"}, kStep);
      viewer.peer.reset();
    }
    // A vanished viewer is noticed by its silence; its client id is only reused afterwards.
    for (const auto& [gone, generation] : vanished) {
      removed(engine, findings, gone, generation, {"transportClosed"}, 40s);
    }
    vanished.clear();
    sampler.quiet = true;
    findings.audit(engine.take_events());
    std::this_thread::sleep_for(500ms);  // the removed peer's bin is torn down meanwhile
    after_leave.push_back(sample(engine.pid(), log, start, true));
    const auto spent = Clock::now() - cycle_start;
    if (spent < kCycle) std::this_thread::sleep_for(kCycle - spent);
  }
  findings.audit(engine.take_events());
  const std::vector<Sample> samples = sampler.stop();
  engine.close_input();
  const int status = engine.wait(60s);
  if (status != 0) findings.note(fmt::format("engine exit status {}", status));
  audit_stderr(engine.err(), findings);
  audit_gst_log(log, findings);
  print_report(samples, baseline, after_leave, findings);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    fmt::print(stderr, "usage: publish_soak_driver MINUTES OUT_DIR\n");
    return 2;
  }
  return run(std::atoi(argv[1]), argv[2]);
}
