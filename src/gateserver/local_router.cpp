// The single-process Router: one lock around every peer's state.
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "gateserver/log.h"
#include "gateserver/rate_limits.h"
#include "gateserver/router.h"

namespace px::gate {
namespace {

using Clock = std::chrono::steady_clock;
using NameSet = std::set<PxText, FoldedLess>;
constexpr std::size_t kNoticeBytes = 64;
// Freeing a message this large asks the allocator to give memory back.
constexpr std::size_t kLargeMessage = 1u << 20;

// What every message waiting in any queue adds up to.
struct MessageMemory {
  std::atomic<std::size_t> bytes{0}, peak{0};
  std::atomic<bool> returnDue{false};
};

// One relayed message, shared by every queue it waits in. Its bytes may outlive it in the
// answers kept for retries (LastAnswer), which the budget does not count.
class Message {
 public:
  Message(PxString data, MessageMemory& memory)
      : data_(std::make_shared<const PxString>(std::move(data))), memory_(memory) {
    const std::size_t now = memory_.bytes += data_->size();
    std::size_t peak = memory_.peak.load();
    while (now > peak && !memory_.peak.compare_exchange_weak(peak, now)) {
    }
  }
  ~Message() {
    memory_.bytes -= data_->size();
    if (data_->size() >= kLargeMessage)
      memory_.returnDue = true;
  }
  Message(const Message&) = delete;
  Message& operator=(const Message&) = delete;
  const std::shared_ptr<const PxString>& Data() const { return data_; }

 private:
  const std::shared_ptr<const PxString> data_;
  MessageMemory& memory_;
};

struct Item {
  PxText from;
  PxNode node;                             // a notice
  std::shared_ptr<const Message> message;  // or a message
  std::size_t bytes = 0;
};

// One item of a Get's answer: a notice, or a message's bytes (shared, not copied).
struct Entry {
  PxText from;
  PxNode node;
  std::shared_ptr<const PxString> data;
};

std::vector<Entry> CopyOf(const std::vector<Entry>& entries) {
  std::vector<Entry> out;
  out.reserve(entries.size());
  for (const Entry& e : entries)
    out.push_back({e.from, e.node ? e.node->copyOf() : nullptr, e.data});
  return out;
}

// A login's latest Get answer, kept until its next Get: when the connection breaks after the
// answer left, the client's retry of that Get (RelayLogin::resent) gets it again. Outside the
// memory budget, which counts what waits in queues. Has its own lock: answers are built and
// kept with the router's lock released.
class LastAnswer {
 public:
  bool Holds(const std::string& request) const {
    std::lock_guard lock(mu_);
    return !entries_.empty() && request_ == request;
  }
  // What the answer to `request` carried; nothing when the one kept answered another.
  std::vector<Entry> For(const std::string& request) const {
    std::lock_guard lock(mu_);
    return request_ == request ? CopyOf(entries_) : std::vector<Entry>();
  }
  void Keep(std::string request, std::vector<Entry> entries) {
    std::lock_guard lock(mu_);
    request_ = std::move(request);
    entries_.swap(entries);
  }  // the entries replaced go with the lock released

