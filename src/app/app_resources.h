// The program's own pictures (":/app/logo.svg", ":/app/welcome.svg", ":/app/news.svg"),
// compiled into the library: call once before the first window.
#pragma once

namespace px::app {
void InitAppPictures();
}
