/*
 * RedisLink sends argument vectors over pooled blocking hiredis connections. Run borrows a
 * connection, either an idle one or a new one from Connect, which also authenticates and selects
 * the database. It then appends every command, reads the replies in order, converts them, and
 * returns the connection unless it broke. Failed connects start a doubling back-off, during which
 * Borrow fails at once. Eval and Call go through WithCode, which supplies missing server-side code
 * and repeats the call. RedisSubscriber runs its own thread looping over Connect and Session with
 * the same back-off until Stop.
 */
#include "gateserver/redis_link.h"

#include <hiredis/hiredis.h>
#include <openssl/sha.h>
#include <poll.h>

#include <algorithm>
#include <charconv>
#include <cstdio>

namespace px::gate {
namespace {

using Clock = std::chrono::steady_clock;
// Connections returned beyond this count are destroyed, which closes them.
constexpr std::size_t kMaxIdle = 16;
// Back-off after consecutive failed connects: 50, 100, 200, 400, 800, then 1000 ms each.
constexpr auto kFirstBackoff = std::chrono::milliseconds(50);
constexpr auto kMaxBackoff = std::chrono::milliseconds(1000);

timeval ToTimeval(std::chrono::milliseconds ms) {
  // Example: 1500 ms gives 1 s and 500000 us.
  return {static_cast<time_t>(ms.count() / 1000), static_cast<suseconds_t>((ms.count() % 1000) * 1000)};
}

struct ContextDeleter {
  void operator()(redisContext* c) const { redisFree(c); }
};
using ContextPtr = std::unique_ptr<redisContext, ContextDeleter>;

struct ReplyDeleter {
  void operator()(redisReply* r) const { freeReplyObject(r); }
};
using ReplyPtr = std::unique_ptr<redisReply, ReplyDeleter>;

// Error replies may quote the command's arguments; only the part before them is kept.
std::string SafeErrorText(const char* text, std::size_t len) {
  std::string s(text, len);
  const auto args = s.find(", with args");
  if (args != std::string::npos)
    s.resize(args);
  if (s.size() > 300)
    s.resize(300);
  return s;
}

// Converts a reply; an error reply (at any depth) is reported through `error`.
RedisReply Convert(const redisReply* r, std::string& error) {
  RedisReply out;
  // Nil and unknown types give the default Nil reply, and so does an error reply. The result
  // therefore keeps one entry per command, and `error` holds only the first error found.
  switch (r->type) {
    case REDIS_REPLY_INTEGER:
      out.type = RedisReply::Type::Integer;
      out.integer = r->integer;
      break;
    case REDIS_REPLY_STRING:
      out.type = RedisReply::Type::String;
      out.str.assign(r->str, r->len);
      break;
    case REDIS_REPLY_STATUS:
      out.type = RedisReply::Type::Status;
      out.str.assign(r->str, r->len);
      break;
    case REDIS_REPLY_ARRAY:
      out.type = RedisReply::Type::Array;
      out.elements.reserve(r->elements);
      for (std::size_t i = 0; i < r->elements; ++i)
        out.elements.push_back(Convert(r->element[i], error));
      break;
    case REDIS_REPLY_ERROR:
      if (error.empty())
        error = SafeErrorText(r->str, r->len);
      break;
    default:
      break;
  }
  return out;
}

// Lengths go with the pointers, so arguments containing zero bytes pass intact; the pointers refer
// into `args`.
void Append(redisContext* c, const std::vector<std::string>& args) {
  std::vector<const char*> argv;
  std::vector<std::size_t> lens;
  argv.reserve(args.size());
  lens.reserve(args.size());
  for (const std::string& a : args) {
    argv.push_back(a.data());
    lens.push_back(a.size());
  }
  // Only buffered in the context; the next redisGetReply writes it out before reading.
  redisAppendCommandArgv(c, static_cast<int>(argv.size()), argv.data(), lens.data());
}

// Connects, authenticates and selects the database; throws RedisError.
ContextPtr Connect(const RedisAddress& a, std::chrono::milliseconds timeout) {
  ContextPtr c(redisConnectWithTimeout(a.host.c_str(), a.port, ToTimeval(timeout)));
  // A null context means hiredis could not allocate one.
  if (!c)
    throw RedisError("Redis at " + a.Describe() + ": out of memory", true);
  if (c->err)
    throw RedisError("Redis at " + a.Describe() + ": " + c->errstr, true);
  // Every later read and write is bounded by the timeout, so a hung server surfaces as a failed
  // reply instead of a stalled thread.
  redisSetTimeout(c.get(), ToTimeval(timeout));
  redisEnableKeepAlive(c.get());
  std::vector<std::vector<std::string>> setup;
  // Plain AUTH without a user, the ACL form with one.
  if (!a.password.empty()) {
    if (a.user.empty())
      setup.push_back({"AUTH", a.password});
    else
      setup.push_back({"AUTH", a.user, a.password});
  }
  if (a.db != 0)
    setup.push_back({"SELECT", std::to_string(a.db)});
  // Each setup command's reply is read before the next command is sent.
  for (const auto& cmd : setup) {
    Append(c.get(), cmd);
    void* raw = nullptr;
    if (redisGetReply(c.get(), &raw) != REDIS_OK)
      throw RedisError("Redis at " + a.Describe() + ": " + c->errstr, true);
    ReplyPtr r(static_cast<redisReply*>(raw));
    if (r->type == REDIS_REPLY_ERROR)
      throw RedisError("Redis at " + a.Describe() + " refused " + cmd[0] + ": " + SafeErrorText(r->str, r->len), false);
  }
  return c;
}

// from_chars must consume the whole text, so "" and "12a" fail, as do values outside [min, max].
bool ParsePort(std::string_view s, int& out, int min, int max) {
  int v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size() || v < min || v > max)
    return false;
  out = v;
  return true;
}

}  // namespace

