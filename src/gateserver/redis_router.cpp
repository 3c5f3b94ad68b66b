// The clustered Router: presence, groups, queues and shared messages live in
// Redis (one function library, redis_router_script.cpp), so any node may serve any call.
// A node keeps only the Gets it holds; the node answering a Get takes the queue
// atomically. News for a login whose Get another node holds reach that node
// through its wake-up channel; after the subscription is re-established, every
// held Get looks at its queue again, since wake-ups published meanwhile are lost.
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <algorithm>
#include <array>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <charconv>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "gateserver/log.h"
#include "gateserver/rate_limits.h"
#include "gateserver/redis_link.h"
#include "gateserver/redis_router_script.h"
#include "gateserver/router.h"
#include "gateserver/sessions.h"

namespace px::gate {
namespace {

using Clock = std::chrono::steady_clock;
constexpr char kWakePrefix[] = "px:r:wake:";
constexpr std::chrono::seconds kNodeTtl{10};  // a node silent this long is dead
// The least time a login goes unheard of before the sweep ends it: a node's death is noticed
// within kNodeTtl, and a client whose answer is slow to arrive is not taken for gone.
constexpr std::chrono::seconds kSweepFloor{15};
// How long a call that may have run waits for Redis to tell what it did.
constexpr std::chrono::seconds kPatience{10};
// A Put's arguments: login ID, name, info, first, rows, refused before; then the flow arguments
// (token, bytes, ms, counted); then the rows.
constexpr std::size_t kPutFlowAt = 6, kPutFlowArgs = 4;

std::unique_ptr<TPxValue> EmptyRecord() {
  auto v = std::make_unique<TPxValue>();
  v->NewRecord();
  return v;
}

// Names in keys: ASCII letters folded, as the relay compares them.
std::string Fold(const PxText& name) {
  PxText folded = name;
  for (char16_t& c : folded)
    c = foldUnit(c);
  return toUtf8(folded);
}

std::vector<std::string> Unpack(const std::string& s) {
  std::vector<std::string> out;
  std::size_t pos = 0;
  while (pos < s.size()) {
    const auto colon = s.find(':', pos);
    if (colon == std::string::npos)
      break;
    const std::size_t len = std::stoul(s.substr(pos, colon - pos));
    out.push_back(s.substr(colon + 1, len));
    pos = colon + 1 + len;
  }
  return out;
}

void AddInfo(TPxRecord& rec, const std::string& infoCode) {
  if (infoCode.empty())
    return;
  try {
    rec.SetObject(u"info", TPxRecord::FromCode(infoCode));
  } catch (const std::exception&) {
    // Stored by our own login check; unreadable means none.
  }
}

// The Get result from the script's flat list (packed item, message bytes, ...):
// per sender an array of its items, in queue order.
std::unique_ptr<TPxValue> Build(const std::vector<RedisReply>& flat) {
  auto v = std::make_unique<TPxValue>();
  TPxRecord* rec = v->NewRecord();
  for (std::size_t i = 0; i + 1 < flat.size(); i += 2) {
    const std::vector<std::string> f = Unpack(flat[i].str);
    if (f.size() < 2)
      continue;
    const PxText from = fromUtf8(f[1]);
    TPxArray* arr = dynamic_cast<TPxArray*>(rec->GetObject(from));
    if (!arr)
      arr = rec->NewArray(from);
    if (f[0] == "m") {
      auto node = std::make_unique<TPxStringValue>();
      node->SetString(flat[i + 1].str);
      arr->Add(std::move(node));
    } else if (f[0] == "i" && f.size() >= 3) {
      auto r = std::make_unique<TPxRecord>();
      r->setAsBoolean(u"in", true);
      AddInfo(*r, f[2]);
      arr->Add(std::move(r));
    } else if (f[0] == "o") {
      auto gone = std::make_unique<TPxBooleanValue>();
      gone->SetBoolean(false);
      arr->Add(std::move(gone));
    } else if (f[0] == "g" && f.size() >= 6) {
      auto r = std::make_unique<TPxRecord>();
      r->setAsBoolean(f[2] == "1" ? u"on" : u"off", true);
      r->setAsText(u"fn", fromUtf8(f[3]));
      r->setAsText(u"user", fromUtf8(f[4]));
      AddInfo(*r, f[5]);
      arr->Add(std::move(r));
    }
  }
  return v;
}

std::string Hex(const unsigned char* b, std::size_t n) {
  static const char* hex = "0123456789abcdef";
  std::string s;
  for (std::size_t i = 0; i < n; ++i) {
    s += hex[b[i] >> 4];
    s += hex[b[i] & 15];
  }
  return s;
}

std::string RandomHex(int bytes) {
  std::vector<unsigned char> b(bytes);
  RAND_bytes(b.data(), bytes);
  return Hex(b.data(), b.size());
}

// Names a call by its arguments but [skipAt, skipAt + skipCount): a retry carrying other rows is
// another call.
std::string Digest(const std::vector<std::string>& args, std::size_t skipAt = 0, std::size_t skipCount = 0) {
  std::string all;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (i < skipAt || i >= skipAt + skipCount)
      all += std::to_string(args[i].size()) + ':' + args[i];
  }
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(all.data(), all.size(), md, &n, EVP_sha256(), nullptr);
  return Hex(md, n);
}

class RedisRouter final : public Router {
 public:
  RedisRouter(boost::asio::io_context& ioc, RelayLimits limits, const std::string& url, const std::string& nodeId)
      : ioc_(ioc),
        limits_(limits),
        link_(url),
        subscriber_(url),
        node_((nodeId.empty() ? "node" : nodeId) + "-" + RandomHex(6)),
        timer_(ioc) {
    link_.Ping();  // a node that cannot reach the shared state does not start
    link_.Load(RedisRouterLibrary());
    Heartbeat();
    subscriber_.Subscribe(kWakePrefix + node_, [this, nodeId](const std::string&, const std::string& payload) {
      // Lines logged on this thread name their node, as the workers' do.
      SetThreadLogNodeName(nodeId);
      // Handled here, a wake-up reaches its Get without waiting for a worker thread to be
      // scheduled, which took milliseconds on a busy machine. A backlog goes to the workers,
      // so that one wake-up's Redis calls hold up no other.
      if (subscriber_.Backlogged())
        boost::asio::post(ioc_, [this, payload] { OnWake(payload); });
      else
        OnWake(payload);
    });
    subscriber_.OnState([this](bool subscribed) {
      if (subscribed)
        boost::asio::post(ioc_, [this] {
          ReleaseFlowWaits();
          RecheckAll();
        });
    });
    subscriber_.Start();
    Arm();
  }
  ~RedisRouter() override { Stop(); }

