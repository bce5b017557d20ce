// The "rtpgccbwe" element on its own: interface, properties and their notification, feedback
// passing upstream, pacing, the bounded queue, flushing, EOS and state changes.
#include <gst/check/gstharness.h>
#include <gst/rtp/rtp.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "gst/ref.hpp"
#include "plugin_env.hpp"

namespace {

constexpr const char* kCaps =
    "application/x-rtp,media=video,clock-rate=90000,encoding-name=VP8,payload=96";
constexpr guint kPayload = 1000;

GstBuffer* rtp_packet(guint16 seq) {
  GstBuffer* buffer = gst_rtp_buffer_new_allocate(kPayload, 0, 0);
  GstRTPBuffer rtp = GST_RTP_BUFFER_INIT;
  gst_rtp_buffer_map(buffer, GST_MAP_WRITE, &rtp);
  gst_rtp_buffer_set_seq(&rtp, seq);
  gst_rtp_buffer_set_payload_type(&rtp, 96);
  gst_rtp_buffer_set_ssrc(&rtp, 0x1234);
  gst_rtp_buffer_unmap(&rtp);
  return buffer;
}

guint16 seq_of(GstBuffer* buffer) {
  GstRTPBuffer rtp = GST_RTP_BUFFER_INIT;
  gst_rtp_buffer_map(buffer, GST_MAP_READ, &rtp);
  const guint16 seq = gst_rtp_buffer_get_seq(&rtp);
  gst_rtp_buffer_unmap(&rtp);
  return seq;
}

guint get_uint(GstElement* element, const char* name) {
  guint value = 0;
  g_object_get(element, name, &value, nullptr);
  return value;
}

// A harness around one real rtpgccbwe, its input caps set and playing.
class Harness {
 public:
  Harness() {
    rsrtp::test::load_rsrtp();
    h_ = gst_harness_new("rtpgccbwe");
    gst_harness_set_src_caps_str(h_, kCaps);
  }
  ~Harness() { gst_harness_teardown(h_); }
  GstHarness* get() const { return h_; }
  GstElement* element() const { return h_->element; }

