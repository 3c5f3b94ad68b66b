/*
 * Keeps a first-in, first-out queue of yes/no questions and shows at most one at a time. Ask
 * queues a question and then polls. Poll shows the next question and reads typed bytes without
 * blocking. Finish answers the question, prints the verdict, and moves on to the next one.
 */
#include "apps/host/terminal_questions.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>

#include "apps/common/app_common.h"

namespace px::apps {

TerminalQuestions::TerminalQuestions(int inputFd, std::ostream& out, std::chrono::milliseconds timeout)
    : FInput(inputFd), FOut(out), FTimeout(timeout) {}

void TerminalQuestions::Ask(std::string text, std::function<void(bool)> answer) {
  FQueue.push_back({std::move(text), std::move(answer)});
  Poll();
}

void TerminalQuestions::Poll() {
  if (!FCurrent) {
    if (FQueue.empty())
      return;
    FCurrent = std::move(FQueue.front());
    FQueue.pop_front();
    FTyped.clear();
    // The time-out counts from when the question is shown, not from when Ask queued it.
    FUntil = std::chrono::steady_clock::now() + FTimeout;
    FOut << FCurrent->text << " [y/N] " << std::flush;
  }
  while (!FInputEnded) {
    pollfd p{FInput, POLLIN, 0};
    // A zero timeout makes poll return at once, so Poll never blocks the main loop.
    const int r = poll(&p, 1, 0);
    if (r < 0 && errno == EINTR)
      continue;
    if (r <= 0)
      break;
    char c;
    const ssize_t n = read(FInput, &c, 1);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0) {
      // Once input has ended it stays ended, so every later question is refused as soon as it is
      // shown.
      FInputEnded = true;
      break;
    }
    if (c == '\n') {
      // Trailing carriage returns and spaces are trimmed, so "Yes \r" becomes "yes".
      while (!FTyped.empty() && (FTyped.back() == '\r' || FTyped.back() == ' '))
        FTyped.pop_back();
      std::string lower;
      for (char t : FTyped)
        lower.push_back(static_cast<char>(t >= 'A' && t <= 'Z' ? t + 32 : t));
      return Finish(lower == "y" || lower == "yes");
    }
    // Only the first 16 bytes of a line are kept.
    if (FTyped.size() < 16)
      FTyped.push_back(c);
  }
  if (FInputEnded || StopRequested() || std::chrono::steady_clock::now() >= FUntil)
    Finish(false);
}

void TerminalQuestions::Finish(bool yes) {
  Question q = std::move(*FCurrent);
  // The current question is cleared before the callback runs, so an answer that calls Ask queues
  // normally.
  FCurrent.reset();
  FOut << (yes ? "allowed" : "refused") << "\n" << std::flush;
  q.answer(yes);
  if (!FQueue.empty())
    Poll();
}

void TerminalQuestions::RefuseAll() {
  // Questions are refused one by one in queue order, each printing "refused".
  while (!Idle()) {
    if (!FCurrent) {
      FCurrent = std::move(FQueue.front());
      FQueue.pop_front();
    }
    Finish(false);
  }
}

}  // namespace px::apps
