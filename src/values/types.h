// Basic types of the value model: type codes, string kinds and small value types.
#pragma once

#include <compare>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace px {

// Unicode text, one UTF-16 code unit per element.
using PxText = std::u16string;
using PxTextView = std::u16string_view;
// A byte string: one byte per unit. Carries raw bytes or UTF-8.
using PxString = std::string;
using PxByteArray = std::vector<std::uint8_t>;
// Days since 30 Dec 1899; the fraction is the time of day.
using TDateTime = double;

// The order is part of the format: type tests compare ordinals.
enum TPxValueTypes : int {
  px_Null, px_Variable, px_Function, px_Exception, px_Array, px_Record, px_DataSet,
  px_Text, px_String, px_WideString, px_Boolean, px_Integer, px_Cardinal, px_LargeInt,
  px_Float, px_Currency, px_DateTime, px_ByteStream, px_OID, px_ByteArray, px_Variant
};

enum TPxFieldTypes : int {
  ft_Unknown, ft_String, ft_Smallint, ft_Integer, ft_Word, ft_Boolean, ft_Float, ft_Currency,
  ft_BCD, ft_Date, ft_Time, ft_DateTime, ft_Bytes, ft_VarBytes, ft_AutoInc, ft_Blob, ft_Memo,
  ft_Graphic, ft_FmtMemo, ft_ParadoxOle, ft_DBaseOle, ft_TypedBinary, ft_Cursor, ft_FixedChar,
  ft_WideString, ft_Largeint, ft_ADT, ft_Array, ft_Reference, ft_DataSet, ft_OraBlob, ft_OraClob,
  ft_Variant, ft_Interface, ft_IDispatch, ft_Guid, ft_TimeStamp, ft_FMTBcd, ft_FixedWideChar,
  ft_WideMemo, ft_OraTimeStamp, ft_OraInterval, ft_LongWord, ft_Shortint, ft_Byte, ft_Extended,
  ft_Connection, ft_Params, ft_Stream, ft_TimeStampOffset, ft_Object, ft_Single
};
inline constexpr int kFieldTypeCount = ft_Single + 1;

// Fixed point with four decimals, stored as value × 10 000.
struct PxCurrency {
  std::int64_t scaled = 0;
  static PxCurrency fromScaled(std::int64_t s) { return PxCurrency{s}; }
  static PxCurrency fromDouble(double v);  // rounds to 4 decimals, ties to even
  double toDouble() const { return static_cast<double>(scaled) / 10000.0; }
  auto operator<=>(const PxCurrency&) const = default;
};

// The in-memory byte stream a TPxByteStream owns.
struct PxMemoryStream {
  std::string bytes;
  std::size_t position = 0;
};

// Root of every object a value container may own (TPxInfo also keeps foreign objects).
class TObject {
 public:
  virtual ~TObject() = default;
  virtual const char* ClassName() const = 0;
};

class TPxValueObject;
class TPxSimpleValue;
class TPxValue;
class TPxRecord;
class TPxArray;
class TPxDataRow;
class TPxDataSet;
class TPxFunctionInfo;
class TPxInfo;
class TPxExceptionValue;
class TPxByteStream;

using PxNode = std::unique_ptr<TPxValueObject>;

}  // namespace px