 private:
  GstHarness* h_;
};

TEST(GccBweInterface, FactoryPadsAndDefaults) {
  rsrtp::test::load_rsrtp();
  const auto factory = gst::Ref<GstElementFactory>::adopt(gst_element_factory_find("rtpgccbwe"));
  ASSERT_TRUE(factory);
  EXPECT_STREQ(gst_element_factory_get_metadata(factory.get(), GST_ELEMENT_METADATA_KLASS),
               "Network/WebRTC/RTP/Filter");
  const auto rtp = gst::MiniRef<GstCaps>::adopt(gst_caps_from_string("application/x-rtp"));
  for (const char* name : {"sink", "src"}) {
    bool found = false;
    for (const GList* l = gst_element_factory_get_static_pad_templates(factory.get()); l;
         l = l->next) {
      const auto* templ = static_cast<GstStaticPadTemplate*>(l->data);
      if (std::string(templ->name_template) != name) continue;
      found = true;
      EXPECT_EQ(templ->presence, GST_PAD_ALWAYS);
      const auto caps = gst::MiniRef<GstCaps>::adopt(
          gst_static_caps_get(const_cast<GstStaticCaps*>(&templ->static_caps)));
      EXPECT_TRUE(gst_caps_is_equal(caps.get(), rtp.get())) << name;
    }
    EXPECT_TRUE(found) << name;
  }

  const auto element = gst::Ref<GstElement>::adopt(gst_element_factory_make("rtpgccbwe", nullptr));
  ASSERT_TRUE(element);
  EXPECT_EQ(get_uint(element.get(), "estimated-bitrate"), 2048000u);
  EXPECT_EQ(get_uint(element.get(), "min-bitrate"), 1000u);
  EXPECT_EQ(get_uint(element.get(), "max-bitrate"), 8192000u);
  GParamSpec* spec = g_object_class_find_property(G_OBJECT_GET_CLASS(element.get()), "estimator");
  ASSERT_NE(spec, nullptr);
  auto* enum_class = static_cast<GEnumClass*>(g_type_class_ref(spec->value_type));
  ASSERT_NE(g_enum_get_value_by_nick(enum_class, "kalman"), nullptr);
  ASSERT_NE(g_enum_get_value_by_nick(enum_class, "linear-regression"), nullptr);
  EXPECT_EQ(G_PARAM_SPEC_ENUM(spec)->default_value,
            g_enum_get_value_by_nick(enum_class, "linear-regression")->value);
  g_type_class_unref(enum_class);
  gst_util_set_object_arg(G_OBJECT(element.get()), "estimator", "kalman");
  gint kind = -1;
  g_object_get(element.get(), "estimator", &kind, nullptr);
  EXPECT_EQ(kind, 0);
}

// Every write that changes the estimate, directly or through a bound, is notified once;
// writes that leave it as it was are not.
TEST(GccBweInterface, EstimateWritesAreClampedAndNotified) {
  rsrtp::test::load_rsrtp();
  const auto owner = gst::Ref<GstElement>::adopt(gst_element_factory_make("rtpgccbwe", nullptr));
  ASSERT_TRUE(owner);
  GstElement* element = owner.get();
  int notified = 0;
  g_signal_connect(
      element, "notify::estimated-bitrate",
      G_CALLBACK(+[](GObject*, GParamSpec*, gpointer count) { ++*static_cast<int*>(count); }),
      &notified);
  struct Step {
    const char* property;
    guint value;
    guint estimate;
    int notifications;
  };
  const Step steps[] = {
      {"estimated-bitrate", 1'000'000, 1'000'000, 1},  // taken as it is
      {"estimated-bitrate", 1'000'000, 1'000'000, 1},  // unchanged: no notification
      {"estimated-bitrate", 10, 1000, 2},              // below min-bitrate
      {"estimated-bitrate", 9'000'000, 8'192'000, 3},  // above max-bitrate
      {"max-bitrate", 3'000'000, 3'000'000, 4},        // a lower bound clamps the estimate
      {"max-bitrate", 5'000'000, 3'000'000, 4},        // raising it does not move it
      {"min-bitrate", 4'000'000, 4'000'000, 5},        // a higher floor lifts it
      {"estimated-bitrate", 1'000'000, 4'000'000, 5},  // written below the floor
  };
  for (const Step& step : steps) {
    g_object_set(element, step.property, step.value, nullptr);
    EXPECT_EQ(get_uint(element, "estimated-bitrate"), step.estimate)
        << step.property << "=" << step.value;
    EXPECT_EQ(notified, step.notifications) << step.property << "=" << step.value;
  }
}

// rtpsession of GStreamer 1.22 sends the packets as a GValueArray, deprecated in GLib.
G_GNUC_BEGIN_IGNORE_DEPRECATIONS
GstEvent* twcc_event(guint count, bool lost) {
  GValueArray* packets = g_value_array_new(count);
  for (guint i = 0; i < count; ++i) {
    GstStructure* packet = gst_structure_new(
        "RTPTWCCPacket", "seqnum", G_TYPE_UINT, i, "local-ts", G_TYPE_UINT64,
        static_cast<guint64>(i) * GST_MSECOND, "remote-ts", G_TYPE_UINT64,
        lost ? GST_CLOCK_TIME_NONE : static_cast<guint64>(i) * GST_MSECOND, "payload-type",
        G_TYPE_UCHAR, 96, "size", G_TYPE_UINT, 1200, "lost", G_TYPE_BOOLEAN, lost, nullptr);
    GValue value = G_VALUE_INIT;
    g_value_init(&value, GST_TYPE_STRUCTURE);
    g_value_take_boxed(&value, packet);
    g_value_array_append(packets, &value);
    g_value_unset(&value);
  }
  GstStructure* s = gst_structure_new_empty("RTPTWCCPackets");
  GValue array = G_VALUE_INIT;
  g_value_init(&array, g_value_array_get_type());
  g_value_take_boxed(&array, packets);
  gst_structure_take_value(s, "packets", &array);
  return gst_event_new_custom(GST_EVENT_CUSTOM_UPSTREAM, s);
}
G_GNUC_END_IGNORE_DEPRECATIONS

// The feedback event travels on upstream as it came, after the estimator has read it.
TEST(GccBweFeedback, EventPassesUpstreamUnchanged) {
  Harness harness;
  GstEvent* event = twcc_event(30, false);
  gchar* sent = gst_structure_to_string(gst_event_get_structure(event));
  const GstEvent* identity = event;
  ASSERT_TRUE(gst_harness_push_upstream_event(harness.get(), event));
  GstEvent* received = nullptr;
  // The harness also sees the upstream events it caused itself (none here) and latency/qos.
  while ((received = gst_harness_try_pull_upstream_event(harness.get())) != nullptr) {
    if (GST_EVENT_TYPE(received) == GST_EVENT_CUSTOM_UPSTREAM) break;
    gst_event_unref(received);
  }
  ASSERT_NE(received, nullptr);
  EXPECT_EQ(received, identity);
  gchar* got = gst_structure_to_string(gst_event_get_structure(received));
  EXPECT_STREQ(got, sent);
  g_free(got);
  g_free(sent);
  gst_event_unref(received);
}

// While packets wait, the output runs at the pacing rate, 2.5 x the estimate: over any window
// it stays within the rate times the window plus the 10 ms burst allowance and a packet (a
// second packet of slack for where the probe takes its time), and over the whole drain it
// is not much below the rate (a pacer at half the rate fails; the bound leaves room for a
// busy machine's late wake-ups).
TEST(GccBwePacing, PacesAtTheRateWhileDataIsQueued) {
  Harness harness;
  constexpr guint kEstimate = 400'000;
  constexpr double kRate = 2.5 * kEstimate;
  g_object_set(harness.element(), "estimated-bitrate", kEstimate, nullptr);
  std::mutex mutex;
  std::vector<std::pair<double, gsize>> sent;  // (seconds, bytes)
  const auto src = gst::Ref<GstPad>::adopt(gst_element_get_static_pad(harness.element(), "src"));
  struct Log {
    std::mutex* mutex;
    std::vector<std::pair<double, gsize>>* sent;
  } log{&mutex, &sent};
  gst_pad_add_probe(
      src.get(), GST_PAD_PROBE_TYPE_BUFFER,
      +[](GstPad*, GstPadProbeInfo* info, gpointer data) {
        auto* l = static_cast<Log*>(data);
        const double now =
            std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
                .count();
        std::lock_guard lock(*l->mutex);
        l->sent->emplace_back(now, gst_buffer_get_size(GST_PAD_PROBE_INFO_BUFFER(info)));
        return GST_PAD_PROBE_OK;
      },
      &log, nullptr);

  constexpr int kPackets = 150;  // 1.2 s at the pacing rate
  for (int i = 0; i < kPackets; ++i) {
    ASSERT_EQ(gst_harness_push(harness.get(), rtp_packet(i)), GST_FLOW_OK);
  }
  for (int i = 0; i < kPackets; ++i) {
    GstBuffer* buffer = gst_harness_pull(harness.get());
    ASSERT_NE(buffer, nullptr);
    EXPECT_EQ(seq_of(buffer), i);
    gst_buffer_unref(buffer);
  }
  std::lock_guard lock(mutex);
  ASSERT_EQ(sent.size(), static_cast<std::size_t>(kPackets));
  const double packet = static_cast<double>(sent.front().second);
  const double allowance = kRate / 8.0 * 0.010 + 2 * packet;
  for (double window : {0.1, 0.5, 1.0}) {
    for (std::size_t first = 0; first < sent.size(); ++first) {
      double bytes = 0;
      for (std::size_t i = first; i < sent.size() && sent[i].first - sent[first].first <= window;
           ++i) {
        bytes += static_cast<double>(sent[i].second);
      }
      EXPECT_LE(bytes, kRate / 8.0 * window + allowance)
          << "window " << window << " from " << first;
    }
  }
  // All packets were queued from the start: the first one marks the start of the drain.
  double bytes = 0;
  for (std::size_t i = 1; i < sent.size(); ++i) bytes += static_cast<double>(sent[i].second);
  const double span = sent.back().first - sent.front().first;
  ASSERT_GT(span, 0);
  EXPECT_GE(bytes * 8 / span, 0.6 * kRate) << "drained in " << span << " s";
}

// A full queue drops the packets that arrive (the queued ones keep their order), counts
// them, and keeps taking data: upstream never sees an error for it.
TEST(GccBweQueue, FullQueueDropsArrivingPackets) {
  Harness harness;
  const gsize size = gst_buffer_get_size(rtp_packet(0));
  g_object_set(harness.element(), "estimated-bitrate", 1000u, "max-size-bytes",
               static_cast<guint>(5 * size), nullptr);
  for (int i = 0; i < 20; ++i) {
    EXPECT_EQ(gst_harness_push(harness.get(), rtp_packet(i)), GST_FLOW_OK);
  }
  guint64 dropped = 0;
  g_object_get(harness.element(), "dropped-packets", &dropped, nullptr);
  // The first packet may have left before the others came (at 1000 bit/s the next one
  // waits for seconds): 5 wait, 14 or 15 are dropped.
  EXPECT_GE(dropped, 14u);
  EXPECT_LE(dropped, 15u);
  // Raising the rate lets the survivors out, the oldest first and in order.
  g_object_set(harness.element(), "estimated-bitrate", 8'000'000u, nullptr);
  const guint survivors = 20 - static_cast<guint>(dropped);
  for (guint i = 0; i < survivors; ++i) {
    GstBuffer* buffer = gst_harness_pull(harness.get());
    ASSERT_NE(buffer, nullptr);
    EXPECT_EQ(seq_of(buffer), i);
    gst_buffer_unref(buffer);
  }
}

// "drop-queue" drops every packet waiting in the pacer and returns their bytes, counts them
// in "dropped-packets", and keeps the serialized events queued in their order: they still
// leave before anything pushed after the drop.
TEST(GccBweQueue, DropQueueDropsPacketsKeepsEvents) {
  // What left the element, in order: "packet N" or a custom event's name. Declared before
  // the harness, whose teardown may still send events through the probe.
  struct Order {
    std::mutex mutex;
    std::vector<std::string> items;
  } order;
  Harness harness;
  const auto src = gst::Ref<GstPad>::adopt(gst_element_get_static_pad(harness.element(), "src"));
  gst_pad_add_probe(
      src.get(),
      static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM),
      +[](GstPad*, GstPadProbeInfo* info, gpointer data) {
        auto* log = static_cast<Order*>(data);
        std::string item;
        if (GST_PAD_PROBE_INFO_TYPE(info) & GST_PAD_PROBE_TYPE_BUFFER) {
          item = "packet " + std::to_string(seq_of(GST_PAD_PROBE_INFO_BUFFER(info)));
        } else if (GstEvent* event = GST_PAD_PROBE_INFO_EVENT(info);
                   GST_EVENT_TYPE(event) == GST_EVENT_CUSTOM_DOWNSTREAM) {
          item = gst_structure_get_name(gst_event_get_structure(event));
        }
        if (!item.empty()) {
          std::lock_guard lock(log->mutex);
          log->items.push_back(item);
        }
        return GST_PAD_PROBE_OK;
      },
      &order, nullptr);
  const auto marker = [](const char* name) {
    return gst_event_new_custom(GST_EVENT_CUSTOM_DOWNSTREAM, gst_structure_new_empty(name));
  };
  const auto drop = [&] {
    guint64 bytes = 0;
    g_signal_emit_by_name(harness.element(), "drop-queue", &bytes);
    return bytes;
  };
  const auto dropped_packets = [&] {
    guint64 dropped = 0;
    g_object_get(harness.element(), "dropped-packets", &dropped, nullptr);
    return dropped;
  };

