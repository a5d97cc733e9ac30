/*
 * Answers the HTTP API and the page's files in two steps. Admit sees a request's header, refuses
 * what needs no body and says how the body is to be taken; Handle repeats the access check and
 * then dispatches on the route. Work on a controller is submitted to the MachinePool as a job:
 * listings, single-file requests and diffs against the device respond from the job's callback,
 * while backup, compare and restore answer at once with the job's id. Archive, history and metrics
 * requests are answered directly, without a job. Access decisions for API routes go through NeedOf
 * and the AccessGate.
 */
#include "service/api/Api.h"

#include <QJsonDocument>
#include <QJsonParseError>
#include <array>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <map>
#include <optional>
#include <vector>

#include "archive/GitHistory.h"
#include "archive/LocalNames.h"
#include "archive/Manifest.h"
#include "archive/TextDiff.h"
#include "service/api/AuditRoutes.h"
#include "service/api/JsonViews.h"
#include "service/api/SignInDesk.h"
#include "service/api/Problem.h"
#include "service/api/StaticFiles.h"
#include "service/api/UrlText.h"

namespace q418::service::api {

using http::BodyPolicy;
using http::Request;
using http::Respond;
using http::Response;
using machines::JobKind;
using machines::JobRequest;
using machines::JobState;
using machines::JobStatus;

namespace {

constexpr std::string_view kPrefix = "/api/v1/";
// A job's JSON body is a few flags.
constexpr std::uint64_t kJobBodyLimit = 4096;
// Before a machine has told its memory size: the largest controller memory.
constexpr std::uint64_t kDefaultUploadLimit = 8 * 1024 * 1024;
// The page's files a caller who is not signed in may have: the sign-in page and what it needs.
constexpr std::array<std::string_view, 4> kPublicPageFiles = {"/login.html", "/login.js", "/css/site.css",
                                                              "/favicon.svg"};

// A request's place in the API: the decoded path segments after /api/v1/.
struct Route {
  // Both forms are kept because file names are parsed from the raw segment by DeviceNameOfSegment,
  // while matching and lookups use the decoded one. The two vectors grow together and share their
  // indexes.
  std::vector<std::string> raw;   // as sent
  std::vector<std::string> part;  // percent-decoded
  // Set for /metrics, which lies outside the prefix. Both vectors are then empty, so code must
  // test this flag before it indexes part.
  bool metrics = false;

  std::size_t size() const { return part.size(); }
  bool Is(std::initializer_list<const char*> shape) const {
    if (shape.size() != part.size()) return false;
    std::size_t i = 0;
    for (const char* s : shape) {
      if (s[0] != '*' && part[i] != s) return false;
      ++i;
    }
    return true;
  }
};

// Splits at '/' before decoding, so an encoded slash stays within its segment:
// "/api/v1/machines/A%2FB" gives the parts "machines" and "A/B". Yields nothing for a path outside
// the prefix, a segment that does not decode, or an empty segment, which includes a trailing
// slash.
std::optional<Route> RouteOf(const std::string& path) {
  Route r;
  if (path == "/metrics") {
    r.metrics = true;
    return r;
  }
  if (path.compare(0, kPrefix.size(), kPrefix) != 0) return std::nullopt;
  std::string_view rest(path);
  rest.remove_prefix(kPrefix.size());
  while (true) {
    const auto slash = rest.find('/');
    // With no slash left, slash is npos and substr takes the whole remainder, which is the last
    // segment.
    const std::string_view segment = rest.substr(0, slash);
    const auto decoded = PercentDecoded(segment);
    if (!decoded || decoded->empty()) return std::nullopt;
    r.raw.emplace_back(segment);
    r.part.push_back(*decoded);
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  return r;
}

Response Json(int status, const std::string& body) {
  Response r;
  r.status = status;
  r.body = body;
  return r;
}

// The HTTP status of a failed job, from the CLI's code.
int StatusOfCode(int code) {
  switch (code) {
    case 11: return 404;  // no such file
    case 10: return 409;  // target exists
    case 1: return 504;   // the device did not answer
    case 4:
    case 50: return 503;  // the port
    case 2:
    case 3: return 502;   // the device's answer, the transfer
    case 70: return 409;  // a refusal of the archive
    default: return 500;
  }
}

// Cancellation is tested first, since a cancelled job has no failure code worth mapping. Code 2
// normally gives 502, but with "NOT FOUND" in the error text it gives 404.
Response JobFailure(const JobStatus& job) {
  if (job.state == JobState::Cancelled) return Problem(409, "Cancelled", "the job was cancelled", 0);
  // The controller refuses a missing file by an answer text (code 2): to a
  // client that is a missing resource all the same.
  const bool notFound = job.errorCode == 2 && job.error.find("NOT FOUND") != std::string::npos;
  return Problem(notFound ? 404 : StatusOfCode(job.errorCode), "The job failed", job.error, job.errorCode);
}

// Maps the API's words to the archive's levels: "listing" is Name and "readback" is Contents. Any
// other word yields nothing, which the callers turn into a 400.
std::optional<archive::VerifyLevel> VerifyOf(const std::string& text) {
  if (text == "none") return archive::VerifyLevel::None;
  if (text == "listing") return archive::VerifyLevel::Name;
  if (text == "readback") return archive::VerifyLevel::Contents;
  return std::nullopt;
}

}  // namespace

struct Api::Impl {
  Impl(machines::MachinePool& p, std::filesystem::path webRoot, AccessGate& g, audit::AuditTrail& t,
       std::function<std::string()> extra)
      : pool(p), page(std::move(webRoot)), gate(g), trail(t), desk(g), extraMetrics(std::move(extra)) {}

