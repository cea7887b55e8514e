#include "host/broker/streamendpoint/completion.h"

#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace kiv::host::broker {
namespace {

using machineservice::Frame;

Frame Binding() {
  Frame f;
  f.Operation = 1;
  f.Mode = 2;
  f.Epoch[0] = 0xE1;
  f.Challenge[3] = 0xC4;
  f.RequestID[1] = 9;
  f.Revision = 4;
  f.Generation = 8;
  f.Sequence = 4242;
  f.Value = 77;
  f.Window = 5000;
  f.Flags = 3;
  return f;
}

// Frames that differ from the binding in one field each: every field takes part.
std::vector<Frame> OneFieldOff() {
  std::vector<Frame> out;
  auto with = [&](auto change) {
    Frame f = Binding();
    change(f);
    out.push_back(f);
  };
  with([](Frame& f) { f.Operation = 2; });
  with([](Frame& f) { f.Mode = 1; });
  with([](Frame& f) { f.Epoch[15] = 1; });
  with([](Frame& f) { f.Challenge[0] = 1; });
  with([](Frame& f) { f.RequestID[0] = 1; });
  with([](Frame& f) { f.Revision = 5; });
  with([](Frame& f) { f.Generation = 9; });
  with([](Frame& f) { f.Sequence = 1; });
  with([](Frame& f) { f.Value = 78; });
  with([](Frame& f) { f.Window = 1; });
  with([](Frame& f) { f.Flags = 0; });
  return out;
}

enum Op { kPrepare, kConfirm, kFinish, kFail };
struct Step {
  Op op;
  bool other = false;  // with a frame other than the binding
  bool want = false;   // the call's result (kFail: ignored)
};
struct Reports {
  bool pending, complete, confirmed_for;
};

TEST(StreamSessionCompletion, Transitions) {
  struct Case {
    const char* name;
    std::vector<Step> steps;
    Reports end;
  };
  const Case cases[] = {
      {"clean end", {{kPrepare, false, true}, {kConfirm, false, true}, {kFinish, false, true}}, {true, true, true}},
      {"finish again", {{kPrepare, false, true}, {kConfirm, false, true}, {kFinish, false, true}, {kFinish, false, true}},
       {true, true, true}},
      {"second prepare", {{kPrepare, false, true}, {kPrepare, false, false}}, {true, false, false}},
      {"confirm before prepare", {{kConfirm, false, false}, {kFinish, false, false}}, {false, false, false}},
      {"confirm twice", {{kPrepare, false, true}, {kConfirm, false, true}, {kConfirm, false, false}},
       {true, false, true}},
      {"finish before confirm", {{kPrepare, false, true}, {kFinish, false, false}}, {true, false, false}},
      {"prepare with another frame", {{kPrepare, true, false}}, {false, false, false}},
      {"confirm with another frame", {{kPrepare, false, true}, {kConfirm, true, false}}, {true, false, false}},
      {"finish with another frame", {{kPrepare, false, true}, {kConfirm, false, true}, {kFinish, true, false}},
       {true, false, true}},
      {"fail after finish", {{kPrepare, false, true}, {kConfirm, false, true}, {kFinish, false, true}, {kFail}},
       {false, false, false}},
      {"fail before finish", {{kPrepare, false, true}, {kConfirm, false, true}, {kFail}, {kFinish, false, false}},
       {false, false, false}},
      {"fail first", {{kFail}, {kPrepare, false, false}, {kConfirm, false, false}}, {false, false, false}},
  };
  for (const Case& c : cases) {
    for (const Frame& other : OneFieldOff()) {
      streamSessionCompletion s;
      s.bind(Binding());
      for (const Step& step : c.steps) {
        const Frame& f = step.other ? other : Binding();
        switch (step.op) {
          case kPrepare: EXPECT_EQ(s.prepare(f), step.want) << c.name; break;
          case kConfirm: EXPECT_EQ(s.confirm(f), step.want) << c.name; break;
          case kFinish: EXPECT_EQ(s.finish(f), step.want) << c.name; break;
          case kFail: s.fail(); break;
        }
      }
      EXPECT_EQ(s.pending(), c.end.pending) << c.name;
      EXPECT_EQ(s.complete(), c.end.complete) << c.name;
      EXPECT_EQ(s.confirmedFor(Binding()), c.end.confirmed_for) << c.name;
      EXPECT_FALSE(s.confirmedFor(other)) << c.name;
    }
  }
}

TEST(StreamSessionCompletion, PrepareNeedsAnEpochAndAChallenge) {
  for (int which = 0; which < 2; ++which) {
    Frame f = Binding();
    if (which == 0) f.Epoch = {};
    if (which == 1) f.Challenge = {};
    streamSessionCompletion s;
    s.bind(f);
    EXPECT_FALSE(s.prepare(f)) << "equal to the binding, but " << (which == 0 ? "no epoch" : "no challenge");
    EXPECT_FALSE(s.pending());
    EXPECT_FALSE(s.confirm(f));
  }
  streamSessionCompletion unbound;
  EXPECT_FALSE(unbound.prepare(Frame{})) << "a zero binding never prepares";
}

// Random sequences of every operation, each call checked against the rules, with the
// invariants: a failed session reports nothing and moves no more; finished implies confirmed
// implies prepared; each of prepare and confirm succeeds at most once.
TEST(StreamSessionCompletion, RandomSequencesKeepTheInvariants) {
  const std::vector<Frame> others = OneFieldOff();
  for (uint32_t seed = 1; seed <= 200; ++seed) {
    std::mt19937 rng(seed);
    streamSessionCompletion s;
    s.bind(Binding());
    bool prepared = false, confirmed = false, finished = false, failed = false;
    int prepares = 0, confirms = 0;
    for (int i = 0; i < 40; ++i) {
      const bool other = rng() % 3 == 0;
      const Frame& f = other ? others[rng() % others.size()] : Binding();
      std::string where = "seed " + std::to_string(seed) + " step " + std::to_string(i);
      switch (rng() % 8) {
        case 0:
        case 1: {
          bool ok = s.prepare(f);
          EXPECT_EQ(ok, !failed && !prepared && !other) << where;
          if (ok) prepared = true, ++prepares;
          break;
        }
        case 2:
        case 3: {
          bool ok = s.confirm(f);
          EXPECT_EQ(ok, !failed && prepared && !confirmed && !other) << where;
          if (ok) confirmed = true, ++confirms;
          break;
        }
        case 4:
        case 5: {
          bool ok = s.finish(f);
          EXPECT_EQ(ok, !failed && confirmed && !other) << where;
          if (ok) finished = true;
          break;
        }
        case 6:
          EXPECT_EQ(s.confirmedFor(f), confirmed && !failed && !other) << where;
          break;
        case 7:
          if (rng() % 4 == 0) s.fail(), failed = true;
          break;
      }
      EXPECT_LE(prepares, 1) << where;
      EXPECT_LE(confirms, 1) << where;
      EXPECT_TRUE(!finished || confirmed) << where;
      EXPECT_TRUE(!confirmed || prepared) << where;
      EXPECT_EQ(s.complete(), finished && !failed) << where;
      EXPECT_EQ(s.pending(), prepared && !failed) << where;
      if (failed) {
        EXPECT_FALSE(s.complete() || s.pending() || s.confirmedFor(Binding())) << where;
      }
    }
  }
}

}  // namespace
}  // namespace kiv::host::broker