  void Start(const RelayLogin& who, bool visible, bool notify) override {
    try {
      Run("start", Fold(who.login),
          {who.loginId, toUtf8(who.login), who.infoCode, visible ? "1" : "0", notify ? "1" : "0"});
    } catch (const RedisError& e) {
      Trouble(e);
    }
  }

  void Get(const RelayLogin& who, Reply reply) override {
    const std::string f = Fold(who.login);
    Answers out;
    {
      std::lock_guard stripe(Stripe(f));
      // A newer Get replaces a held one (the client gave up on it).
      if (auto old = TakeHeld(f, [](const Held&) { return true; }))
        AnswerEmpty(f, *old, out);
      if (stopped_ || !ClaimedForRecovery(f, who)) {
        out.emplace_back(std::move(reply), EmptyRecord());
      } else if (auto recovered = Recover(f, who)) {
        out.emplace_back(std::move(reply), std::move(recovered));
      } else {
        Held h{std::move(reply), who, ++tokens_, Clock::now() + limits_.longPoll, false, {}};
        bool lost = false;
        if (auto answer = Register(f, h, lost))
          out.emplace_back(std::move(h.reply), std::move(answer));
        else if (lost)
          out.emplace_back(std::move(h.reply), EmptyRecord());
        else
          Keep(f, std::move(h));
      }
    }
    Send(out);
  }

