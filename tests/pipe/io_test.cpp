// The overlapped pipe listener and connection under Wine: deadlines, a
// close that wakes a pending read or accept, end of stream, the pipe's
// access list and handle hygiene.
#include <windows.h>

#include <aclapi.h>
#include <sddl.h>

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "common/utf.h"
#include "pipe/helper.h"
#include "pipe/listener.h"
#include "support/win_support.h"
#include "win/client.h"

namespace quillon {
namespace {

using namespace std::chrono_literals;
using clock_ = std::chrono::steady_clock;

std::string pipeName() { return R"(\\.\pipe\)" + testing::uniqueName("quillon-io"); }

struct pair_ {
  std::unique_ptr<pipeListener> ln;
  std::shared_ptr<pipeConn> server;
  std::unique_ptr<pipeConn> client;
};

pair_ connectPair(const std::string& name) {
  pair_ p;
  auto ln = pipeListener::listen(name, pipeSddl(selfSID()));
  EXPECT_TRUE(ln) << (ln ? "" : ln.error().message());
  if (!ln) return p;
  p.ln = std::move(*ln);
  auto accepted = std::async(std::launch::async, [&] { return p.ln->accept(); });
  auto c = dialPipe(name, 2000ms);
  EXPECT_TRUE(c) << (c ? "" : c.error().message());
  auto s = accepted.get();
  EXPECT_TRUE(s) << (s ? "" : s.error().message());
  if (c) p.client = std::move(*c);
  if (s) p.server = std::move(*s);
  return p;
}

std::string readAll(ByteReader& r) {
  std::string out;
  char buf[4096];
  while (true) {
    auto n = r.read(buf, sizeof buf);
    if (!n) break;
    out.append(buf, *n);
  }
  return out;
}

TEST(PipeConn, RoundTripAndReplySurvivesServerClose) {
  auto p = connectPair(pipeName());
  ASSERT_TRUE(p.server && p.client);
  ASSERT_FALSE(p.client->write("{\"cmd\":\"version\"}\n{\"cmd\":\"stop\"}\n"));
  // Byte mode: both lines arrive as one stream, split only by line feeds.
  LineReader lr(*p.server);
  auto l1 = lr.readLine();
  auto l2 = lr.readLine();
  ASSERT_TRUE(l1 && l2);
  EXPECT_EQ(*l1, "{\"cmd\":\"version\"}\n");
  EXPECT_EQ(*l2, "{\"cmd\":\"stop\"}\n");
  // The helper writes its reply and closes at once; the client must still
  // get the whole reply, then a clean end.
  ASSERT_FALSE(p.server->write("{\"ok\":true}\n"));
  p.server->close();
  EXPECT_EQ(readAll(*p.client), "{\"ok\":true}\n");
  char b[4];
  auto end = p.client->read(b, sizeof b);
  ASSERT_FALSE(end);
  EXPECT_TRUE(end.error().is(errEndOfStream)) << end.error().message();
}

TEST(PipeConn, ReadDeadline) {
  const std::string name = pipeName();
  auto p = connectPair(name);
  ASSERT_TRUE(p.server && p.client);
  p.server->setReadDeadline(clock_::now() + 300ms);
  const auto t0 = clock_::now();
  char buf[16];
  auto r = p.server->read(buf, sizeof buf);
  const auto took = clock_::now() - t0;
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(errReadTimeout));
  EXPECT_EQ(r.error().message(), "read " + name + ": i/o timeout");
  EXPECT_GE(took, 290ms);
  EXPECT_LT(took, 3s);

  // Data that arrives before the deadline is read; removing the deadline
  // lets a later read wait as long as it takes.
  p.server->setReadDeadline(clock_::now() + 5s);
  ASSERT_FALSE(p.client->write("x"));
  auto got = p.server->read(buf, sizeof buf);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, 1u);
  p.server->setReadDeadline(std::nullopt);
  std::thread late([&] {
    std::this_thread::sleep_for(400ms);
    (void)p.client->write("y");
  });
  got = p.server->read(buf, sizeof buf);
  late.join();
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(buf[0], 'y');
}

TEST(PipeConn, CloseWakesPendingRead) {
  auto p = connectPair(pipeName());
  ASSERT_TRUE(p.server && p.client);
  auto pending = std::async(std::launch::async, [&] {
    char buf[16];
    return p.server->read(buf, sizeof buf);
  });
  ASSERT_EQ(pending.wait_for(200ms), std::future_status::timeout) << "read returned without data";
  const auto t0 = clock_::now();
  p.server->close();
  ASSERT_EQ(pending.wait_for(3s), std::future_status::ready) << "close did not wake the read";
  auto r = pending.get();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(errConnClosed)) << r.error().message();
  EXPECT_LT(clock_::now() - t0, 3s);
  EXPECT_EQ(p.server->handle(), nullptr);
  char b[1];
  auto after = p.server->read(b, 1);
  ASSERT_FALSE(after);
  EXPECT_TRUE(after.error().is(errConnClosed));
  EXPECT_TRUE(p.server->write("z").is(errConnClosed));
  // The client sees the server gone.
  auto c = p.client->read(b, 1);
  ASSERT_FALSE(c);
  EXPECT_TRUE(c.error().is(errEndOfStream)) << c.error().message();
}

TEST(PipeConn, ClientCloseIsEndOfStream) {
  auto p = connectPair(pipeName());
  ASSERT_TRUE(p.server && p.client);
  ASSERT_FALSE(p.client->write("partial line"));
  p.client->close();
  LineReader lr(*p.server);
  auto l = lr.readLine();
  ASSERT_FALSE(l);
  EXPECT_TRUE(l.error().is(errEndOfStream)) << l.error().message();
}

