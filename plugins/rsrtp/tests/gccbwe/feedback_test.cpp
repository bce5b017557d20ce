// Reading rtpsession's "RTPTWCCPackets" structure: which entries become reports and which
// are skipped, in both array types GStreamer uses.
#include <gst/gst.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "feedback.hpp"

namespace {

using Fill = std::function<void(GstStructure*)>;

// A packet entry as rtpsession writes it, changed by `tweak`.
GstStructure* packet(guint seqnum, bool lost, const Fill& tweak = {}) {
  // Each field is derived from seqnum so that entries differ: packet 7 has local-ts 1007,
  // remote-ts 5007 and size 1193, which FieldsAreCarriedOver checks. A lost packet carries
  // GST_CLOCK_TIME_NONE as its remote-ts.
  GstStructure* s = gst_structure_new(
      "RTPTWCCPacket", "seqnum", G_TYPE_UINT, seqnum, "local-ts", G_TYPE_UINT64,
      static_cast<guint64>(1000 + seqnum), "remote-ts", G_TYPE_UINT64,
      lost ? GST_CLOCK_TIME_NONE : static_cast<guint64>(5000 + seqnum), "payload-type",
      G_TYPE_UCHAR, 96, "size", G_TYPE_UINT, 1200 - seqnum, "lost", G_TYPE_BOOLEAN, lost, nullptr);
  // The tweak runs after every normal field is set, so it can remove a field or overwrite it with
  // a value of another type.
  if (tweak) tweak(s);
  return s;
}

// The event structure with the entries in a GstValueArray, or in a GValueArray as
// GStreamer 1.22's rtpsession sends it. Entries that are not structures go in as integers.
GstStructure* event(const std::vector<GstStructure*>& entries, bool value_array) {
  GstStructure* s = gst_structure_new_empty("RTPTWCCPackets");
  GValue array = G_VALUE_INIT;
  // The GValueArray calls are deprecated in GLib, so their warnings are silenced from here to the
  // end of the array building.
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  GValueArray* legacy = value_array ? g_value_array_new(0) : nullptr;
  if (value_array) {
    g_value_init(&array, g_value_array_get_type());
  } else {
    gst_value_array_init(&array, 0);
  }
  for (GstStructure* entry : entries) {
    // A GstValueArray holds values of one type only: the odd entry goes to GValueArrays.
    if (entry == nullptr && !value_array) continue;
    GValue value = G_VALUE_INIT;
    // A null entry becomes the int 5, a value that is not a structure and that the reader has to
    // skip.
    if (entry == nullptr) {
      g_value_init(&value, G_TYPE_INT);
      g_value_set_int(&value, 5);
    } else {
      g_value_init(&value, GST_TYPE_STRUCTURE);
      // Taking the boxed structure gives the value ownership of it; both appends store a copy of
      // the value, so unsetting it afterwards leaves the array's copy intact.
      g_value_take_boxed(&value, entry);
    }
    if (value_array) {
      g_value_array_append(legacy, &value);
    } else {
      gst_value_array_append_value(&array, &value);
    }
    g_value_unset(&value);
  }
  // The filled GValueArray is handed to the GValue only at the end, which then owns it.
  if (value_array) g_value_take_boxed(&array, legacy);
  G_GNUC_END_IGNORE_DEPRECATIONS
  gst_structure_take_value(s, "packets", &array);
  return s;
}

struct Case {
  std::string name;
  // A factory rather than a vector: event() takes ownership of the entries, and each case is built
  // twice, once per array type, so each run needs fresh structures.
  std::function<std::vector<GstStructure*>()> entries;
  std::size_t reports;
};

TEST(GccBweTwccFeedback, EntriesBecomeReportsOrAreSkipped) {
  // Each test calls gst_init because any test may run on its own; further calls do nothing.
  gst_init(nullptr, nullptr);
  const Case cases[] = {
      {"received_and_lost",
       [] {
         return std::vector{packet(1, false), packet(2, true)};
       },
       2},
      {"missing_size",
       [] {
         return std::vector{
             packet(1, false, [](GstStructure* s) { gst_structure_remove_field(s, "size"); })};
       },
       0},
      {"seqnum_of_wrong_type",
       [] {
         return std::vector{packet(1, false, [](GstStructure* s) {
           gst_structure_set(s, "seqnum", G_TYPE_INT, 1, nullptr);
         })};
       },
       0},
      {"lost_of_wrong_type",
       [] {
         return std::vector{packet(1, false, [](GstStructure* s) {
           gst_structure_set(s, "lost", G_TYPE_UINT, 0u, nullptr);
         })};
       },
       0},
      {"local_ts_none",
       [] {
         return std::vector{packet(1, false, [](GstStructure* s) {
           gst_structure_set(s, "local-ts", G_TYPE_UINT64, GST_CLOCK_TIME_NONE, nullptr);
         })};
       },
       0},
      {"received_without_remote_ts",
       [] {
         return std::vector{
             packet(1, false, [](GstStructure* s) { gst_structure_remove_field(s, "remote-ts"); })};
       },
       0},
      {"lost_without_remote_ts",
       [] {
         // A lost packet is kept without a remote-ts, unlike the received one above, which is
         // skipped.
         return std::vector{
             packet(1, true, [](GstStructure* s) { gst_structure_remove_field(s, "remote-ts"); })};
       },
       1},
      {"bad_entry_among_good",
       [] {
         // The null becomes an int in the GValueArray and is left out of the GstValueArray, so
         // both forms yield the two good entries.
         return std::vector<GstStructure*>{packet(1, false), nullptr, packet(3, true)};
       },
       2},
  };
  for (const Case& c : cases) {
    for (bool value_array : {true, false}) {
      GstStructure* s = event(c.entries(), value_array);
      EXPECT_EQ(rsrtp::read_twcc_packets(s).size(), c.reports)
          << c.name << (value_array ? " (GValueArray)" : " (GstValueArray)");
      gst_structure_free(s);
    }
  }
}

TEST(GccBweTwccFeedback, FieldsAreCarriedOver) {
  gst_init(nullptr, nullptr);
  GstStructure* s = event({packet(7, false), packet(8, true)}, true);
  const auto reports = rsrtp::read_twcc_packets(s);
  gst_structure_free(s);
  // The event is already freed here, so these checks also show that the reports hold their own
  // values.
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[0].seqnum, 7u);
  EXPECT_EQ(reports[0].local_ts, 1007);
  ASSERT_TRUE(reports[0].remote_ts.has_value());
  EXPECT_EQ(*reports[0].remote_ts, 5007);
  EXPECT_EQ(reports[0].size, 1193u);
  EXPECT_FALSE(reports[0].lost);
  EXPECT_EQ(reports[1].seqnum, 8u);
  EXPECT_TRUE(reports[1].lost);
  EXPECT_FALSE(reports[1].remote_ts.has_value());
}

TEST(GccBweTwccFeedback, NoPacketsArray) {
  gst_init(nullptr, nullptr);
  GstStructure* empty = gst_structure_new_empty("RTPTWCCPackets");
  EXPECT_TRUE(rsrtp::read_twcc_packets(empty).empty());
  gst_structure_free(empty);
  // A "packets" field that is not an array yields no reports, the same as a missing field.
  GstStructure* wrong = gst_structure_new("RTPTWCCPackets", "packets", G_TYPE_INT, 3, nullptr);
  EXPECT_TRUE(rsrtp::read_twcc_packets(wrong).empty());
  gst_structure_free(wrong);
}

}  // namespace
