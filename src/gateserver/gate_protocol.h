// GateProtocol: one HTTP request of the remote-call protocol, start to answer.
//
// Session ("ID" query parameter, "NEW" opens one; the answer's cookie "ID" names
// it, "-" + ID announces its end), the HELLO/START/RESET handshake, decryption
// with the control-key check, optional zlib, call decoding, dispatch to the
// function table and the framed, encrypted answer with results in call order.
//
// Statuses: 400 garbage after decryption or unknown ACTION, 404 other paths,
// 405 other methods, 409 a traffic body failing the control-key check or replayed, 410 an
// unknown or missing session, 412 no encryption where it is required, 417 a
// handshake that fails its checks, 503 the session table is full or the shared
// session store is unreachable. Unknown
// functions and functions without login get exception results ("LOGGED OUT").
//
// No I/O of its own: it answers through the Responder, possibly later and from
// another thread (held calls). Safe to call from many threads at once.
#pragma once

#include <memory>

#include "gateserver/functions.h"
#include "gateserver/http_server.h"

namespace px::gate {

class GateProtocol {
 public:
  GateProtocol(GateService& service, const FunctionTable& functions);

  void Handle(HttpRequest&& req, std::shared_ptr<Responder> respond);

 private:
  struct Exchange;
  // From the session on; throws when the shared session store fails (Handle answers 503).
  void Session(HttpRequest&& req, std::shared_ptr<Responder> respond, const std::string& idParam,
               const std::string& action);
  void Traffic(std::shared_ptr<GateSession> session, std::string body, bool reset, unsigned version,
               std::shared_ptr<Responder> respond);
  void Dispatch(const std::shared_ptr<Exchange>& ex, std::vector<std::unique_ptr<TPxValue>> calls);
  void Finish(Exchange& ex);

  GateService& service_;
  const FunctionTable& functions_;
};

}  // namespace px::gate