 private:
  mutable std::mutex mu_;
  std::string request_;
  std::vector<Entry> entries_;
};

// A Put answer waiting for its addressees to take the sender's messages (flow control).
// Guarded by the router's lock.
struct FlowWait {
  std::function<void()> answer;  // empty once released
  Clock::time_point until;
  int lagging = 0;  // addressees yet to take them
};

struct Peer {
  PxText login;
  std::string loginId;
  std::string infoCode;
  bool visible = false, notify = false;
  std::deque<Item> queue;
  std::size_t bytes = 0;
  std::map<PxText, std::size_t, FoldedLess> untaken;  // message bytes in the queue per sender
  std::vector<std::shared_ptr<FlowWait>> waits;       // Put answers waiting for this queue
  std::optional<Reply> held;
  std::string heldRequest;
  Clock::time_point heldUntil;
  std::shared_ptr<LastAnswer> last = std::make_shared<LastAnswer>();
  // The latest Put's request and outcome: a retry of it is answered the same, rows not sent again.
  std::pair<std::string, PutOutcome> lastPut;
  std::map<PxText, NameSet, FoldedLess> groups;    // own groups: name -> members
  std::map<PxText, NameSet, FoldedLess> memberOf;  // owner -> groups of that owner I am in
  NameSet contacts;                                 // users I exchanged messages with
};

// A reply to send once the lock is released: a value, or a drained queue that
// is turned into one then (so copies of shared messages exist one at a time); or a Put
// answer that no longer waits.
struct Answer {
  Answer(Reply r, std::unique_ptr<TPxValue> v, std::deque<Item> i)
      : reply(std::move(r)), value(std::move(v)), items(std::move(i)) {}
  explicit Answer(std::function<void()> put) : putAnswer(std::move(put)) {}
  std::optional<Reply> reply;
  std::unique_ptr<TPxValue> value;
  std::deque<Item> items;
  std::function<void()> putAnswer;
  // A Get's answer built from items is kept there for `request`; with `again`, behind what the
  // answer kept for it carried.
  std::shared_ptr<LastAnswer> last;
  std::string request;
  bool again = false;
};

std::unique_ptr<TPxValue> EmptyRecord() {
  auto v = std::make_unique<TPxValue>();
  v->NewRecord();
  return v;
}

class LocalRouter final : public Router {
 public:
  LocalRouter(boost::asio::io_context& ioc, RelayLimits limits) : limits_(limits), timer_(ioc) { Arm(); }
  ~LocalRouter() override { Stop(); }

  void Start(const RelayLogin& who, bool visible, bool notify) override {
    std::vector<Answer> out;
    {
      std::lock_guard lock(mu_);
      Peer& p = Acquire(who, out);
      p.notify = p.notify || notify;
      if (visible && !p.visible) {
        p.visible = true;
        // Users who know this one hear that it is back.
        for (auto& [name, other] : peers_) {
          if (other.get() == &p || !other->notify || !other->contacts.count(p.login)) continue;
          auto rec = std::make_unique<TPxRecord>();
          rec->setAsBoolean(u"in", true);
          AddInfo(*rec, p.infoCode);
          Notice(*other, p.login, std::move(rec));
          Flush(*other, out);
        }
      }
    }
    Send(out);
  }

  void Get(const RelayLogin& who, Reply reply) override {
    std::vector<Answer> out;
    {
      std::lock_guard lock(mu_);
      if (stopped_) {
        out.push_back({std::move(reply), EmptyRecord(), {}});
      } else {
        Peer& p = Acquire(who, out);
        // A newer Get replaces a held one (the client gave up on it).
        if (p.held)
          out.push_back({TakeHeld(p), EmptyRecord(), {}});
        const bool again = who.resent && p.last->Holds(who.request);
        if (!again)
          p.last->Keep(who.request, {});  // the client has the one before
        if (again || !p.queue.empty()) {
          out.push_back({std::move(reply), nullptr, p.queue.empty() ? std::deque<Item>() : Drain(p, out)});
          out.back().last = p.last;
          out.back().request = who.request;
          out.back().again = again;
        } else {
          p.held.emplace(std::move(reply));
          p.heldRequest = who.request;
          p.heldUntil = Clock::now() + limits_.longPoll;
          ++stats_.held;
        }
      }
    }
    Send(out);
  }

