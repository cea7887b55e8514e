#include "host/preview/preview.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "base/json/json.h"

namespace kiv::host::preview {
namespace {

EnrollmentApproval GoodApproval() {
  return EnrollmentApproval{"00112233445566778899aabbccddeeff", std::string(64, 'a'), "host-1",
                            "txn-0123456789abcdef", "owner",  "Laptop",  std::string(64, 'b'), 1700000500};
}

DeviceResult GoodResult() {
  DeviceResult r;
  r.RequestId = std::string(32, 'c');
  return r;
}

AccessDeviceView GoodView() {
  AccessDeviceView v;
  v.device_id = std::string(64, 'd');
  v.fingerprint = v.device_id;
  v.principal = "p";
  v.enrollment_id = "enr_0123456789abcdef";
  v.label = "Laptop";
  v.state = "active";
  return v;
}

Record Base(std::string type) {
  Record r;
  r.V = 1;
  r.Generation = 1;
  r.Sequence = 1;
  r.Type = std::move(type);
  return r;
}

// Every check in order: a record broken in two ways reports the earlier check.
TEST(PreviewRecord, ValidateTexts) {
  struct Case {
    const char* name;
    std::function<Record()> make;
    const char* text;  // empty: valid
  };
  const std::vector<Case> cases = {
      {"pair-saved", [] { return Base("pair-saved"); }, ""},
      {"empty record", [] { return Record{}; }, "preview record header"},
      {"version 2", [] { Record r = Base("pair-saved"); r.V = 2; return r; }, "preview record header"},
      {"zero generation", [] { Record r = Base("pair-saved"); r.Generation = 0; return r; }, "preview record header"},
      {"zero sequence", [] { Record r = Base("pair-saved"); r.Sequence = 0; return r; }, "preview record header"},
      {"header before type", [] { Record r = Base("nonsense"); r.V = 0; return r; }, "preview record header"},
      {"devices on registered", [] { Record r = Base("registered"); r.Devices.Set(GoodResult()); return r; },
       "unexpected device result"},
      {"devices before approval",
       [] { Record r = Base("pair-saved"); r.Devices.Set(GoodResult()); r.Approval.Set(GoodApproval()); return r; },
       "unexpected device result"},
      {"approval on pair-saved", [] { Record r = Base("pair-saved"); r.Approval.Set(GoodApproval()); return r; },
       "unexpected enrollment approval"},
      {"error word", [] { Record r = Base("error"); r.Error = "pair-recovery-required"; return r; }, ""},
      {"error pair code", [] { Record r = Base("error"); r.Error = "pair:pair-save:failed"; return r; }, ""},
      {"error empty", [] { return Base("error"); }, "preview error"},
      {"error free text", [] { Record r = Base("error"); r.Error = "it broke"; return r; }, "preview error"},
      {"error four fields", [] { Record r = Base("error"); r.Error = "pair:pair-save:failed:x"; return r; },
       "preview error"},
      {"error empty stage", [] { Record r = Base("error"); r.Error = "pair::failed"; return r; }, "preview error"},
      {"error upper Pair", [] { Record r = Base("error"); r.Error = "Pair:pair-save:failed"; return r; },
       "preview error"},
      {"window", [] { Record r = Base("pair-window"); r.Code = "ABCD-EFG"; r.Expiry = 5; return r; }, ""},
      {"window code of 128",
       [] { Record r = Base("pair-window"); r.Code = std::string(128, 'x'); r.Expiry = 5; return r; }, ""},
      {"window code of 7", [] { Record r = Base("pair-window"); r.Code = "ABCDEFG"; r.Expiry = 5; return r; },
       "preview pair window"},
      {"window code of 129",
       [] { Record r = Base("pair-window"); r.Code = std::string(129, 'x'); r.Expiry = 5; return r; },
       "preview pair window"},
      {"window code with NUL",
       [] { Record r = Base("pair-window"); r.Code = std::string("ABCD\0EFGH", 9); r.Expiry = 5; return r; },
       "preview pair window"},
      {"window without expiry", [] { Record r = Base("pair-window"); r.Code = "ABCD-EFGH"; return r; },
       "preview pair window"},
      {"approval", [] { Record r = Base("pair-approval"); r.Approval.Set(GoodApproval()); return r; }, ""},
      {"approval missing", [] { return Base("pair-approval"); }, "enrollment approval"},
      {"approval id without host id",
       [] { Record r = Base("pair-approval"); auto a = GoodApproval(); a.HostId.clear(); r.Approval.Set(a); return r; },
       "enrollment approval"},
      {"devices", [] { Record r = Base("access-devices"); r.Devices.Set(GoodResult()); return r; }, ""},
      {"devices missing", [] { return Base("access-devices"); }, "device result"},
      {"devices bad bounds",
       [] { Record r = Base("access-devices"); auto d = GoodResult(); d.RequestId = "x"; r.Devices.Set(d); return r; },
       "device result"},
      {"unknown type", [] { return Base("pair-cancelled"); }, "preview record type"},
      {"type in other case", [] { return Base("Pair-Saved"); }, "preview record type"},
      {"registered with a code", [] { Record r = Base("registered"); r.Code = "ABCD-EFGH"; return r; },
       "unexpected secret"},
      {"pair-saved with an expiry", [] { Record r = Base("pair-saved"); r.Expiry = 5; return r; }, "unexpected secret"},
      {"error with a code",
       [] { Record r = Base("error"); r.Error = "pairing-failed"; r.Code = "ABCD-EFGH"; return r; },
       "unexpected secret"},
      {"secret before host id",
       [] { Record r = Base("registered"); r.Code = "ABCD-EFGH"; r.HostId = std::string(129, 'h'); return r; },
       "unexpected secret"},
      {"host id of 128", [] { Record r = Base("registered"); r.HostId = std::string(128, 'h'); return r; }, ""},
      {"host id of 129", [] { Record r = Base("registered"); r.HostId = std::string(129, 'h'); return r; },
       "preview host id"},
      {"host id with CR", [] { Record r = Base("registered"); r.HostId = "a\rb"; return r; }, "preview host id"},
      {"host id before route",
       [] { Record r = Base("client-open"); r.HostId = "a\nb"; r.Route = "tunnel"; return r; }, "preview host id"},
      {"route relay", [] { Record r = Base("client-open"); r.Route = "relay"; return r; }, ""},
      {"route direct-host", [] { Record r = Base("client-closed"); r.Route = "direct-host"; return r; }, ""},
      {"route on pair-saved", [] { Record r = Base("pair-saved"); r.Route = "direct-srflx"; return r; }, ""},
      {"route unknown", [] { Record r = Base("client-open"); r.Route = "tunnel"; return r; }, "preview route"},
      {"route upper case", [] { Record r = Base("client-open"); r.Route = "Relay"; return r; }, "preview route"},
  };
  for (const Case& c : cases) {
    Status s = Validate(c.make());
    if (c.text[0] == '\0') {
      EXPECT_TRUE(s) << c.name << ": " << s.error().Text();
    } else {
      ASSERT_FALSE(s) << c.name;
      EXPECT_EQ(s.error().Text(), c.text) << c.name;
    }
  }
}

TEST(PreviewRecord, ApprovalTexts) {
  struct Case {
    const char* name;
    std::function<void(EnrollmentApproval&)> change;
    const char* text;
  };
  const std::vector<Case> cases = {
      {"correlated", [](auto&) {}, ""},
      {"uncorrelated", [](auto& a) { a.ApprovalId.clear(); a.RequestDigest.clear(); a.HostId.clear(); }, ""},
      {"digest without id", [](auto& a) { a.ApprovalId.clear(); }, "enrollment correlation"},
      {"id in upper case", [](auto& a) { a.ApprovalId = "00112233445566778899AABBCCDDEEFF"; }, "enrollment correlation"},
      {"correlation before metadata", [](auto& a) { a.HostId.clear(); a.ExpiresAt = 0; }, "enrollment correlation"},
      {"transaction of 15", [](auto& a) { a.TransactionId = std::string(15, 't'); }, "enrollment approval metadata"},
      {"transaction of 129", [](auto& a) { a.TransactionId = std::string(129, 't'); }, "enrollment approval metadata"},
      {"transaction with LF", [](auto& a) { a.TransactionId = "txn-0123456789\nabcdef"; },
       "enrollment approval metadata"},
      {"empty principal", [](auto& a) { a.Principal.clear(); }, "enrollment approval metadata"},
      {"principal of 129", [](auto& a) { a.Principal = std::string(129, 'p'); }, "enrollment approval metadata"},
      {"bad label", [](auto& a) { a.Label = "a\x01"; }, "enrollment approval metadata"},
      {"short fingerprint", [](auto& a) { a.Fingerprint = std::string(62, 'b'); }, "enrollment approval metadata"},
      {"zero expiry", [](auto& a) { a.ExpiresAt = 0; }, "enrollment approval metadata"},
  };
  for (const Case& c : cases) {
    EnrollmentApproval a = GoodApproval();
    c.change(a);
    Status s = Validate(a);
    if (c.text[0] == '\0') {
      EXPECT_TRUE(s) << c.name;
    } else {
      ASSERT_FALSE(s) << c.name;
      EXPECT_EQ(s.error().Text(), c.text) << c.name;
    }
  }
}

TEST(PreviewRecord, DeviceCommandAndResultTexts) {
  DeviceCommand list{1, std::string(32, 'a'), "list", "", "", "", "", ""};
  DeviceCommand upper = list;
  upper.RequestId = std::string(32, 'A');
  DeviceCommand cursor = list;
  cursor.Cursor = std::string(64, 'e');
  DeviceCommand upper_cursor = list;
  upper_cursor.Cursor = std::string(64, 'E');
  DeviceCommand repair_cursor = cursor;
  repair_cursor.Action = "repair";
  DeviceCommand erase = list;
  erase.Action = "erase";
  EXPECT_TRUE(Validate(list));
  EXPECT_TRUE(Validate(cursor));
  EXPECT_EQ(Validate(upper).error().Text(), "device command header");
  EXPECT_EQ(Validate(upper_cursor).error().Text(), "device command fields");
  EXPECT_EQ(Validate(repair_cursor).error().Text(), "device command fields");
  EXPECT_EQ(Validate(erase).error().Text(), "device command action");

  DeviceResult eight = GoodResult();
  eight.Devices.assign(8, GoodView());
  DeviceResult nine = eight;
  nine.Devices.push_back(GoodView());
  DeviceResult cursor64 = GoodResult();
  cursor64.Cursor = std::string(64, 'Z');  // a result's cursor is counted, not read as hex
  DeviceResult scope = GoodResult();
  scope.PendingFleetSync = true;
  DeviceResult error = GoodResult();
  error.Error = "gone";
  DeviceResult current = GoodResult();
  current.Devices.push_back(GoodView());
  current.Devices[0].current = true;
  EXPECT_TRUE(Validate(eight));
  EXPECT_TRUE(Validate(cursor64));
  EXPECT_EQ(Validate(nine).error().Text(), "device result bounds");
  EXPECT_EQ(Validate(scope).error().Text(), "device completion scope");
  EXPECT_EQ(Validate(error).error().Text(), "device result error");
  EXPECT_EQ(Validate(current).error().Text(), "device result metadata");
}

TEST(PreviewRecord, LeavesEmptyMembersOut) {
  Record r = Base("pair-saved");
  r.HostId = "host-1";
  EXPECT_EQ(json::EncodeRecord(r, json::WriteOptions{}),
            R"({"v":1,"generation":1,"sequence":1,"type":"pair-saved","hostId":"host-1"})");
  EnrollmentAnswer uncorrelated{"", "", "", "txn-0123456789abcdef", std::string(64, 'b'), true};
  EXPECT_EQ(json::EncodeRecord(uncorrelated, json::WriteOptions{}),
            R"({"transactionId":"txn-0123456789abcdef","fingerprint":")" + std::string(64, 'b') +
                R"(","approve":true})");
}

