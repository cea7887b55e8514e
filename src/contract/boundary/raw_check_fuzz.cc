// The inbound pipeline's raw stage over arbitrary bytes: the bounded scan, the command wrapper,
// the raw reader with the numeric policy (a small policy with wildcard, selector and canonical
// rows, and the embedded one), and inspection. None may crash; a document the policy stage
// accepts must be accepted again after re-encoding, and judges kept between inputs must judge
// each as a fresh one does.
#include <cstdlib>
#include <string>

#include "base/json/json.h"
#include "contract/boundary/bounded_scan.h"
#include "contract/boundary/raw_check.h"
#include "contract/contract.h"

namespace {

using namespace kiv::contract::boundary;

const NumericPolicy& Policy() {
  static const NumericPolicy policy = NumericPolicy::Decode(R"({"rows":[
    {"entryUri":"e","instancePointerPattern":"/*","numericKind":"number","minimum":-1e5,"maximum":1e5},
    {"entryUri":"e","instancePointerPattern":"/*/*","numericKind":"integer","minimum":0,"maximum":9007199254740991,
     "canonicalUnsignedInteger":true},
    {"entryUri":"e","instancePointerPattern":"/*/*/*","numericKind":"integer","allowedNumericValues":[8,16,24],
     "unionSelector":{"instancePointer":"/*/kind","const":"a"}},
    {"entryUri":"e","instancePointerPattern":"/a/*/b","numericKind":"number","exclusiveMinimum":"0","multipleOf":0.5,
     "requiredSelectors":[{"instancePointer":"/k","const":1},{"instancePointer":"/a/*/c","const":null}]}
  ]})").value();
  return policy;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool initialized = kiv::contract::InitializeContracts().has_value();
  if (!initialized) std::abort();
  const std::string_view raw(reinterpret_cast<const char*>(data), size);

  BoundedStats stats;
  (void)ScanBoundedJSON(raw, M1CommandLimits, &stats);
  if (stats.Bytes != static_cast<int64_t>(size)) std::abort();
  (void)DecodeM1Wire(raw);
  (void)ParseCanonicalUint(raw, 64);

  RawOutcome out = ValidateRawWithPolicy(raw, "e", "library.local-write", 0, 0, Policy());
  // Judges kept from earlier inputs (of both operations) judge this one as a fresh judge does.
  static NumberWalkPool* const pool = new NumberWalkPool();
  for (const char* operation : {"library.local-write", "sync.upload"}) {
    const std::string fresh = ValidateRawWithPolicy(raw, "e", operation, 0, 0, Policy()).result.Code;
    if (ValidateRawWithPolicy(raw, "e", operation, 0, 0, Policy(), pool).result.Code != fresh) std::abort();
  }
  if (out.result.OK) {
    const std::string again = kiv::json::Encode(out.value, kiv::json::WriteOptions{});
    if (!ValidateRawWithPolicy(again, "e", "library.local-write", 0, 0, Policy()).result.OK) std::abort();
  }
  (void)CheckRaw(raw, kiv::contract::contractset::ContractId("/contracts/client/entries/v1/ruzozar-session-authorization"),
                 "ruzozar.authorization-validate");
  (void)InspectInboundObject(raw, "ipc.desktop-connect-v2.event");
  return 0;
}