TEST(PipeListener, CloseWakesAcceptAndRefusesNewClients) {
  const std::string name = pipeName();
  auto ln = pipeListener::listen(name, pipeSddl(selfSID()));
  ASSERT_TRUE(ln) << ln.error().message();
  auto pending = std::async(std::launch::async, [&] { return (*ln)->accept(); });
  ASSERT_EQ(pending.wait_for(200ms), std::future_status::timeout);
  (*ln)->close();
  ASSERT_EQ(pending.wait_for(3s), std::future_status::ready) << "close did not wake accept";
  auto r = pending.get();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(errListenerClosed));
  EXPECT_TRUE((*ln)->accept().error().is(errListenerClosed));
  auto c = dialPipe(name, 0ms);
  EXPECT_FALSE(c) << "a client connected after the listener was closed";
}

TEST(PipeListener, ServesClientsOneAfterAnother) {
  const std::string name = pipeName();
  auto ln = pipeListener::listen(name, pipeSddl(selfSID()));
  ASSERT_TRUE(ln) << ln.error().message();
  // Two clients connect before anything is accepted: the second finds the
  // instance that went up when the first was accepted (or waits for it).
  auto acceptor = std::async(std::launch::async, [&] {
    std::vector<std::shared_ptr<pipeConn>> out;
    for (int i = 0; i < 3; ++i) {
      auto c = (*ln)->accept();
      if (!c) break;
      out.push_back(std::move(*c));
    }
    return out;
  });
  std::vector<std::unique_ptr<pipeConn>> clients;
  for (int i = 0; i < 3; ++i) {
    auto c = dialPipe(name, 3000ms);
    ASSERT_TRUE(c) << c.error().message();
    clients.push_back(std::move(*c));
  }
  auto servers = acceptor.get();
  ASSERT_EQ(servers.size(), 3u);
  for (int i = 0; i < 3; ++i) {
    ASSERT_FALSE(clients[i]->write(std::to_string(i)));
  }
  // Each server end is connected to exactly one of the clients.
  std::set<char> seen;
  for (auto& s : servers) {
    char b;
    auto n = s->read(&b, 1);
    ASSERT_TRUE(n) << n.error().message();
    seen.insert(b);
  }
  EXPECT_EQ(seen, (std::set<char>{'0', '1', '2'}));
  (*ln)->close();
}

TEST(PipeListener, AccessList) {
  const std::string name = pipeName();
  const std::string self = selfSID();
  auto ln = pipeListener::listen(name, pipeSddl(self));
  ASSERT_TRUE(ln) << ln.error().message();
  auto c = dialPipe(name, 2000ms);
  ASSERT_TRUE(c) << c.error().message();
  PSECURITY_DESCRIPTOR sd = nullptr;
  const DWORD rc = GetSecurityInfo((*c)->handle(), SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr,
                                   nullptr, nullptr, &sd);
  ASSERT_EQ(rc, ERROR_SUCCESS);
  LPWSTR text = nullptr;
  ASSERT_TRUE(ConvertSecurityDescriptorToStringSecurityDescriptorW(sd, SDDL_REVISION_1, DACL_SECURITY_INFORMATION,
                                                                   &text, nullptr));
  const std::string sddl = fromWide(text);
  LocalFree(text);
  LocalFree(sd);
  // Protected, and exactly the four entries: full control for LocalSystem,
  // Administrators and the helper's account; read/write without instance
  // creation for interactive users.
  EXPECT_EQ(sddl.rfind("D:P", 0), 0u) << sddl;
  EXPECT_NE(sddl.find("(A;;GA;;;SY)"), std::string::npos) << sddl;
  EXPECT_NE(sddl.find("(A;;GA;;;BA)"), std::string::npos) << sddl;
  EXPECT_NE(sddl.find("(A;;0x12019b;;;IU)"), std::string::npos) << sddl;
  EXPECT_NE(sddl.find(";;;" + self + ")"), std::string::npos) << sddl;
  (*ln)->close();
}

TEST(PipeConn, NoHandlesLeftBehind) {
  const std::string name = pipeName();
  auto ln = pipeListener::listen(name, pipeSddl(selfSID()));
  ASSERT_TRUE(ln) << ln.error().message();
  auto cycle = [&] {
    auto accepted = std::async(std::launch::async, [&] { return (*ln)->accept(); });
    auto c = dialPipe(name, 2000ms);
    auto s = accepted.get();
    ASSERT_TRUE(c && s);
    ASSERT_FALSE((*c)->write("hello\n"));
    (*s)->setReadDeadline(clock_::now() + 2s);
    char b[16];
    ASSERT_TRUE((*s)->read(b, sizeof b));
    // One read left pending and woken by the close, one timed out.
    auto waiter = std::async(std::launch::async, [&] { return (*s)->read(b, sizeof b); });
    std::this_thread::sleep_for(20ms);
    (*s)->close();
    (void)waiter.get();
    (*c)->setReadDeadline(clock_::now() + 10ms);
    (void)(*c)->read(b, sizeof b);
  };
  for (int i = 0; i < 3; ++i) cycle();  // warm up lazily created system objects
  const long before = static_cast<long>(testing::handleCount());
  ASSERT_GT(before, 0);
  constexpr int cycles = 20;
  for (int i = 0; i < cycles; ++i) cycle();
  // A leak on any path costs at least one handle per cycle. The threading
  // runtime may still make an object once on first contention, so a small
  // constant rise is not a leak.
  const long after = static_cast<long>(testing::handleCount());
  EXPECT_LT(after - before, 3) << before << " -> " << after << " after " << cycles << " cycles";
  (*ln)->close();
}

}  // namespace
}  // namespace quillon