  PutOutcome Put(const RelayLogin& who, TPxDataSet& batch) override {
    PutOutcome result;
    NameSet given;
    const int rows = batch.RowCount();
    const int handled = static_cast<int>(std::min<std::size_t>(rows, limits_.maxPutRows));
    for (int start = 0; start < handled;) {
      const int end = static_cast<int>(std::min<std::size_t>(handled, start + limits_.rowsPerSlice));
      std::vector<Answer> out;
      bool loginGone = false, done = false;
      {
        std::lock_guard lock(mu_);
        // Between slices the login may have ended: its remaining rows go nowhere.
        Peer* me = start == 0 ? &Acquire(who, out) : Current(who);
        if (!me || stopped_) {
          loginGone = true;
        } else if (start == 0 && who.resent && me->lastPut.first == who.request) {
          result = me->lastPut.second;  // a retry: its rows went already
          done = true;
        } else {
          std::set<Peer*> touched;
          for (int r = start; r < end; ++r) {
            batch.setRow(r);
            ++result.rows;
            ++stats_.rows;
            std::string why = Row(*me, batch, touched, given);
            if (!why.empty()) {
              ++stats_.refused;
              result.refused.push_back("row " + std::to_string(r + 1) + ": " + why);
            }
          }
          touched.insert(me);
          for (Peer* p : touched)
            Flush(*p, out);
        }
      }
      Send(out);
      if (loginGone) {
        Refuse(result, start, rows, "the login ended");
        return result;
      }
      if (done)
        return result;
      start = end;
      // Let other users' calls take the lock before the next slice.
      if (start < handled)
        std::this_thread::yield();
    }
    if (handled < rows) {
      Refuse(result, handled, rows, "more rows than one Put may carry");
      putRowsLog_.Hit("\"" + toUtf8(who.login) + "\" sent " + std::to_string(rows));
    }
    result.addressees.assign(given.begin(), given.end());
    std::lock_guard lock(mu_);
    if (Peer* me = Current(who))
      me->lastPut = {who.request, result};
    return result;
  }

  void AfterPut(const RelayLogin& who, const PutOutcome& outcome, std::function<void()> answer) override {
    if (limits_.flowHoldMax.count() <= 0 || outcome.addressees.empty())
      return answer();
    {
      std::lock_guard lock(mu_);
      std::shared_ptr<FlowWait> wait;
      for (const PxText& name : outcome.addressees) {
        Peer* p = stopped_ ? nullptr : Find(name);
        if (!p)
          continue;
        auto untaken = p->untaken.find(who.login);
        if (untaken == p->untaken.end() || untaken->second <= limits_.flowHoldBytes)
          continue;
        if (!wait) {
          wait = std::make_shared<FlowWait>();
          wait->until = Clock::now() + limits_.flowHoldMax;
        }
        ++wait->lagging;
        p->waits.push_back(wait);
      }
      if (wait) {
        wait->answer = std::move(answer);
        waits_.push_back(std::move(wait));
        ++stats_.putsHeld;
        return;
      }
    }
    answer();
  }

  void LoginEnded(const PxText& login, const std::string& loginId) override {
    std::vector<Answer> out;
    {
      std::lock_guard lock(mu_);
      auto it = peers_.find(login);
      if (it != peers_.end() && it->second->loginId == loginId) End(it, out);
    }
    Send(out);
  }

  void Stop() override {
    std::vector<Answer> out;
    {
      std::lock_guard lock(mu_);
      if (stopped_) return;
      stopped_ = true;
      for (auto& [name, p] : peers_) {
        if (p->held)
          out.push_back({TakeHeld(*p), EmptyRecord(), {}});
      }
      for (auto& wait : waits_)
        ReleasePut(*wait, out);
      waits_.clear();
    }
    boost::asio::post(timer_.get_executor(), [this] { timer_.cancel(); });
    Send(out);
  }

  RelayStats Stats() const override {
    std::lock_guard lock(mu_);
    RelayStats s = stats_;
    s.peers = peers_.size();
    s.messageBytes = memory_.bytes;
    s.messageBytesPeak = memory_.peak;
    return s;
  }

 private:
  using PeerMap = std::map<PxText, std::unique_ptr<Peer>, FoldedLess>;

  void Arm() {
    timer_.expires_after(std::chrono::milliseconds(200));
    timer_.async_wait([this](boost::system::error_code ec) {
      if (ec) return;
      std::vector<Answer> out;
      {
        std::lock_guard lock(mu_);
        if (stopped_) return;
        const auto now = Clock::now();
        for (auto& [name, p] : peers_) {
          if (p->held && p->heldUntil <= now)
            out.push_back({TakeHeld(*p), EmptyRecord(), {}});
        }
        std::erase_if(waits_, [&](const std::shared_ptr<FlowWait>& wait) {
          if (wait->answer && wait->until <= now)
            ReleasePut(*wait, out);
          return !wait->answer;
        });
      }
      Send(out);
      if (memory_.returnDue.exchange(false))
        ReturnFreeMemory();
      Arm();
    });
  }

