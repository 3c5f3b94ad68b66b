/*
 * Converts the chat log's QTextDocument to and from chat::RichText and stores it as RTF on disk.
 * Saving turns each text block into a paragraph of runs that carry text, bold and an optional
 * 0x00BBGGRR colour, then writes the RTF through a save file. Loading checks the file size and
 * parses the whole file before it rebuilds the document block by block, so a parse failure leaves
 * the log untouched.
 */
#include "chat/ui/chat_history.h"

#include <QFile>
#include <QSaveFile>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>

#include <stdexcept>

#include "chat/ui/user_chat_field.h"

namespace px::ui {
namespace {

// Larger than any log a person keeps: refused before it is read into memory.
constexpr qint64 kMaxHistoryBytes = 64 * 1024 * 1024;

// Reinterprets the QString's UTF-16 units as char16_t, so no text is re-encoded in either
// direction.
PxText P(const QString& s) { return PxText(reinterpret_cast<const char16_t*>(s.utf16()), s.size()); }
QString Q(const PxText& t) { return QString::fromUtf16(t.data(), static_cast<qsizetype>(t.size())); }

int BgrOf(const QColor& c) { return c.red() | (c.green() << 8) | (c.blue() << 16); }

}  // namespace

chat::RichText FromDocument(const QTextDocument& doc) {
  chat::RichText out;
  // An empty document yields zero paragraphs rather than one empty paragraph.
  if (doc.isEmpty()) return out;
  for (QTextBlock b = doc.begin(); b.isValid(); b = b.next()) {
    chat::Paragraph p;
    for (auto it = b.begin(); !it.atEnd(); ++it) {
      const QTextFragment f = it.fragment();
      if (!f.isValid()) continue;
      const QTextCharFormat fmt = f.charFormat();
      chat::TextRun run;
      run.text = P(f.text());
      run.bold = fmt.fontWeight() >= QFont::Bold;
      if (fmt.hasProperty(QTextFormat::ForegroundBrush)) run.color = BgrOf(fmt.foreground().color());
      p.push_back(std::move(run));
    }
    out.push_back(std::move(p));
  }
  return out;
}

void ToDocument(const chat::RichText& text, QTextDocument& doc) {
  doc.clear();
  QTextCursor c(&doc);
  QTextBlockFormat block;
  block.setTextIndent(0);
  // The first paragraph reuses the block that clear() leaves, and each later one opens a new
  // block, so N paragraphs give N blocks.
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (i > 0)
      c.insertBlock(block);
    else
      c.setBlockFormat(block);
    for (const chat::TextRun& r : text[i]) {
      QTextCharFormat f;
      f.setForeground(r.color == chat::kDefaultColor ? QColor(Qt::black) : ColorOf(r.color));
      f.setFontWeight(r.bold ? QFont::Bold : QFont::Normal);
      c.insertText(Q(r.text), f);
    }
  }
}

void WriteHistoryFile(const QTextDocument& doc, const QString& path) {
  const std::string rtf = chat::WriteRtf(FromDocument(doc));
  QSaveFile f(path);
  // QSaveFile writes to a temporary file and replaces path only on commit, so a failed save leaves
  // an existing history file untouched.
  if (!f.open(QIODevice::WriteOnly) || f.write(rtf.data(), static_cast<qint64>(rtf.size())) != qint64(rtf.size()) ||
      !f.commit())
    throw std::runtime_error("cannot write " + path.toStdString() + ": " + f.errorString().toStdString());
}

void ReadHistoryFile(QTextDocument& doc, const QString& path) {
  QFile f(path);
  if (!f.open(QIODevice::ReadOnly))
    throw std::runtime_error("cannot read " + path.toStdString() + ": " + f.errorString().toStdString());
  // The size is checked before readAll, so an oversized file is never loaded into memory.
  if (f.size() > kMaxHistoryBytes) throw std::runtime_error(path.toStdString() + " is too large for a history file");
  const QByteArray bytes = f.readAll();
  // Parsed in full before the log is touched.
  const chat::RichText text =
      chat::ReadRtf(std::string_view(bytes.constData(), static_cast<std::size_t>(bytes.size())));
  ToDocument(text, doc);
}

}  // namespace px::ui