  EXPECT_EQ(drop(), 0u);  // nothing queued
  g_object_set(harness.element(), "estimated-bitrate", 1000u, nullptr);
  // The first packet leaves at once; after it the budget holds the next ones for seconds.
  ASSERT_EQ(gst_harness_push(harness.get(), rtp_packet(0)), GST_FLOW_OK);
  gst_buffer_unref(gst_harness_pull(harness.get()));
  GstBuffer* sample = rtp_packet(0);
  const gsize size = gst_buffer_get_size(sample);
  gst_buffer_unref(sample);
  for (int i = 1; i < 10; ++i)
    ASSERT_EQ(gst_harness_push(harness.get(), rtp_packet(i)), GST_FLOW_OK);
  ASSERT_TRUE(gst_harness_push_event(harness.get(), marker("first-marker")));
  GstBufferList* list = gst_buffer_list_new();  // a payloader's frame: taken apart, dropped too
  for (int i = 10; i < 15; ++i) gst_buffer_list_add(list, rtp_packet(i));
  ASSERT_EQ(gst_pad_push_list(harness.get()->srcpad, list), GST_FLOW_OK);
  ASSERT_TRUE(gst_harness_push_event(harness.get(), marker("second-marker")));

  EXPECT_EQ(drop(), 14 * size);
  EXPECT_EQ(dropped_packets(), 14u);
  EXPECT_EQ(drop(), 0u);  // a second drop finds only the events
  EXPECT_EQ(dropped_packets(), 14u);