  PutOutcome Put(const RelayLogin& who, TPxDataSet& batch) override {
    PutOutcome result;
    const std::string f = Fold(who.login);
    const int rows = batch.RowCount();
    const int handled = static_cast<int>(std::min<std::size_t>(rows, limits_.maxPutRows));
    if (limits_.flowHoldMax.count() > 0)
      result.flowToken = ++flowTokens_;
    std::optional<SessionWrite> claim;
    for (int start = 0; start < handled;) {
      const int end = static_cast<int>(std::min<std::size_t>(handled, start + limits_.rowsPerSlice));
      std::vector<std::string> args{who.loginId,
                                    toUtf8(who.login),
                                    who.infoCode,
                                    start == 0 ? "1" : "0",
                                    std::to_string(end - start),
                                    "0",
                                    result.flowToken ? std::to_string(result.flowToken) : "",
                                    std::to_string(limits_.flowHoldBytes),
                                    std::to_string(limits_.flowHoldMax.count()),
                                    result.lagging.empty() ? "0" : "1"};
      std::map<int, std::string> refused;  // row number -> why
      for (int r = start; r < end; ++r) {
        batch.setRow(r);
        std::string why = Row(batch, r + 1, args);
        if (!why.empty())
          refused[r + 1] = std::move(why);
      }
      args[5] = std::to_string(refused.size());
      int status = stopped_ ? 3 : 0;
      try {
        if (status == 0) {
          if (start == 0 && !Claim(who, claim))
            return PutOutcome{};
          const RedisReply reply = RunPut(f, args, who.request, claim ? &*claim : nullptr);
          if (claim && !who.claim->Answered(reply.elements[5].integer))
            return PutOutcome{};
          claim.reset();
          status = static_cast<int>(reply.elements[0].integer);
          const auto& list = reply.elements[1].elements;
          for (std::size_t i = 0; i + 1 < list.size(); i += 2)
            refused[std::stoi(list[i].str)] = list[i + 1].str;
          if (reply.elements.size() > 4) {
            for (const RedisReply& name : reply.elements[4].elements) {
              if (std::find(result.lagging.begin(), result.lagging.end(), name.str) == result.lagging.end())
                result.lagging.push_back(name.str);
            }
          }
        }
      } catch (const RedisError& e) {
        Trouble(e);
        Refuse(result, start, rows, e.Unreachable() ? "the relay is unavailable, try again" : "the relay failed");
        return result;
      }
      if (status == 3) {
        // Between slices the login ended: its remaining rows go nowhere.
        Refuse(result, start, rows, "the login ended");
        return result;
      }
      result.rows += end - start;
      for (auto& [row, why] : refused)
        result.refused.push_back("row " + std::to_string(row) + ": " + why);
      start = end;
    }
    if (handled < rows) {
      Refuse(result, handled, rows, "more rows than one Put may carry");
      putRowsLog_.Hit("\"" + toUtf8(who.login) + "\" sent " + std::to_string(rows));
      try {
        Run("refused", f, {std::to_string(rows - handled)});
      } catch (const RedisError& e) {
        Trouble(e);
      }
    }
    return result;
  }

  void AfterPut(const RelayLogin&, const PutOutcome& outcome, std::function<void()> answer) override {
    if (outcome.lagging.empty() || !outcome.flowToken)
      return answer();
    {
      std::lock_guard lock(mu_);
      if (!stopped_) {
        FlowWait wait{std::move(answer), Clock::now() + limits_.flowHoldMax, {}};
        wait.lagging.insert(outcome.lagging.begin(), outcome.lagging.end());
        // Takes that came between the Put's step in Redis and this.
        auto it = early_.lower_bound({outcome.flowToken, std::string()});
        while (it != early_.end() && it->first.first == outcome.flowToken) {
          wait.lagging.erase(it->first.second);
          it = early_.erase(it);
        }
        if (!wait.lagging.empty()) {
          flowWaits_.emplace(outcome.flowToken, std::move(wait));
          return;
        }
        answer = std::move(wait.answer);
      }
    }
    answer();
  }

  void LoginEnded(const PxText& login, const std::string& loginId) override {
    try {
      Run("end", Fold(login), {loginId});
    } catch (const RedisError& e) {
      Trouble(e);
    }
  }

  bool CarriesClaims() const override { return true; }