  // The pool, the gate and the trail are held by reference and must outlive this object, including
  // job callbacks that are still to run.
  machines::MachinePool& pool;
  StaticFiles page;
  AccessGate& gate;
  audit::AuditTrail& trail;
  SignInDesk desk;
  std::function<std::string()> extraMetrics;
  // Atomic so that Handle can count while Metrics reads, without a lock.
  std::atomic<std::uint64_t> requests{0};

  // The size test keeps part[1] in range; a route too short to name a machine gives the same empty
  // result as an unknown name.
  std::optional<machines::MachineStatus> MachineOf(const Route& route) const {
    return route.size() >= 2 ? pool.Machine(route.part[1]) : std::nullopt;
  }

  // The limits and refusals that need no body.
  static bool IsPublicPageFile(const std::string& path) {
    return std::find(kPublicPageFiles.begin(), kPublicPageFiles.end(), path) != kPublicPageFiles.end();
  }

  // To the sign-in page, which comes back here afterwards (next= is the
  // path and query, percent-encoded; the page takes only a local path).
  static Response ToSignIn(const Request& request) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string next;
    // Encodes everything but letters, digits and "/.-_", so that '?', '&' and '=' of the target
    // cannot be read as parameters of the sign-in page itself: "/a?b=1" becomes "/a%3Fb%3D1".
    for (const char c : request.target) {
      // The cast matters where char is signed: a byte such as 0xE9 would otherwise be negative and
      // give a negative index into kHex. As unsigned it splits into 14 and 9, giving "%E9".
      const auto b = static_cast<unsigned char>(c);
      if ((b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || (b >= '0' && b <= '9') || c == '/' || c == '.' ||
          c == '-' || c == '_') {
        next += c;
      } else {
        next += '%';
        next += kHex[b >> 4];
        next += kHex[b & 0xF];
      }
    }
    Response r;
    // 303 makes the browser fetch the sign-in page with GET, whatever method was refused.
    r.status = 303;
    r.contentType = "text/plain; charset=utf-8";
    r.body = "sign in at /login.html\n";
    r.headers.emplace_back("Location", "/login.html?next=" + next);
    return r;
  }

  // Who may ask this; the gate's refusal when they may not.
  std::optional<Response> Refusal(const Request& request, const Caller& caller) {
    // Page files need a signed-in caller of any role, except the few public ones. A browser is
    // redirected to sign in here instead of getting the gate's error answer.
    if (StaticFiles::Owns(request.path)) {
      if (caller.SignedIn() || IsPublicPageFile(request.path)) return std::nullopt;
      return ToSignIn(request);
    }
    const auto route = RouteOf(request.path);
    // An unparsable API path still goes through the gate with the default Need, so an anonymous
    // caller is refused before the 404 could reveal that the path does not exist.
    if (!route) return gate.Check(request, caller, Need{});
    // A metrics route has no parts, so the name NeedOf expects for it is put in here.
    return gate.Check(request, caller,
                      NeedOf(request.method, route->metrics ? std::vector<std::string>{"metrics"} : route->part,
                             request.query));
  }

