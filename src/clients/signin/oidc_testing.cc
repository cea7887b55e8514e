#include "clients/signin/oidc_testing.h"

#include <gtest/gtest.h>

#include <strings.h>

#include <cstdlib>
#include <fstream>
#include <regex>

#include "base/json/json.h"
#include "p2p/outbound/http.h"

namespace kiv::clients::signin::testing {

namespace outbound = p2p::outbound;

namespace {

std::string Quote(std::string_view s) {
  std::string out;
  json::AppendString(out, s, json::WriteOptions{});
  return out;
}

std::string Modules() {
  const char* env = std::getenv("KIV_OIDC_MODULES");
  return env && *env ? env : "/opt/kiv-test-peers/oidc/node_modules";
}

}  // namespace

void OIDCFixture::Start(const std::string& rest) {
  outbound::testing::TestPKI::Leaf leaf = pki_.Issue({"localhost"}, {"127.0.0.1"});
  std::string config = "{\"cert\":" + Quote(leaf.cert_path) + ",\"key\":" + Quote(leaf.key_path) +
                       ",\"modules\":" + Quote(Modules()) + ",\"clientId\":" + Quote(kTestClientID) +
                       ",\"scope\":" + Quote("api://" + std::string(kTestBackendID) + "/p2p.connect") +
                       ",\"tenantId\":" + Quote(kTestTenantID) + "," + rest + "}";
  std::string path = pki_.dir() + "/provider.json";
  std::ofstream(path) << config;
  process_ = std::make_unique<outbound::testing::Process>(
      std::vector<std::string>{"node", std::string(KIV_SIGNIN_FIXTURE_DIR) + "/provider.mjs", path});
  if (!process_->WaitForOutput("LISTENING ", 30'000)) {
    ADD_FAILURE() << "the identity provider fixture did not start: " << process_->Output();
    return;
  }
  std::smatch m;
  std::string out = process_->Output();
  if (std::regex_search(out, m, std::regex("LISTENING ([0-9]+)"))) port_ = static_cast<uint16_t>(std::stoi(m[1]));
}

std::unique_ptr<OIDCFixture> OIDCFixture::Provider(std::map<std::string, std::string> accounts, int id_token_ttl) {
  std::unique_ptr<OIDCFixture> f(new OIDCFixture());
  std::string list = "{";
  for (const auto& [login, oid] : accounts) list += (list.size() > 1 ? "," : "") + Quote(login) + ":" + Quote(oid);
  list += "}";
  f->Start("\"mode\":\"provider\",\"accounts\":" + list + ",\"idTokenTTL\":" + std::to_string(id_token_ttl));
  return f;
}

std::unique_ptr<OIDCFixture> OIDCFixture::Scripted(std::vector<ScriptedReply> replies,
                                                   std::optional<std::string> discovery) {
  std::unique_ptr<OIDCFixture> f(new OIDCFixture());
  std::string list = "[";
  for (const ScriptedReply& r : replies) {
    list += (list.size() > 1 ? "," : "") + std::string("{\"status\":") + std::to_string(r.status) +
            ",\"body\":" + Quote(r.body);
    if (r.truncate) list += ",\"truncate\":" + std::to_string(*r.truncate);
    if (r.presented) list += ",\"presented\":" + Quote(*r.presented);
    list += "}";
  }
  list += "]";
  std::string rest = "\"mode\":\"scripted\",\"accounts\":{},\"replies\":" + list;
  if (discovery) rest += ",\"discovery\":" + Quote(*discovery);
  f->Start(rest);
  return f;
}

OIDCFixture::~OIDCFixture() = default;

int OIDCFixture::TokenRequests() {
  outbound::StdTransport::Settings s;
  outbound::TLSSettings tls;
  tls.roots = outbound::RootSet{ca_pem()};
  s.tls = tls;
  outbound::HttpClient http(std::make_shared<outbound::StdTransport>(s));
  outbound::Request req;
  req.url = issuer() + "/count";
  Result<outbound::Response> r = http.Do(Context::Background(), req);
  if (!r || r->status != 200) return -1;
  return std::stoi(r->body);
}

TestBrowser::~TestBrowser() {
  for (std::thread& t : threads_) t.join();
}

Status TestBrowser::Open(const Context& /*ctx*/, const std::string& url) {
  threads_.emplace_back([this, url] { Follow(url); });
  return Ok();
}

void TestBrowser::Follow(std::string url) {
  outbound::StdTransport::Settings s;
  outbound::TLSSettings tls;
  tls.roots = outbound::RootSet{ca_pem_};
  s.tls = tls;
  s.dial_timeout = s.tls_handshake_timeout = s.response_header_timeout = std::chrono::seconds(20);
  outbound::HttpClient http(std::make_shared<outbound::StdTransport>(s));
  std::map<std::string, std::string> cookies;
  std::string method = "GET", body;
  auto fail = [this](std::string why) {
    std::lock_guard<std::mutex> hold(log_->mu);
    log_->failure = std::move(why);
  };
  for (int step = 0; step < 20; ++step) {
    {
      std::lock_guard<std::mutex> hold(log_->mu);
      log_->urls.push_back(url);
    }
    outbound::Request req;
    req.method = method;
    req.url = url;
    req.body = body;
    if (!body.empty()) req.headers.push_back({"Content-Type", "application/x-www-form-urlencoded"});
    std::string jar;
    for (const auto& [k, v] : cookies) jar += (jar.empty() ? "" : "; ") + k + "=" + v;
    if (!jar.empty()) req.headers.push_back({"Cookie", jar});
    Result<outbound::Response> r = http.Do(Context::Background(), req);
    if (!r) return fail("request failed: " + r.error().Text());
    {
      std::lock_guard<std::mutex> hold(log_->mu);
      log_->last_status = r->status;
    }
    for (const auto& [name, value] : r->headers) {
      if (strcasecmp(name.c_str(), "Set-Cookie") != 0) continue;
      std::string pair = value.substr(0, value.find(';'));
      std::size_t eq = pair.find('=');
      if (eq != std::string::npos) cookies[pair.substr(0, eq)] = pair.substr(eq + 1);
    }
    std::string origin = url.substr(0, url.find('/', url.find("://") + 3));
    if (r->status >= 300 && r->status < 400) {
      std::optional<std::string> loc = r->Get("Location");
      if (!loc) return fail("redirect without a location");
      url = loc->starts_with("/") ? origin + *loc : *loc;
      method = "GET";
      body.clear();
      continue;
    }
    if (r->status != 200) return fail("status " + std::to_string(r->status));
    if (!url.starts_with("https://")) return;  // the listener's answer: done
    std::smatch m;
    if (!std::regex_search(r->body, m, std::regex("action=\"([^\"]+)\""))) return fail("no form on " + url);
    std::string action = m[1];
    url = action.starts_with("/") ? origin + action : action;
    method = "POST";
    if (r->body.find("name=\"login\"") != std::string::npos) {
      body = "prompt=login&login=" + login_ + "&password=test";
    } else if (decline_) {
      url += "/abort";
      method = "GET";
      body.clear();
    } else {
      body = "prompt=consent";
    }
  }
  fail("too many steps");
}

}  // namespace kiv::clients::signin::testing
