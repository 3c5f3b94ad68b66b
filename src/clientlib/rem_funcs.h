// TRemFuncs: the gateway's server functions as blocking calls with typed results, sent on a
// gateway client's put connection.
//
// A call waits for its answer; when it is made on the main thread of the client's EventSync
// that loop keeps running meanwhile (gateway callbacks and nested calls run inside the wait).
// Every call keeps its own state, so a nested call never disturbs the one it interrupts.
// The wait is bounded (Timeout); the late answer of a call given up is dropped.
//
// Errors (EPxExecuteError, message as shown; code 1 for a time-out, else 0):
//   "<name>: Error waiting for a response."           no answer within Timeout
//   "<name>: Server not listening."                   the call was aborted
//   the gateway's exception text                      an exception answer
//   "<name>: Function returned NULL."                 a null answer
//   "<name>: Server response had incorrect data type." any other type than expected
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "gateway/gate_client.h"
#include "rpc/execute_error.h"

namespace px {

class TRemFuncs {
 public:
  explicit TRemFuncs(TPxGateCli& client, std::chrono::milliseconds timeout = std::chrono::seconds(30));

  std::chrono::milliseconds Timeout() const { return FTimeout; }
  void setTimeout(std::chrono::milliseconds v) { FTimeout = v; }

  // "FindRID" with a bare HID or a login name: the RID (0 when the gateway knows none).
  std::int32_t FindRID(const PxText& AHID);
  // "FindHID": the HID of a RID (empty when unknown).
  std::string FindHID(std::int32_t ARID);

  // One blocking call: fill adds the parameters; the answer must be of type expected.
  std::unique_ptr<TPxValue> CallFunction(const char16_t* name, const std::function<void(TPxFunctionInfo&)>& fill,
                                         TPxValueTypes expected);

 private:
  TPxGateCli& FClient;
  std::chrono::milliseconds FTimeout;
};

// The library-level forms, which skip the gateway for inputs that cannot be valid:
// FindRIDFor: 0 for a text under 10 characters, else the answer when positive, else 0.
std::int32_t FindRIDFor(TRemFuncs& funcs, const PxText& hidOrLoginName);
// FindHIDFor: empty when the RID text has 4 characters or fewer or the client is not
// connected; else the answer when longer than 10 characters, else empty. A RID text that is
// not a 32-bit decimal number throws std::invalid_argument.
std::string FindHIDFor(TRemFuncs& funcs, const std::string& ridText, bool connected);

}  // namespace px