std::string RedisAddress::Describe() const {
  // A colon in the host marks an IPv6 literal, which is bracketed; the db is shown only when
  // nonzero. Example: host ::1, port 6380, db 2 gives "[::1]:6380/2".
  const bool v6 = host.find(':') != std::string::npos;
  return (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port) + (db ? "/" + std::to_string(db) : "");
}

std::optional<RedisAddress> ParseRedisUrl(const std::string& url) {
  static const std::string kScheme = "redis://";
  if (url.rfind(kScheme, 0) != 0)
    return std::nullopt;
  std::string_view rest(url);
  rest.remove_prefix(kScheme.size());
  RedisAddress a;
  // The last '@' ends the credentials, so a password containing '@' stays whole.
  const auto at = rest.rfind('@');
  if (at != std::string_view::npos) {
    const std::string_view cred = rest.substr(0, at);
    const auto colon = cred.find(':');
    // Without a colon the whole credential is the password and the user stays empty, so Connect
    // sends the plain AUTH.
    if (colon == std::string_view::npos) {
      a.password = cred;
    } else {
      a.user = cred.substr(0, colon);
      a.password = cred.substr(colon + 1);
    }
    rest.remove_prefix(at + 1);
  }
  const auto slash = rest.find('/');
  std::string_view hostPort = rest.substr(0, slash);
  if (slash != std::string_view::npos) {
    const std::string_view db = rest.substr(slash + 1);
    // An empty db after the slash leaves db 0.
    if (!db.empty() && !ParsePort(db, a.db, 0, 1000000))
      return std::nullopt;
  }
  std::string_view port;
  if (!hostPort.empty() && hostPort[0] == '[') {
    const auto close = hostPort.find(']');
    if (close == std::string_view::npos)
      return std::nullopt;
    a.host = hostPort.substr(1, close - 1);
    const std::string_view after = hostPort.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':')
        return std::nullopt;
      port = after.substr(1);
    }
  } else {
    // Unbracketed, the first colon starts the port.
    const auto colon = hostPort.find(':');
    a.host = hostPort.substr(0, colon);
    if (colon != std::string_view::npos)
      port = hostPort.substr(colon + 1);
  }
  if (a.host.empty())
    return std::nullopt;
  // Without a port the default 6379 stays.
  if (!port.empty() && !ParsePort(port, a.port, 1, 65535))
    return std::nullopt;
  return a;
}

namespace {

// Lowercase hex, 40 characters, the form EVALSHA takes.
std::string Sha1Hex(const std::string& text) {
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  std::string hex;
  char two[3];
  for (unsigned char b : digest) {
    std::snprintf(two, sizeof two, "%02x", b);
    hex += two;
  }
  return hex;
}

}  // namespace

// source_ is declared before sha_, so it is already set when the digest is taken.
RedisScript::RedisScript(std::string source) : source_(std::move(source)), sha_(Sha1Hex(source_)) {}

