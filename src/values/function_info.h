// A remote function call: a record of parameters with a function name.
#pragma once

#include <memory>

#include "values/record.h"

namespace px {

class TPxFunctionInfo : public TPxRecord {
 public:
  TPxFunctionInfo();
  explicit TPxFunctionInfo(PxTextView name);
  ~TPxFunctionInfo() override;

  const char* ClassName() const override { return "TPxFunctionInfo"; }
  TPxValueTypes GetType() const override { return px_Function; }
  PxNode newEmpty() const override { return std::make_unique<TPxFunctionInfo>(); }
  void CopyFrom(const TPxValueObject& src) override;
  // "FC=<name>;" then the parameters as a record; a reqVer of 0 writes the bare record.
  void to_Code(std::string& out) const override;
  void to_JSON(std::string& out) const override;
  void readCode(std::string_view text, std::size_t& pos, int depth) override;
  void Clear() override;

  const PxText& FunctionName() const { return FFunctionName; }
  void setFunctionName(PxTextView v) { FFunctionName = v; }
  const PxText& reqID() const { return FReqID; }
  void setreqID(PxTextView v) { FReqID = v; }
  std::uint8_t reqVer() const { return FReqVer; }
  void setreqVer(std::uint8_t v) { FReqVer = v; }
  // Local, never encoded; created on first use.
  TPxInfo& Local();

  // Positional parameters, kept in the field "params".
  TPxArray* Par();
  int parCount() const;
  // Moves (or copies) positional parameter index to the named one when that is
  // still null, else the named one back to the position when that is null.
  void map(int index, PxTextView name, bool asCopy = false);

  static std::unique_ptr<TPxFunctionInfo> FromCode(std::string_view text);
  static std::unique_ptr<TPxFunctionInfo> FromCode(std::string_view text, std::size_t& pos, int maxDepth);

 private:
  PxText FFunctionName;
  PxText FReqID;
  std::uint8_t FReqVer = 1;
  std::unique_ptr<TPxInfo> FLocal;
};

}  // namespace px