  void Stop() override {
    std::map<std::string, Held> held;
    std::vector<std::function<void()>> puts;
    {
      std::lock_guard lock(mu_);
      if (stopped_)
        return;
      stopped_ = true;
      held.swap(held_);
      puts = TakeFlowWaits([](const FlowWait&) { return true; });
    }
    for (auto& answer : puts)
      answer();
    subscriber_.Stop();
    boost::asio::post(timer_.get_executor(), [this] { timer_.cancel(); });
    try {
      if (!down_)
        link_.Command({"DEL", "px:r:node:" + node_});
    } catch (const RedisError& e) {
      Trouble(e);
    }
    for (auto& [f, h] : held) {
      h.reply(EmptyRecord());
      if (!h.registered || down_)
        continue;
      try {
        Run("unhold", f, {std::to_string(h.token)});
      } catch (const RedisError& e) {
        Trouble(e);
      }
    }
  }

  RelayStats Stats() const override {
    RelayStats s;
    try {
      const RedisReply r = const_cast<RedisRouter*>(this)->Run("stats", "", {});
      const auto& list = r.elements[1].elements;
      s.peers = std::stoull(list.at(0).str);
      s.messageBytes = std::stoull(list.at(1).str);
      s.messageBytesPeak = std::stoull(list.at(2).str);
      for (std::size_t i = 3; i + 1 < list.size(); i += 2) {
        const std::uint64_t v = std::stoull(list[i + 1].str);
        if (list[i].str == "rows")
          s.rows = v;
        else if (list[i].str == "delivered")
          s.delivered = v;
        else if (list[i].str == "refused")
          s.refused = v;
        else if (list[i].str == "held")
          s.held = v;
        else if (list[i].str == "putsHeld")
          s.putsHeld = v;
      }
    } catch (const RedisError&) {
      // Unknown while Redis is away: zeros.
    }
    return s;
  }

 private:
  struct Held {
    Reply reply;
    RelayLogin who;
    std::uint64_t token;
    Clock::time_point until;
    bool registered;     // known to Redis (false while it is unreachable)
    std::string replay;  // the call that failed and may have run, sent again under its key
  };
  using Answers = std::vector<std::pair<Reply, std::unique_ptr<TPxValue>>>;
  // A Put answer waiting for addressees on any node to take the sender's messages.
  struct FlowWait {
    std::function<void()> answer;
    Clock::time_point until;
    std::set<std::string> lagging;  // folded addressees yet to take them
  };

  // Under mu_: the answers of the flow waits `pred` picks, taken out.
  template <typename Pred>
  std::vector<std::function<void()>> TakeFlowWaits(Pred pred) {
    std::vector<std::function<void()>> answers;
    for (auto it = flowWaits_.begin(); it != flowWaits_.end();) {
      if (pred(it->second)) {
        answers.push_back(std::move(it->second.answer));
        it = flowWaits_.erase(it);
      } else {
        ++it;
      }
    }
    return answers;
  }

  // The wake-ups of flow waits may have been lost (or the node stops): their answers go now.
  void ReleaseFlowWaits() {
    std::vector<std::function<void()>> answers;
    {
      std::lock_guard lock(mu_);
      answers = TakeFlowWaits([](const FlowWait&) { return true; });
      early_.clear();
    }
    for (auto& answer : answers)
      answer();
  }

  // addressee F took the messages the Put under `token` waits for.
  void OnTaken(std::uint64_t token, const std::string& f) {
    std::function<void()> answer;
    {
      std::lock_guard lock(mu_);
      auto it = flowWaits_.find(token);
      if (it == flowWaits_.end()) {
        early_.emplace(std::make_pair(token, f), Clock::now());
        return;
      }
      it->second.lagging.erase(f);
      if (!it->second.lagging.empty())
        return;
      answer = std::move(it->second.answer);
      flowWaits_.erase(it);
    }
    answer();
  }

  // Gets of one login are handled one at a time on this node.
  std::mutex& Stripe(const std::string& f) { return stripes_[std::hash<std::string>{}(f) % stripes_.size()]; }

