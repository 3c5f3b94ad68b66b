#include "updater/update_list.h"

#include <QRegularExpression>
#include <QXmlStreamReader>
#include <QXmlStreamWriter>

#include <algorithm>

namespace px::updater {
namespace {

// At most eight parts of at most nine digits each, so every part stays below 10^9 and toLongLong
// in VersionParts cannot overflow for a valid version.
constexpr int kMaxVersionParts = 8;
constexpr int kMaxVersionPartDigits = 9;

// A part that toLongLong cannot read counts as 0, so "1.x" compares like "1.0".
QList<qint64> VersionParts(const QString& version) {
  QList<qint64> parts;
  for (const QString& part : version.split(u'.'))
    parts.append(part.toLongLong());
  return parts;
}

// Only the exact lowercase words pass. An absent attribute gives an empty view and fails, which
// makes terminate a required attribute.
bool ParseBool(QStringView text, bool* value) {
  if (text == u"true") {
    *value = true;
    return true;
  }
  if (text == u"false") {
    *value = false;
    return true;
  }
  return false;
}

// Reads one element tree at a time; each Read* starts on its start element and ends on its end element.
class ListReader {
 public:
  explicit ListReader(const QByteArray& xml) : xml_(xml) {}

  // At top level only a DTD and start elements matter; comments, processing instructions and
  // whitespace fall to default. ReadUpdates returns positioned on </updates>, so any later start
  // element is a second root.
  ParsedList Read() {
    UpdateList list;
    while (!xml_.atEnd()) {
      switch (xml_.readNext()) {
        case QXmlStreamReader::DTD:
          return Fail(QStringLiteral("document type declarations are not allowed"));
        case QXmlStreamReader::StartElement:
          if (seenRoot_)
            return Fail(QStringLiteral("more than one root element"));
          seenRoot_ = true;
          if (xml_.name() != u"updates")
            return Fail(QStringLiteral("the root element must be <updates>"));
          list.product = xml_.attributes().value(QLatin1String("product")).toString();
          if (list.product.isEmpty())
            return Fail(QStringLiteral("<updates> has no product"));
          if (!ReadUpdates(&list))
            return Fail(error_.isEmpty() ? xml_.errorString() : error_);
          break;
        default:
          break;
      }
    }
    // atEnd() is also true after a well-formedness error, so the loop ending on its own does not
    // mean success.
    if (xml_.hasError())
      return Fail(xml_.errorString());
    if (!seenRoot_)
      return Fail(QStringLiteral("no <updates> element"));
    return ParsedList{std::move(list), {}};
  }

 private:
  ParsedList Fail(const QString& why) {
    // lineNumber() is where the reader stopped, which is at or just after the offending markup.
    return ParsedList{std::nullopt, QStringLiteral("update list, line %1: %2").arg(xml_.lineNumber()).arg(why)};
  }

  bool Error(const QString& why) {
    error_ = why;
    return false;
  }

  bool ReadUpdates(UpdateList* list) {
    // readNextStartElement returns false both at </updates> and on a reader error; the hasError
    // check below tells these two apart.
    while (xml_.readNextStartElement()) {
      if (xml_.name() != u"update")
        return Error(QStringLiteral("unexpected <%1> in <updates>").arg(xml_.name()));
      UpdateEntry entry;
      if (!ReadUpdate(&entry))
        return false;
      list->updates.append(std::move(entry));
    }
    return !xml_.hasError();
  }

  bool ReadUpdate(UpdateEntry* entry) {
    const QXmlStreamAttributes attrs = xml_.attributes();
    entry->version = attrs.value(QLatin1String("version")).toString();
    if (!IsValidVersion(entry->version))
      return Error(QStringLiteral("<update> has no valid version (dotted numbers)"));
    if (!ParseBool(attrs.value(QLatin1String("terminate")), &entry->needsTerminate))
      return Error(QStringLiteral("<update> terminate must be true or false"));
    bool seenScript = false;
    // Files and the script may come in any order, and a file may appear after the script.
    while (xml_.readNextStartElement()) {
      if (xml_.name() == u"file") {
        UpdateFile file;
        if (!ReadFile(&file))
          return false;
        entry->files.append(std::move(file));
      } else if (xml_.name() == u"script" && !seenScript) {
        seenScript = true;
        if (!ReadScript(&entry->scriptLines))
          return false;
      } else {
        return Error(QStringLiteral("unexpected <%1> in <update>").arg(xml_.name()));
      }
    }
    return !xml_.hasError();
  }

  bool ReadFile(UpdateFile* file) {
    const QXmlStreamAttributes attrs = xml_.attributes();
    file->name = attrs.value(QLatin1String("name")).toString();
    if (!IsSafeFileName(file->name))
      return Error(QStringLiteral("<file> name \"%1\" is not a plain relative name").arg(file->name));
    bool ok = false;
    file->size = attrs.value(QLatin1String("size")).toLongLong(&ok);
    // toLongLong fails on an empty, non-numeric or too large value. A negative number parses, so
    // it is refused here.
    if (!ok || file->size < 0)
      return Error(QStringLiteral("<file> %1 has no valid size").arg(file->name));
    const QString hex = attrs.value(QLatin1String("sha256")).toString();
    // Compiled once; the anchors demand exactly 64 hex digits, which fromHex turns into 32 bytes.
    static const QRegularExpression kHex(QStringLiteral("^[0-9a-fA-F]{64}$"));
    if (!kHex.match(hex).hasMatch())
      return Error(QStringLiteral("<file> %1 has no valid sha256 (64 hex digits)").arg(file->name));
    file->sha256 = QByteArray::fromHex(hex.toLatin1());
    xml_.skipCurrentElement();
    return !xml_.hasError();
  }