std::string Line(uint64_t sequence, const std::string& rest) {
  return R"({"v":1,"generation":7,"sequence":)" + std::to_string(sequence) + "," + rest + "}";
}

// The line checks that come before the record's own.
TEST(PreviewRead, LineTexts) {
  struct Case {
    const char* name;
    std::string line;
    std::string text;  // empty: accepted
  };
  const std::vector<Case> cases = {
      {"plain", Line(1, R"("type":"pair-saved")"), ""},
      {"white space around", "  " + Line(1, R"("type":"pair-saved")") + " \t", ""},
      {"empty object", "{}", "preview record header"},
      {"empty line", "", "preview object required"},
      {"array", "[1]", "preview object required"},
      {"string", R"("text")", "preview object required"},
      {"not JSON", "hello", "preview object required"},
      {"repeated with the same value", Line(1, R"("type":"pair-saved","type":"pair-saved")"),
       "duplicate preview field"},
      {"repeated after case folding", Line(1, R"("type":"pair-saved","TYPE":"pair-saved")"),
       "duplicate preview field"},
      {"repeated through an escape", Line(1, R"("type":"pair-saved","typ\u0065":"pair-saved")"),
       "duplicate preview field"},
      {"name in other case", Line(1, R"("Type":"pair-saved")"), "json: unknown member at \"/Type\""},
      {"unlisted member", Line(1, R"("type":"pair-saved","extra":1)"), "json: unknown member at \"/extra\""},
      {"approval member in other case",
       Line(1, R"("type":"pair-approval","approval":{"TransactionId":"txn-0123456789abcdef"})"),
       "json: unknown member at \"/approval/TransactionId\""},
      {"device entry member in other case",
       Line(1, R"("type":"access-devices","devices":{"requestId":")" + std::string(32, 'c') +
                   R"(","devices":[{"DeviceId":"x"}],"cursor":"","more":false,"error":""})"),
       "json: unknown member at \"/devices/devices/0/DeviceId\""},
      {"two objects", Line(1, R"("type":"pair-saved")") + "{}", "trailing preview record"},
      {"two objects with space", Line(1, R"("type":"pair-saved")") + " {\"v\":1}", "trailing preview record"},
      {"record check", Line(1, R"("type":"registered","code":"ABCD-EFGH")"), "unexpected secret"},
  };
  for (const Case& c : cases) {
    Result<Record> r = ParseEventLine(c.line);
    if (c.text.empty()) {
      EXPECT_TRUE(r) << c.name << ": " << r.error().Text();
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().Text(), c.text) << c.name;
    }
  }
  // A syntax error is the decoder's own.
  Result<Record> broken = ParseEventLine(R"({"v":1,)");
  ASSERT_FALSE(broken);
  EXPECT_TRUE(Is(broken.error(), json::ErrSyntax())) << broken.error().Text();
}