  // `claim`, when given, is made first in the same step; its answer is the reply's sixth element.
  RedisReply Run(const std::string& op,
                 const std::string& f,
                 const std::vector<std::string>& rest,
                 const std::string& replay = {},
                 const SessionWrite* claim = nullptr) {
    std::vector<std::string> keys, args;
    if (claim) {
      keys = claim->keys;
      args = {std::to_string(claim->keys.size()), std::to_string(claim->args.size())};
      args.insert(args.end(), claim->args.begin(), claim->args.end());
    }
    if (!replay.empty())
      keys.push_back(replay);
    args.insert(args.end(), {op, node_, std::to_string(limits_.maxQueueItems), std::to_string(limits_.maxQueueBytes),
                             std::to_string(limits_.memoryBudget), f});
    args.insert(args.end(), rest.begin(), rest.end());
    RedisReply r = link_.Call(RedisRouterLibrary(), claim ? "claim_route" : "route", keys, args);
    if (down_.exchange(false)) {
      upSince_ = Clock::now();
      LogLine("router: Redis reachable again");
    }
    if (r.elements.size() < (claim ? 6u : 4u))
      throw RedisError("router: unexpected answer from Redis", false);
    for (const RedisReply& name : r.elements[2].elements)
      LogLine("relay: queue of \"" + name.str + "\" full, notice dropped");
    if (r.elements[3].integer)
      budgetLog_.Hit();
    return r;
  }

  // Tells the other nodes this one is alive (its held Gets are real).
  void Heartbeat() {
    try {
      link_.Command({"SET", "px:r:node:" + node_, "1", "EX", std::to_string(kNodeTtl.count())});
    } catch (const RedisError& e) {
      Trouble(e);
    }
  }

  // Ends the logins of dead nodes (and any whose end was never told), one node at
  // a time. Not right after an outage: nobody could be heard of meanwhile. A live client is
  // heard of at least once per long poll.
  void Sweep() {
    const auto stale = std::max<std::chrono::seconds>(
        kSweepFloor, 4 * std::chrono::duration_cast<std::chrono::seconds>(limits_.longPoll));
    if (down_ || Clock::now() - upSince_.load() < stale)
      return;
    try {
      if (link_.Command({"SET", "px:r:sweep", node_, "NX", "EX", "4"}).IsNil())
        return;
      const RedisReply r = Run("sweep", "", {std::to_string(stale.count())});
      for (const RedisReply& name : r.elements[1].elements)
        LogLine("relay: login \"" + name.str + "\" ended: not heard of for " + std::to_string(stale.count()) +
                " s and no live node holds its Get");
    } catch (const RedisError& e) {
      Trouble(e);
    }
  }

  // A key under which a call's reply is kept, for sending it again safely.
  std::string NewReplayKey() { return "px:r:done:" + node_ + ":" + std::to_string(++calls_); }

  // The reply kept for a call that carried items is dropped once they are in hand.
  void Forget(std::string& replay) {
    try {
      link_.Command({"DEL", replay});
    } catch (const RedisError&) {
      // It expires by itself.
    }
    replay.clear();
  }

  // The same by the next timer pass, all in one call: a call of its own, at once, would compete
  // with the answer it follows for a thread and for Redis.
  void ForgetLater(std::string replay) {
    std::lock_guard lock(mu_);
    forget_.push_back(std::move(replay));
  }

  void ForgetNow() {
    std::vector<std::string> keys;
    {
      std::lock_guard lock(mu_);
      keys.swap(forget_);
    }
    // In slices: one long command would hold up every other client of Redis.
    constexpr std::size_t kPerCall = 256;
    std::vector<std::vector<std::string>> calls;
    for (std::size_t i = 0; i < keys.size(); i += kPerCall) {
      calls.push_back({"DEL"});
      const std::size_t end = std::min(keys.size(), i + kPerCall);
      calls.back().insert(calls.back().end(), std::make_move_iterator(keys.begin() + i),
                          std::make_move_iterator(keys.begin() + end));
    }
    try {
      link_.Pipeline(calls);
    } catch (const RedisError&) {
      // They expire by themselves.
    }
  }

  void Trouble(const RedisError& e) {
    if (!e.Unreachable()) {
      errorLog_.Hit(e.what());
    } else if (!down_.exchange(true)) {
      LogLine(std::string("router: Redis unreachable: ") + e.what());
    }
  }

  // The request's claim for a step that changes the shared state: `claim` is the write the step
  // carries, or empty when it was made already (alone, when an earlier step's answer was lost).
  // False when the claim lost: the step must change nothing. Throws RedisError.
  static bool Claim(const RelayLogin& who, std::optional<SessionWrite>& claim) {
    if (!who.claim)
      return true;
    claim = who.claim->Take();
    return claim || who.claim->Ensure();
  }

