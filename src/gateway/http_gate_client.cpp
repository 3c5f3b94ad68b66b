/*
 * Configures the gateway client's two connection modules, one for getting and one for putting,
 * from its gate settings, and reports their state. The constructor pushes the current settings
 * into both modules through ApplyTransport. Each setter stores its field and then calls
 * ReapplyTransport. Connected is true when either connection is up. ConnStatus counts errors on
 * the get side before passing the status to the matching event.
 */
#include "gateway/gate_client.h"

namespace px {

TPxHttpGateClient::TPxHttpGateClient() {
  ApplyTransport(GetClient());
  ApplyTransport(PutClient());
}

TPxHttpGateClient::~TPxHttpGateClient() = default;

// Trims spaces and tabs from both ends of FGateISAPI and appends "/gate", so " /px " gives
// "/px/gate". An empty or all-blank value falls back to "/$rdgate" instead.
std::string TPxHttpGateClient::RequestPath() const {
  auto b = FGateISAPI.find_first_not_of(" \t");
  if (b == std::string::npos) return "/$rdgate";
  auto e = FGateISAPI.find_last_not_of(" \t");
  return FGateISAPI.substr(b, e - b + 1) + "/gate";
}

void TPxHttpGateClient::ApplyTransport(TPxClientModule& m) {
  // An empty address becomes localhost, and an empty port becomes 443 with SSL or 80 without.
  // setModuleHost still gets the raw FGateAddr, so it stays empty when the server falls back to
  // localhost.
  m.setServer(FGateAddr.empty() ? "localhost" : FGateAddr, FGatePort.empty() ? (FGateSSL ? "443" : "80") : FGatePort);
  m.setTls(FGateSSL, FGateCAFile);
  m.setTimeout(std::chrono::seconds(FGateTimeout));
  m.setReconnectDelay(std::chrono::milliseconds(FReconnectDelay));
  m.setModuleFileName(RequestPath());
  m.setModuleHost(FGateAddr);
}

void TPxHttpGateClient::setGateAddr(const std::string& v) {
  FGateAddr = v;
  ReapplyTransport();
}
void TPxHttpGateClient::setGatePort(const std::string& v) {
  FGatePort = v;
  ReapplyTransport();
}
void TPxHttpGateClient::setGateIPV(PxIPV v) {
  FGateIPV = v;
  ReapplyTransport();
}
void TPxHttpGateClient::setGate_ISAPI(const std::string& v) {
  FGateISAPI = v;
  ReapplyTransport();
}
void TPxHttpGateClient::setGate_Timeout(int seconds) {
  // Zero or a negative value falls back to 30 seconds, so 0 gives 30 while 5 stays 5.
  FGateTimeout = seconds > 0 ? seconds : 30;
  ReapplyTransport();
}
void TPxHttpGateClient::setReconnectDelay(int ms) {
  // Only a negative delay falls back to 2000 ms; 0 is kept as given.
  FReconnectDelay = ms >= 0 ? ms : 2000;
  ReapplyTransport();
}
void TPxHttpGateClient::setGate_Proxy(bool v) {
  FGateProxy = v;
  ReapplyTransport();
}
void TPxHttpGateClient::setGate_SSL(bool v) {
  FGateSSL = v;
  ReapplyTransport();
}

void TPxHttpGateClient::setGate_CAFile(const std::string& v) {
  FGateCAFile = v;
  ReapplyTransport();
}

bool TPxHttpGateClient::Connected() {
  return GetClient().Connection().Connected() || PutClient().Connection().Connected();
}

void TPxHttpGateClient::setConnected(bool v) {
  // Connections open on demand with the next request; only closing is explicit.
  if (!v) Disconnect();
}

void TPxHttpGateClient::ConnStatus(bool getConn, TPxPHttpConnStatus status) {
  // Only errors on the get connection are counted in FGetErrors; put errors reach only
  // OnStatusPut.
  if (getConn && status == pxcError)
    ++FGetErrors;
  const TPxHttpGateClientEvent& ev = getConn ? OnStatusGet : OnStatusPut;
  if (ev) CallEvent(nullptr, [&] { ev(this, status); });
}

}  // namespace px
