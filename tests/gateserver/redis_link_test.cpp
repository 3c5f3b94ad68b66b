// The Redis link against a real redis-server: binary-safe commands, scripts,
// recovery after the server restarts, pub/sub; and the options that pick Redis.
#include "gateserver/redis_link.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdio>
#include <mutex>

#include "../support/redis_server.h"
#include "gateserver/config.h"

namespace px::gate {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;

// Retries `fn` until it stops throwing RedisError or the time is up.
template <typename Fn>
auto Eventually(Fn fn, std::chrono::seconds limit = 10s) {
  // The deadline is fixed once. Only RedisError is retried, every 20 ms; any other exception
  // passes through at once, and after the deadline the last RedisError is rethrown. The return
  // type follows fn, so void lambdas work too.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    try {
      return fn();
    } catch (const RedisError&) {
      if (std::chrono::steady_clock::now() > deadline)
        throw;
      std::this_thread::sleep_for(20ms);
    }
  }
}

// The table shows the defaults (port 6379, db 0, empty password), IPv6 hosts in brackets, and
// refusals for other schemes including rediss, a missing host, port 0 or 70000, and a non-numeric
// db.
TEST(RedisLink, ParsesUrls) {
  const struct {
    const char* url;
    bool ok;
    const char* host;
    int port, db;
    const char* password;
  } cases[] = {
      {"redis://127.0.0.1:7000", true, "127.0.0.1", 7000, 0, ""},
      {"redis://cache", true, "cache", 6379, 0, ""},
      {"redis://:s3cret@cache:7000/2", true, "cache", 7000, 2, "s3cret"},
      {"redis://[::1]:7001/", true, "::1", 7001, 0, ""},
      {"http://cache:6379", false, "", 0, 0, ""},
      {"redis://", false, "", 0, 0, ""},
      {"redis://cache:0", false, "", 0, 0, ""},
      {"redis://cache:70000", false, "", 0, 0, ""},
      {"redis://cache/x", false, "", 0, 0, ""},
      {"rediss://cache", false, "", 0, 0, ""},
  };
  for (const auto& c : cases) {
    auto a = ParseRedisUrl(c.url);
    ASSERT_EQ(a.has_value(), c.ok) << c.url;
    if (!a)
      continue;
    EXPECT_EQ(a->host, c.host) << c.url;
    EXPECT_EQ(a->port, c.port) << c.url;
    EXPECT_EQ(a->db, c.db) << c.url;
    EXPECT_EQ(a->password, c.password) << c.url;
    // Describe() must never contain the password, including in the one case that has one.
    EXPECT_EQ(a->Describe().find("s3cret"), std::string::npos);
  }
}

TEST(RedisLink, CommandsAreBinarySafeAndScriptsSurviveAFlush) {
  testing::TestRedis redis;
  RedisLink link(redis.Url());
  link.Ping();
  // Bytes that a formatted command would misread: NUL, CR LF, a format directive, a space.
  const std::string key = "px:test:a b\r\n%s"s;
  // The s suffix keeps all 11 bytes, including the leading NUL; built from a plain const char*,
  // the string would be empty.
  const std::string value = "\0\x01\xff\r\n%d end"s;
  EXPECT_EQ(link.Command({"SET", key, value}).str, "OK");
  const RedisReply got = link.Command({"GET", key});
  EXPECT_EQ(got.type, RedisReply::Type::String);
  EXPECT_EQ(got.str, value);
  EXPECT_TRUE(link.Command({"GET", "px:test:none"}).IsNil());

  // Pipeline replies come back in command order: RPUSH of two values to a new list answers 2, and
  // LRANGE 0 -1 returns the whole list.
  const auto replies = link.Pipeline({{"RPUSH", "px:test:l", "x", "y"}, {"LRANGE", "px:test:l", "0", "-1"}});
  ASSERT_EQ(replies.size(), 2u);
  EXPECT_EQ(replies[0].integer, 2);
  ASSERT_EQ(replies[1].elements.size(), 2u);
  EXPECT_EQ(replies[1].elements[1].str, "y");

  const RedisScript append("return redis.call('APPEND', KEYS[1], ARGV[1])");
  // The value is 11 bytes, so APPEND of "!" answers 12; each later append adds one (13, 14, 15).
  EXPECT_EQ(link.Eval(append, {key}, {"!"}).integer, 12);
  link.Command({"SCRIPT", "FLUSH"});  // the server forgets it: EVALSHA falls back to EVAL
  EXPECT_EQ(link.Eval(append, {key}, {"!"}).integer, 13);

  // Libraries: loaded on first call and again after the server forgot them; two builds' libraries
  // with a function of the same name live side by side, each calling its own code.
  const RedisLibrary one("px_t",
                         "register('f', function(keys, args) return redis.call('APPEND', keys[1], args[1]) end)");
  const RedisLibrary two("px_t", "register('f', function(keys, args) return 'two' end)");
  // Both libraries declare the name px_t but get different Name()s, which is what lets them be
  // loaded side by side.
  EXPECT_NE(one.Name(), two.Name());
  EXPECT_EQ(link.Call(one, "f", {key}, {"!"}).integer, 14);
  EXPECT_EQ(link.Call(two, "f", {}, {}).str, "two");
  link.Command({"FUNCTION", "FLUSH"});
  EXPECT_EQ(link.Call(one, "f", {key}, {"!"}).integer, 15);
  EXPECT_EQ(link.Call(two, "f", {}, {}).str, "two");
  // After the flush and the reloads, exactly the two libraries are present.
  EXPECT_EQ(link.Command({"FUNCTION", "LIST"}).elements.size(), 2u);

  // A refused command is an error reply, not an unreachable server, and does not echo the value.
  try {
    // INCR on a value that is not an integer is refused by the server itself.
    link.Command({"INCR", key});
    FAIL() << "INCR of a non-number succeeded";
  } catch (const RedisError& e) {
    EXPECT_FALSE(e.Unreachable());
    EXPECT_EQ(std::string(e.what()).find("%d end"), std::string::npos) << e.what();
  }
  try {
    link.Command({"NOSUCHCOMMAND", "secret-value"});
    FAIL();
  } catch (const RedisError& e) {
    EXPECT_EQ(std::string(e.what()).find("secret-value"), std::string::npos) << e.what();
  }
  link.Ping();  // the connection that carried the errors is still good
}

