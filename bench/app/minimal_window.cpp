// The baseline of the start-up benchmark: the smallest Qt Widgets program that shows a window
// of pexaldo's size with one label.
#include <QApplication>
#include <QLabel>

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  QLabel window("baseline");
  window.setWindowTitle("minimal-window");
  window.setFixedSize(814, 485);
  window.show();
  return app.exec();
}