  bool ReadScript(QStringList* lines) {
    while (xml_.readNextStartElement()) {
      if (xml_.name() != u"line")
        return Error(QStringLiteral("unexpected <%1> in <script>").arg(xml_.name()));
      // ErrorOnUnexpectedElement makes a child element inside <line> a reader error instead of
      // silently dropping it.
      const QString line = xml_.readElementText(QXmlStreamReader::ErrorOnUnexpectedElement);
      // One list line must stay one script line.
      if (line.contains(u'\n') || line.contains(u'\r') || line.contains(QChar(0)))
        return Error(QStringLiteral("a script <line> holds a line break"));
      lines->append(line);
    }
    return !xml_.hasError();
  }

  QXmlStreamReader xml_;
  bool seenRoot_ = false;
  QString error_;
};

}  // namespace

ParsedList ParseUpdateList(const QByteArray& xml) {
  return ListReader(xml).Read();
}

QByteArray WriteUpdateList(const UpdateList& list) {
  QByteArray out;
  QXmlStreamWriter xml(&out);
  // Indentation only adds whitespace between elements; the text inside each <line> is written
  // unchanged.
  xml.setAutoFormatting(true);
  xml.setAutoFormattingIndent(2);
  xml.writeStartDocument();
  xml.writeStartElement(QStringLiteral("updates"));
  xml.writeAttribute(QStringLiteral("product"), list.product);
  for (const UpdateEntry& entry : list.updates) {
    xml.writeStartElement(QStringLiteral("update"));
    xml.writeAttribute(QStringLiteral("version"), entry.version);
    xml.writeAttribute(QStringLiteral("terminate"),
                       entry.needsTerminate ? QStringLiteral("true") : QStringLiteral("false"));
    for (const UpdateFile& file : entry.files) {
      // writeAttribute applies to this still-open empty element until the next element is written.
      xml.writeEmptyElement(QStringLiteral("file"));
      xml.writeAttribute(QStringLiteral("name"), file.name);
      xml.writeAttribute(QStringLiteral("size"), QString::number(file.size));
      xml.writeAttribute(QStringLiteral("sha256"), QString::fromLatin1(file.sha256.toHex()));
    }
    // An update without script lines gets no <script> element, and reading such a list back gives
    // an empty scriptLines again.
    if (!entry.scriptLines.isEmpty()) {
      xml.writeStartElement(QStringLiteral("script"));
      for (const QString& line : entry.scriptLines)
        xml.writeTextElement(QStringLiteral("line"), line);
      xml.writeEndElement();
    }
    xml.writeEndElement();
  }
  xml.writeEndElement();
  xml.writeEndDocument();
  return out;
}

// For example "1.10.3" and "01.2" pass, while "1.", "1..3", "v1" and a nine-part version fail.
bool IsValidVersion(const QString& version) {
  const QStringList parts = version.split(u'.');
  if (parts.size() > kMaxVersionParts)
    return false;
  return std::all_of(parts.begin(), parts.end(), [](const QString& part) {
    return !part.isEmpty() && part.size() <= kMaxVersionPartDigits &&
           std::all_of(part.begin(), part.end(), [](QChar c) { return c >= u'0' && c <= u'9'; });
  });
}

// Missing parts count as zero, so "1.2" equals "1.2.0", and numeric parts make "1.10" newer than
// "1.9". Returns -1, 0 or 1.
int CompareVersions(const QString& a, const QString& b) {
  const QList<qint64> pa = VersionParts(a), pb = VersionParts(b);
  for (qsizetype i = 0; i < std::max(pa.size(), pb.size()); ++i) {
    const qint64 x = i < pa.size() ? pa[i] : 0, y = i < pb.size() ? pb[i] : 0;
    if (x != y)
      return x < y ? -1 : 1;
  }
  return 0;
}

// Only '/' separates parts. Empty, "." and ".." parts are refused, as are backslashes, colons and
// control characters, so a leading '/' fails (its first part is empty). For example "a/../b" fails
// and "lib/x.dll" passes.
bool IsSafeFileName(const QString& name) {
  if (name.isEmpty() || name.size() > 1024)
    return false;
  for (const QString& part : name.split(u'/')) {
    if (part.isEmpty() || part == u"." || part == u"..")
      return false;
    for (QChar c : part)
      if (c.unicode() < 0x20 || c == u'\\' || c == u':' || c.unicode() == 0x7F)
        return false;
  }
  return true;
}

QList<UpdateEntry> NewerUpdates(const UpdateList& list, const QString& currentVersion) {
  QList<UpdateEntry> newer;
  for (const UpdateEntry& entry : list.updates)
    if (CompareVersions(entry.version, currentVersion) > 0)
      newer.append(entry);
  // stable_sort keeps the list's order among entries of equal version, such as "2.0" and "2.0.0".
  std::stable_sort(newer.begin(), newer.end(), [](const UpdateEntry& a, const UpdateEntry& b) {
    return CompareVersions(a.version, b.version) < 0;
  });
  return newer;
}

}  // namespace px::updater
