// Router: the relay between logged-in users — held "Get"s, per-user queues,
// groups and presence notices. An interface so that the single-process router
// here and a clustered one (presence and queues in a shared broker) are
// interchangeable; the relay functions only talk to this.
//
// Who may receive what: a user receives only rows addressed to it by name, rows
// sent to a group of another user it is a member of, and notices about its own
// groups, the groups it is in and the users it has exchanged messages with.
// Group rows ("fn", "s", "u", "uf") always name a group of the sender; a row for
// a group the sender does not own, a "t" row for a group it is not in, a row for a
// user who is not logged in and a row that does not fit the addressee's queue are
// refused: nothing is delivered, and the Put's result lists the refusal.
//
// Queues are bounded (items and bytes of messages, RelayLimits). A full queue
// refuses further messages (tail drop, reported to the sender in the same Put);
// notices may use up to twice the item bound and are dropped (logged) beyond it.
// A message sent to a group is kept once, shared by every member's queue, and
// all waiting messages together stay under one memory budget: beyond it a row
// is refused as if the addressee's queue were full.
//
// Fairness: a Put is handled in slices of rows, letting other users' calls in
// between, and rows beyond a maximum per Put are refused without being looked at.
//
// Flow control: a sender faster than its addressee would fill the addressee's queue, and
// every later picture would wait behind the older ones. So the answer to a Put may wait
// (AfterPut) while an addressee still holds more than flowHoldBytes of that sender's
// messages no Get has taken, at most flowHoldMax: the sender's next batch then carries what
// is current when the addressee can take it. Nothing is dropped, the messages are queued at
// once, and only that sender waits: other senders, and messages to those who keep up, pass.
//
// Threads: every method may be called from any thread. Replies are answered
// with no router lock held. After Stop every held Get has been answered and later
// Gets are answered at once with an empty record.
#pragma once

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "gateserver/functions.h"

namespace px::gate {

struct RelayLimits {
  std::size_t maxQueueItems = 1000;
  std::size_t maxQueueBytes = 8u << 20;
  std::chrono::milliseconds longPoll{25000};
  std::size_t maxNameLength = 256;
  std::size_t memoryBudget = 256u << 20;  // message bytes waiting in all queues
  std::size_t maxPutRows = 20000;
  std::size_t rowsPerSlice = 256;               // rows handled per hold of the router's lock
  std::size_t flowHoldBytes = 64 * 1024;        // a sender's bytes an addressee may leave untaken
  std::chrono::milliseconds flowHoldMax{1000};  // 0: no flow control
};

// The login a relay call comes from.
struct RelayLogin {
  PxText login;
  std::string loginId;
  std::string infoCode;  // login information record, code text (may be empty)
  std::string request;   // CallContext::request: a retried call finds what the first one did
  bool resent = false;   // the call may be a retry (CallContext::resent)
  // The request's claim (CallContext::claim), for a router that carries it in its own step.
  std::shared_ptr<RequestClaim> claim;
};

struct PutOutcome {
  int rows = 0;
  std::vector<std::string> refused;  // one text per refused row ("row 2: ...")
  std::vector<PxText> addressees;    // who was given messages, each once
  // The clustered router checks the flow bound in the step that queues the rows: the addressees
  // (folded) that still held too much of the sender's messages, and the token under which their
  // next take releases this Put's answer.
  std::vector<std::string> lagging;
  std::uint64_t flowToken = 0;
};

struct RelayStats {
  std::uint64_t rows = 0, delivered = 0, refused = 0, held = 0;
  std::uint64_t putsHeld = 0;  // Put answers that waited for an addressee (flow control)
  std::size_t peers = 0;
  std::size_t messageBytes = 0, messageBytesPeak = 0;  // kept once per message
};

class Router {
 public:
  virtual ~Router() = default;
  // "Host" (visible: announced to the users that know it) / "Control" (notify:
  // told when those users log in or out). Both may be set.
  virtual void Start(const RelayLogin& who, bool visible, bool notify) = 0;
  // Answers at once when news are queued, else holds until news or the long poll passes.
  virtual void Get(const RelayLogin& who, Reply reply) = 0;
  virtual PutOutcome Put(const RelayLogin& who, TPxDataSet& batch) = 0;
  // Runs `answer` once the Put that gave `outcome` may be answered (flow control, above):
  // at once, or later from another thread with no router lock held; always by Stop.
  // Routers without flow control answer at once.
  virtual void AfterPut(const RelayLogin& who, const PutOutcome& outcome, std::function<void()> answer) {
    (void)who;
    (void)outcome;
    answer();
  }
  // The login ended (logout, replacement, expiry): notices and group clean-up.
  virtual void LoginEnded(const PxText& login, const std::string& loginId) = 0;
  virtual void Stop() = 0;
  virtual RelayStats Stats() const = 0;
  // True when Get and Put make the request's claim in their first step in the shared state
  // (RelayLogin::claim), or make it alone before they change anything; a lost claim changes
  // nothing and answers the Get empty, the Put with no rows. Otherwise the claim is made first.
  virtual bool CarriesClaims() const { return false; }
};

// The single-process router; its long-poll timer runs on `ioc`.
std::unique_ptr<Router> MakeLocalRouter(boost::asio::io_context& ioc, RelayLimits limits);
// The clustered router: its state in the Redis at `url` (redis://...), shared by
// every node using it; `nodeId` names this node. Throws RedisError when Redis
// cannot be reached at construction; later outages are logged once each, Puts
// are refused and held Gets answered empty until Redis is back.
std::unique_ptr<Router> MakeRedisRouter(boost::asio::io_context& ioc,
                                        RelayLimits limits,
                                        const std::string& url,
                                        const std::string& nodeId);

}  // namespace px::gate