RedisLibrary::RedisLibrary(const std::string& name, const std::string& body)
    : version_(Sha1Hex(body).substr(0, 16)), name_(name + "_" + version_) {
  // The prefix names the library and defines `register`, which adds the same _version suffix that
  // Function(fn) adds, so FCALL names match the registered ones.
  source_ = "#!lua name=" + name_ + "\nlocal function register(name, fn) redis.register_function(name .. '_" +
            version_ + "', fn) end\n" + body;
}

struct RedisLink::Connection {
  ContextPtr context;
};

RedisLink::RedisLink(const std::string& url, std::chrono::milliseconds timeout) : timeout_(timeout) {
  auto a = ParseRedisUrl(url);
  if (!a)
    throw RedisError("not a Redis URL (redis://host:port[/db])", false);
  address_ = std::move(*a);
}

RedisLink::~RedisLink() = default;

// The most recently returned idle connection is reused. Without one, calls fail at once during the
// back-off; otherwise the connect runs outside the lock so a slow connect holds up no other
// thread.
std::unique_ptr<RedisLink::Connection> RedisLink::Borrow() {
  {
    std::lock_guard lock(mu_);
    if (!idle_.empty()) {
      auto c = std::move(idle_.back());
      idle_.pop_back();
      return c;
    }
    if (Clock::now() < retryAt_)
      throw RedisError("Redis at " + address_.Describe() + " unreachable", true);
  }
  try {
    auto c = std::make_unique<Connection>();
    c->context = Connect(address_, timeout_);
    std::lock_guard lock(mu_);
    // A success resets the back-off to its first step.
    backoff_ = std::chrono::milliseconds(0);
    return c;
  } catch (const RedisError& e) {
    if (e.Unreachable()) {
      std::lock_guard lock(mu_);
      // Only unreachable failures grow the pause; a refused AUTH is rethrown without delaying the
      // next attempt.
      backoff_ = backoff_.count() ? std::min(backoff_ * 2, std::chrono::milliseconds(kMaxBackoff)) : kFirstBackoff;
      retryAt_ = Clock::now() + backoff_;
    }
    throw;
  }
}

void RedisLink::Return(std::unique_ptr<Connection> c) {
  std::lock_guard lock(mu_);
  if (idle_.size() < kMaxIdle)
    idle_.push_back(std::move(c));
}

void RedisLink::DropIdle() {
  // `old` is declared before the lock, so the connections are closed after the lock is released.
  std::vector<std::unique_ptr<Connection>> old;
  std::lock_guard lock(mu_);
  old.swap(idle_);
}

std::vector<RedisReply> RedisLink::Run(const std::vector<std::vector<std::string>>& commands) {
  // A pooled connection may have died with a restarted server before we wrote
  // to it; that first failure is retried once on a fresh connection.
  for (int attempt = 0;; ++attempt) {
    // Sampled before Borrow; only when a pooled connection was expected may a break with no
    // replies count as a stale connection.
    bool pooled = false;
    {
      std::lock_guard lock(mu_);
      pooled = !idle_.empty();
    }
    std::unique_ptr<Connection> conn;
    try {
      conn = Borrow();
    } catch (const RedisError& e) {
      // The first try went out and may have run before the server went away.
      if (attempt > 0)
        throw RedisError(e.what(), e.Unreachable(), true);
      throw;
    }
    redisContext* c = conn->context.get();
    // All commands are buffered first, so they go out together in one round trip.
    for (const auto& cmd : commands)
      Append(c, cmd);
    std::vector<RedisReply> replies;
    std::string error;
    bool broken = false;
    for (std::size_t i = 0; i < commands.size(); ++i) {
      void* raw = nullptr;
      if (redisGetReply(c, &raw) != REDIS_OK) {
        broken = true;
        break;
      }
      ReplyPtr r(static_cast<redisReply*>(raw));
      // Reading continues past error replies so that every reply is consumed and the connection
      // stays in step for reuse.
      replies.push_back(Convert(r.get(), error));
    }
    if (broken) {
      const std::string why = c->errstr;
      DropIdle();
      // Nothing came back, so a stale connection never reached the server.
      if (pooled && attempt == 0 && replies.empty())
        continue;
      // Commands were sent and the link broke, so they may have run.
      throw RedisError("Redis at " + address_.Describe() + ": " + why, true, true);
    }
    // Returned even when a reply was an error, since all replies were read.
    Return(std::move(conn));
    // A restarted server refuses every command until its data is read back: not there yet.
    if (error.rfind("LOADING", 0) == 0)
      throw RedisError("Redis at " + address_.Describe() + ": " + error, true);
    if (!error.empty())
      throw RedisError("Redis: " + error, false);
    return replies;
  }
}

