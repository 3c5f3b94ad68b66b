/*
 * Gathers facts about the local machine (host name, user, kernel, data folder) and uses them to
 * prepare a gateway client for login. ConfigureClient checks the settings first. It then sets the
 * connection and encryption fields, derives the login name and password, fills the login
 * information record through FillLoginInfo, and installs a signer when a device key is given.
 * FillLoginInfo keeps only the previous Alias, rebuilds every other field and sets the check sum
 * last.
 */
#include "clientlib/client_setup.h"

#include <pwd.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <charconv>
#include <cstdlib>
#include <stdexcept>

#include "secrets/login_info_check.h"

namespace px {

std::string ComputerName() {
  char buf[256] = {};
  // Passing sizeof buf - 1 on a zeroed buffer keeps a terminating zero even when the name is cut
  // short.
  if (gethostname(buf, sizeof buf - 1) != 0)
    return "localhost";
  return buf;
}

std::string LocalUserName() {
  if (const passwd* pw = getpwuid(geteuid()); pw && pw->pw_name)
    return pw->pw_name;
  return "";
}

namespace {

std::string SystemVersion() {
  utsname u{};
  if (uname(&u) != 0)
    return "Linux";
  return std::string(u.sysname) + " " + u.release;
}

}  // namespace

std::string DefaultDeviceKeyPath() {
  std::string base;
  // XDG_DATA_HOME counts only when it is an absolute path; otherwise HOME is used, then the passwd
  // home directory, then the current directory.
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && *xdg == '/') {
    base = xdg;
  } else {
    const char* home = std::getenv("HOME");
    if ((!home || !*home) && getpwuid(geteuid()))
      home = getpwuid(geteuid())->pw_dir;
    base = std::string(home ? home : ".") + "/.local/share";
  }
  return base + "/pexaldo/UserSettings/device.key";
}

const char* ClientFamilyName(TClientFamily family) {
  return family == cfHost ? "HOST" : "CTRL";
}

PxText LoginNameFor(TClientFamily family, const std::string& hid) {
  return fromUtf8(std::string(ClientFamilyName(family)) + "#" + hid);
}

void FillLoginInfo(TPxRecord& info,
                   TClientFamily family,
                   std::uint32_t checkSeed,
                   const std::optional<TMachineDescription>& machine) {
  std::int32_t alias = 0;
  try {
    if (info.isType(u"Alias") == px_Text || info.isType(u"Alias") == px_String) {
      const std::string text = toUtf8(info.asText(u"Alias"));
      // The whole text must be a decimal int32: "12x" stops short of the end and a value past
      // 2147483647 fails with an error code, and both start over at 0.
      const auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), alias);
      if (ec != std::errc() || p != text.data() + text.size())
        alias = 0;  // not a number: start over
    } else if (!info.isNull(u"Alias")) {
      alias = info.asInteger(u"Alias");
    }
  } catch (const std::exception&) {
    alias = 0;
  }
  // Alias is read before Clear because Clear removes it along with every other field.
  info.Clear();
  const std::string computer = ComputerName();
  TMachineDescription m;
  if (machine) {
    m = *machine;
  } else {
    m.DisplayName = computer;
    m.DisplayText = computer + " - " + LocalUserName();
  }
  info.setAsString(u"ClientFamily", ClientFamilyName(family));
  info.setAsText(u"Alias", fromUtf8(std::to_string(alias)));
  info.setAsInteger(u"RID", 0);
  info.setAsText(u"DisplayName", fromUtf8(m.DisplayName));
  info.setAsText(u"DisplayText", fromUtf8(m.DisplayText));
  info.setAsText(u"DisplayDescr", fromUtf8(m.DisplayDescr));
  info.setAsText(u"Organization", fromUtf8(m.Organization));
  info.setAsInteger(u"OSTypeCode", 1);
  info.setAsString(u"WindowsVersion", SystemVersion());
  info.setAsText(u"ComputerName", fromUtf8(computer));
  // True only when the process runs with effective user id 0.
  info.setAsBoolean(u"IsAdminLoggedOn", geteuid() == 0);
  info.setAsBoolean(u"AllowIncoming", true);
  info.setAsBoolean(u"IsDiscoverable", m.IsDiscoverable);
  // The check sum is set after every other field has been filled.
  secrets::SetLoginInfoCheckSum(info, checkSeed);
}

void ConfigureClient(TPxHttpGateClient& cli,
                     TClientFamily family,
                     const std::string& hid,
                     const TClientSettings& s,
                     const std::function<void(const std::string&)>& log) {
  const auto key = secrets::ParseAesKeyHex(s.LoginKeyHex);
  // All checks run before cli is touched, so a throw leaves the client unchanged.
  if (!key)
    throw std::invalid_argument("the login key must be 32 hexadecimal digits");
  if (s.DataSecureKey.empty())
    throw std::invalid_argument("the secure key must not be empty");
  if (!s.GateCAFile.empty() && !s.GateSSL)
    throw std::invalid_argument("a CA file is only used with TLS");
  cli.setGateAddr(s.GateAddr);
  cli.setGatePort(s.GatePort);
  cli.setGate_Proxy(false);
  cli.Gate_WinHttp = false;
  cli.Gate_ProxyAddr.clear();
  cli.Gate_ProxyUserName.clear();
  cli.Gate_ProxyPassword.clear();
  cli.setGate_SSL(s.GateSSL);
  cli.setGate_CAFile(s.GateCAFile);
  cli.setGate_ISAPI("");
  cli.setGate_Timeout(s.GateTimeoutSec);
  cli.setReconnectDelay(s.ReconnectDelayMs);
  cli.setDataEncrypt(s.DataEncrypt);
  cli.setDataForceEncrypt(true);
  cli.setDataSecureKey(fromUtf8(s.DataSecureKey));

  const PxText user = LoginNameFor(family, hid);
  cli.setLoginUserName(user);
  cli.setLoginPassword(secrets::LoginPassword(user, *key));
  FillLoginInfo(*cli.LoginUserInfo(), family, s.CheckSeed, s.Machine);
  if (s.DeviceKey) {
    // The lambda holds its own shared_ptr to the key, which keeps the key alive for as long as the
    // client keeps the signer.
    cli.setLoginSigner([key = s.DeviceKey, seed = s.CheckSeed](TPxRecord& info, const std::string& sessionId,
                                                                 const PxText& name) {
      secrets::SignLoginInfo(info, *key, sessionId, name, seed);
    });
  } else {
    cli.setLoginSigner(nullptr);
  }
  if (log)
    log("ClientConn::Addr=" + s.GateAddr + ", Port=" + s.GatePort + ", HID=\"" + toUtf8(user) + "\"");
  // Only the host family loads and stores gateway parameters; a control client leaves these
  // settings as they were.
  if (family == cfHost && s.StoreParams) {
    cli.setGParamsLoaded(true);
    cli.setGwStoreParams(true);
  }
}

}  // namespace px
