/*
 * Implements the process-wide client library. It reads command-line switches, derives and caches
 * the hardware id, configures the host and control gateway clients from switches and machine
 * settings, and lazily builds one TRemFuncs per client family for server calls. InitClient records
 * the client of each family; GetRemFuncs returns null before that, and passing a different client
 * object discards the functions bound to the old one. RID is cached once positive and cleared by
 * Restart.
 */
#include "app/client_lib.h"

#include <stdexcept>

#include "app/app_settings.h"
#include "app/event_log.h"
#include "clientlib/hardware_id.h"

namespace px::app {

// An argument matches when it starts with '-' or '/' followed by name, compared
// case-insensitively. Its value is the rest of the argument with one leading colon dropped, or the
// next argument if nothing follows the name (empty when it is the last one). For example,
// "-p:8080", "-p8080" and "/P 8080" all give "8080".
std::optional<QString> FindSwitch(const QStringList& args, const QString& name) {
  for (int i = 0; i < args.size(); ++i) {
    const QString& a = args[i];
    if (a.size() < 2 || (a[0] != '-' && a[0] != '/'))
      continue;
    const QString rest = a.mid(1);
    if (!rest.startsWith(name, Qt::CaseInsensitive))
      continue;
    QString tail = rest.mid(name.size());
    if (tail.isEmpty())
      return i + 1 < args.size() ? args[i + 1] : QString();
    if (tail.startsWith(':'))
      tail.remove(0, 1);
    return tail;
  }
  return std::nullopt;
}

TClientLib& TClientLib::Instance() {
  static TClientLib lib;
  return lib;
}

// Once at least 10 characters are cached, the id is reused; a throw caches nothing, so the next
// call tries again.
std::string TClientLib::HID() {
  if (FHID.size() >= 10)
    return FHID;
  // The long option of the headless programs: two "computers" on one machine.
  const int at = FArgs.indexOf("--machine-id");
  if (at >= 0 && at + 1 < FArgs.size()) {
    const std::string id = FArgs[at + 1].toStdString();
    if (HidDigits(id).empty())
      throw std::runtime_error("--machine-id holds no hexadecimal digit");
    FHID = ComputeHID(id);
  } else {
    const std::string identity = MachineIdentity();
    if (HidDigits(identity).empty()) {
      throw std::runtime_error("this machine has no readable identity (DMI serials, /etc/machine-id)");
    }
    FHID = ComputeHID(identity);
  }
  return FHID;
}

void TClientLib::InitClient(TPxHttpGateClient& cli, TClientFamily family) {
  // Server functions belong to the client they were made for.
  TPxHttpGateClient*& recorded = family == cfHost ? FHostClient : FControlClient;
  // The cached functions were built on the previously recorded client, so they are dropped when a
  // different client arrives.
  if (recorded != &cli)
    (family == cfHost ? FHostRemFuncs : FControlRemFuncs).reset();
  recorded = &cli;
  TClientSettings s;
  if (const auto g = FindSwitch(FArgs, "g"))
    s.GateAddr = g->toStdString();
  if (const auto p = FindSwitch(FArgs, "p")) {
    bool ok = false;
    const int port = p->toInt(&ok, 10);
    // Values such as "0", "70000" or "80a" throw before any setting is changed.
    if (!ok || port < 1 || port > 65535)
      throw std::invalid_argument("'" + p->toStdString() + "' is not a valid port");
    s.GatePort = std::to_string(port);
  }
  // https from "-tls" or the machine setting; a CA file ("-ca-file FILE") implies it.
  s.GateCAFile = FindSwitch(FArgs, "ca-file").value_or(ReadMachineText("Gate_CAFile", "")).toStdString();
  // TLS is on when any of the three holds: the -tls switch, the machine setting Gate_SSL, or a CA
  // file being set.
  s.GateSSL = FindSwitch(FArgs, "tls").has_value() || ReadMachineBool("Gate_SSL", false) || !s.GateCAFile.empty();
  s.GateTimeoutSec = 300;
  const QString computer = QString::fromStdString(ComputerName());
  TMachineDescription m;
  m.DisplayName = ReadMachineText("DisplayName", computer).toStdString();
  // By default this is, for example, "PC1 - alice" for computer PC1 and local user alice.
  m.DisplayText =
      ReadMachineText("DisplayText", computer + " - " + QString::fromStdString(LocalUserName())).toStdString();
  m.DisplayDescr = ReadMachineText("DisplayDescr", "").toStdString();
  m.Organization = ReadMachineText("Organization", "").toStdString();
  m.IsDiscoverable = ReadMachineBool("IsDiscoverable", true);
  s.Machine = m;
  // Without its key this installation's bound names would be refused: better no login at all.
  if (!FDeviceKey)
    FDeviceKey =
        secrets::DeviceKey::LoadOrCreate((TOptions::Instance().Path().UserSettings() + "device.key").toStdString());
  s.DeviceKey = FDeviceKey;
  // HID() may throw here, in which case the client is left unconfigured.
  ConfigureClient(cli, family, HID(), s,
                  [](const std::string& line) { TEventLog::Instance().Log(QString::fromStdString(line)); });
}

bool TClientLib::IsConnected() const {
  return FHostClient && FHostClient->Active();
}
bool TClientLib::IsControlConnected() const {
  return FControlClient && FControlClient->Active();
}

TRemFuncs* TClientLib::GetRemFuncs(TClientFamily family) {
  std::unique_ptr<TRemFuncs>& funcs = family == cfHost ? FHostRemFuncs : FControlRemFuncs;
  TPxHttpGateClient* cli = family == cfHost ? FHostClient : FControlClient;
  // Built on first use; it stays null while no client of that family is recorded.
  if (!funcs && cli)
    funcs = std::make_unique<TRemFuncs>(*cli);
  return funcs.get();
}

std::int32_t TClientLib::RID() {
  // The lookup runs only while the host client is active and no positive id is cached; a failure
  // stores 0, so the next call tries again.
  if (IsConnected() && FRID <= 0) {
    try {
      FRID = FindRID(fromUtf8(HID()));
    } catch (const std::exception&) {
      FRID = 0;
      TEventLog::Instance().Log("Error on TClientLib.GetRID");
    }
  }
  return FRID;
}

void TClientLib::Restart() {
  FRID = 0;
  for (TPxHttpGateClient* cli : {FHostClient, FControlClient}) {
    if (!cli)
      continue;
    // Each recorded client is deactivated, stopped and then activated again, in that order.
    cli->setActive(false);
    cli->Stop();
    cli->setActive(true);
  }
}

std::int32_t TClientLib::FindRID(const PxText& hidOrLoginName) {
  TRemFuncs* funcs = GetRemFuncs(cfHost);
  if (!funcs)
    return 0;
  return FindRIDFor(*funcs, hidOrLoginName);
}

std::string TClientLib::FindHID(const std::string& ridText) {
  TRemFuncs* funcs = GetRemFuncs(cfHost);
  if (!funcs)
    return {};
  // Returns an empty string when no host client is recorded.
  return FindHIDFor(*funcs, ridText, IsConnected());
}

std::int32_t TClientLib::SendFeedback(const QString& message, int feedbackType, const std::string& relatedTo) {
  TRemFuncs* funcs = GetRemFuncs(cfHost);
  // Unlike FindRID and FindHID, this throws when there is no host client instead of returning an
  // empty value.
  if (!funcs)
    throw EPxExecuteError(0, "SendFeedback: Server not listening.");
  // This may be 0 when not connected or when the lookup failed, and it is sent as it is.
  const std::int32_t rid = RID();
  // The QString's UTF-16 buffer is reused as the text, with its size counted in UTF-16 code units.
  const PxText text(reinterpret_cast<const char16_t*>(message.utf16()), static_cast<std::size_t>(message.size()));
  auto answer = funcs->CallFunction(
      u"SendFeedback",
      [&](TPxFunctionInfo& f) {
        f.setAsInteger(u"RID", rid);
        f.setAsWideString(u"Message", text);
        f.setAsInteger(u"FeedbackType", feedbackType);
        f.setAsString(u"RelatedTo", relatedTo);
      },
      px_Integer);
  // The answer is requested as a px_Integer, and its integer value is returned.
  return answer->asInteger();
}

}  // namespace px::app