  // Taking the items of lost replies makes the claim alone first (a rare path): false when it
  // lost, or when Redis is away.
  bool ClaimedForRecovery(const std::string& f, const RelayLogin& who) {
    {
      std::lock_guard lock(mu_);
      if (!orphans_.contains(f))
        return true;
    }
    try {
      return !who.claim || who.claim->Ensure();
    } catch (const RedisError& e) {
      Trouble(e);
      return false;
    }
  }

  // Registers a Get in Redis: the answer when news are queued, else null (held, or `lost`: the
  // request's claim lost and nothing changed). Under a replay key: tried again after a lost
  // reply, it must not take the queue twice.
  std::unique_ptr<TPxValue> Register(const std::string& f, Held& h, bool& lost) {
    if (h.replay.empty())
      h.replay = NewReplayKey();
    try {
      std::optional<SessionWrite> claim;
      if (!Claim(h.who, claim)) {
        lost = true;
        return nullptr;
      }
      const RedisReply r = Run("get", f,
                               {h.who.loginId, toUtf8(h.who.login), h.who.infoCode, std::to_string(h.token),
                                h.who.request, h.who.resent ? "1" : "0"},
                               h.replay, claim ? &*claim : nullptr);
      if (claim && !h.who.claim->Answered(r.elements[5].integer)) {
        lost = true;
        return nullptr;
      }
      h.registered = true;
      if (r.elements[0].integer == 1) {
        // Not on the answer's way: the kept reply expires by itself if this node dies first.
        ForgetLater(std::move(h.replay));
        h.replay.clear();
        return Build(r.elements[1].elements);
      }
      h.replay.clear();
    } catch (const RedisError& e) {
      Trouble(e);
      h.registered = false;
    }
    return nullptr;
  }

  void Keep(const std::string& f, Held h) {
    std::lock_guard lock(mu_);
    held_.emplace(f, std::move(h));
  }

  // Takes the held Get of f out when `pred` holds for it.
  template <typename Pred>
  std::optional<Held> TakeHeld(const std::string& f, Pred pred) {
    std::lock_guard lock(mu_);
    auto it = held_.find(f);
    if (it == held_.end() || !pred(it->second))
      return std::nullopt;
    Held h = std::move(it->second);
    held_.erase(it);
    return h;
  }

  // A Get answered empty while its last call may have run (taking items whose reply
  // was lost) leaves that call's key behind: the login's next Get fetches them.
  void AnswerEmpty(const std::string& f, Held& h, Answers& out) {
    if (!h.replay.empty()) {
      std::lock_guard lock(mu_);
      orphans_[f].push_back(std::move(h.replay));
    }
    out.emplace_back(std::move(h.reply), EmptyRecord());
  }

  // The items of lost replies, older than anything queued now; null when none.
  std::unique_ptr<TPxValue> Recover(const std::string& f, const RelayLogin& who) {
    std::vector<std::string> keys, left;
    {
      std::lock_guard lock(mu_);
      auto it = orphans_.find(f);
      if (it == orphans_.end())
        return nullptr;
      keys.swap(it->second);
      orphans_.erase(it);
    }
    std::vector<RedisReply> items;
    for (std::string& key : keys) {
      try {
        // Token 0 is never held: without a kept reply this changes nothing.
        RedisReply r = Run("take", f, {who.loginId, "0", who.request}, key);
        if (r.elements[0].integer == 1) {
          for (RedisReply& item : r.elements[1].elements)
            items.push_back(std::move(item));
          Forget(key);
        }
      } catch (const RedisError& e) {
        Trouble(e);
        left.push_back(std::move(key));
      }
    }
    if (!left.empty()) {
      std::lock_guard lock(mu_);
      auto& pending = orphans_[f];
      pending.insert(pending.begin(), left.begin(), left.end());
    }
    return items.empty() ? nullptr : Build(items);
  }