  // Decides on the header alone: either a finished answer, or how and up to what size the body is
  // accepted. The order matters: the set-up page comes first, then access, and only then errors
  // that tell whether a resource exists.
  std::variant<BodyPolicy, Response> Admit(const Request& request) {
    if (gate.NoAccounts()) return gate.SetupAnswer(request);
    if (auto refused = Refusal(request, gate.Identify(request))) return std::move(*refused);
    if (StaticFiles::Owns(request.path)) {
      // The page's own answer to a wrong method is returned at once, so no body has to be received
      // for it.
      if (request.method != "GET" && request.method != "HEAD") return page.Serve(request.method, request.path);
      return BodyPolicy{};
    }
    const auto route = RouteOf(request.path);
    if (!route) return Problem(404, "Not found", "no such resource: " + request.path);
    if (route->Is({"session"}) && request.method == "POST") return BodyPolicy{BodyPolicy::Kind::Memory, kJobBodyLimit};
    if (route->metrics || route->size() < 2 || route->part[0] != "machines") return BodyPolicy{};
    const auto machine = MachineOf(*route);
    // Finding the machine and checking the file name at this point refuses a hopeless upload
    // before its body is transferred.
    if (!machine) return Problem(404, "Not found", "no machine named " + route->part[1]);
    if (route->Is({"machines", "*", "files", "*"})) {
      // A name to be sent is held to a stricter rule than one to be read: it must be upper case.
      const NameUse use = request.method == "PUT" ? NameUse::Send : NameUse::Read;
      if (!DeviceNameOfSegment(route->raw[3], use))
        return Problem(400, "Bad file name",
                       "not a name the controller can hold (NAME.EXT, at most 3 characters after "
                       "the \".\", ISO 8859-1" + std::string(use == NameUse::Send ? ", upper case" : "") + ")");
      if (request.method == "PUT") {
        // Widened to 64 bits before multiplying, so a large memory size cannot overflow. A machine
        // reporting 512 KB gets a limit of 524288 bytes; one that has not reported yet gets the
        // default.
        const std::uint64_t limit = machine->memorySizeKb
                                        ? static_cast<std::uint64_t>(*machine->memorySizeKb) * 1024
                                        : kDefaultUploadLimit;
        // An upload goes to a file, which OneFile later renames; the small JSON bodies are kept in
        // memory.
        return BodyPolicy{BodyPolicy::Kind::File, limit};
      }
    }
    // Covers the job routes by their length. Handle decides afterwards whether the third segment
    // accepts a POST at all.
    if (request.method == "POST" && route->size() == 3) return BodyPolicy{BodyPolicy::Kind::Memory, kJobBodyLimit};
    return BodyPolicy{};
  }

