// TNewsFrame: the news page, one static picture.
#pragma once

#include "app/base_frame.h"

namespace px::app {

class TNewsFrame : public TBaseFrame {
  Q_OBJECT
 public:
  explicit TNewsFrame(QWidget* parent = nullptr);
};

}  // namespace px::app