  // Rows [from, to) of a Put are refused with one entry for the range.
  void Refuse(PutOutcome& result, int from, int to, const std::string& why) {
    if (from >= to)
      return;
    result.rows += to - from;
    {
      std::lock_guard lock(mu_);
      stats_.rows += to - from;
      stats_.refused += to - from;
    }
    result.refused.push_back("rows " + std::to_string(from + 1) + "-" + std::to_string(to) + ": " + why);
  }

  // The peer of exactly this login, if it is still there.
  Peer* Current(const RelayLogin& who) {
    auto it = peers_.find(who.login);
    return it == peers_.end() || it->second->loginId != who.loginId ? nullptr : it->second.get();
  }

  static Reply TakeHeld(Peer& p) {
    Reply r = std::move(*p.held);
    p.held.reset();
    return r;
  }

  static void Send(std::vector<Answer>& out) {
    for (Answer& a : out) {
      if (a.putAnswer) {
        a.putAnswer();
        continue;
      }
      std::unique_ptr<TPxValue> value = std::move(a.value);
      if (!value) {
        std::vector<Entry> entries = a.again ? a.last->For(a.request) : std::vector<Entry>();
        for (Item& item : a.items)
          entries.push_back({item.from, std::move(item.node), item.message ? item.message->Data() : nullptr});
        a.items.clear();
        if (a.last)
          a.last->Keep(a.request, CopyOf(entries));
        value = Build(entries);
      }
      (*a.reply)(std::move(value));
    }
  }

  static void ReleasePut(FlowWait& wait, std::vector<Answer>& out) {
    if (wait.answer)
      out.emplace_back(std::exchange(wait.answer, nullptr));
  }

  // The queue was taken (or its peer is gone): Put answers waiting only for it go.
  static void ReleaseWaits(Peer& p, std::vector<Answer>& out) {
    for (auto& wait : p.waits) {
      if (--wait->lagging <= 0)
        ReleasePut(*wait, out);
    }
    p.waits.clear();
  }

  // The peer of this login; a peer of an older login of the name ends first.
  Peer& Acquire(const RelayLogin& who, std::vector<Answer>& out) {
    auto it = peers_.find(who.login);
    if (it != peers_.end() && it->second->loginId != who.loginId) {
      End(it, out);
      it = peers_.end();
    }
    if (it == peers_.end()) {
      auto p = std::make_unique<Peer>();
      p->login = who.login;
      p->loginId = who.loginId;
      it = peers_.emplace(who.login, std::move(p)).first;
    }
    it->second->infoCode = who.infoCode;
    return *it->second;
  }

  Peer* Find(const PxText& name) {
    auto it = peers_.find(name);
    return it == peers_.end() ? nullptr : it->second.get();
  }

  static void AddInfo(TPxRecord& rec, const std::string& infoCode) {
    if (infoCode.empty()) return;
    try {
      rec.SetObject(u"info", TPxRecord::FromCode(infoCode));
    } catch (const std::exception&) {
      // Stored by our own login check; unreadable means none.
    }
  }

  bool Push(Peer& to, const PxText& from, std::shared_ptr<const Message> message) {
    const std::size_t bytes = message->Data()->size();
    if (to.queue.size() >= limits_.maxQueueItems || to.bytes + bytes > limits_.maxQueueBytes)
      return false;
    to.queue.push_back({from, nullptr, std::move(message), bytes});
    to.bytes += bytes;
    to.untaken[from] += bytes;
    ++stats_.delivered;
    return true;
  }

  // A new shared message; null (and one log line per episode) beyond the budget.
  std::shared_ptr<const Message> NewMessage(PxString data) {
    if (memory_.bytes.load() + data.size() > limits_.memoryBudget) {
      budgetLog_.Hit();
      return nullptr;
    }
    return std::make_shared<const Message>(std::move(data), memory_);
  }