  // Dispatches a request whose body has arrived. Each branch either responds itself or passes
  // respond on to a helper or job callback, and then returns; falling through would answer a
  // second time.
  void Handle(const Request& request, const Respond& respond) {
    ++requests;
    // Asked again: a session may have ended while the body came in.
    const Caller caller = gate.Identify(request);
    if (auto refused = Refusal(request, caller)) return respond(std::move(*refused));
    if (StaticFiles::Owns(request.path)) return respond(page.Serve(request.method, request.path));
    const auto route = RouteOf(request.path);
    if (!route) return respond(Problem(404, "Not found", "no such resource: " + request.path));
    const std::string& method = request.method;
    // Parsed once for all routes below; a repeated parameter is an error rather than a silent
    // choice between two values.
    const auto query = QueryParameters(request.query);
    if (!query) return respond(Problem(400, "Bad query", "a bad %-escape or a parameter given twice"));

    // Checks the method and, when it is wrong, has already sent the 405 with its Allow header by
    // the time it returns false. Callers must then return without responding.
    auto only = [&](const char* allowed) {
      if (method == allowed) return true;
      Response r = Problem(405, "Method not allowed", method + " is not allowed here");
      r.headers.emplace_back("Allow", allowed);
      respond(std::move(r));
      return false;
    };

    // Must come before the tests on part, which is empty for this route.
    if (route->metrics) {
      if (only("GET")) respond(Response{200, "text/plain; version=0.0.4", Metrics(), {}, {}});
      return;
    }
    if (route->Is({"session"})) return desk.Handle(request, caller, respond);
    // Both routes use one function; the last argument selects CSV.
    if (route->Is({"audit"}) || route->Is({"audit.csv"})) {
      if (only("GET")) respond(AuditAnswer(trail, *query, route->part[0] == "audit.csv"));
      return;
    }
    if (route->Is({"users"})) {
      if (!only("GET")) return;
      QJsonArray list;
      // Copies just the name and the role into the answer; nothing else of an account leaves
      // through this route.
      for (const auto& u : gate.Accounts().Users())
        list.append(QJsonObject{{"name", QString::fromStdString(u.name)}, {"role", auth::RoleName(u.role)}});
      return respond(Json(200, Text(list)));
    }
    if (route->Is({"openapi.json"})) {
      if (only("GET")) respond(Json(200, OpenApiDocument()));
      return;
    }
    if (route->Is({"machines"})) {
      if (!only("GET")) return;
      QJsonArray list;
      for (const auto& m : pool.Machines()) list.append(MachineJson(m));
      return respond(Json(200, Text(list)));
    }
    if (route->Is({"jobs"})) {
      if (!only("GET")) return;
      QJsonArray list;
      for (const auto& j : pool.Jobs()) list.append(JobJson(j));
      return respond(Json(200, Text(list)));
    }
    if (route->Is({"jobs", "*"})) {
      // Looked up before the method is tested, so an unknown job is a 404 for every method.
      const auto job = pool.Job(route->part[1]);
      if (!job) return respond(Problem(404, "Not found", "no job " + route->part[1]));
      if (method == "GET") return respond(Json(200, Text(JobJson(*job))));
      if (method == "DELETE") {
        // The second access check for a cancel. NeedOf saw only the job's id, so the limit by the
        // machine's operators can be applied only now that the job tells its machine. Without this
        // an operator could cancel jobs on machines they may only view.
        Need need{true, auth::Role::Operator, "cancel", job->machine, job->deviceName};
        if (auto refused = gate.Check(request, caller, need)) return respond(std::move(*refused));
        // Cancel can fail because the job may end between the lookup and this call. Either outcome
        // is recorded before the answer is sent.
        const bool cancelled = pool.Cancel(job->id);
        audit::AuditRecord record;
        record.machine = job->machine;
        record.act = "cancel";
        record.result = cancelled ? "ok" : "failed";
        record.error = std::string("job ") + job->id + " (" + machines::JobKindName(job->kind) + ")" +
                       (cancelled ? "" : " had already ended");
        gate.Record(caller, std::move(record));
        if (!cancelled) return respond(Problem(409, "Job ended", "job " + job->id + " has already ended"));
        // Fetches the job again, because the copy taken above shows its state before the cancel.
        return respond(Json(202, Text(JobJson(*pool.Job(job->id)))));
      }
      // The method is neither GET nor DELETE at this point, so this call serves to send the 405.
      only("GET");
      return;
    }
    if (route->size() < 2 || route->part[0] != "machines")
      return respond(Problem(404, "Not found", "no such resource: " + request.path));
    const auto machine = MachineOf(*route);
    if (!machine) return respond(Problem(404, "Not found", "no machine named " + route->part[1]));
    // Refers into the local machine object, so it is valid only until this function returns.
    // Helpers that submit a job copy it into the JobRequest.
    const std::string& name = machine->name;

    if (route->Is({"machines", "*"})) {
      if (only("GET")) respond(Json(200, Text(MachineJson(*machine))));
      return;
    }
    if (route->Is({"machines", "*", "files"})) {
      if (only("GET")) ListFiles(name, *query, respond);
      return;
    }
    if (route->Is({"machines", "*", "files", "*"})) return OneFile(request, *route, name, *query, caller, respond);
    if (route->Is({"machines", "*", "backup"}) || route->Is({"machines", "*", "compare"}) ||
        route->Is({"machines", "*", "restore"})) {
      if (only("POST")) StartJob(route->part[2], name, request.body, caller, respond);
      return;
    }
    if (route->Is({"machines", "*", "archive"})) {
      if (only("GET")) respond(ArchiveFiles(name));
      return;
    }
    if (route->Is({"machines", "*", "history"})) {
      if (only("GET")) respond(History(name, *query));
      return;
    }
    if (route->Is({"machines", "*", "history", "*", "files", "*"})) {
      if (!only("GET")) return;
      const auto device = DeviceNameOfSegment(route->raw[5], NameUse::Read);
      if (!device) return respond(Problem(400, "Bad file name", "not a name the controller can hold"));
      // The archive stores files under local names, so the device name is translated before the
      // lookup in the commit.
      const auto data = archive::FileAtCommit(pool.ArchiveFolder(name), route->part[3],
                                              archive::LocalFileName(*device));
      if (!data) return respond(Problem(404, "Not found", "no such commit, or no such file in it"));
      return respond(Download(*device, *data));
    }
    if (route->Is({"machines", "*", "history", "*", "diff", "*"})) {
      if (only("GET")) Diff(name, *route, *query, respond);
      return;
    }
    respond(Problem(404, "Not found", "no such resource: " + request.path));
  }