RedisReply RedisLink::Command(const std::vector<std::string>& args) {
  // Run yields one reply per command, so front() exists.
  return std::move(Run({args}).front());
}

std::vector<RedisReply> RedisLink::Pipeline(const std::vector<std::vector<std::string>>& commands) {
  if (commands.empty())
    return {};
  return Run(commands);
}

// `cmd` calls code Redis may lack (a restarted, empty server): when it answers with `missing`,
// nothing ran, so `supply` gives it the code and the call goes again.
RedisReply RedisLink::WithCode(std::vector<std::string>& cmd,
                               std::string_view missing,
                               const std::function<void(std::vector<std::string>&)>& supply) {
  try {
    return Command(cmd);
  } catch (const RedisError& e) {
    // Only a refusal whose text contains `missing` leads to supplying the code. Connection
    // failures and other refusals propagate, as does any failure of the second Command.
    if (e.Unreachable() || std::string_view(e.what()).find(missing) == std::string_view::npos)
      throw;
  }
  supply(cmd);
  return Command(cmd);
}

RedisReply RedisLink::Eval(const RedisScript& script,
                           const std::vector<std::string>& keys,
                           const std::vector<std::string>& args) {
  // EVALSHA sha numkeys key... arg...
  std::vector<std::string> cmd{"EVALSHA", script.Sha(), std::to_string(keys.size())};
  cmd.insert(cmd.end(), keys.begin(), keys.end());
  cmd.insert(cmd.end(), args.begin(), args.end());
  return WithCode(cmd, "NOSCRIPT", [&](std::vector<std::string>& c) {
    // EVAL replaces the digest with the source, keeping the key count, keys and arguments; the
    // server then caches the script for later EVALSHA calls.
    c[0] = "EVAL";
    c[1] = script.Source();
  });
}

RedisReply RedisLink::Call(const RedisLibrary& library,
                           const std::string& fn,
                           const std::vector<std::string>& keys,
                           const std::vector<std::string>& args) {
  std::vector<std::string> cmd{"FCALL", library.Function(fn), std::to_string(keys.size())};
  cmd.insert(cmd.end(), keys.begin(), keys.end());
  cmd.insert(cmd.end(), args.begin(), args.end());
  // `cmd` stays unchanged: the library is loaded and the same FCALL is sent again.
  return WithCode(cmd, "Function not found", [&](std::vector<std::string>&) { Load(library); });
}

void RedisLink::Load(const RedisLibrary& library) {
  // REPLACE makes loading succeed even when the library with this name is already present.
  Command({"FUNCTION", "LOAD", "REPLACE", library.Source()});
}

void RedisLink::Ping() {
  const RedisReply r = Command({"PING"});
  // Any reply other than the status PONG counts as no answer.
  if (r.str != "PONG")
    throw RedisError("Redis at " + address_.Describe() + " did not answer PING", false);
}

// ---------------------------------------------------------------------------

RedisSubscriber::RedisSubscriber(const std::string& url) {
  auto a = ParseRedisUrl(url);
  if (!a)
    throw RedisError("not a Redis URL (redis://host:port[/db])", false);
  address_ = std::move(*a);
}

RedisSubscriber::~RedisSubscriber() {
  Stop();
}

void RedisSubscriber::Subscribe(const std::string& channel, OnMessage onMessage) {
  // Keyed by channel: subscribing twice to one channel keeps the last callback.
  channels_[channel] = std::move(onMessage);
}

void RedisSubscriber::OnState(std::function<void(bool)> onState) {
  onState_ = std::move(onState);
}

void RedisSubscriber::Start() {
  // With no channels, or a thread already running, nothing starts.
  if (channels_.empty() || thread_.joinable())
    return;
  thread_ = std::thread([this] { Run(); });
}