  g_object_set(harness.element(), "estimated-bitrate", 8'000'000u, nullptr);
  ASSERT_EQ(gst_harness_push(harness.get(), rtp_packet(100)), GST_FLOW_OK);
  GstBuffer* buffer = gst_harness_pull(harness.get());
  ASSERT_NE(buffer, nullptr);
  EXPECT_EQ(seq_of(buffer), 100);
  gst_buffer_unref(buffer);
  std::lock_guard lock(order.mutex);
  EXPECT_EQ(order.items,
            (std::vector<std::string>{"packet 0", "first-marker", "second-marker", "packet 100"}));
}

// A flush empties the queue: nothing pushed before it comes out after it, data during it is
// refused with FLUSHING, and data after it flows again.
TEST(GccBweFlow, FlushDiscardsQueuedData) {
  Harness harness;
  g_object_set(harness.element(), "estimated-bitrate", 1000u, nullptr);
  for (int i = 0; i < 5; ++i)
    ASSERT_EQ(gst_harness_push(harness.get(), rtp_packet(i)), GST_FLOW_OK);
  ASSERT_TRUE(gst_harness_push_event(harness.get(), gst_event_new_flush_start()));
  EXPECT_EQ(gst_harness_push(harness.get(), rtp_packet(100)), GST_FLOW_FLUSHING);
  ASSERT_TRUE(gst_harness_push_event(harness.get(), gst_event_new_flush_stop(TRUE)));
  GstSegment segment;
  gst_segment_init(&segment, GST_FORMAT_TIME);
  ASSERT_TRUE(gst_harness_push_event(harness.get(), gst_event_new_segment(&segment)));

  g_object_set(harness.element(), "estimated-bitrate", 8'000'000u, nullptr);
  ASSERT_EQ(gst_harness_push(harness.get(), rtp_packet(200)), GST_FLOW_OK);
  // Packet 0 may have left before the flush; the first one after it must be 200.
  GstBuffer* buffer = gst_harness_pull(harness.get());
  ASSERT_NE(buffer, nullptr);
  if (seq_of(buffer) == 0) {
    gst_buffer_unref(buffer);
    buffer = gst_harness_pull(harness.get());
    ASSERT_NE(buffer, nullptr);
  }
  EXPECT_EQ(seq_of(buffer), 200);
  gst_buffer_unref(buffer);
}