  // A file of one commit against another commit's (to=COMMIT) or against
  // the controller's copy now (to=device, the default).
  void Diff(const std::string& machine, const Route& route, const std::map<std::string, std::string>& query,
            const Respond& respond) {
    const auto device = DeviceNameOfSegment(route.raw[5], NameUse::Read);
    if (!device) return respond(Problem(400, "Bad file name", "not a name the controller can hold"));
    const std::string folder = pool.ArchiveFolder(machine);
    const std::string local = archive::LocalFileName(*device);
    const std::string& from = route.part[3];
    // The older version is read first, so a wrong commit or file is refused without occupying the
    // controller with a fetch.
    const auto before = archive::FileAtCommit(folder, from, local);
    if (!before) return respond(Problem(404, "Not found", "no such commit, or no such file in it"));
    const std::string to = query.count("to") ? query.at("to") : "device";
    const std::string shown = DeviceText(*device).toStdString();
    // Captures copies, because for a device diff it runs in the job's callback, after Diff has
    // returned and its references are gone.
    auto answer = [shown, from, to](const std::string& a, const std::string& b) {
      if (!archive::IsText(a) || !archive::IsText(b))
        return Problem(422, "Not text", "the two versions are not both text programs");
      Response r;
      r.contentType = "text/x-diff; charset=iso-8859-1";
      // Labels each side with the first 12 characters of the commit and the file name, such as
      // "0123456789ab/P1.NC"; the controller's side has a fixed word instead of a commit.
      r.body = archive::UnifiedDiff(a, b, from.substr(0, 12) + "/" + shown, (to == "device" ? "q418" : to.substr(0, 12)) + "/" + shown);
      return r;
    };
    // Two commits can be compared from the archive alone, so this answer needs no job. It is also
    // the case that NeedOf leaves open to viewers.
    if (to != "device") {
      const auto after = archive::FileAtCommit(folder, to, local);
      if (!after) return respond(Problem(404, "Not found", "no such commit to compare with, or no such file in it"));
      return respond(answer(*before, *after));
    }
    // The service's own fetch for a view, not an act of the caller's: no record.
    JobRequest job;
    // requestedBy is left empty on purpose: ActRecorder::JobEnding returns early on that and
    // writes no record. Using ActOf here would put each viewed diff into the audit trail.
    job.kind = JobKind::Get;
    job.machine = machine;
    job.deviceName = *device;
    // The callback owns what it needs, the old version included, since the request's data may be
    // gone by the time the fetch ends.
    pool.Submit(job, [respond, answer, old = *before](const JobStatus& done) {
      if (done.state != JobState::Done) return respond(JobFailure(done));
      std::string now;
      if (FILE* f = std::fopen(done.resultFile.c_str(), "rb")) {
        char buf[8192];
        // Appends by the count read, not as a C string, so zero bytes survive and IsText judges
        // the real content.
        for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) now.append(buf, n);
        std::fclose(f);
      }
      respond(answer(old, now));
    });
  }

  // For data already in memory, such as a file taken from a commit; a file fetched from the
  // controller is answered through r.file instead.
  static Response Download(const std::string& deviceName, std::string data) {
    Response r;
    r.contentType = "application/octet-stream";
    r.body = std::move(data);
    r.headers.emplace_back("Content-Disposition", ContentDisposition(deviceName));
    return r;
  }

  void ListFiles(const std::string& machine, const std::map<std::string, std::string>& query,
                 const Respond& respond) {
    std::string sort = "name";
    if (const auto s = query.find("sort"); s != query.end()) sort = s->second;
    // Checked before the job is submitted, so a mistyped sort does not cost a listing of the
    // controller.
    if (sort != "name" && sort != "ext" && sort != "content")
      return respond(Problem(400, "Bad sort", "sort is name, ext or content"));
    // Mere presence turns descending order on, as in "?desc" or "desc=1"; the values "0" and
    // "false" turn it off.
    const bool desc = query.count("desc") && query.at("desc") != "0" && query.at("desc") != "false";
    JobRequest job;
    job.kind = JobKind::List;
    job.machine = machine;
    pool.Submit(job, [respond, sort, desc](const JobStatus& done) {
      if (done.state != JobState::Done) return respond(JobFailure(done));
      auto listing = done.listing;
      auto key = [&](const machines::ListedFile& f) {
        const auto dot = f.deviceName.find('.');
        const std::string ext = dot == std::string::npos ? "" : f.deviceName.substr(dot + 1);
        // The device name breaks ties, and the zero byte separates the two fields. It sorts below
        // any other character, so "N" comes before "NC" whatever names follow: "A.NC" has the key
        // "NC", a zero byte, "A.NC".
        if (sort == "ext") return ext + '\0' + f.deviceName;
        if (sort == "content") return f.content + '\0' + f.deviceName;
        return f.deviceName;
      };
      // Descending order swaps the operands instead of negating the result. Negation would call
      // equal entries less than each other, which std::stable_sort does not allow.
      std::stable_sort(listing.begin(), listing.end(),
                       [&](const auto& a, const auto& b) { return desc ? key(b) < key(a) : key(a) < key(b); });
      respond(Json(200, Text(ListingJson(listing))));
    });
  }

