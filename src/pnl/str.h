#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "pnl/export.h"

/// Ordered by the bytes of the keys.
using StringMap = std::map<std::string, std::string>;
using StringSet = std::set<std::string>;

/// Byte-string operations. White space is space, tab, CR, LF, VT and FF, whatever the locale.
/// All functions are pure but for Random; none cares about encodings.
namespace str {

/// `text` without white space at both ends.
[[nodiscard]] PNL_API std::string Trim(std::string_view text);
/// The same without a copy: the result points into `text`.
[[nodiscard]] PNL_API std::string_view TrimView(std::string_view text);

namespace inpl {
PNL_API void Trim(std::string& text);  ///< Trim in place
}

/// Cuts the first word off: skips leading white space, takes up to the next white space, and leaves
/// the rest without leading white space in `text`. No word: "" and `text` becomes "".
PNL_API std::string GetWord(std::string& text);
/// Cuts off and returns what stands before the first `separator`, which goes too; all of `text`
/// when it does not occur or is empty. Nothing is trimmed. GetWord("a=b=c", "=") is "a", "b=c"
/// stays.
PNL_API std::string GetWord(std::string& text, std::string_view separator);
PNL_API std::string GetWord(std::string& text, char separator);
/// The same without copies, for walking large texts: `text` is moved forward, the result points
/// into the text that it viewed.
PNL_API std::string_view NextWord(std::string_view& text);
PNL_API std::string_view NextWord(std::string_view& text, std::string_view separator);
PNL_API std::string_view NextWord(std::string_view& text, char separator);
/// Cuts off and returns what stands after the last `separator`, which goes too; all of `text` when
/// it does not occur.
PNL_API std::string RGetWord(std::string& text, std::string_view separator);

/// Every occurrence of `from` (not empty) replaced by `to`, left to right.
[[nodiscard]] PNL_API std::string Replace(std::string_view text, std::string_view from,
                                          std::string_view to);
/// Every key of `map` replaced by its value in one pass from left to right. Where several keys
/// match, the longest wins; what was put in is not scanned again; an empty key matches nothing.
[[nodiscard]] PNL_API std::string Replace(std::string_view text, const StringMap& map);

[[nodiscard]] PNL_API std::string Upper(std::string_view text);  ///< ASCII letters only
[[nodiscard]] PNL_API std::string Lower(std::string_view text);  ///< ASCII letters only

/// a + separator + b; no separator beside an empty part.
[[nodiscard]] PNL_API std::string Append(std::string_view a, std::string_view b,
                                         std::string_view separator);

/// Decimal number at the start of `text`, leading blanks and sign as strtol(3) takes them. No
/// digits: 0. Out of range: the nearest limit.
[[nodiscard]] PNL_API int Int(std::string_view text);
[[nodiscard]] PNL_API std::int64_t Int64(std::string_view text);

[[nodiscard]] PNL_API std::string Str(std::int64_t number);  ///< decimal text

/// Adds each piece of `text` between separators to `out`, untrimmed; an empty text adds nothing,
/// an empty piece adds "".
PNL_API void Split(std::string_view text, std::string_view separator, StringSet& out);
PNL_API void Split(std::string_view text, std::string_view separator,
                   std::vector<std::string>& out);

/// FNV-1a: the same on every machine, in every build. Not for secrets.
[[nodiscard]] PNL_API std::uint64_t Hash(std::string_view text);
/// `text`, or of one longer than `limit` bytes (at least 17) its beginning, "~" and a hash of all.
[[nodiscard]] PNL_API std::string Shorten(std::string_view text, std::size_t limit);

/// `text` with "%" and two upper-case hexadecimal digits for each byte that is not `plain`.
[[nodiscard]] PNL_API std::string PercentEncode(std::string_view text, bool (*plain)(char c));
/// Puts into `out` what `text` says where "%" and two hexadecimal digits stand for a byte; false
/// when it has "%" without them.
PNL_API bool PercentDecode(std::string_view text, std::string& out);

/// `bytes` random bytes of the kernel (getrandom(2)); fit for keys and file names.
[[nodiscard]] PNL_API std::string Random(std::size_t bytes);

/// `text` as it may be told or stored: of every address in it (scheme://user:password\@host...)
/// goes what stands before its host.
[[nodiscard]] PNL_API std::string WithoutCredentials(std::string_view text);

namespace hex {
[[nodiscard]] PNL_API std::string Encode(std::string_view bytes);  ///< two lower-case digits a byte
}

/// One argument of Format. Integers keep their signedness and width; a std::string may hold any
/// byte.
using FormatArg =
    std::variant<long long, unsigned long long, double, const char*, std::string_view, const void*>;
PNL_API std::string FormatList(std::string_view format, const FormatArg* args, std::size_t count);

namespace detail {
template <class T>
FormatArg ToFormatArg(const T& value) {
  if constexpr (std::is_convertible_v<const T&, const char*>) {
    return static_cast<const char*>(value);
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    return std::string_view(value);
  } else if constexpr (std::is_floating_point_v<T>) {
    return static_cast<double>(value);
  } else if constexpr (std::is_unsigned_v<T>) {
    return static_cast<unsigned long long>(value);
  } else if constexpr (std::is_integral_v<T> || std::is_enum_v<T>) {
    return static_cast<long long>(value);
  } else {
    return static_cast<const void*>(value);
  }
}
}  // namespace detail

/// printf(3)-style formatting with checked arguments: Format("%s:%d", name, line). Throws
/// pnl_err::Error("format", "", format) when placeholders outnumber arguments or do not fit them;
/// surplus arguments are ignored.
template <class... Args>
[[nodiscard]] std::string Format(std::string_view format, const Args&... args) {
  const FormatArg list[sizeof...(args) + 1] = {detail::ToFormatArg(args)..., FormatArg(0LL)};
  return FormatList(format, list, sizeof...(args));
}

}  // namespace str