  void Notice(Peer& to, const PxText& under, PxNode node) {
    const bool full = to.queue.size() >= 2 * limits_.maxQueueItems;
    if (!full) {
      to.queue.push_back({under, std::move(node), nullptr, kNoticeBytes});
      to.bytes += kNoticeBytes;
      ++stats_.delivered;
    } else {
      LogLine("relay: queue of \"" + toUtf8(to.login) + "\" full, notice dropped");
    }
  }

  // Group change notice for the owner (under its own name) and the member (under the owner's).
  void GroupNotice(Peer& owner, Peer* member, const PxText& memberName, const PxText& group, bool on) {
    auto forOwner = std::make_unique<TPxRecord>();
    forOwner->setAsBoolean(on ? u"on" : u"off", true);
    forOwner->setAsText(u"fn", group);
    forOwner->setAsText(u"user", memberName);
    if (on && member) AddInfo(*forOwner, member->infoCode);
    Notice(owner, owner.login, std::move(forOwner));
    if (!member) return;
    auto forMember = std::make_unique<TPxRecord>();
    forMember->setAsBoolean(on ? u"on" : u"off", true);
    forMember->setAsText(u"fn", group);
    forMember->setAsText(u"user", owner.login);
    if (on) AddInfo(*forMember, owner.infoCode);
    Notice(*member, owner.login, std::move(forMember));
  }

  // Removes memberName from owner's group (both sides' bookkeeping) with notices.
  void Leave(Peer& owner, const PxText& group, const PxText& memberName, std::set<Peer*>& touched) {
    auto g = owner.groups.find(group);
    if (g == owner.groups.end() || !g->second.erase(memberName)) return;
    Peer* member = Find(memberName);
    if (member) {
      auto m = member->memberOf.find(owner.login);
      if (m != member->memberOf.end()) {
        m->second.erase(group);
        if (m->second.empty()) member->memberOf.erase(m);
      }
      touched.insert(member);
    }
    GroupNotice(owner, member, memberName, group, false);
    touched.insert(&owner);
  }

  std::string Row(Peer& me, TPxDataSet& b, std::set<Peer*>& touched, NameSet& given) {
    auto name = [&](PxTextView field, PxText& out) {
      if (b.isNull(field)) return false;
      out = b.asText(field);
      return true;
    };
    PxText g, user;
    auto tooLong = [&](const PxText& s) { return s.empty() || s.size() > limits_.maxNameLength; };
    if (name(u"to", user)) {
      if (b.isType(u"d") != px_String) return "\"d\" is not a message batch";
      Peer* to = Find(user);
      if (!to)
        return "user not logged in";
      auto message = NewMessage(b.asString(u"d"));
      if (!message || !Push(*to, me.login, std::move(message)))
        return "queue of the addressee is full";
      me.contacts.insert(to->login);
      to->contacts.insert(me.login);
      touched.insert(to);
      if (to != &me)
        given.insert(to->login);
      return {};
    }
    if (name(u"fn", g)) {
      if (b.isType(u"d") != px_String) return "\"d\" is not a message batch";
      auto grp = me.groups.find(g);
      if (grp == me.groups.end())
        return "not a group of the sender";
      auto message = NewMessage(b.asString(u"d"));
      std::string why;
      for (const PxText& m : grp->second) {
        Peer* to = Find(m);
        if (!to)
          continue;
        if (!message || !Push(*to, me.login, message)) {
          why += (why.empty() ? "queue full for " : ", ") + toUtf8(m);
          continue;
        }
        touched.insert(to);
        given.insert(to->login);
      }
      return why;
    }
    if (name(u"s", g)) {
      if (!name(u"user", user) || tooLong(g)) return "bad group row";
      Peer* member = Find(user);
      if (!member) return "user not logged in";
      if (member == &me) return "cannot join an own group";
      if (!me.groups[g].insert(member->login).second) return {};
      member->memberOf[me.login].insert(g);
      GroupNotice(me, member, member->login, g, true);
      touched.insert(member);
      return {};
    }
    if (name(u"u", g)) {
      if (!name(u"user", user)) return "bad group row";
      if (!me.groups.count(g)) return "not a group of the sender";
      Leave(me, g, user, touched);
      return {};
    }
    if (name(u"uf", g)) {
      auto grp = me.groups.find(g);
      if (grp == me.groups.end()) return "not a group of the sender";
      const NameSet members = grp->second;
      for (const PxText& m : members) Leave(me, g, m, touched);
      me.groups.erase(g);
      return {};
    }
    if (name(u"t", g)) {
      if (!name(u"user", user)) return "bad group row";
      Peer* owner = Find(user);
      auto m = me.memberOf.find(user);
      if (!owner || m == me.memberOf.end() || !m->second.count(g)) return "not a member of that group";
      Leave(*owner, g, me.login, touched);
      return {};
    }
    return "unknown row";
  }

