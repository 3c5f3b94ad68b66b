// TClientLib: the one object that configures both gateway clients of the program the same
// way (address from the "g"/"p" switches, keys, login name, password, login information
// with this machine's description), knows this computer's HID and RID, and runs the
// gateway's server functions for the application.
//
// Main thread only. It does not own the clients: the host and control modules do, and they
// outlive every use of the library (both live until the program ends).
#pragma once

#include <QStringList>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "clientlib/client_setup.h"
#include "clientlib/rem_funcs.h"

namespace px::app {

enum TFeedbackType { ftPublic, ftBugReport, ftOffer, ftCriticism };

struct TClientInfo {
  std::int32_t RID = 0;
  QString HID, Alias, DisplayName, DisplayText, DisplayDescr, Organization;
};

// A switch written "-name value", "/name value", "-name:value" or "-namevalue" (name without
// regard to case); nothing when absent. A switch without a following value gives "".
std::optional<QString> FindSwitch(const QStringList& args, const QString& name);

class TClientLib {
 public:
  static TClientLib& Instance();

  // The program's arguments (without the program name); read by InitClient.
  void setArguments(const QStringList& args) { FArgs = args; }

  // Records cli as the family's client and configures it. Throws std::invalid_argument for a
  // "p" switch that is not a port number and std::runtime_error when this machine has no
  // identity to derive the HID from or its device key ("device.key" in the user settings
  // folder, made on first use) cannot be read or made.
  void InitClient(TPxHttpGateClient& cli, TClientFamily family);

  // Computed on first read from "--machine-id TEXT" or the machine's identity.
  std::string HID();
  // Asks the gateway once per login (host client logged in, RID not known yet); 0 otherwise.
  std::int32_t RID();
  void Restart();
  bool IsConnected() const;
  bool IsControlConnected() const;

  std::int32_t FindRID(const PxText& hidOrLoginName);
  // Throws std::invalid_argument for a RID text that is not a decimal number.
  std::string FindHID(const std::string& ridText);
  // Throws EPxExecuteError (gateway errors) like every server function.
  std::int32_t SendFeedback(const QString& message, int feedbackType, const std::string& relatedTo);

  // The family's server functions; null before its client was configured.
  TRemFuncs* GetRemFuncs(TClientFamily family = cfHost);

 private:
  TClientLib() = default;
  QStringList FArgs;
  std::string FHID;
  std::int32_t FRID = 0;
  TPxHttpGateClient* FHostClient = nullptr;
  TPxHttpGateClient* FControlClient = nullptr;
  std::unique_ptr<TRemFuncs> FHostRemFuncs, FControlRemFuncs;
  std::shared_ptr<const secrets::DeviceKey> FDeviceKey;  // read (or made) at the first InitClient
};

}  // namespace px::app
