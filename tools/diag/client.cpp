/*
 * Turns the command line into one request, sends it as a single JSON line over the helper's pipe,
 * and passes each reply line to `print` until the stream ends. runDiag owns the connection and
 * judges success by the first reply only. For start, it hands out a stop function that writes on
 * the same connection while the read loop is still running.
 */
#include "client.h"

#include <chrono>
#include <mutex>

#include <nlohmann/json.hpp>

#include "common/json.h"
#include "pipe/conn.h"

namespace quillon {

const char* const diagUsage =
    "usage: quillon-tun-diag [--pipe <name>] version | status | stop | cleanup | start <core> <home> <config>\n";

Result<diagOptions> parseDiagArgs(const std::vector<std::string>& args) {
  diagOptions o;
  std::size_t i = 0;
  // Repeated --pipe options are allowed and the last one wins: --pipe a --pipe b status dials b.
  while (i < args.size() && args[i] == "--pipe") {
    if (i + 1 >= args.size()) return fail("--pipe needs a value");
    o.pipe = args[i + 1];
    i += 2;
  }
  if (i >= args.size()) return fail("no command given");
  const std::string& cmd = args[i++];
  if (cmd == "start") {
    // Exactly three arguments must follow start, which keeps the reads of args[i] to args[i + 2]
    // in range.
    if (args.size() - i != 3) return fail("start needs <core> <home> <config>");
    o.req = request{cmd, args[i], args[i + 1], args[i + 2]};
    return o;
  }
  if (cmd != "version" && cmd != "status" && cmd != "stop" && cmd != "cleanup") {
    return fail("unknown command " + cmd);
  }
  if (i != args.size()) return fail("unexpected argument " + args[i]);
  o.req.cmd = cmd;
  return o;
}

std::string encodeRequest(const request& r) {
  JsonObjectWriter w;
  w.string("cmd", r.cmd);
  // Empty paths are left out, so commands other than start send only cmd.
  if (!r.core.empty()) w.string("core", r.core);
  if (!r.home.empty()) w.string("home", r.home);
  if (!r.config.empty()) w.string("config", r.config);
  return w.finish() + "\n";
}

namespace {

bool replyOk(std::string_view line) {
  try {
    const auto j = nlohmann::json::parse(line);
    return j.is_object() && j.contains("ok") && j["ok"] == true;
  } catch (const std::exception&) {
    return false;
  }
}

std::string_view chomp(std::string_view s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

}  // namespace

int runDiag(const diagOptions& o, const std::function<void(std::string_view)>& print,
            const std::function<void(std::string_view)>& printErr,
            const std::function<void(std::function<void()> stop)>& onSession) {
  auto conn = dialPipe(o.pipe, std::chrono::milliseconds(o.connectWaitMs));
  if (!conn) {
    printErr("error: " + conn.error().message() + "\n");
    return 1;
  }
  std::shared_ptr<pipeConn> c = std::move(*conn);
  if (Error e = c->write(encodeRequest(o.req))) {
    printErr("error: " + e.message() + "\n");
    return 1;
  }
  LineReader reader(*c, 1 << 20);
  bool first = true;
  bool ok = false;
  while (true) {
    auto line = reader.readLine();
    if (!line) {
      // End of stream is the normal finish after the helper closes, so only other read errors are
      // printed.
      if (!line.error().is(errEndOfStream)) printErr("error: " + line.error().message() + "\n");
      break;
    }
    const std::string_view text = chomp(*line);
    print(std::string(text) + "\n");
    if (first) {
      first = false;
      // Only the first line decides the exit code; later lines, such as session events, are
      // printed but not judged.
      ok = replyOk(text);
      // The stop lambda captures its own shared_ptr, so the connection outlives runDiag for any
      // handler still holding a copy.
      if (o.req.cmd == "start" && ok && onSession) {
        // Writing happens beside the reading; the connection allows one of each.
        onSession([c] { c->write("{\"cmd\":\"stop\"}\n"); });
      }
    }
  }
  // Passing nullptr clears the session, so a later Ctrl+C finds nothing to stop.
  if (onSession) onSession(nullptr);
  c->close();
  return ok ? 0 : 1;
}

}  // namespace quillon
