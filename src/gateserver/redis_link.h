// RedisLink: the gateway's client of a Redis server, for the state the nodes
// of a cluster share. Every key the gateway writes starts with "px:".
//
// Commands are sent as argument vectors, never as formatted text, so any bytes
// (names from the network, message batches) are safe as keys and values.
// Scripts run by EVALSHA, falling back to EVAL when the server does not know
// them yet (first use, or a restarted server). Function libraries are loaded
// once (FUNCTION LOAD) and called by FCALL, loaded again when the server
// answers that it does not know the function (a restarted, empty server).
//
// Threads: every method may be called from any thread; each command borrows a
// connection from a small pool. A connection that fails is dropped together
// with the idle ones (they point at the same, probably restarted, server); new
// connections are made on demand, with a growing pause between failed attempts
// during which commands fail at once. Failures throw RedisError. A command
// whose pooled connection turns out dead is sent once more on a fresh one, so a
// command that is not harmless to repeat needs its own guard (RedisError::MaybeRan
// tells when a failed one may have run).
//
// RedisSubscriber: one connection of its own receiving pub/sub messages on its
// own thread, which runs the callbacks; it reconnects and re-subscribes by itself
// and tells its owner each time it is subscribed again, since messages published
// meanwhile are lost.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

struct redisContext;

namespace px::gate {

// The message never carries a password or a value sent with a command.
class RedisError : public std::runtime_error {
 public:
  RedisError(const std::string& what, bool unreachable, bool maybeRan = false)
      : std::runtime_error(what), unreachable_(unreachable), maybeRan_(maybeRan) {}
  // True when the server could not be reached or the connection broke (as
  // opposed to the server refusing a command).
  bool Unreachable() const { return unreachable_; }
  // The connection broke after the command was sent: it may have run.
  bool MaybeRan() const { return maybeRan_; }

 private:
  bool unreachable_, maybeRan_;
};

// redis://[[user]:password@]host[:port][/db]
struct RedisAddress {
  std::string host;
  int port = 6379;
  int db = 0;
  std::string user, password;
  std::string Describe() const;  // host:port/db, without the credentials
};
std::optional<RedisAddress> ParseRedisUrl(const std::string& url);

struct RedisReply {
  enum class Type { Nil, Integer, String, Status, Array };
  Type type = Type::Nil;
  long long integer = 0;
  std::string str;  // String and Status
  std::vector<RedisReply> elements;

  bool IsNil() const { return type == Type::Nil; }
};

// A Lua script with its SHA1, ready for EVALSHA.
class RedisScript {
 public:
  explicit RedisScript(std::string source);
  const std::string& Source() const { return source_; }
  const std::string& Sha() const { return sha_; }

 private:
  std::string source_, sha_;
};

// A Lua function library. Its name and its functions' names end in a digest of its source, so
// nodes of different builds sharing one Redis each call their own code, and loading one never
// replaces another's. The body registers its functions with `register(name, fn)`; functions
// receive (keys, args).
class RedisLibrary {
 public:
  RedisLibrary(const std::string& name, const std::string& body);
  const std::string& Name() const { return name_; }
  const std::string& Source() const { return source_; }
  // The name under which Redis knows the body's function `fn`.
  std::string Function(const std::string& fn) const { return fn + "_" + version_; }

 private:
  std::string version_, name_, source_;
};

class RedisLink {
 public:
  // Throws RedisError for a bad URL; connects only when first used.
  explicit RedisLink(const std::string& url, std::chrono::milliseconds timeout = std::chrono::seconds(3));
  ~RedisLink();
  RedisLink(const RedisLink&) = delete;
  RedisLink& operator=(const RedisLink&) = delete;

  RedisReply Command(const std::vector<std::string>& args);
  // Several commands in one round trip; the replies in the same order. An
  // error reply to one of them throws after all were read.
  std::vector<RedisReply> Pipeline(const std::vector<std::vector<std::string>>& commands);
  RedisReply Eval(const RedisScript& script,
                  const std::vector<std::string>& keys,
                  const std::vector<std::string>& args);
  // FCALL of the library's function `fn`; the library is loaded first when the server lacks it.
  RedisReply Call(const RedisLibrary& library,
                  const std::string& fn,
                  const std::vector<std::string>& keys,
                  const std::vector<std::string>& args);
  // FUNCTION LOAD REPLACE: the same name always carries the same source.
  void Load(const RedisLibrary& library);
  // Throws RedisError unless the server answers.
  void Ping();

  const RedisAddress& Address() const { return address_; }

 private:
  RedisReply WithCode(std::vector<std::string>& cmd,
                      std::string_view missing,
                      const std::function<void(std::vector<std::string>&)>& supply);
  struct Connection;
  std::unique_ptr<Connection> Borrow();
  void Return(std::unique_ptr<Connection> c);
  void DropIdle();
  std::vector<RedisReply> Run(const std::vector<std::vector<std::string>>& commands);

  RedisAddress address_;
  std::chrono::milliseconds timeout_;
  std::mutex mu_;
  std::vector<std::unique_ptr<Connection>> idle_;
  std::chrono::steady_clock::time_point retryAt_{};
  std::chrono::milliseconds backoff_{0};
};

class RedisSubscriber {
 public:
  using OnMessage = std::function<void(const std::string& channel, const std::string& payload)>;

  explicit RedisSubscriber(const std::string& url);
  ~RedisSubscriber();  // Stop()
  RedisSubscriber(const RedisSubscriber&) = delete;
  RedisSubscriber& operator=(const RedisSubscriber&) = delete;

  // Before Start only. Callbacks run on the subscriber's thread.
  void Subscribe(const std::string& channel, OnMessage onMessage);
  // Called each time the subscriptions are in place (first time and after every
  // reconnect), and with false when the connection is lost.
  void OnState(std::function<void(bool subscribed)> onState);
  void Start();
  // Waits for the thread; no callback runs after it returns. Not from a callback.
  void Stop();
  // For tests: true once subscribed (and not lost since).
  bool Subscribed() const { return subscribed_; }
  // From a callback only: whether more messages were already waiting when it was called, so
  // that slow work on this thread would hold them up.
  bool Backlogged() const { return backlogged_; }

 private:
  void Run();
  bool Session(redisContext* c);

  RedisAddress address_;
  std::map<std::string, OnMessage> channels_;
  std::function<void(bool)> onState_;
  std::thread thread_;
  std::atomic<bool> stop_{false}, subscribed_{false};
  bool backlogged_ = false;  // the subscriber thread's own
  std::mutex mu_;
  std::condition_variable wake_;
};

}  // namespace px::gate