// Feeds a text in chunks of `chunk` bytes.
ByteSource FromText(std::string text, size_t chunk = 1 << 20) {
  auto rest = std::make_shared<std::string>(std::move(text));
  return [rest, chunk](std::span<char> out) -> Result<size_t> {
    size_t n = std::min({out.size(), rest->size(), chunk});
    std::copy_n(rest->begin(), n, out.begin());
    rest->erase(0, n);
    return n;
  };
}

struct ReadOutcome {
  Status status;
  std::vector<uint64_t> sequences;
};

ReadOutcome ReadAll(const std::string& text, size_t chunk = 1 << 20) {
  ReadOutcome o;
  o.status = Read(FromText(text, chunk), 7, [&](const Record& r) -> Status {
    o.sequences.push_back(r.Sequence);
    return Ok();
  });
  return o;
}

TEST(PreviewRead, NumberingAndEnds) {
  const std::string saved = R"("type":"pair-saved")";
  struct Case {
    const char* name;
    std::string text;
    std::vector<uint64_t> read;
    std::string end;
  };
  const std::vector<Case> cases = {
      {"two lines", Line(1, saved) + "\n" + Line(2, saved) + "\n", {1, 2}, "EOF"},
      {"CR LF and a last line without LF", Line(1, saved) + "\r\n" + Line(2, saved), {1, 2}, "EOF"},
      {"nothing", "", {}, "EOF"},
      {"first is 2", Line(2, saved) + "\n", {}, "stale preview record"},
      {"repeated", Line(1, saved) + "\n" + Line(1, saved) + "\n", {1}, "stale preview record"},
      {"skipped", Line(1, saved) + "\n" + Line(3, saved) + "\n" + Line(4, saved) + "\n", {1}, "stale preview record"},
      {"other generation", R"({"v":1,"generation":8,"sequence":1,"type":"pair-saved"})" "\n", {},
       "stale preview record"},
      {"stops at the first bad line", Line(1, saved) + "\n\n" + Line(2, saved) + "\n", {1}, "preview object required"},
  };
  for (const Case& c : cases) {
    for (size_t chunk : {size_t(1), size_t(7), size_t(1) << 20}) {
      ReadOutcome o = ReadAll(c.text, chunk);
      EXPECT_EQ(o.sequences, c.read) << c.name << " in chunks of " << chunk;
      ASSERT_FALSE(o.status) << c.name;
      EXPECT_EQ(o.status.error().Text(), c.end) << c.name;
      if (c.end == "EOF") {
        EXPECT_TRUE(Is(o.status.error(), ErrEndOfStream())) << c.name;
      }
    }
  }
}