// EOS leaves after every packet queued before it; afterwards data is refused with EOS.
TEST(GccBweFlow, EosFollowsQueuedData) {
  Harness harness;
  g_object_set(harness.element(), "estimated-bitrate", 2'000'000u, nullptr);
  for (int i = 0; i < 10; ++i)
    ASSERT_EQ(gst_harness_push(harness.get(), rtp_packet(i)), GST_FLOW_OK);
  ASSERT_TRUE(gst_harness_push_event(harness.get(), gst_event_new_eos()));
  EXPECT_EQ(gst_harness_push(harness.get(), rtp_packet(10)), GST_FLOW_EOS);
  for (int i = 0; i < 10; ++i) {
    GstBuffer* buffer = gst_harness_pull(harness.get());
    ASSERT_NE(buffer, nullptr);
    EXPECT_EQ(seq_of(buffer), i);
    gst_buffer_unref(buffer);
  }
  // Events reach the harness in order: the EOS is the last one, after the buffers.
  GstEvent* last = nullptr;
  for (GstEvent* event; (event = gst_harness_pull_event(harness.get())) != nullptr;) {
    if (last != nullptr) gst_event_unref(last);
    last = event;
    if (GST_EVENT_TYPE(event) == GST_EVENT_EOS) break;
  }
  ASSERT_NE(last, nullptr);
  EXPECT_EQ(GST_EVENT_TYPE(last), GST_EVENT_EOS);
  gst_event_unref(last);
}

