// What the service reads itself: names and queries of request URLs, the
// schedules, the [Service] section, the role each route needs and whose
// forwarded address is believed.
#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <fstream>

#include "service/api/AccessRules.h"
#include "service/api/ClientAddress.h"
#include "service/api/Problem.h"
#include "service/api/Schedule.h"
#include "service/api/ServiceSettings.h"
#include "service/api/UrlText.h"

namespace q418::service::api {
namespace {

// A segment is percent-decoded first and judged afterwards, which is why an encoded slash or line
// feed is refused. Names come out as ISO 8859-1 bytes: the UTF-8 pair C3 89 and the single byte C9
// both end up as C9. Send is stricter than Read, as it refuses a lower-case name that Read passes
// unchanged.
TEST(ServiceUrl, DeviceNamesOfPathSegments) {
  // An empty name means the segment is refused.
  struct Row {
    const char* segment;
    NameUse use;
    std::optional<std::string> name;
  } rows[] = {
      {"PROG1.Q4I", NameUse::Send, "PROG1.Q4I"},
      {"CAF%C9.Q4I", NameUse::Read, "CAF\xC9.Q4I"},     // ISO 8859-1 bytes
      {"CAF%C3%89.Q4I", NameUse::Read, "CAF\xC9.Q4I"},  // the browser's UTF-8
      {"prog1.q4i", NameUse::Read, "prog1.q4i"},        // read as listed
      {"prog1.q4i", NameUse::Send, std::nullopt},       // a put would name it PROG1.Q4I
      {"..", NameUse::Read, std::nullopt},
      {"A%2FB.Q4I", NameUse::Read, std::nullopt},
      {"%0AFMODE.Q4I", NameUse::Read, std::nullopt},
      {"PROG1.Q4II", NameUse::Read, std::nullopt},
      {"NOEXT", NameUse::Read, std::nullopt},
      {"%E2%82%AC.Q4I", NameUse::Read, std::nullopt},  // the euro sign is not ISO 8859-1
      {"A%.Q4I", NameUse::Read, std::nullopt},
      {"A%G0.Q4I", NameUse::Read, std::nullopt},
      {"A%85.Q4I", NameUse::Read, std::nullopt},  // a C1 control byte
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.segment);
    EXPECT_EQ(DeviceNameOfSegment(r.segment, r.use), r.name);
  }
}

TEST(ServiceUrl, QueryParameters) {
  // The result is a map, so the order of the keys in the query does not matter.
  EXPECT_EQ(QueryParameters("verify=readback&desc=1"),
            (std::map<std::string, std::string>{{"desc", "1"}, {"verify", "readback"}}));
  // A plus sign and %20 both decode to a space, the empty piece between the two ampersands is
  // skipped, and a key without an equals sign gets an empty value.
  EXPECT_EQ(QueryParameters("a=x%20y+z&&b"), (std::map<std::string, std::string>{{"a", "x y z"}, {"b", ""}}));
  // An empty query is valid and gives an empty map; the empty optional below is kept for malformed
  // queries, such as bad hexadecimal digits or a missing key.
  EXPECT_EQ(QueryParameters(""), (std::map<std::string, std::string>{}));
  EXPECT_EQ(QueryParameters("a=1&a=2"), std::nullopt) << "a key given twice";
  EXPECT_EQ(QueryParameters("a=%zz"), std::nullopt);
  EXPECT_EQ(QueryParameters("=1"), std::nullopt);
}

TEST(ServiceSchedule, FormsAndDueTimes) {
  // The edges of the grammar: hours stop at 23 and need two digits, an interval needs a positive
  // number and a unit, and 10081 minutes is one more than a week's 10080.
  for (const char* bad : {"daily", "daily 24:00", "daily 2:00", "every 0 min", "every 60", "every 5 days",
                          "weekly 02:00", "every 10081 min", "every x h"}) {
    EXPECT_THROW(Schedule::Parse(bad), EBadSchedule) << bad;
  }
  EXPECT_TRUE(Schedule::Parse("").Off());
  EXPECT_TRUE(Schedule::Parse("off").Off());

  // The second argument of NextAfter anchors interval schedules: due times are whole multiples of
  // the interval after it.
  const std::time_t start = 1'000'000;
  const Schedule hourly = Schedule::Parse("every 60 min");
  EXPECT_EQ(hourly.NextAfter(start, start), start + 3600);
  EXPECT_EQ(hourly.NextAfter(start + 3600, start), start + 7200) << "due at, then the next";
  // Ten seconds after the start the result is still start + 7200, not start + 7210, so asking late
  // does not shift the schedule.
  EXPECT_EQ(Schedule::Parse("every 2 h").NextAfter(start + 10, start), start + 7200);

  // Daily: today's time when still ahead, else tomorrow's (local time).
  std::tm noon{};
  // tm_year counts from 1900 and tm_mon from 0, so this is noon on 16 December 2026. The -1 in
  // tm_isdst lets mktime work out daylight saving itself.
  noon.tm_year = 126;
  noon.tm_mon = 11;
  noon.tm_mday = 16;
  noon.tm_hour = 12;
  noon.tm_isdst = -1;
  const std::time_t at = std::mktime(&noon);
  const Schedule night = Schedule::Parse("daily 02:00");
  const Schedule evening = Schedule::Parse("daily 18:30");
  // From 12:00 to 18:30 is 6 hours and 1800 seconds, 23400 in all.
  EXPECT_EQ(*evening.NextAfter(at, start) - at, 6 * 3600 + 1800);
  std::tm next{};
  // At noon 02:00 has passed, so the 17th is due. The check uses local calendar fields, since a
  // daily time is a wall-clock time.
  const std::time_t due = *night.NextAfter(at, start);
  ::localtime_r(&due, &next);
  EXPECT_EQ(next.tm_mday, 17);
  EXPECT_EQ(next.tm_hour, 2);
  EXPECT_EQ(next.tm_min, 0);
}

TEST(ServiceSettingsSection, ReadsAndRefuses) {
  const auto dir = std::filesystem::temp_directory_path() / ("q418_service_ini_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto ini = (dir / "q418d.ini").string();
  // Replaces the whole file and closes it before the next read, so no setting carries over from
  // one sample to another.
  auto write = [&](const std::string& text) { std::ofstream(ini) << text; };

  // The blank after the comma is not part of the second address, the brackets of an IPv6 address
  // are kept, and port 0 is accepted.
  write("[Service]\nListen=127.0.0.1:0, [::1]:8418\nArchive=/srv/q418\nBackup=daily 02:00\n");
  const ServiceSettings s = ReadServiceSettings(ini, "/state");
  EXPECT_EQ(s.listen, (std::vector<std::string>{"127.0.0.1:0", "[::1]:8418"}));
  EXPECT_EQ(s.archive, "/srv/q418");
  EXPECT_EQ(s.backupSchedule, "daily 02:00");
  write("");
  // With no Archive key the archive goes below the state folder passed in, and with no Listen key
  // the service listens on loopback only.
  EXPECT_EQ(ReadServiceSettings(ini, "/state").archive, "/state/archive");
  EXPECT_EQ(ReadServiceSettings(ini, "/state").listen, std::vector<std::string>{"127.0.0.1:8418"});

  // Each sample breaks one rule: a port without an address, a port above 65535, a host name
  // instead of a numeric address, IPv6 without brackets, relative folders, an unknown key, a
  // certificate without its key, and values that are no duration or no boolean.
  for (const char* bad : {"[Service]\nListen=8418\n", "[Service]\nListen=host:99999\n", "[Service]\nListen=localhost:8418\n",
                          "[Service]\nListen=::1:8418\n", "[Service]\nArchive=relative\n",
                          "[Service]\nPassword=x\n", "[Service]\nCertificate=/c.pem\n",
                          "[Service]\nSessionIdle=soon\n", "[Service]\nAllowPlainHttp=maybe\n",
                          "[Service]\nState=relative\n"}) {
    write(bad);
    EXPECT_THROW(ReadServiceSettings(ini, "/state"), ESettings) << bad;
  }

  // Passwords cross the network only encrypted, unless the shop says otherwise.
  struct {
    // The second field tells whether PlainHttpRefusal must return a reason. One address outside
    // loopback is enough, even beside a loopback one; a certificate with its key, or
    // AllowPlainHttp, lifts the refusal. All of 127.x.x.x counts as loopback, also when written as
    // a mapped IPv6 address.
    const char* section;
    bool refused;
  } const plain[] = {
      {"Listen=127.0.0.1:8418, [::1]:8418\n", false},
      {"Listen=127.9.9.9:8418, [::ffff:127.0.0.1]:8418\n", false},  // as the server reads them
      {"Listen=0.0.0.0:8418\n", true},
      {"Listen=127.0.0.1:8418, 10.0.0.5:8418\n", true},
      {"Listen=10.0.0.5:8418\nAllowPlainHttp=true\n", false},
      {"Listen=10.0.0.5:8418\nCertificate=/etc/c.pem\nKey=/etc/k.pem\n", false},
  };
  for (const auto& row : plain) {
    write(std::string("[Service]\n") + row.section);
    EXPECT_EQ(PlainHttpRefusal(ReadServiceSettings(ini, "/state")).has_value(), row.refused) << row.section;
  }
  write("[Service]\nSessionIdle=30 min\nTrustedProxies=127.0.0.1, ::1\nState=/var/lib/q418\n");
  const ServiceSettings t = ReadServiceSettings(ini, "/state");
  EXPECT_EQ(t.sessionIdle, std::chrono::minutes(30));
  EXPECT_EQ(t.trustedProxies, (std::vector<std::string>{"127.0.0.1", "::1"}));
  // State in the file takes the place of the folder passed in, and the default archive follows it:
  // /var/lib/q418/archive, not /state/archive.
  EXPECT_EQ(t.archive, "/var/lib/q418/archive");
  std::filesystem::remove_all(dir);
}

// NeedOf decides from method, path parts and query alone. Routes that only read have an empty act,
// except fetching a file from a machine, which is a "get" and needs an Operator. An unknown path
// that is only read asks for no more than a signed-in Viewer.
TEST(ServiceAccess, RoleEachRouteNeeds) {
  using auth::Role;
  struct {
    const char* method;
    std::vector<std::string> parts;
    const char* query;
    bool signedIn;
    Role role;
    const char* act;
  } const rows[] = {
      {"GET", {"session"}, "", false, Role::Viewer, ""},
      {"POST", {"session"}, "", false, Role::Viewer, ""},
      {"DELETE", {"session"}, "", true, Role::Viewer, "signout"},
      {"GET", {"machines"}, "", true, Role::Viewer, ""},
      {"GET", {"no-such-route"}, "", true, Role::Viewer, ""},
      {"GET", {"metrics"}, "", true, Role::Viewer, ""},
      {"GET", {"machines", "m", "files"}, "", true, Role::Viewer, ""},
      {"GET", {"machines", "m", "files", "A.Q4I"}, "", true, Role::Operator, "get"},
      {"PUT", {"machines", "m", "files", "A.Q4I"}, "", true, Role::Operator, "put"},
      {"DELETE", {"machines", "m", "files", "A.Q4I"}, "", true, Role::Supervisor, "delete"},
      {"POST", {"machines", "m", "backup"}, "", true, Role::Operator, "backup"},
      {"POST", {"machines", "m", "compare"}, "", true, Role::Operator, "compare"},
      {"POST", {"machines", "m", "restore"}, "", true, Role::Supervisor, "restore"},
      {"GET", {"machines", "m", "history", "abc1", "diff", "A.Q4I"}, "", true, Role::Operator, ""},
      {"GET", {"machines", "m", "history", "abc1", "diff", "A.Q4I"}, "to=device", true, Role::Operator, ""},
      {"GET", {"machines", "m", "history", "abc1", "diff", "A.Q4I"}, "to=def2", true, Role::Viewer, ""},
      {"GET", {"machines", "m", "history", "abc1", "diff", "A.Q4I"}, "xto=def2", true, Role::Operator, ""},
      {"GET", {"machines", "m", "history", "abc1", "files", "A.Q4I"}, "", true, Role::Viewer, ""},
      {"DELETE", {"jobs", "7"}, "", true, Role::Operator, "cancel"},
      {"GET", {"users"}, "", true, Role::Supervisor, ""},
      {"GET", {"audit"}, "", true, Role::Viewer, ""},
      // A change no route makes is refused as high as possible.
      {"POST", {"machines", "m", "history"}, "", true, Role::Supervisor, ""},
      {"PATCH", {"machines", "m"}, "", true, Role::Supervisor, ""},
  };
  for (const auto& row : rows) {
    // For a diff the query changes the role: without "to", or with to=device, it takes an
    // Operator, while to=def2 needs only a Viewer. The xto row makes sure the parameter is matched
    // by its full name and not by a piece of the query text.
    const Need need = NeedOf(row.method, row.parts, row.query);
    const std::string where = std::string(row.method) + " " + row.parts.back() + "?" + row.query;
    EXPECT_EQ(need.signedIn, row.signedIn) << where;
    // Where no sign-in is needed the role has no meaning, so the Viewer in those rows is not
    // compared.
    if (row.signedIn) EXPECT_EQ(need.role, row.role) << where;
    EXPECT_EQ(need.act, row.act) << where;
  }
  // Operators= makes the other operators viewers there; supervisors stay.
  const std::vector<std::string> only{"carol"};
  EXPECT_EQ(RoleOn(Role::Operator, "carol", only), Role::Operator);
  EXPECT_EQ(RoleOn(Role::Operator, "bob", only), Role::Viewer);
  // Supervisors are not measured against the list: ann is not on it and keeps her role.
  EXPECT_EQ(RoleOn(Role::Supervisor, "ann", only), Role::Supervisor);
  // An empty list restricts nobody, so bob stays an Operator.
  EXPECT_EQ(RoleOn(Role::Operator, "bob", {}), Role::Operator);
}

// Forwarded headers count only when the direct peer is a trusted proxy; otherwise the peer's own
// address is used and the connection is not taken as secure.
TEST(ServiceAccess, OnlyATrustedProxyIsBelieved) {
  struct {
    const char* peer;
    // A list of pairs rather than a map, because the same header may arrive more than once and the
    // order matters.
    std::vector<std::pair<std::string, std::string>> headers;
    const char* address;
    bool secure;
  } const rows[] = {
      // No proxy trusted from there: the header is the client's own words.
      {"127.0.0.9:4000", {{"x-forwarded-for", "127.0.3.4"}, {"x-forwarded-proto", "https"}}, "127.0.0.9", false},
      {"127.0.0.1:4000", {{"x-forwarded-for", "127.0.1.1"}, {"x-forwarded-proto", "https"}}, "127.0.1.1", true},
      // The client put a forged entry first; the proxy appended the real one.
      {"127.0.0.1:4000", {{"x-forwarded-for", "127.0.6.6, 127.0.1.1"}}, "127.0.1.1", false},
      {"127.0.0.1:4000", {{"x-forwarded-for", "127.0.6.6"}, {"x-forwarded-for", "127.0.1.1"}}, "127.0.1.1", false},
      // A chain of trusted proxies is walked back to the first one that is not.
      {"127.0.0.1:4000", {{"x-forwarded-for", "127.0.1.1, ::1"}}, "127.0.1.1", false},
      {"[::1]:4000", {}, "::1", false},
  };
  const std::vector<std::string> trusted{"127.0.0.1", "::1"};
  for (const auto& row : rows) {
    http::Request r;
    r.peer = row.peer;
    r.headers = row.headers;
    const ClientOrigin origin = OriginOf(r, trusted);
    // The address carries neither port nor brackets: [::1]:4000 becomes ::1.
    EXPECT_EQ(origin.address, row.address) << row.peer;
    EXPECT_EQ(origin.secure, row.secure) << row.peer;
  }
}

TEST(ServiceProblem, BodyAndContentDisposition) {
  const auto r = Problem(404, "Not found", "no machine named <b>", 11);
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.contentType, "application/problem+json");
  // The text is compared exactly, so the keys must stay in alphabetical order and the angle
  // brackets unescaped.
  EXPECT_EQ(r.body, R"({"code":11,"detail":"no machine named <b>","status":404,"title":"Not found","type":"about:blank"})");
  // The plain filename is an ASCII fallback with an underscore for the accented letter. The
  // extended one carries the real name: byte C9 is turned into UTF-8, C3 89, and percent-encoded.
  EXPECT_EQ(ContentDisposition("CAF\xC9.Q4I"), "attachment; filename=\"CAF_.Q4I\"; filename*=UTF-8''CAF%C3%89.Q4I");
  // A double quote would end the quoted filename early, so the fallback replaces it as well and
  // the extended form writes it as %22.
  EXPECT_EQ(ContentDisposition("A\"B.Q4I"), "attachment; filename=\"A_B.Q4I\"; filename*=UTF-8''A%22B.Q4I");
}

}  // namespace
}  // namespace q418::service::api