  // The held Get of f looks at its queue; `expire` also lets it go when empty.
  void Check(const std::string& f, bool expire, Answers& out) {
    std::lock_guard stripe(Stripe(f));
    std::optional<Held> h = TakeHeld(f, [](const Held&) { return true; });
    if (!h)
      return;
    if (!h->registered) {
      if (!expire) {
        // Redis was away when it came: try again now.
        bool lost = false;
        if (auto answer = Register(f, *h, lost))
          out.emplace_back(std::move(h->reply), std::move(answer));
        else if (lost)
          out.emplace_back(std::move(h->reply), EmptyRecord());
        else
          Keep(f, std::move(*h));
      } else {
        AnswerEmpty(f, *h, out);
      }
      return;
    }
    if (h->replay.empty())
      h->replay = NewReplayKey();
    try {
      const RedisReply r =
          Run(expire ? "expire" : "take", f, {h->who.loginId, std::to_string(h->token), h->who.request}, h->replay);
      const auto status = r.elements[0].integer;
      if (status == 1)
        ForgetLater(std::move(h->replay));
      h->replay.clear();
      if (status == 1)
        out.emplace_back(std::move(h->reply), Build(r.elements[1].elements));
      else if (status == 2 || expire)
        AnswerEmpty(f, *h, out);
      else
        Keep(f, std::move(*h));
    } catch (const RedisError& e) {
      Trouble(e);
      if (expire)
        AnswerEmpty(f, *h, out);
      else
        Keep(f, std::move(*h));
    }
  }

  // "wF": news for F; "xTOKEN\nF": F's Get held here is over (replaced or logged out);
  // "fTOKEN\nF": F took its queue, which the Put answer under TOKEN may wait for.
  void OnWake(const std::string& payload) {
    if (payload.empty() || stopped_)
      return;
    Answers out;
    if (payload[0] == 'f') {
      const auto nl = payload.find('\n');
      std::uint64_t token = 0;
      if (nl == std::string::npos ||
          std::from_chars(payload.data() + 1, payload.data() + nl, token).ptr != payload.data() + nl)
        return;
      OnTaken(token, payload.substr(nl + 1));
    } else if (payload[0] == 'w') {
      Check(payload.substr(1), false, out);
    } else if (payload[0] == 'x') {
      const auto nl = payload.find('\n');
      if (nl == std::string::npos)
        return;
      const std::string token = payload.substr(1, nl - 1), f = payload.substr(nl + 1);
      std::lock_guard stripe(Stripe(f));
      if (auto h = TakeHeld(f, [&](const Held& held) { return std::to_string(held.token) == token; }))
        AnswerEmpty(f, *h, out);
    }
    Send(out);
  }

  void RecheckAll() {
    if (stopped_)
      return;
    Answers out;
    for (const std::string& f : HeldNames([](const Held&) { return true; }))
      Check(f, false, out);
    Send(out);
  }

  template <typename Pred>
  std::vector<std::string> HeldNames(Pred pred) {
    std::vector<std::string> names;
    std::lock_guard lock(mu_);
    for (auto& [f, h] : held_) {
      if (pred(h))
        names.push_back(f);
    }
    return names;
  }

  void Arm() {
    timer_.expires_after(std::chrono::milliseconds(200));
    timer_.async_wait([this](boost::system::error_code ec) {
      if (ec || stopped_)
        return;
      // The node key lives kNodeTtl: renewed a few times within it. The sweep is claimed by one
      // node at a time, so every node offers.
      if (++ticks_ % 10 == 0)
        Heartbeat();
      else if (ticks_ % 10 == 5)
        Sweep();
      ForgetNow();
      Answers out;
      const auto now = Clock::now();
      for (const std::string& f : HeldNames([&](const Held& h) { return h.until <= now; }))
        Check(f, true, out);
      if (!down_)
        for (const std::string& f : HeldNames([](const Held& h) { return !h.registered; }))
          Check(f, false, out);
      Send(out);
      std::vector<std::function<void()>> puts;
      {
        std::lock_guard lock(mu_);
        puts = TakeFlowWaits([&](const FlowWait& w) { return w.until <= now; });
        // A take reported for a Put that never came to wait.
        std::erase_if(early_, [&](const auto& e) { return now - e.second > limits_.flowHoldMax + kPatience; });
      }
      for (auto& answer : puts)
        answer();
      Arm();
    });
  }

  static void Send(Answers& out) {
    for (auto& [reply, value] : out)
      reply(std::move(value));
    out.clear();
  }