TEST(RedisLink, RecoversAfterRestartAndOutage) {
  testing::TestRedis redis;
  RedisLink link(redis.Url());
  link.Command({"SET", "px:test:k", "1"});
  // Pooled connections die with the server; the first command after a restart still works.
  redis.Restart();
  EXPECT_TRUE(link.Command({"GET", "px:test:k"}).IsNil());  // no persistence in this test

  // With the server killed, the error must be marked unreachable and name the address it tried.
  redis.Kill();
  try {
    link.Ping();
    FAIL() << "PING answered by a killed server";
  } catch (const RedisError& e) {
    EXPECT_TRUE(e.Unreachable());
    EXPECT_NE(std::string(e.what()).find("127.0.0.1:" + std::to_string(redis.Port())), std::string::npos);
  }
  // The restarted server may not accept connections yet, so the ping is retried.
  redis.Start();
  Eventually([&] { link.Ping(); });
  // INCR of a missing key answers 1, which shows that the restarted server started empty.
  EXPECT_EQ(link.Command({"INCR", "px:test:n"}).integer, 1);
}

TEST(RedisLink, AppendOnlyServerKeepsDataOverARestart) {
  testing::TestRedis redis(testing::TestRedis::Options{.appendOnly = true});
  RedisLink link(redis.Url());
  link.Command({"SET", "px:test:k", "kept"});
  redis.Restart();
  // The append-only server may answer only after it has finished loading, so the read is retried.
  EXPECT_EQ(Eventually([&] { return link.Command({"GET", "px:test:k"}); }).str, "kept");
}

// A callback that does slow work learns whether messages are queued behind it.
TEST(RedisSubscriber, TellsACallbackWhetherMoreMessagesWait) {
  testing::TestRedis redis;
  RedisLink link(redis.Url());
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::pair<std::string, bool>> got;  // payload, backlogged
  RedisSubscriber sub(redis.Url());
  sub.Subscribe("px:test:ch", [&](const std::string&, const std::string& payload) {
    {
      std::lock_guard lock(mu);
      got.emplace_back(payload, sub.Backlogged());
      cv.notify_all();
    }
    if (payload == "1")
      std::this_thread::sleep_for(300ms);  // "2" and "3" arrive meanwhile
  });
  sub.Start();
  // Pub/sub keeps nothing for absent subscribers, so publishing must wait until the subscription
  // is confirmed.
  while (!sub.Subscribed())
    std::this_thread::sleep_for(10ms);
  link.Command({"PUBLISH", "px:test:ch", "1"});
  {
    std::unique_lock lock(mu);
    // Waiting for "1" before publishing the others makes "1" see an empty backlog; "2" then has
    // "3" queued behind it (true), and "3" is the last (false).
    ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return got.size() == 1; }));
  }
  link.Pipeline({{"PUBLISH", "px:test:ch", "2"}, {"PUBLISH", "px:test:ch", "3"}});
  std::unique_lock lock(mu);
  ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return got.size() == 3; }));
  EXPECT_EQ(got, (std::vector<std::pair<std::string, bool>>{{"1", false}, {"2", true}, {"3", false}}));
}