  // Reads, deletes or stores one file on the controller. Each method submits a job and the HTTP
  // answer waits for its end, so a success status means that the job is Done.
  void OneFile(const Request& request, const Route& route, const std::string& machine,
               const std::map<std::string, std::string>& query, const Caller& caller, const Respond& respond) {
    const std::string& method = request.method;
    const auto device =
        DeviceNameOfSegment(route.raw[3], method == "PUT" ? NameUse::Send : NameUse::Read);
    if (!device) return respond(Problem(400, "Bad file name", "not a name the controller can hold"));
    // Starts from ActOf, so the job carries the caller's name and address and is recorded when it
    // ends.
    JobRequest job = ActOf(caller);
    job.machine = machine;
    job.deviceName = *device;
    if (method == "GET") {
      job.kind = JobKind::Get;
      pool.Submit(job, [respond, name = *device](const JobStatus& done) {
        if (done.state != JobState::Done) return respond(JobFailure(done));
        Response r;
        r.contentType = "application/octet-stream";
        // Hands over the path of the job's result file instead of loading its content into memory.
        r.file = done.resultFile;
        r.headers.emplace_back("Content-Disposition", ContentDisposition(name));
        respond(std::move(r));
      });
      return;
    }
    if (method == "DELETE") {
      job.kind = JobKind::Delete;
      pool.Submit(job, [respond](const JobStatus& done) {
        if (done.state != JobState::Done) return respond(JobFailure(done));
        respond(Json(200, Text(JobJson(done))));
      });
      return;
    }
    if (method == "PUT") {
      job.kind = JobKind::Put;
      // The level used when the request has no verify parameter. A bad value is refused before the
      // rename below, while the upload is still the server's to remove.
      job.verify = archive::VerifyLevel::Name;
      if (const auto v = query.find("verify"); v != query.end()) {
        const auto level = VerifyOf(v->second);
        if (!level) return respond(Problem(400, "Bad verify", "verify is none, listing or readback"));
        job.verify = *level;
      }
      // The server removes its upload file after the answer; the job's copy
      // is the pool's to remove.
      job.localPath = request.bodyFile + ".put";
      // Renaming takes the upload out of reach of the server's clean-up. The suffix keeps the new
      // name in the same folder, so the rename does not cross file systems. An empty bodyFile is
      // tested first, as there is nothing to rename.
      if (request.bodyFile.empty() || std::rename(request.bodyFile.c_str(), job.localPath.c_str()) != 0)
        return respond(Problem(500, "Upload lost", "the uploaded body could not be kept"));
      pool.Submit(job, [respond](const JobStatus& done) {
        if (done.state != JobState::Done) return respond(JobFailure(done));
        respond(Json(201, Text(JobJson(done))));
      });
      return;
    }
    Response r = Problem(405, "Method not allowed", method + " is not allowed here");
    r.headers.emplace_back("Allow", "GET, PUT, DELETE");
    respond(std::move(r));
  }

  // A job a person asked for: recorded under their name, a backup's commit authored by them.
  static JobRequest ActOf(const Caller& caller) {
    JobRequest job;
    job.requestedBy = caller.user;
    job.address = caller.origin.address;
    return job;
  }

