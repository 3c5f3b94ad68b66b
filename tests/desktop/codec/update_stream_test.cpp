#include "desktop/codec/update_stream.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace px {
namespace {

struct Packed {
  std::string data;
  std::int32_t generation, number;
};

Packed Pack(TPxUpdateDeflater& d, const std::string& text) {
  Packed p;
  p.data = d.Pack(text, p.generation, p.number);
  return p;
}

TPxUpdateInflater::Result Unpack(TPxUpdateInflater& in, const Packed& p, std::string& text) {
  return in.Unpack(p.generation, p.number, p.data, text);
}

const std::string kLine = "The quick brown fox jumps over the lazy dog, again and again. ";

// Updates repeating an earlier one cost a fraction of it, and each decodes on its own turn.
TEST(UpdateStream, LaterUpdatesReferToEarlierOnes) {
  TPxUpdateDeflater out;
  TPxUpdateInflater in;
  std::string first;  // 8 KiB that do not compress on their own
  std::uint32_t seed = 1;
  for (int i = 0; i < 8192; ++i)
    first.push_back(static_cast<char>((seed = seed * 1664525u + 1013904223u) >> 24));
  const Packed a = Pack(out, first), b = Pack(out, first + "!");
  EXPECT_LT(b.data.size() * 10, a.data.size());
  std::string text;
  ASSERT_EQ(Unpack(in, a, text), TPxUpdateInflater::Result::Text);
  EXPECT_EQ(text, first);
  ASSERT_EQ(Unpack(in, b, text), TPxUpdateInflater::Result::Text);
  EXPECT_EQ(text, first + "!");
}

// A missed update, a stale generation or damaged bytes stop the stream until the host
// restarts it; a viewer joining then follows from the restart with everyone else.
TEST(UpdateStream, GapsStopTheStreamUntilTheNextGeneration) {
  TPxUpdateDeflater out;
  TPxUpdateInflater in, late;
  std::string text;
  const Packed a = Pack(out, kLine + "a"), b = Pack(out, kLine + "b"), c = Pack(out, kLine + "c");
  ASSERT_EQ(Unpack(in, a, text), TPxUpdateInflater::Result::Text);
  EXPECT_EQ(Unpack(in, c, text), TPxUpdateInflater::Result::Gap);    // b missed
  EXPECT_EQ(Unpack(in, b, text), TPxUpdateInflater::Result::Gap);    // too late to go on
  EXPECT_EQ(Unpack(late, b, text), TPxUpdateInflater::Result::Gap);  // joined mid-generation

  out.Restart();
  const Packed d = Pack(out, kLine + "d");
  EXPECT_EQ(d.number, 0);
  EXPECT_EQ(d.generation, a.generation + 1);
  for (TPxUpdateInflater* v : {&in, &late}) {
    ASSERT_EQ(Unpack(*v, d, text), TPxUpdateInflater::Result::Text);
    EXPECT_EQ(text, kLine + "d");
  }
  EXPECT_EQ(Unpack(in, Packed{a.data, d.generation - 1, 1}, text), TPxUpdateInflater::Result::Gap);

  // An update numbered but never sent, right after a restart: the members and a viewer that
  // joined with the restart all find the gap.
  TPxUpdateInflater joined;
  out.Restart();
  out.Skip();
  const Packed e = Pack(out, kLine + "e");
  EXPECT_EQ(e.generation, d.generation + 1);
  for (TPxUpdateInflater* v : {&late, &joined})
    EXPECT_EQ(Unpack(*v, e, text), TPxUpdateInflater::Result::Gap);

  TPxUpdateInflater damaged;
  Packed bad = Pack(out, kLine);
  bad.number = 0;
  bad.data = "\x01\x02\x03garbage";
  EXPECT_EQ(Unpack(damaged, bad, text), TPxUpdateInflater::Result::Gap);
}

}  // namespace
}  // namespace px