TEST(RedisSubscriber, DeliversAndResubscribesAfterARestart) {
  testing::TestRedis redis;
  RedisLink link(redis.Url());
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> got;
  std::vector<bool> states;
  RedisSubscriber sub(redis.Url());
  sub.Subscribe("px:test:ch", [&](const std::string& channel, const std::string& payload) {
    std::lock_guard lock(mu);
    got.push_back(channel + "=" + payload);
    cv.notify_all();
  });
  sub.Subscribe("px:test:other", nullptr);
  // Expected states: true once subscribed, then false when the restart drops the connection and
  // true when the subscriptions are back, three entries in all.
  sub.OnState([&](bool on) {
    std::lock_guard lock(mu);
    states.push_back(on);
    cv.notify_all();
  });
  sub.Start();
  auto waitFor = [&](auto pred) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 10s, pred);
  };
  ASSERT_TRUE(waitFor([&] { return states.size() == 1; }));
  const std::string payload = "a\0b"s;
  // PUBLISH answers the number of receivers: 1, only this subscriber. The payload carries a NUL
  // byte that must arrive intact.
  EXPECT_EQ(link.Command({"PUBLISH", "px:test:ch", payload}).integer, 1);
  ASSERT_TRUE(waitFor([&] { return got.size() == 1; }));
  EXPECT_EQ(got[0], "px:test:ch=" + payload);

  redis.Restart();
  ASSERT_TRUE(waitFor([&] { return states.size() == 3; }));
  EXPECT_EQ(states, (std::vector<bool>{true, false, true}));
  // The link's connection may still be failing after the restart, so the publish is retried.
  Eventually([&] { return link.Command({"PUBLISH", "px:test:ch", "again"}); });
  ASSERT_TRUE(waitFor([&] { return got.size() == 2; }));
  EXPECT_EQ(got[1], "px:test:ch=again");
  sub.Stop();
}

TEST(RedisOptions, RouterAndNodeId) {
  auto ok = ParseGatewayOptions({"--router", "redis://127.0.0.1:7000/1", "--node-id", "node-1"});
  ASSERT_EQ(ok.error, "");
  EXPECT_EQ(ok.config.routerUrl, "redis://127.0.0.1:7000/1");
  EXPECT_EQ(ok.config.nodeId, "node-1");
  // Refused: a non-redis scheme, a URL without a scheme, an empty URL, an empty node id, a node id
  // with a space, and one of 65 characters.
  for (std::vector<std::string> bad : {std::vector<std::string>{"--router", "postgres://x"},
                                       {"--router", "cache:6379"},
                                       {"--router", ""},
                                       {"--node-id", ""},
                                       {"--node-id", "a b"},
                                       {"--node-id", std::string(65, 'n')}}) {
    EXPECT_NE(ParseGatewayOptions(bad).error, "") << bad[0] << " " << bad[1];
  }
}

std::string RunCapture(const std::string& cmd) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  char buf[512];
  while (p && fgets(buf, sizeof buf, p))
    out += buf;
  if (p)
    pclose(p);
  return out;
}

TEST(RedisOptions, ProgramChecksRedisAtStartAndNamesItsNode) {
  testing::TestRedis redis;
  const std::string exe = std::string(PEXALDO_GATEWAY_EXE) + " --port 0 --db :memory: --node-id n7";
  // timeout sends SIGTERM after 3 seconds; the gateway then exits and the captured start line can
  // be checked for the node id in brackets.
  const std::string up = RunCapture("timeout -s TERM 3 " + exe + " --router " + redis.Url() + " 2>&1");
  EXPECT_NE(up.find("; [n7] gateway started on"), std::string::npos) << up;

  redis.Kill();
  // With Redis gone, start-up must fail with a message naming the Redis address and status 1,
  // before anything listens.
  const std::string down = RunCapture(exe + " --router " + redis.Url() + " 2>&1; echo status=$?");
  EXPECT_NE(down.find("pexaldo-gateway: Redis at 127.0.0.1:" + std::to_string(redis.Port())), std::string::npos)
      << down;
  EXPECT_NE(down.find("status=1"), std::string::npos) << down;
  EXPECT_EQ(down.find("listening on"), std::string::npos) << down;
}

}  // namespace
}  // namespace px::gate
