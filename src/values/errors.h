// The exception kinds of the value model. Messages are UTF-8.
#pragma once

#include <stdexcept>
#include <string>

namespace px {

class EPxError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
  // The class name used when an error is wrapped with its position ("fld#3 EPxInfo: ...").
  virtual const char* className() const { return "Exception"; }
};

// Misuse of the value model and undecodable code text.
class EPxInfo : public EPxError {
 public:
  using EPxError::EPxError;
  const char* className() const override { return "EPxInfo"; }
};

// A conversion between value kinds that is not possible.
class EConvertError : public EPxError {
 public:
  using EPxError::EPxError;
  const char* className() const override { return "EConvertError"; }
};

// Class name of any caught exception, for wrapped messages.
const char* exceptionClassName(const std::exception& e);

}  // namespace px
