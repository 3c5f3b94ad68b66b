/*
 * Builds the news page as one centred label holding the news picture, rendered at 760 by 360, laid
 * out to fill the frame before the base frame's Init runs.
 */
#include "app/news_frame.h"

#include <QIcon>
#include <QLabel>
#include <QVBoxLayout>

namespace px::app {

TNewsFrame::TNewsFrame(QWidget* parent) : TBaseFrame(parent) {
  setObjectName("TNewsFrame");
  auto* picture = new QLabel(this);
  picture->setAlignment(Qt::AlignCenter);
  picture->setPixmap(QIcon(":/app/news.svg").pixmap(QSize(760, 360)));
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(picture);
  Init();
}

}  // namespace px::app
