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

/// Both are ordered by the bytes of the keys.
using StringMap = std::map<std::string, std::string>;
using StringSet = std::set<std::string>;

/// Byte-string operations. White space is space, tab, CR, LF, VT and FF, whatever the locale. All
/// functions may be called from any thread. None looks at the encoding.
namespace str {

/// `text` without white space at both ends.
[[nodiscard]] PNL_API std::string Trim(std::string_view text);
/// The same without a copy: the result points into `text`.
[[nodiscard]] PNL_API std::string_view TrimView(std::string_view text);

namespace inpl {
PNL_API void Trim(std::string& text);  ///< Trim in place
}

/// Cuts off and returns the first word of `text`. `text` keeps the rest, without leading white
/// space. When there is no word, the result is "" and `text` becomes "".
PNL_API std::string GetWord(std::string& text);
/// Cuts off and returns the part before the first `separator`; the separator is removed as well.
/// Takes all of `text` when the separator does not occur or is empty. Nothing is trimmed: GetWord
/// of "a=b=c" and "=" returns "a" and leaves "b=c".
PNL_API std::string GetWord(std::string& text, std::string_view separator);
PNL_API std::string GetWord(std::string& text, char separator);
/// The same without copies, for large texts: `text` moves forward, and the result is a view of the
/// same characters.
PNL_API std::string_view NextWord(std::string_view& text);
PNL_API std::string_view NextWord(std::string_view& text, std::string_view separator);
PNL_API std::string_view NextWord(std::string_view& text, char separator);
/// Cuts off and returns the part after the last `separator`; the separator is removed as well.
/// Takes all of `text` when the separator does not occur.
PNL_API std::string RGetWord(std::string& text, std::string_view separator);

/// `text` with every occurrence of `from` (not empty) replaced by `to`, left to right.
[[nodiscard]] PNL_API std::string Replace(std::string_view text, std::string_view from,
                                          std::string_view to);
/// `text` with every key of `map` replaced by its value, in one pass from left to right. Where
/// several keys match, the longest wins. Replaced text is not scanned again. An empty key matches
/// nothing.
[[nodiscard]] PNL_API std::string Replace(std::string_view text, const StringMap& map);

[[nodiscard]] PNL_API std::string Upper(std::string_view text);  ///< ASCII letters only
[[nodiscard]] PNL_API std::string Lower(std::string_view text);  ///< ASCII letters only

/// a + separator + b; no separator beside an empty part.
[[nodiscard]] PNL_API std::string Append(std::string_view a, std::string_view b,
                                         std::string_view separator);

/// The decimal number at the start of `text`; leading blanks and a sign are read as strtol(3) does.
/// 0 when there are no digits; the nearest limit when the number is out of range.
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
/// `text` when it has at most `limit` bytes; else its beginning, "~" and a hash of the whole text,
/// `limit` bytes in all. `limit` is at least 17.
[[nodiscard]] PNL_API std::string Shorten(std::string_view text, std::size_t limit);

/// `text` with "%" and two upper-case hexadecimal digits for each byte that is not `plain`.
[[nodiscard]] PNL_API std::string PercentEncode(std::string_view text, bool (*plain)(char c));
/// Decodes "%" and two hexadecimal digits of `text` to a byte each, into `out`. False when a "%"
/// has no two such digits after it.
PNL_API bool PercentDecode(std::string_view text, std::string& out);

/// `bytes` random bytes from the kernel (getrandom(2)), good enough for keys.
[[nodiscard]] PNL_API std::string Random(std::size_t bytes);

/// `text` without user names and passwords, to be shown or stored: in every address
/// (scheme://user:password\@host...) the part between "//" and the host is removed.
[[nodiscard]] PNL_API std::string WithoutCredentials(std::string_view text);

namespace hex {
[[nodiscard]] PNL_API std::string Encode(std::string_view bytes);  ///< two lower-case digits a byte
}

/// One argument of Format. A std::string may hold any byte.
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