void RedisSubscriber::Stop() {
  {
    // Set under mu_ so that a Run about to wait on wake_ cannot miss the notification.
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  wake_.notify_all();
  // Session checks stop_ between polls of at most 100 ms, so the thread leaves after its current
  // step.
  if (thread_.joinable())
    thread_.join();
}

void RedisSubscriber::Run() {
  auto backoff = std::chrono::milliseconds(0);
  while (!stop_) {
    bool wasSubscribed = false;
    try {
      ContextPtr c = Connect(address_, std::chrono::seconds(3));
      // A successful connect resets the back-off, so the first reconnect after a broken session
      // waits 50 ms.
      backoff = std::chrono::milliseconds(0);
      wasSubscribed = Session(c.get());
    } catch (const RedisError&) {
      // Retried below; the router logs the episode from its own commands.
    }
    if (wasSubscribed) {
      // False is reported only after true was reported for this session.
      subscribed_ = false;
      if (onState_)
        onState_(false);
    }
    // Example: consecutive connect failures wait 50, 100, 200 ms and so on up to 1000 ms.
    backoff = backoff.count() ? std::min(backoff * 2, std::chrono::milliseconds(kMaxBackoff)) : kFirstBackoff;
    std::unique_lock lock(mu_);
    // The wait ends early once Stop sets stop_.
    wake_.wait_for(lock, backoff, [this] { return stop_.load(); });
  }
}

// One connection's life: subscribe, then deliver messages until it breaks or
// Stop. Returns whether the subscriptions were ever in place.
bool RedisSubscriber::Session(redisContext* c) {
  std::vector<std::string> cmd{"SUBSCRIBE"};
  // One SUBSCRIBE covers all channels; Redis confirms each channel with its own "subscribe" reply.
  for (const auto& [name, fn] : channels_)
    cmd.push_back(name);
  Append(c, cmd);
  int done = 0;
  // The whole command is written before any reading starts.
  while (!done) {
    if (redisBufferWrite(c, &done) != REDIS_OK)
      return false;
  }
  std::size_t confirmed = 0;
  bool subscribed = false;
  auto lastHeard = Clock::now();
  bool pingSent = false;
  while (!stop_) {
    void* raw = nullptr;
    // Parses only bytes already buffered; a null reply means more bytes are needed.
    if (redisGetReplyFromReader(c, &raw) != REDIS_OK)
      return subscribed;
    if (!raw) {
      pollfd p{c->fd, POLLIN, 0};
      // The 100 ms poll bounds how long stop_ goes unchecked.
      const int n = poll(&p, 1, 100);
      if (n < 0 && errno != EINTR)
        return subscribed;
      if (n > 0) {
        if (redisBufferRead(c) != REDIS_OK)
          return subscribed;
        // Any incoming bytes count as a sign of life and re-arm the PING.
        lastHeard = Clock::now();
        pingSent = false;
        continue;
      }
      // A silent connection may be half-open: ask, and give up when no answer comes.
      const auto quiet = Clock::now() - lastHeard;
      // After 2 s of silence one PING is sent; its answer arrives as bytes and resets the timer.
      // Still silent after 5 s, the session ends.
      if (!pingSent && quiet > std::chrono::seconds(2)) {
        Append(c, {"PING"});
        int written = 0;
        while (!written) {
          if (redisBufferWrite(c, &written) != REDIS_OK)
            return subscribed;
        }
        pingSent = true;
      } else if (pingSent && quiet > std::chrono::seconds(5)) {
        return subscribed;
      }
      continue;
    }
    ReplyPtr r(static_cast<redisReply*>(raw));
    // Replies that are not arrays of at least two elements are skipped.
    if (r->type != REDIS_REPLY_ARRAY || r->elements < 2)
      continue;
    // A non-string first element has a null str and gives an empty kind.
    const std::string kind(r->element[0]->str ? r->element[0]->str : "", r->element[0]->len);
    if (kind == "subscribe") {
      // Subscribed only once every channel is confirmed. Example: with three channels, the third
      // confirmation reports true.
      if (++confirmed == channels_.size()) {
        subscribed = true;
        subscribed_ = true;
        if (onState_)
          onState_(true);
      }
    } else if (kind == "message" && r->elements >= 3) {
      const std::string channel(r->element[1]->str, r->element[1]->len);
      auto it = channels_.find(channel);
      if (it != channels_.end() && it->second) {
        pollfd p{c->fd, POLLIN, 0};
        // Backlogged when the reader holds unparsed bytes or the socket already has more, checked
        // with a poll that does not wait.
        backlogged_ = c->reader->pos < c->reader->len || poll(&p, 1, 0) > 0;
        // The callback runs on this thread, so the next message is read only after it returns.
        it->second(channel, std::string(r->element[2]->str, r->element[2]->len));
      }
    }
  }
  return subscribed;
}

}  // namespace px::gate