  // Checks a row can be read and adds it to the script's arguments; the reason when not.
  std::string Row(TPxDataSet& b, int number, std::vector<std::string>& args) {
    auto name = [&](PxTextView field, PxText& out) {
      if (b.isNull(field))
        return false;
      out = b.asText(field);
      return true;
    };
    PxText g, user;
    std::string kind, data;
    if (name(u"to", user)) {
      if (b.isType(u"d") != px_String)
        return "\"d\" is not a message batch";
      kind = "to";
      data = b.asString(u"d");
    } else if (name(u"fn", g)) {
      if (b.isType(u"d") != px_String)
        return "\"d\" is not a message batch";
      kind = "fn";
      data = b.asString(u"d");
    } else if (name(u"s", g)) {
      if (!name(u"user", user) || g.empty() || g.size() > limits_.maxNameLength)
        return "bad group row";
      kind = "s";
    } else if (name(u"u", g)) {
      if (!name(u"user", user))
        return "bad group row";
      kind = "u";
    } else if (name(u"uf", g)) {
      kind = "uf";
    } else if (name(u"t", g)) {
      if (!name(u"user", user))
        return "bad group row";
      kind = "t";
    } else {
      return "unknown row";
    }
    for (std::string v : {std::to_string(number), kind, toUtf8(g), Fold(g), toUtf8(user), Fold(user)})
      args.push_back(std::move(v));
    args.push_back(std::move(data));
    return {};
  }

  // A slice whose reply was lost may have been delivered: it is sent again under the
  // same key for a while, so that the client is told what happened to its rows. The key
  // follows the request, so the client's retry of a request whose answer was lost (the
  // node died) finds the slices that ran instead of delivering them twice.
  RedisReply RunPut(const std::string& f,
                    const std::vector<std::string>& args,
                    const std::string& request,
                    const SessionWrite* claim) {
    // The flow arguments name this node's wait, not the rows.
    const std::string replay =
        request.empty() ? NewReplayKey() : "px:r:done:" + request + ":" + Digest(args, kPutFlowAt, kPutFlowArgs);
    const auto deadline = Clock::now() + kPatience;
    bool mayHaveRun = false;
    for (;;) {
      try {
        return Run("put", f, args, replay, claim);
      } catch (const RedisError& e) {
        mayHaveRun = mayHaveRun || e.MaybeRan();
        if (!mayHaveRun || !e.Unreachable() || Clock::now() > deadline)
          throw;
        Trouble(e);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }

  // Rows [from, to) of a Put are refused with one entry for the range.
  static void Refuse(PutOutcome& result, int from, int to, const std::string& why) {
    if (from >= to)
      return;
    result.rows += to - from;
    result.refused.push_back("rows " + std::to_string(from + 1) + "-" + std::to_string(to) + ": " + why);
  }

  boost::asio::io_context& ioc_;
  RelayLimits limits_;
  RedisLink link_;
  RedisSubscriber subscriber_;
  const std::string node_;  // unique per process start: the wake-up channel's name
  LimitLog budgetLog_{"relay memory budget reached, messages refused"};
  LimitLog putRowsLog_{"Put over the row limit, the rest refused"};
  LimitLog errorLog_{"router: Redis refused a command"};
  std::atomic<bool> down_{false};
  std::atomic<Clock::time_point> upSince_{Clock::now()};
  unsigned ticks_ = 0;  // timer handler only
  std::array<std::mutex, 64> stripes_;
  std::mutex mu_;  // guards the fields below
  std::map<std::string, Held> held_;
  std::map<std::string, std::vector<std::string>> orphans_;  // login -> keys of lost replies
  std::vector<std::string> forget_;                          // kept replies no longer needed
  std::map<std::uint64_t, FlowWait> flowWaits_;              // by token
  // Takes reported before their Put came to wait: (token, addressee) -> when.
  std::map<std::pair<std::uint64_t, std::string>, Clock::time_point> early_;
  std::atomic<std::uint64_t> tokens_{0}, calls_{0}, flowTokens_{0};
  std::atomic<bool> stopped_{false};
  boost::asio::steady_timer timer_;
};

}  // namespace

std::unique_ptr<Router> MakeRedisRouter(boost::asio::io_context& ioc,
                                        RelayLimits limits,
                                        const std::string& url,
                                        const std::string& nodeId) {
  return std::make_unique<RedisRouter>(ioc, limits, url, nodeId);
}

}  // namespace px::gate
