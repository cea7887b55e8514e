// Test stand-ins of an admission's authority and clock.
#pragma once

#include <functional>

#include "clients/ruzozaradmission/attempt.h"

namespace kiv::clients::ruzozaradmission::testing {

inline const Time kNow = Time::FromUnixSeconds(1'900'000'000);

class FakeAuthority : public Authority {
 public:
  Status CommitIfCurrent(const Context& ctx, const Binding&, const std::function<Status()>& step) override {
    if (retired || ctx.Done()) return Fail(Error::New("not current"));
    return step();
  }
  std::function<void()> OnRetired(const Binding&, std::function<void()> retire) override {
    if (refuse_register) return {};
    on_retire = std::move(retire);
    return [this] { ++detached; };
  }
  void Retire() {
    retired = true;
    if (on_retire) on_retire();
  }
  bool retired = false;
  bool refuse_register = false;
  std::function<void()> on_retire;
  int detached = 0;
};

class FixedClock : public AdmissionClock {
 public:
  Result<Time> Now() override { return now; }
  Time now = kNow;
};

}  // namespace kiv::clients::ruzozaradmission::testing