TEST(PreviewRead, LineLimit) {
  const std::string head = R"({"v":1,"generation":7,"sequence":1,"type":"registered","hostId":")";
  const std::string tail = R"("})";
  // Padded with blanks after the object, so the host id stays within its own limit.
  auto line_of = [&](size_t size) { return head + "h" + tail + std::string(size - head.size() - 1 - tail.size(), ' '); };
  ASSERT_EQ(line_of(kMaxEventLine).size(), 16383u);
  ReadOutcome fits = ReadAll(line_of(kMaxEventLine) + "\n", 4096);
  EXPECT_EQ(fits.sequences, std::vector<uint64_t>{1});
  EXPECT_TRUE(Is(fits.status.error(), ErrEndOfStream())) << fits.status.error().Text();
  ReadOutcome over = ReadAll(line_of(kMaxEventLine + 1) + "\n", 4096);
  EXPECT_TRUE(over.sequences.empty());
  EXPECT_TRUE(Is(over.status.error(), ErrLineTooLong())) << over.status.error().Text();
}

TEST(PreviewRead, CallbackAndStreamFailuresEndTheRead) {
  const std::string text = Line(1, R"("type":"pair-saved")") + "\n" + Line(2, R"("type":"pair-saved")") + "\n";
  const Error refused = Error::New("refused by the callback");
  int calls = 0;
  Status s = Read(FromText(text), 7, [&](const Record&) -> Status {
    ++calls;
    return Fail(refused);
  });
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(Is(s.error(), refused));
  const Error broken = Error::New("stream broke");
  Status t = Read([&](std::span<char>) -> Result<size_t> { return Fail(broken); }, 7,
                  [](const Record&) { return Ok(); });
  EXPECT_TRUE(Is(t.error(), broken));
}

}  // namespace
}  // namespace kiv::host::preview