  // Hands the queue to a held Get.
  void Flush(Peer& p, std::vector<Answer>& out) {
    if (p.held && !p.queue.empty()) {
      out.push_back({TakeHeld(p), nullptr, Drain(p, out)});
      out.back().last = p.last;
      out.back().request = p.heldRequest;
    }
  }

  static std::deque<Item> Drain(Peer& p, std::vector<Answer>& out) {
    std::deque<Item> items;
    items.swap(p.queue);
    p.bytes = 0;
    p.untaken.clear();
    ReleaseWaits(p, out);
    return items;
  }

  // The Get result: per sender an array of its items, in queue order.
  static std::unique_ptr<TPxValue> Build(std::vector<Entry>& entries) {
    auto v = std::make_unique<TPxValue>();
    TPxRecord* rec = v->NewRecord();
    for (Entry& e : entries) {
      TPxArray* arr = nullptr;
      if (auto* existing = dynamic_cast<TPxArray*>(rec->GetObject(e.from)))
        arr = existing;
      else
        arr = rec->NewArray(e.from);
      if (e.data) {
        auto node = std::make_unique<TPxStringValue>();
        node->SetString(*e.data);
        arr->Add(std::move(node));
      } else {
        arr->Add(std::move(e.node));
      }
    }
    return v;
  }

  void End(PeerMap::iterator it, std::vector<Answer>& out) {
    Peer& me = *it->second;
    std::set<Peer*> touched;
    // The logout first: whoever watched this user learns why its groups end right after.
    if (me.visible) {
      for (auto& [name, other] : peers_) {
        if (other.get() == &me || !other->notify || !other->contacts.count(me.login)) continue;
        auto gone = std::make_unique<TPxBooleanValue>();
        gone->SetBoolean(false);
        Notice(*other, me.login, std::move(gone));
        touched.insert(other.get());
      }
    }
    for (auto& [g, members] : NameMapCopy(me.groups)) {
      for (const PxText& m : members) Leave(me, g, m, touched);
    }
    for (auto& [owner, groups] : NameMapCopy(me.memberOf)) {
      if (Peer* o = Find(owner)) {
        for (const PxText& g : groups) Leave(*o, g, me.login, touched);
      }
    }
    touched.erase(&me);
    if (me.held)
      out.push_back({TakeHeld(me), EmptyRecord(), {}});
    ReleaseWaits(me, out);
    for (Peer* p : touched)
      Flush(*p, out);
    peers_.erase(it);
  }

  static std::map<PxText, NameSet, FoldedLess> NameMapCopy(const std::map<PxText, NameSet, FoldedLess>& m) { return m; }

  RelayLimits limits_;
  MessageMemory memory_;  // before the peers: their messages point at it
  LimitLog budgetLog_{"relay memory budget reached, messages refused"};
  LimitLog putRowsLog_{"Put over the row limit, the rest refused"};
  mutable std::mutex mu_;
  PeerMap peers_;
  std::vector<std::shared_ptr<FlowWait>> waits_;  // every Put answer waiting, for the bound
  RelayStats stats_;
  bool stopped_ = false;
  boost::asio::steady_timer timer_;
};

}  // namespace

std::unique_ptr<Router> MakeLocalRouter(boost::asio::io_context& ioc, RelayLimits limits) {
  return std::make_unique<LocalRouter>(ioc, limits);
}

}  // namespace px::gate
