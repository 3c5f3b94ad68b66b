// Configuring a gateway client the way every Pexaldo client does: gateway address, shared
// keys, the login name "FAMILY#HID", its password and the login information record with its
// check value.
//
// The keys are settings shared with the gateway (its defaults are the ones below); nothing
// here is logged except the one connection line, which holds no secret.
// Called on the main thread before the client is activated.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "gateway/gate_client.h"
#include "secrets/check_value.h"
#include "secrets/device_key.h"
#include "secrets/login_password.h"

namespace px {

enum TClientFamily { cfHost, cfControl };

// "HOST" / "CTRL".
const char* ClientFamilyName(TClientFamily family);

// How this computer describes itself at login (the machine's settings); absent values fall
// back to the computer name, "computer - user", empty texts and discoverable.
struct TMachineDescription {
  std::string DisplayName, DisplayText, DisplayDescr, Organization;
  bool IsDiscoverable = true;
};

struct TClientSettings {
  std::string GateAddr = "localhost";
  std::string GatePort = "65217";
  std::string DataSecureKey = "6F1C2A9E-3B7D-4E5A-9C81-2D4F7A0B3E65";
  std::string LoginKeyHex = std::string(secrets::kDefaultLoginKeyHex);
  std::uint32_t CheckSeed = secrets::kDefaultCheckSeed;
  int DataEncrypt = 16;     // bytes of key material asked of the gateway
  int GateTimeoutSec = 30;  // inactivity timeout of one HTTP exchange
  int ReconnectDelayMs = 2000;
  bool GateSSL = false;    // https to the gateway
  std::string GateCAFile;  // PEM file the gateway's certificate must chain to; empty: the system's
  // Host family: load the gateway parameters after login and store changed settings there.
  // Off for programs whose settings (access lists included) come from their command line:
  // loading would replace those lists with the stored ones.
  bool StoreParams = true;
  std::optional<TMachineDescription> Machine;  // none: the defaults
  // This installation's device key: every login carries its signature. None: logins carry no
  // key, and a gateway that has bound the name to a key refuses them.
  std::shared_ptr<const secrets::DeviceKey> DeviceKey;
};

// Where an installation keeps its device key when nothing else is said:
// $XDG_DATA_HOME/pexaldo/UserSettings/device.key ($HOME/.local/share when XDG_DATA_HOME is unset),
// the application's settings folder.
std::string DefaultDeviceKeyPath();

std::string ComputerName();
std::string LocalUserName();

// "FAMILY#HID".
PxText LoginNameFor(TClientFamily family, const std::string& hid);

// Fills the login information record (fields in their fixed order) and its "CheckSum".
// A present "Alias" is kept as a number; anything else starts at "0".
void FillLoginInfo(TPxRecord& info,
                   TClientFamily family,
                   std::uint32_t checkSeed,
                   const std::optional<TMachineDescription>& machine = std::nullopt);

// Applies every setting to cli. Throws std::invalid_argument when LoginKeyHex is not 32 hex
// digits, the secure key is empty or a CA file is given without GateSSL; log (when set) gets the connection line.
void ConfigureClient(TPxHttpGateClient& cli,
                     TClientFamily family,
                     const std::string& hid,
                     const TClientSettings& settings,
                     const std::function<void(const std::string&)>& log = nullptr);

}  // namespace px