  // Starts a backup, compare or restore and answers 202 without waiting. The client follows the
  // job through the Location header, since these jobs can go over many files.
  void StartJob(const std::string& kind, const std::string& machine, const std::string& body,
                const Caller& caller, const Respond& respond) {
    QJsonObject options;
    // An empty body is valid and means that all options keep their defaults.
    if (!body.empty()) {
      QJsonParseError error{};
      const QJsonDocument doc = QJsonDocument::fromJson(QByteArray::fromStdString(body), &error);
      if (error.error != QJsonParseError::NoError || !doc.isObject())
        return respond(Problem(400, "Bad body", "the body is not a JSON object"));
      options = doc.object();
    }
    JobRequest job = ActOf(caller);
    job.machine = machine;
    // Restore is the fallback of this choice, so the caller must pass one of the three known
    // words; Handle's route test ensures that.
    job.kind = kind == "backup" ? JobKind::Backup : kind == "compare" ? JobKind::Compare : JobKind::Restore;
    // The fields each kind accepts, with their JSON types. A new option must be added here as well
    // as read below, or requests that use it are refused.
    const std::map<std::string, QJsonValue::Type> allowed =
        job.kind == JobKind::Restore
            ? std::map<std::string, QJsonValue::Type>{{"deleteExtra", QJsonValue::Bool},
                                                      {"force", QJsonValue::Bool},
                                                      {"verify", QJsonValue::String}}
        : job.kind == JobKind::Compare ? std::map<std::string, QJsonValue::Type>{{"diffs", QJsonValue::Bool}}
                                       : std::map<std::string, QJsonValue::Type>{};
    // Refuses instead of ignoring, so that a misspelt option cannot quietly start a different job.
    // {"force": "yes"} fails on its type, and {"diffs": true} fails for a backup because that kind
    // accepts no fields.
    for (auto it = options.begin(); it != options.end(); ++it) {
      const auto a = allowed.find(it.key().toStdString());
      if (a == allowed.end() || it.value().type() != a->second)
        return respond(Problem(400, "Bad body", "unknown or mistyped field \"" + it.key().toStdString() + "\""));
    }
    // Options that do not belong to this kind were refused above, so for them these lines read the
    // default, false.
    job.deleteExtra = options.value("deleteExtra").toBool(false);
    job.force = options.value("force").toBool(false);
    job.diffs = options.value("diffs").toBool(false);
    // Without the field, verify keeps the value a new JobRequest starts with.
    if (options.contains("verify")) {
      const auto level = VerifyOf(options.value("verify").toString().toStdString());
      if (!level) return respond(Problem(400, "Bad body", "verify is none, listing or readback"));
      job.verify = *level;
    }
    const auto id = pool.Submit(job);
    if (!id) return respond(Problem(404, "Not found", "no machine named " + machine));
    Response r = Json(202, Text(JobJson(*pool.Job(*id))));
    r.headers.emplace_back("Location", "/api/v1/jobs/" + *id);
    respond(std::move(r));
  }

  // Joins two sources: the manifest says what the archive holds, and the last finished compare
  // says how each file stood against the controller at that time.
  Response ArchiveFiles(const std::string& machine) const {
    const std::string folder = pool.ArchiveFolder(machine);
    // Stays empty when ReadManifest finds none. The answer is then still a 200, with no files and
    // a null backedUpAt.
    std::optional<archive::Manifest> manifest;
    try {
      manifest = archive::ReadManifest(folder);
    } catch (const std::exception& e) {
      return Problem(500, "Damaged manifest", e.what());
    }
    // The newest finished compare of this machine says how each file stands.
    std::map<std::string, std::string> status;
    std::string comparedAt;
    // Takes the first match and stops, so "newest" relies on pool.Jobs() listing newer jobs first.
    for (const auto& job : pool.Jobs()) {
      if (job.machine != machine || job.kind != JobKind::Compare || job.state != JobState::Done) continue;
      comparedAt = job.endedAt;
      for (const auto& row : job.rows) status[row.deviceName] = RowStatusName(row.status);
      break;
    }
    QJsonArray files;
    if (manifest) {
      for (const auto& e : manifest->files) {
        // A file the compare did not mention gets a null status rather than a guess; the same
        // holds for all files when no compare has finished.
        const auto s = status.find(e.deviceName);
        files.append(QJsonObject{{"name", DeviceText(e.deviceName)},
                                 {"localName", QString::fromStdString(e.localName)},
                                 {"size", static_cast<double>(e.size)},
                                 {"sha256", QString::fromStdString(e.sha256)},
                                 {"content", DeviceText(e.content)},
                                 {"verified", e.verified},
                                 {"status", s == status.end() ? QJsonValue() : QJsonValue(QString::fromStdString(s->second))}});
      }
    }
    return Json(200, Text(QJsonObject{
                         {"machine", QString::fromStdString(machine)},
                         {"backedUpAt", manifest ? QJsonValue(QString::fromStdString(manifest->date)) : QJsonValue()},
                         {"comparedAt", comparedAt.empty() ? QJsonValue() : QJsonValue(QString::fromStdString(comparedAt))},
                         {"files", files}}));
  }