// Going down to READY or NULL with packets waiting stops the task without hanging and
// drops them; coming back up, packets flow again.
TEST(GccBweFlow, StateChangesWithQueuedData) {
  rsrtp::test::load_rsrtp();
  for (GstState down : {GST_STATE_READY, GST_STATE_NULL}) {
    Harness harness;
    g_object_set(harness.element(), "estimated-bitrate", 1000u, nullptr);
    for (int i = 0; i < 5; ++i)
      ASSERT_EQ(gst_harness_push(harness.get(), rtp_packet(i)), GST_FLOW_OK);
    ASSERT_EQ(gst_element_set_state(harness.element(), down), GST_STATE_CHANGE_SUCCESS);
    EXPECT_EQ(get_uint(harness.element(), "estimated-bitrate"), 1000u);
    ASSERT_EQ(gst_element_set_state(harness.element(), GST_STATE_PLAYING),
              GST_STATE_CHANGE_SUCCESS);
    g_object_set(harness.element(), "estimated-bitrate", 8'000'000u, nullptr);
    gst_harness_set_src_caps_str(harness.get(), kCaps);
    ASSERT_EQ(gst_harness_push(harness.get(), rtp_packet(300)), GST_FLOW_OK);
    GstBuffer* buffer = gst_harness_pull(harness.get());
    ASSERT_NE(buffer, nullptr);
    if (seq_of(buffer) == 0) {  // left before the state change
      gst_buffer_unref(buffer);
      buffer = gst_harness_pull(harness.get());
      ASSERT_NE(buffer, nullptr);
    }
    EXPECT_EQ(seq_of(buffer), 300);
    gst_buffer_unref(buffer);
  }
}

// Buffer lists are taken apart and paced packet by packet, in order.
TEST(GccBweFlow, BufferListsArePacedPerPacket) {
  Harness harness;
  g_object_set(harness.element(), "estimated-bitrate", 8'000'000u, nullptr);
  GstBufferList* list = gst_buffer_list_new();
  for (int i = 0; i < 8; ++i) gst_buffer_list_add(list, rtp_packet(i));
  GstPad* pad = GST_PAD_PEER(harness.get()->srcpad);
  ASSERT_NE(pad, nullptr);
  ASSERT_EQ(gst_pad_push_list(harness.get()->srcpad, list), GST_FLOW_OK);
  for (int i = 0; i < 8; ++i) {
    GstBuffer* buffer = gst_harness_pull(harness.get());
    ASSERT_NE(buffer, nullptr);
    EXPECT_EQ(seq_of(buffer), i);
    gst_buffer_unref(buffer);
  }
}

// gst-inspect-1.0 finds the element through GST_PLUGIN_PATH alone and documents it (a
// registry file of its own keeps the user's cache out of it).
TEST(GccBweInspect, GstInspectShowsElementAndProperties) {
  char registry[] = "/tmp/gccbwe-registry-XXXXXX";
  const int fd = mkstemp(registry);
  ASSERT_GE(fd, 0);
  close(fd);
  unlink(registry);
  std::string command = std::string("GST_REGISTRY=") + registry +
                        " GST_PLUGIN_PATH=" ZELTRANE_PLUGIN_DIR " " GCC_TEST_PRELOAD
                        " gst-inspect-1.0 rtpgccbwe 2>&1";
  FILE* pipe = popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string output;
  char chunk[4096];
  for (std::size_t n; (n = fread(chunk, 1, sizeof chunk, pipe)) > 0;) output.append(chunk, n);
  const int status = pclose(pipe);
  unlink(registry);
  ASSERT_EQ(status, 0) << output;
  for (const char* expected :
       {"rsrtp", "Network/WebRTC/RTP/Filter", "SINK template: 'sink'", "SRC template: 'src'",
        "application/x-rtp", "estimated-bitrate", "Default: 2048000", "min-bitrate",
        "Default: 1000", "max-bitrate", "Default: 8192000", "estimator", "(0): kalman",
        "(1): linear-regression", "Default: 1, \"linear-regression\""}) {
    EXPECT_NE(output.find(expected), std::string::npos) << expected << "\n" << output;
  }
}

}  // namespace
