// The yes/no questions pexaldo-host asks on its terminal, one at a time, in the order asked.
//
// Ask queues a question and returns at once; the program's main loop calls Poll, which shows
// the next question, reads what has been typed without blocking, and calls the question's
// answer: yes only for "y" or "yes" (any case) and Enter; anything else, end of input, a stop
// signal or no answer within the time-out is no. Main thread only; texts arrive escaped.
#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <optional>
#include <ostream>
#include <string>

namespace px::apps {

class TerminalQuestions {
 public:
  TerminalQuestions(int inputFd, std::ostream& out, std::chrono::milliseconds timeout);

  void Ask(std::string text, std::function<void(bool yes)> answer);
  // Shows, reads and answers; returns without waiting.
  void Poll();
  // Answers every question no (stopping).
  void RefuseAll();
  bool Idle() const { return !FCurrent && FQueue.empty(); }

 private:
  struct Question {
    std::string text;
    std::function<void(bool)> answer;
  };
  void Finish(bool yes);

  int FInput;
  std::ostream& FOut;
  std::chrono::milliseconds FTimeout;
  std::deque<Question> FQueue;
  std::optional<Question> FCurrent;
  std::chrono::steady_clock::time_point FUntil;
  std::string FTyped;
  bool FInputEnded = false;
};

}  // namespace px::apps