  Response History(const std::string& machine, const std::map<std::string, std::string>& query) const {
    std::size_t limit = 100;
    if (const auto l = query.find("limit"); l != query.end()) {
      // Only digits, and at most four of them, so std::stoul below can neither throw nor overflow.
      if (l->second.empty() || l->second.size() > 4 || l->second.find_first_not_of("0123456789") != std::string::npos)
        return Problem(400, "Bad limit", "limit is a number of commits, 1 to 9999");
      limit = std::stoul(l->second);
    }
    std::vector<archive::LogEntry> log;
    try {
      // The limit is passed down, so the log is cut off while being read and not afterwards.
      log = archive::ReadLog(pool.ArchiveFolder(machine), limit);
    } catch (const std::exception& e) {
      return Problem(500, "History unreadable", e.what());
    }
    QJsonArray commits;
    for (const auto& e : log) {
      QJsonArray changed;
      for (const auto& p : e.changed) changed.append(QString::fromStdString(p));
      commits.append(QJsonObject{{"commit", QString::fromStdString(e.commit)},
                                 {"time", QString::fromStdString(e.time)},
                                 {"author", QString::fromStdString(e.author)},
                                 {"message", QString::fromStdString(e.message)},
                                 {"files", changed}});
    }
    return Json(200, Text(commits));
  }

  // Writes the Prometheus text format by hand: HELP and TYPE lines first, then one line per
  // sample. Used for the /metrics route and for MetricsText.
  std::string Metrics() const {
    std::string out;
    out += "# HELP q418_machine_up Whether the machine's port is open and its controller answers.\n";
    out += "# TYPE q418_machine_up gauge\n";
    for (const auto& m : pool.Machines()) {
      // A busy machine is working on a job, so it counts as up just like one that is ready.
      const bool up = m.state == machines::MachineState::Ready || m.state == machines::MachineState::Busy;
      out += "q418_machine_up{machine=\"" + LabelValue(m.name) + "\"} " + (up ? "1" : "0") + "\n";
    }
    std::map<std::string, int> jobs;
    // The finished label text is the map key, so jobs of the same kind and state add up: three of
    // them give one line with the value 3. A pair without jobs has no line.
    for (const auto& j : pool.Jobs())
      ++jobs["kind=\"" + std::string(machines::JobKindName(j.kind)) + "\",state=\"" + machines::JobStateName(j.state) + "\""];
    out += "# HELP q418_jobs Jobs the service knows, by kind and state.\n# TYPE q418_jobs gauge\n";
    for (const auto& [labels, n] : jobs) out += "q418_jobs{" + labels + "} " + std::to_string(n) + "\n";
    out += "# HELP q418_http_requests_total Requests answered by the API.\n# TYPE q418_http_requests_total counter\n";
    out += "q418_http_requests_total " + std::to_string(requests.load()) + "\n";
    // Appended unchanged, so the function must deliver complete lines in the same format.
    if (extraMetrics) out += extraMetrics();
    return out;
  }

  // Escapes the backslash, the double quote and the line feed, as the format requires inside label
  // values: a"b becomes a\"b. An unescaped quote would end the label early and make the output
  // unreadable to the scraper.
  static std::string LabelValue(const std::string& text) {
    std::string out;
    for (const char c : text) {
      if (c == '\\' || c == '"') out += '\\';
      if (c == '\n') {
        out += "\\n";
        continue;
      }
      out += c;
    }
    return out;
  }
};

Api::Api(machines::MachinePool& pool, std::filesystem::path webRoot, AccessGate& gate, audit::AuditTrail& trail,
         std::function<std::string()> extraMetrics)
    : impl_(std::make_unique<Impl>(pool, std::move(webRoot), gate, trail, std::move(extraMetrics))) {}
Api::~Api() = default;

std::variant<BodyPolicy, Response> Api::OnHeader(const Request& request) { return impl_->Admit(request); }

void Api::OnRequest(Request request, Respond respond) { impl_->Handle(request, respond); }

// Nothing returned means the socket may open. Any signed-in role is enough, so the gate's role
// check is not used here.
std::optional<Response> Api::OnWebSocket(const Request& request) {
  if (impl_->gate.NoAccounts()) return impl_->gate.SetupAnswer(request);
  const Caller caller = impl_->gate.Identify(request);
  if (!caller.SignedIn()) return Problem(401, "Not signed in", "the event stream needs a session or an API token");
  // A page of another site may open a WebSocket with the user's cookie:
  // only the service's own page may (an API client sends no Origin).
  const auto origin = request.Header("origin");
  const auto host = request.Header("host");
  // A browser attaches the cookie by itself but not an API token, so a caller known by token skips
  // the origin test.
  if (origin && !caller.byToken) {
    const auto scheme = origin->find("://");
    if (!host || scheme == std::string::npos || origin->substr(scheme + 3) != *host)
      return Problem(403, "Foreign origin", "the event stream is for the service's own page");
  }
  return std::nullopt;
}

// Gives the same text as the route, but without an access check and without adding to the request
// count.
std::string Api::MetricsText() const { return impl_->Metrics(); }

}  // namespace q418::service::api
