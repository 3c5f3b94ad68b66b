/*
 * Turns the updater's command line into UpdaterOptions laid over the built-in defaults, and
 * reports the first problem in ParsedOptions::error. The silent flag is decided over the whole
 * list before the loop. Each "--" option is then read in order, and the ones that take a value
 * consume the next parameter. After the loop, the --make-list options are checked as a group.
 */
#include "updater/updater_options.h"

#include <QFile>

namespace px::updater {

QByteArray DefaultPublicKeyPem() {
  return QByteArrayLiteral(
      "-----BEGIN PUBLIC KEY-----\n"
      "MCowBQYDK2VwAyEAizLyeX/I4gFVEE+ocMcnac1olHToWmFkFmsvPDsYxKo=\n"
      "-----END PUBLIC KEY-----\n");
}

bool IsSilentCommandLine(const QStringList& parameters) {
  // With fewer than two parameters nothing is silent: {"-silent"} alone gives false, while
  // {"-silent", "x"} gives true. "/SILENT" also matches, but "--silent" does not, because after
  // the first character "-silent" remains.
  if (parameters.size() < 2)
    return false;
  for (const QString& p : parameters)
    if ((p.startsWith(u'-') || p.startsWith(u'/')) && p.mid(1).compare(u"silent", Qt::CaseInsensitive) == 0)
      return true;
  return false;
}

ParsedOptions ParseUpdaterOptions(const QStringList& parameters) {
  ParsedOptions parsed;
  UpdaterOptions& o = parsed.options;
  o.silent = IsSilentCommandLine(parameters);
  for (qsizetype i = 0; i < parameters.size(); ++i) {
    const QString& p = parameters[i];
    if (!p.startsWith(u"--"))
      continue;
    // Consumes the next parameter as this option's value by advancing i, so the loop never reads
    // it again as an option. For example, "--url --timeout" takes "--timeout" as the address. It
    // fails only when the option is the last parameter.
    auto value = [&](QString* out) {
      if (i + 1 >= parameters.size()) {
        parsed.error = QStringLiteral("%1 needs a value").arg(p);
        return false;
      }
      *out = parameters[++i];
      return true;
    };
    QString text;
    if (p == u"--url") {
      if (!value(&text))
        return parsed;
      o.listUrl = QUrl(text, QUrl::StrictMode);
      if (!o.listUrl.isValid() || o.listUrl.host().isEmpty()) {
        parsed.error = QStringLiteral("--url: \"%1\" is not an address").arg(text);
        return parsed;
      }
    } else if (p == u"--ca-file") {
      if (!value(&o.caFile))
        return parsed;
    } else if (p == u"--public-key") {
      if (!value(&text))
        return parsed;
      QFile file(text);
      if (!file.open(QIODevice::ReadOnly)) {
        parsed.error = QStringLiteral("--public-key: cannot read %1: %2").arg(text, file.errorString());
        return parsed;
      }
      // At most 64 KiB is read; a longer file is cut at that point.
      o.publicKeyPem = file.read(64 * 1024);
    } else if (p == u"--timeout") {
      bool ok = false;
      if (!value(&text))
        return parsed;
      // "0", "-5" and "abc" are all refused: toInt leaves ok false for text that is not a number,
      // and the range check refuses anything below 1.
      o.timeoutSeconds = text.toInt(&ok);
      if (!ok || o.timeoutSeconds < 1) {
        parsed.error = QStringLiteral("--timeout needs a whole number of seconds, at least 1");
        return parsed;
      }
    } else if (p == u"--make-list") {
      o.makeList = true;
      if (!value(&o.listDir))
        return parsed;
    } else if (p == u"--key") {
      if (!value(&o.keyFile))
        return parsed;
    } else if (p == u"--version") {
      if (!value(&o.version))
        return parsed;
    } else if (p == u"--script") {
      if (!value(&o.scriptFile))
        return parsed;
    } else if (p == u"--no-terminate") {
      o.needsTerminate = false;
    } else {
      parsed.error = QStringLiteral("unknown option %1").arg(p);
      return parsed;
    }
  }
  // Any of these options given without --make-list is an error, and that message wins over the
  // missing --key/--version one. An error found earlier in the loop returns before this check,
  // with only the options read up to that point filled in.
  const bool listOnly = !o.keyFile.isEmpty() || !o.version.isEmpty() || !o.scriptFile.isEmpty() || !o.needsTerminate;
  if (listOnly && !o.makeList)
    parsed.error = QStringLiteral("--key, --version, --script and --no-terminate belong to --make-list");
  else if (o.makeList && (o.keyFile.isEmpty() || o.version.isEmpty()))
    parsed.error = QStringLiteral("--make-list needs --key and --version");
  return parsed;
}

}  // namespace px::updater
