/*
 * Translates Oracle NUMBER images to decimal text and 64-bit integers, and decimal text back to
 * images. An image is an exponent byte followed by base-100 digit bytes. Negative values invert
 * the exponent byte, store each digit as 101 minus it and usually end with 102. image_digits
 * unpacks an image into decimal digits and a point index in a fixed buffer. decode_number and
 * decode_number_i64 build on it, falling back to decode_slow, which grows strings instead, when
 * the fixed buffers are too small.
 */
#include "lumvex/oracle_thin/types/number.hpp"

#include <charconv>
#include <limits>

#include "lumvex/oracle_thin/buffer/read.hpp"

namespace lumvex::oracle_thin {
namespace {

// Limits: at most 40 significant digits, a point index from -129 to 126, and 172 characters of
// text.
constexpr std::size_t kMaxDigits = 40;
constexpr int kMinIndex = -129;
constexpr int kMaxIndex = 126;
constexpr std::size_t kMaxText = 172;
// Closes negative images; decoders strip it before reading digits.
constexpr std::uint8_t kTerminator = 102;
// The one-byte image of zero.
constexpr std::uint8_t kZero = 128;

ThinError conv(std::string m) { return ThinError::data_conversion(std::move(m)); }

// The digits and decimal point index of an image; false for the two one-byte forms.
struct Digits {
  // Digit values 0 to 9, not characters.
  char d[48];
  int n = 0;
  // Digits before the decimal point; zero or negative means that many zeros right after the point.
  int index = 0;
  bool negative = false;
};

bool image_digits(ByteView b, Digits& out) {
  out.negative = (b[0] & 0x80) == 0;
  const std::uint8_t x = out.negative ? std::uint8_t(~b[0]) : b[0];
  // Each exponent step covers two decimal digits: byte 193 gives 2*193-384 = 2.
  int index = 2 * int(x) - 384;
  std::size_t end = b.size();
  // A trailing 102 on a negative image is a terminator, not a digit.
  if (out.negative && end > 1 && b[end - 1] == kTerminator) --end;
  int n = 0;
  char* d = out.d;
  for (std::size_t i = 1; i < end; ++i) {
    // Undoes the digit bias: positive bytes hold d+1, negative ones 101-d. Image 0xC1 0x02 0x33
    // gives pairs 1 and 50, hence digits 15 with index 1, which is 1.5.
    const std::uint8_t v = out.negative ? std::uint8_t(101 - b[i]) : std::uint8_t(b[i] - 1);
    const int first = v / 10, second = v % 10;
    if (n + 3 > int(sizeof out.d)) return false;  // longer than any image the server sends
    // A zero first half in the leading pair is dropped and moves the point one place left.
    if (first == 0 && n == 0) {
      --index;
    } else if (first == 10) {
      d[n++] = 1;
      d[n++] = 0;
      ++index;
    } else {
      d[n++] = char(first);
    }
    // The second half of the last pair is dropped when zero.
    if (!(second == 0 && i + 1 == end)) d[n++] = char(second);
  }
  while (n > 0 && d[n - 1] == 0 && index < n) --n;
  out.n = n;
  out.index = index;
  return true;
}

// The general path, for malformed over-long images too.
OracleNumber decode_slow(ByteView b) {
  const bool negative = (b[0] & 0x80) == 0;
  const std::uint8_t x = negative ? std::uint8_t(~b[0]) : b[0];
  int index = 2 * int(x) - 384;
  std::size_t end = b.size();
  if (negative && end > 1 && b[end - 1] == kTerminator) --end;
  std::string digits;
  digits.reserve(kMaxDigits);
  for (std::size_t i = 1; i < end; ++i) {
    const std::uint8_t v = negative ? std::uint8_t(101 - b[i]) : std::uint8_t(b[i] - 1);
    const int first = v / 10, second = v % 10;
    if (first == 0 && digits.empty()) {
      --index;
    } else if (first == 10) {
      digits += '1';
      digits += '0';
      ++index;
    } else {
      digits += char('0' + first);
    }
    if (!(second == 0 && i + 1 == end)) digits += char('0' + second);
  }
  while (!digits.empty() && digits.back() == '0' && index < int(digits.size())) digits.pop_back();
  OracleNumber out;
  std::string& t = out.value;
  t.reserve(kMaxText);
  if (negative) t += '-';
  const int n = int(digits.size());
  // Index 0 or less gives 0., then -index zeros, then the digits: digits 5 with index -1 give
  // 0.05.
  if (index <= 0) {
    t += "0.";
    t.append(std::size_t(-index), '0');
    t += digits;
    out.is_integer = false;
  } else {
    for (int i = 0; i < n; ++i) {
      if (i == index && index < n) t += '.';
      t += digits[std::size_t(i)];
    }
    // Digits 12 with index 4 pad to 1200.
    if (n < index) t.append(std::size_t(index - n), '0');
    out.is_integer = n <= index;
  }
  if (t.empty() || t == "-") t = "0";
  return out;
}

}  // namespace

ThinResult<OracleNumber> decode_number(ByteView b) {
  if (b.empty()) return std::unexpected(conv("Empty data for Oracle NUMBER"));
  // One-byte images carry no digits: with the high bit set the value is zero, otherwise it comes
  // back with empty text and its last flag set.
  if (b.size() == 1) {
    if (b[0] & 0x80) return OracleNumber{"0", true, false};
    return OracleNumber{"", false, true};
  }
  Digits g;
  if (!image_digits(b, g)) return decode_slow(b);
  OracleNumber out;
  char buf[kMaxText + 8];
  std::size_t p = 0;
  if (g.negative) buf[p++] = '-';
  if (g.index <= 0) {
    // Keeps the text within the stack buffer; longer results go through decode_slow.
    if (std::size_t(-g.index) + std::size_t(g.n) + 4 > kMaxText) return decode_slow(b);
    buf[p++] = '0';
    buf[p++] = '.';
    for (int i = 0; i < -g.index; ++i) buf[p++] = '0';
    for (int i = 0; i < g.n; ++i) buf[p++] = char('0' + g.d[i]);
    out.is_integer = false;
  } else {
    if (std::size_t(g.index) + std::size_t(g.n) + 4 > kMaxText) return decode_slow(b);
    for (int i = 0; i < g.n; ++i) {
      if (i == g.index) buf[p++] = '.';
      buf[p++] = char('0' + g.d[i]);
    }
    for (int i = g.n; i < g.index; ++i) buf[p++] = '0';
    out.is_integer = g.n <= g.index;
  }
  if (p == 0 || (p == 1 && buf[0] == '-')) {
    out.value = "0";
  } else {
    out.value.assign(buf, p);
  }
  return out;
}

std::optional<std::int64_t> decode_number_i64(ByteView b) {
  if (b.empty()) return std::nullopt;
  if (b.size() == 1) {
    if (b[0] & 0x80) return 0;
    return std::nullopt;
  }
  Digits g;
  // Only whole numbers with at most 19 integer digits are tried; anything else returns no value.
  if (!image_digits(b, g) || g.n > g.index || g.index > 19) return std::nullopt;
  // Accumulate as a negative number so that the smallest i64 fits.
  std::int64_t v = 0;
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  // Positions past n are zeros, so digits 12 with index 4 accumulate to -1200. Accumulating
  // negatively lets -9223372036854775808 fit, which a positive sum could not.
  for (int i = 0; i < g.index; ++i) {
    const int digit = i < g.n ? g.d[i] : 0;
    // Both checks run before the step, so neither the multiply nor the subtract can pass the i64
    // minimum.
    if (v < kMin / 10) return std::nullopt;
    v *= 10;
    if (v < kMin + digit) return std::nullopt;
    v -= digit;
  }
  if (!g.negative) {
    if (v == kMin) return std::nullopt;
    v = -v;
  }
  return v;
}

ThinResult<Bytes> encode_number(std::string_view text) {
  auto is_ws = [](unsigned char c) { return c == ' ' || (c >= 9 && c <= 13); };
  // Unicode white space beyond ASCII goes through the shared trimmer.
  std::string trimmed;
  std::string_view s = text;
  bool ascii = true;
  // Any non-ASCII byte sends the whole text through the shared trimmer.
  for (unsigned char c : text) ascii &= c < 0x80;
  if (ascii) {
    while (!s.empty() && is_ws(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
    while (!s.empty() && is_ws(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  } else {
    trimmed = trim_to_string(std::string(text));
    s = trimmed;
  }
  if (s.empty()) return std::unexpected(conv("Empty string cannot be encoded as Oracle NUMBER"));
  if (s.size() > kMaxText) return std::unexpected(conv("Number string too long for Oracle NUMBER"));
  std::size_t i = 0;
  bool negative = false;
  // Only a minus sign is taken; a leading plus fails as an invalid character.
  if (s[0] == '-') {
    negative = true;
    i = 1;
  }
  auto invalid = [](char c) { return conv(std::string("Invalid character '") + c + "' in number"); };
  std::string digits;
  digits.reserve(kMaxDigits + 2);
  std::int32_t index = 0;
  for (; i < s.size() && s[i] != '.' && s[i] != 'e' && s[i] != 'E'; ++i) {
    const char c = s[i];
    if (c < '0' || c > '9') return std::unexpected(invalid(c));
    // Leading integer zeros are skipped, so index counts only significant integer digits.
    if (c == '0' && digits.empty()) continue;
    digits += c;
  }
  index = std::int32_t(digits.size());
  if (i < s.size() && s[i] == '.') {
    for (++i; i < s.size() && s[i] != 'e' && s[i] != 'E'; ++i) {
      const char c = s[i];
      if (c < '0' || c > '9') return std::unexpected(invalid(c));
      // Fraction zeros before the first significant digit move the point left: 0.05 gives digits
      // 5, index -1.
      if (c == '0' && digits.empty()) {
        --index;
        continue;
      }
      digits += c;
    }
  }
  if (i < s.size()) {  // 'e' or 'E'
    ++i;
    bool exp_negative = false;
    if (i < s.size() && (s[i] == '-' || s[i] == '+')) exp_negative = s[i++] == '-';
    const std::size_t start = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    if (i == start) return std::unexpected(conv("Missing exponent value"));
    std::int32_t e = 0;
    auto [p, ec] = std::from_chars(s.data() + start, s.data() + i, e);
    if (ec != std::errc()) return std::unexpected(conv("Invalid exponent"));
    // The exponent shifts the point: 1.5e3 gives index 1 + 3 = 4.
    index = exp_negative ? std::int32_t(std::uint32_t(index) - std::uint32_t(e))
                         : std::int32_t(std::uint32_t(index) + std::uint32_t(e));
  }
  while (!digits.empty() && digits.back() == '0') digits.pop_back();
  if (index < kMinIndex || index > kMaxIndex) return std::unexpected(conv("Number out of range for Oracle NUMBER"));
  // Text with no significant digit, such as -0, a lone dot or a lone minus, encodes as zero.
  if (digits.empty()) return Bytes{kZero};
  if (digits.size() > kMaxDigits) return std::unexpected(conv("Number out of range for Oracle NUMBER"));
  // Base-100 pairs need an even index and an even digit count: -1.5 has digits 15 with index 1,
  // which become 015 with index 2, then 0150.
  if (index % 2 != 0) {
    digits.insert(digits.begin(), '0');
    ++index;
  }
  if (digits.size() % 2 != 0) digits += '0';
  Bytes out;
  out.reserve(digits.size() / 2 + 2);
  // For -1.5, exponent byte 192 + 1 = 193 is inverted to 62, and pairs 01 and 50 become 100 and
  // 51, followed by 102.
  const std::uint8_t exp = std::uint8_t(192 + index / 2);
  out.push_back(negative ? std::uint8_t(~exp) : exp);
  for (std::size_t k = 0; k < digits.size(); k += 2) {
    const int d = (digits[k] - '0') * 10 + (digits[k + 1] - '0');
    out.push_back(negative ? std::uint8_t(101 - d) : std::uint8_t(d + 1));
  }
  // A negative image that uses all 40 digits gets no terminator.
  if (negative && digits.size() < kMaxDigits) out.push_back(kTerminator);
  return out;
}

// Parses the decoded text, so a fraction or exponent fails as an invalid digit. It uses the same
// negative accumulation as decode_number_i64.
ThinResult<std::int64_t> number_to_i64(const OracleNumber& n) {
  if (n.is_max_negative)
    return std::unexpected(conv("Maximum negative Oracle number cannot be represented as i64"));
  std::string_view v = n.value;
  auto fail = [](const char* why) { return std::unexpected(conv(std::string("Cannot parse as i64: ") + why)); };
  if (v.empty()) return fail("cannot parse integer from empty string");
  bool negative = false;
  if (v[0] == '+' || v[0] == '-') {
    negative = v[0] == '-';
    v.remove_prefix(1);
    if (v.empty()) return fail("invalid digit found in string");
  }
  for (char c : v)
    if (c < '0' || c > '9') return fail("invalid digit found in string");
  std::int64_t out = 0;
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  for (char c : v) {
    const int d = c - '0';
    if (out < kMin / 10 || out * 10 < kMin + d)
      return fail(negative ? "number too small to fit in target type" : "number too large to fit in target type");
    out = out * 10 - d;
  }
  if (!negative) {
    if (out == kMin) return fail("number too large to fit in target type");
    out = -out;
  }
  return out;
}

}  // namespace lumvex::oracle_thin
