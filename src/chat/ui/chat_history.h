// History files (".hst"): the chat log's document as rich text (RTF), colours
// and bold kept.
#pragma once

#include <QString>

#include "chat/rich_text.h"

class QTextDocument;

namespace px::ui {

chat::RichText FromDocument(const QTextDocument& doc);
// Replaces the document's contents.
void ToDocument(const chat::RichText& text, QTextDocument& doc);

// Throws std::runtime_error with the file's error when it cannot be written.
void WriteHistoryFile(const QTextDocument& doc, const QString& path);
// Throws std::runtime_error when the file cannot be read, chat::ERichText when
// it is not rich text or is cut short; the document is then left as it was.
void ReadHistoryFile(QTextDocument& doc, const QString& path);

}  // namespace px::ui
