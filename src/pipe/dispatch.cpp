// Serving one pipe connection: the request line, the client's identity, the
// command and its one-line reply.
#include <chrono>

#include "cmd/identity.h"
#include "common/format.h"
#include "common/log.h"
#include "core/jobs.h"
#include "pipe/helper.h"
#include "pipe/rules.h"
#include "win/client.h"

namespace quillon {

namespace {

message errorMessage(const std::string& text) {
  message m;
  m.error = text;
  return m;
}

}  // namespace

void helper::handle(std::shared_ptr<pipeConn> conn) {
  // The connection is closed on every path, after the client's token.
  struct closer {
    pipeConn& c;
    ~closer() { c.close(); }
  } closeConn{*conn};

  HANDLE h = conn->handle();
  if (h == nullptr) return;

  conn->setReadDeadline(pipeConn::clock::now() + requestReadTimeout);
  LineReader reader(*conn, 65536);

  auto req = readRequest(reader);
  if (!req) {
    if (!req.error().is(errEndOfStream)) writeMsg(*conn, errorMessage(req.error().message()));
    return;
  }

  auto identified = identifyClient(h);
  if (!identified) {
    logf("cannot identify client: %s", identified.error().message().c_str());
    writeMsg(*conn, errorMessage("cannot identify client: " + identified.error().message()));
    return;
  }
  client cl = std::move(*identified);
  struct tokenCloser {
    client& c;
    ~tokenCloser() { c.close(); }
  } closeToken{cl};

  message reply;
  const std::string& cmd = req->cmd;
  if (cmd == "version") {
    reply.ok = true;
    reply.version = fullVersion();
    reply.authorized = mayStartCores(cl.elevated, cl.admin, cl.sid, allowedUsers);
    reply.appVersion = appVersion;
  } else if (cmd == "status") {
    const auto [running, pid] = statusFor(cl.sid);
    reply.ok = true;
    reply.running = running;
    reply.pid = pid;
  } else if (cmd == "stop") {
    stopFor(cl.sid);
    reply.ok = true;
  } else if (cmd == "cleanup") {
    // The lock is held across reading the current pid and the sweep, so a
    // core launched in between can never be taken for a stray one.
    std::vector<std::uint32_t> killed;
    {
      std::lock_guard<std::mutex> lock(mu);
      const std::uint32_t spare = core ? static_cast<std::uint32_t>(core->pid) : 0;
      killed = killStrayCores(cl.sid, spare);
    }
    reply.ok = true;
    reply.killed = static_cast<std::int32_t>(killed.size());
  } else if (cmd == "start") {
    startSession(*conn, reader, cl, *req);
    return;
  } else {
    reply = errorMessage("unknown command");
  }
  // A reply that cannot be written has nobody to tell.
  writeMsg(*conn, reply);
}

void helper::startSession(pipeConn& conn, LineReader& /*reader*/, client& cl, const request& req) {
  if (!mayStartCores(cl.elevated, cl.admin, cl.sid, allowedUsers)) {
    logf("start rejected (account not authorized) pid=%u sid=%s", cl.pid, cl.sid.c_str());
    writeMsg(conn, errorMessage(notAuthorizedText));
    return;
  }
  if (Error e = validateStart(req)) {
    logf("start rejected for pid=%u: %s", cl.pid, e.message().c_str());
    writeMsg(conn, errorMessage(e.message()));
    return;
  }
  // The core launch comes with the core supervisor; until then an admitted
  // start fails the way a failed launch does.
  const Error e("starting cores is not available in this build");
  logf("start failed for pid=%u: %s", cl.pid, e.message().c_str());
  writeMsg(conn, errorMessage(e.message()));
}

}  // namespace quillon
