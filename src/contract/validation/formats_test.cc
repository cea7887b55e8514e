#include "contract/validation/formats.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "contract/validation/uri.h"

namespace kiv::contract::validation {
namespace {

struct FormatCases {
  const char* name;
  std::vector<std::string> valid, invalid;
};

// Cases from the grammars and examples of RFC 3986 (uri, uri-reference, ipv4, ipv6), RFC 4291
// (ipv6), RFC 5321, 5322 and 3696 (email), RFC 3339 (date-time, date, time), RFC 4122 (uuid) and
// RFC 1123 (hostname).
std::vector<FormatCases> Table() {
  const std::string label63(63, 'a');
  return {
      {"uri",
       {"ftp://ftp.is.co.za/rfc/rfc1808.txt", "http://www.ietf.org/rfc/rfc2396.txt",
        "ldap://[2001:db8::7]/c=GB?objectClass?one", "mailto:John.Doe@example.com",
        "news:comp.infosystems.www.servers.unix", "tel:+1-816-555-1212", "telnet://192.0.2.16:80/",
        "urn:oasis:names:specification:docbook:dtd:xml:4.1.2", "foo://example.com:8042/over/there?name=ferret#nose",
        "http://a/b/c/d;p?q", "https://example.test/a?b#c", "http://h/?q=a?b/c#f/?:@!$&'()*+,;=",
        "http://[v7.fe80::a+en1]/", "http://[V1F.x:y]:8/", "http://[::ffff:192.0.2.128]/",
        "http://[2001:DB8:0:0:1:0:0:1]:443/", "http://[::]/", "http://-.~_!$&'()*+,;=:%40:80%2f::::::@example.com",
        "http://%7Euser:@h:/", "http://h:/", "file:///etc/hosts", "http://", "http://256.1.1.1/", "a:", "x:/",
        "x:a//b", "x:/a//b", "http://h/%20%7e", "HTTP://H.Example/"},
       {"http://h:abc/", "http://h:80:80/", "http://h:8a/", "http://a@b@c/", "http://u@[::1]@x/", "https://[@example.org/t",
        "http://[::1/", "http://[::1]x/", "http://[::1]:x/", "http://[1::2::3]/", "http://[12345::]/",
        "http://[::1.2.3.04]/", "http://[1:2:3:4:5:6:7]/", "http://[]/", "http://[fe80::1%25eth0]/",
        "http://[v.x]/", "http://[vz.x]/", "http://[v1.]/", "http://[v1x]/", "http://[v1./]/", "http://h[x]/",
        "http://h]/", "http://[192.0.2.1]/", "http://ex ample/", "http://h/%zz", "http://h/%4", "http://h/a\\b",
        "http://h/\"q\"", "http://h/<a>", "http://h/{a}", "http://h/a|b", "http://h/a^b", "http://h/\xc3\xa9",
        "http://h/#a[b]", "http://h/?q[]", "http://h/#a#b", "/only/a/path", "1http://x", "bar,baz:foo",
        ":// should fail", "//foo.bar/?baz=qux#quux", "abc", "", "\\\\WINDOWS\\fileshare"}},
      {"uri-reference",
       {"", "/abc", "abc", "#frag", "?q", "//foo.bar", "//[::1]:80", "//u@h", "./a:b", "../x", "a/b:c",
        "http://h:1/p?q#f", "//", "/a//b"},
       {"\\\\WINDOWS\\fileshare", "#frag\\ment", "1a:b", ":a", "//h:x", "//a@b@c", "[::1]", "//[::1", "a b",
        "%", "//h/%g0"}},
      {"email",
       {"joe@example.com", "john.q.public@example.com", "customer/department=shipping@example.com",
        "$A12345@example.com", "!def!xyz%abc@example.com", "_somename@example.com", "a.b.c@localhost",
        "\"Abc@def\"@example.com", "\"Fred Bloggs\"@example.com", "\"Joe.\\\\Blow\"@example.com",
        "\"Abc\\@def\"@example.com", "\"\"@example.com", "\"a..b\"@example.com", "\".a.\"@example.com",
        "\"\\\"\"@example.com", "user@[192.0.2.1]", "user@[001.002.003.004]", "user@[IPv6:2001:db8::1]",
        "user@[ipv6:2001:db8::1]", "user@[IPv6:1:2:3:4:5:6:7:8]", "user@[IPv6:::ffff:192.0.2.1]",
        "user@[IPv6:1:2:3:4:5:6:192.0.2.1]", "user@[IPv6:1:2:3:4:5::6]", "a@b-c.d"},
       {".joe@example.com", "joe.@example.com", "jo..e@example.com", ".@example.com", "Abc\\@def@example.com",
        "Fred\\ Bloggs@example.com", "a@b@c.com", "\"unterminated@example.com", "\"a\"b@example.com",
        "\"a\\\"@example.com", "\"a\tb\"@example.com", "\"\xc3\xa9\"@example.com", "jo\xc3\xa9@example.com",
        "jo e@example.com", "joe@", "@example.com", "joe", "", "joe@-example.com", "joe@example..com",
        "joe@example.com.", "joe@exa_mple.com", "joe@[256.1.1.1]", "joe@[1.2.3]", "joe@[1.2.3.4.5]",
        "joe@[0001.2.3.4]", "joe@[IPv6:1::2::3]", "joe@[IPv6:1:2:3:4:5:6:7::]", "joe@[IPv6:1:2:3:4:5:6::7]",
        "joe@[IPv6:1:2:3:4:5::192.0.2.1]", "joe@[IPv6:1.2.3.4]", "joe@[IPv6:]", "joe@[IPv\x16:1::2]",
        "joe@[foo:bar]", "joe@[192.0.2.1", "joe@[IPv6:2001:db8::1]x", "joe@[]",
        "\"Joe Q. Public\" <john.q.public@example.com>", "pete(his account)@silly.test", "c@(Chris's host.)public.example",
        "@foo.com:user@bar.com"}},
      {"date-time",
       {"1985-04-12T23:20:50.52Z", "1996-12-19T16:39:57-08:00", "1990-12-31T23:59:60Z", "1990-12-31T15:59:60-08:00",
        "1937-01-01T12:00:27.87+00:20", "1985-04-12t23:20:50z", "1991-01-01T00:29:60+00:30",
        "1990-12-31T23:59:60.999Z", "2024-02-29T10:00:00Z", "0000-01-01T00:00:00-00:00"},
       {"1990-12-31T23:59:60+01:00", "1990-12-31T23:58:60Z", "1990-12-31T22:59:60Z", "1990-12-31T23:59:61Z",
        "1990-12-31T15:59:60-07:59", "1990-12-31T12:00:60Z", "1990-12-31T00:59:60+00:30", "1985-04-12T23:20:50.Z",
        "1985-04-12 23:20:50Z", "1985-04-12T23:20:50+0800", "1985-04-12T24:00:00Z", "1985-04-12T23:20:50+24:00",
        "1985-04-12T23:20:50+08:60", "1985-04-12T23:20:50", "1985-04-12T23:60:50Z", "1985-13-12T23:20:50Z",
        "2023-02-29T00:00:00Z", "85-04-12T23:20:50Z", "1985-04-12T23:20:50ZZ", "1985-04-12T23:20:50.5"}},
      {"time",
       {"23:59:60Z", "15:59:60-08:00", "00:29:60+00:30", "23:20:50.52Z", "08:30:06+00:20", "00:00:00z"},
       {"23:59:60+01:00", "12:00:60Z", "23:58:60Z", "23:20:50", "23:20:50.Z", "24:00:00Z", "1:02:03Z",
        "23:20:50+8:00", "23:20:61Z"}},
      {"date",
       {"1985-04-12", "2000-02-29", "2024-02-29", "1985-04-30"},
       {"1900-02-29", "2023-02-29", "1985-4-12", "1985-04-31", "1985-00-10", "1985-04-00", "19850412",
        "1985-04-12T00:00:00Z", "\xd9\xa1" "985-04-12"}},
      {"uuid",
       {"0f8fad5b-d9cb-469f-a165-70867728950e", "0F8FAD5B-D9CB-469F-A165-70867728950E",
        "00000000-0000-0000-0000-000000000000"},
       {"0f8fad5bd9cb469fa16570867728950e", "0f8fad5b-d9cb-469f-a165-70867728950", "0f8fad5b-d9cb-469f-a165-70867728950e0",
        "0f8fad5b-d9cb-469f-a165_70867728950e", "gf8fad5b-d9cb-469f-a165-70867728950e",
        "{0f8fad5b-d9cb-469f-a165-70867728950e}"}},
      {"ipv4",
       {"0.0.0.0", "255.255.255.255", "192.0.2.1", "10.0.0.10"},
       {"256.0.0.1", "1.2.3", "1.2.3.4.5", "01.2.3.4", "1.2.3.00", "1.2.3.4 ", " 1.2.3.4", "1..2.3", "0x7f.0.0.1",
        "1.2.3.4/24", "1234.1.1.1", ""}},
      {"ipv6",
       {"::", "::1", "1::", "2001:db8::7", "1:2:3:4:5:6:7:8", "1:2:3:4:5:6:1.2.3.4", "::ffff:1.2.3.4", "::1.2.3.4",
        "1::2:3:4:5:6:7", "1:2:3:4:5:6:7::", "FFFF::abcd", "0000:0000:0000:0000:0000:0000:0000:0001"},
       {":::", "1:2:3:4:5:6:7:8:9", "1:2:3:4:5:6:7", "1::2::3", "12345::", ":1::2", "1::2:", ":", "1.2.3.4::",
        "::1.2.3.04", "::1.2.3", "1.2.3.4", "1:2:3:4:5:6:7:1.2.3.4", "::1%eth0", "[::1]", "g::1",
        "1:2:3:4:5:6:7:8::", "::1:2:3:4:5:6:7:8", "1::2:3:4:5:6:7:8", ""}},
      {"hostname",
       {"example.com", "a", "1a", "xn--nw2a.xn--j6w193g", "a-b.c", label63 + ".com"},
       {"-a.com", "a-.com", "a..b", "", ".", "a.com.", std::string(64, 'a') + ".com", "a_b.com", "\xc3\xa9.com",
        label63 + "." + label63 + "." + label63 + "." + label63, "a b"}},
  };
}

TEST(FormatTest, GrammarTables) {
  for (const FormatCases& f : Table()) {
    const Format format = FormatByName(f.name);
    ASSERT_NE(format, Format::kNone) << f.name;
    for (const std::string& s : f.valid) EXPECT_TRUE(CheckFormat(format, s)) << f.name << " should accept " << s;
    for (const std::string& s : f.invalid) EXPECT_FALSE(CheckFormat(format, s)) << f.name << " should refuse " << s;
  }
}

// The IPv6 grammar agrees with the C library's parser over generated texts of groups, single
// and double colons and dotted quads, valid and not.
TEST(FormatTest, Ipv6AgreesWithInetPton) {
  std::mt19937 rng(7);
  constexpr std::string_view kHex = "0123456789abcdefABCDEF";
  int accepted = 0;
  for (int i = 0; i < 200000; ++i) {
    std::string s;
    const int pieces = static_cast<int>(rng() % 10);
    for (int p = 0; p < pieces; ++p) {
      const unsigned r = rng() % 20;
      if (r == 0) {
        s += "::";
      } else if (r < 3) {
        s += ":";
      } else if (r == 3) {
        for (int k = 0; k < 4; ++k) s += (k ? "." : "") + std::to_string(rng() % 300);
      } else {
        const unsigned len = 1 + rng() % 5;
        for (unsigned k = 0; k < len; ++k) s += kHex[rng() % kHex.size()];
        if (p + 1 < pieces) s += rng() % 8 ? ":" : "::";
      }
    }
    unsigned char buf[16];
    const bool theirs = inet_pton(AF_INET6, s.c_str(), buf) == 1;
    const bool ours = CheckFormat(Format::kIpv6, s);
    accepted += ours ? 1 : 0;
    ASSERT_EQ(ours, theirs) << s;
  }
  EXPECT_GT(accepted, 5000);
}

}  // namespace
}  // namespace kiv::contract::validation
