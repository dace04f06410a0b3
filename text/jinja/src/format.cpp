// Python's printf-style formatting (str % args), str.format and strftime.
#include <algorithm>
#include <cmath>
#include <cstdio>

#include "builtins.h"
#include "interp.h"
#include "pystr.h"

namespace text::jinja::detail {

namespace {

std::string asciiRepr(const Value& v) {
  std::string r = pyRepr(v);
  std::string out;
  for (char32_t c : py::decode(r)) {
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      continue;
    }
    // The longest escape is a backslash, U and eight hex digits, so with its terminator it takes
    // 11 of the 16 bytes.
    char buf[16];
    if (c <= 0xFF) std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned>(c));
    else if (c <= 0xFFFF) std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(c));
    else std::snprintf(buf, sizeof buf, "\\U%08x", static_cast<unsigned>(c));
    out += buf;
  }
  return out;
}

// Builds the digits from the least significant end, putting each new one in front. For 255 in base
// 16 the remainders are 15 and 15, giving "ff". Zero needs its own return because the loop would
// leave an empty string. The digit table covers bases up to 16.
std::string toBase(std::uint64_t v, int base, bool upperCase) {
  if (v == 0) return "0";
  const char* digits = upperCase ? "0123456789ABCDEF" : "0123456789abcdef";
  std::string out;
  while (v) {
    out.insert(out.begin(), digits[v % static_cast<unsigned>(base)]);
    v /= static_cast<unsigned>(base);
  }
  return out;
}

// Negation is done in unsigned arithmetic, since negating INT64_MIN as a signed value would
// overflow. It comes out here as 2^63, which toBase can print; callers add the minus sign
// themselves.
std::uint64_t magnitude(std::int64_t v) { return v < 0 ? 0 - static_cast<std::uint64_t>(v) : static_cast<std::uint64_t>(v); }

// Width counts code points, not bytes, so accented text lines up. Text already wide enough is
// returned whole, never cut. Any align other than '<' and '^' pads on the left.
std::string padTo(std::string s, std::size_t width, char32_t fill, char align) {
  std::size_t len = py::length(s);
  if (len >= width) return s;
  checkStringSize(width);
  std::size_t pad = width - len;
  // The fill can take several bytes in UTF-8, so padding repeats an encoded string rather than a
  // single char.
  std::string f;
  py::appendUtf8(f, fill);
  auto repeat = [&](std::size_t n) {
    std::string r;
    for (std::size_t k = 0; k < n; ++k) r += f;
    return r;
  };
  if (align == '<') return s + repeat(pad);
  // An odd leftover goes to the right: "ab" in width 5 has pad 3, so one fill goes before it and
  // two after.
  if (align == '^') return repeat(pad / 2) + s + repeat(pad - pad / 2);
  return repeat(pad) + s;
}

double floatArg(const Value& v, const char* what) {
  if (v.isNumber()) return v.floatValue();
  if (v.isUndefined()) failUndefined(v);
  fail(ErrorKind::Type, std::string(what) + ", not " + pyTypeName(v));
}

// Truncates toward zero, so -3.7 gives -3. NaN must be tested first because it compares false with
// every bound and would otherwise reach the cast. The limit of 9.2e18 lies just below 2^63 (about
// 9.223e18), which keeps the cast within the range of int64.
std::int64_t intFromFloat(double d) {
  if (std::isnan(d)) fail(ErrorKind::Value, "cannot convert float NaN to integer");
  if (std::isinf(d)) fail(ErrorKind::Overflow, "cannot convert float infinity to integer");
  if (std::fabs(d) >= 9.2e18) fail(ErrorKind::Overflow, "integer result too large");
  return static_cast<std::int64_t>(std::trunc(d));
}

}  // namespace

// Makes one pass over the decoded format, copying plain text and parsing each % item in the order
// key, flags, width, precision, length letters, conversion. A tuple supplies its items as separate
// arguments; any other value is one argument, so "%s" with a dict prints the whole dict.
std::string percentFormat(std::string_view fmt, const Value& args) {
  charge(fmt.size());  // every character of the format is read and copied
  std::vector<Value> positional;
  // Python takes any argument with item access (but a tuple or str) as a mapping:
  // surplus arguments are then no error.
  bool isMapping = args.isMapping() || args.isUndefined() || args.isList() ||
                   (args.isSequence() && args.sequenceKind() == SequenceKind::Range);
  if (args.isTuple())
    positional = args.sequence().items;
  else
    positional.push_back(args);
  // Index of the next unused argument. Only take() moves it, and '*' widths and precisions draw
  // from it too: "%*d" with (5, 42) uses 5 as the width, then 42 as the value. A value found by
  // key leaves it alone.
  std::size_t next = 0;
  std::u32string f = py::decode(fmt);
  std::string out;
  auto take = [&]() -> Value {
    if (next >= positional.size()) fail(ErrorKind::Type, "not enough arguments for format string");
    return positional[next++];
  };
  std::size_t i = 0;
  while (i < f.size()) {
    char32_t c = f[i];
    if (c != U'%') {
      py::appendUtf8(out, c);
      ++i;
      continue;
    }
    std::size_t specStart = i;
    ++i;
    if (i >= f.size()) fail(ErrorKind::Value, "incomplete format");
    std::optional<Value> keyed;
    // The checks run from general to specific: a value that is no kind of mapping, then an
    // undefined one, then a list or range, which counts as a mapping for surplus arguments but
    // cannot be looked up by a string key.
    if (f[i] == U'(') {
      if (!isMapping) fail(ErrorKind::Type, "format requires a mapping");
      if (args.isUndefined()) failUndefined(args);
      if (!args.isMapping()) fail(ErrorKind::Type, "list indices must be integers or slices, not str");
      // Parentheses may nest inside the key, so "%(a(b))s" looks up "a(b)". The loop leaves k on
      // the matching close parenthesis, and parsing goes on just after it.
      int depth = 1;
      std::size_t k = i + 1;
      while (k < f.size() && depth > 0) {
        if (f[k] == U'(') ++depth;
        if (f[k] == U')') --depth;
        if (depth > 0) ++k;
      }
      if (depth > 0) fail(ErrorKind::Value, "incomplete format key");
      std::string key = py::encode(std::u32string_view(f).substr(i + 1, k - i - 1));
      const Value* v = args.mapping().find(std::string_view(key));
      if (!v) fail(ErrorKind::Key, py::reprString(key));
      keyed = *v;
      i = k + 1;
    }
    // Flags may come in any order and may repeat. A leading 0 has to be consumed here, before the
    // width digits, so that "%05d" means zero padding with width 5.
    bool left = false, plus = false, space = false, alt = false, zero = false;
    for (; i < f.size(); ++i) {
      char32_t fl = f[i];
      if (fl == U'-') left = true;
      else if (fl == U'+') plus = true;
      else if (fl == U' ') space = true;
      else if (fl == U'#') alt = true;
      else if (fl == U'0') zero = true;
      else break;
    }
    std::size_t width = 0;
    if (i < f.size() && f[i] == U'*') {
      Value w = take();
      if (!w.isIntegral()) fail(ErrorKind::Type, "* wants int");
      std::int64_t wv = w.intValue();
      // A negative '*' width means left alignment with the absolute width. INT64_MIN has no
      // positive counterpart, so it becomes INT64_MAX and is then refused by the limit below.
      if (wv < 0) left = true, wv = wv == INT64_MIN ? INT64_MAX : -wv;
      if (wv > 1000000000) fail(ErrorKind::Value, "width too big");
      width = static_cast<std::size_t>(wv);
      ++i;
    } else {
      while (i < f.size() && f[i] >= U'0' && f[i] <= U'9') {
        width = width * 10 + (f[i++] - U'0');
        // Testing after each digit stops a long run of digits before the accumulated width can
        // overflow.
        if (width > 1000000000) fail(ErrorKind::Value, "width too big");
      }
    }
    // -1 means no precision was given, which differs from 0: floats then use 6 digits and strings
    // are not cut. A '.' with no digits after it gives 0.
    int precision = -1;
    if (i < f.size() && f[i] == U'.') {
      ++i;
      precision = 0;
      if (i < f.size() && f[i] == U'*') {
        Value p = take();
        if (!p.isIntegral()) fail(ErrorKind::Type, "* wants int");
        // A '*' precision is clamped instead of refused: negative values become 0, and the upper
        // bound makes the value fit an int.
        precision = static_cast<int>(std::clamp<std::int64_t>(p.intValue(), 0, 1000000000));
        ++i;
      } else {
        std::int64_t digits = 0;
        while (i < f.size() && f[i] >= U'0' && f[i] <= U'9') {
          digits = digits * 10 + static_cast<std::int64_t>(f[i++] - U'0');
          if (digits > 1000000000) fail(ErrorKind::Value, "precision too big");
        }
        precision = static_cast<int>(digits);
      }
    }
    while (i < f.size() && (f[i] == U'h' || f[i] == U'l' || f[i] == U'L')) ++i;
    if (i >= f.size()) fail(ErrorKind::Value, "incomplete format");
    char32_t conv = f[i++];
    // Handled before the value is fetched, so "%%" uses up no argument. Any flags or width in
    // between are dropped and a single % is written.
    if (conv == U'%') {
      out += "%";
      continue;
    }
    Value v = keyed ? *keyed : take();
    std::string body;
    std::string sign;
    // Set only by the integer and float conversions. It keeps the 0 flag from zero-padding strings
    // and characters, which get spaces instead.
    bool numericConv = false;
    switch (conv) {
      case U's':
      case U'r':
      case U'a': {
        body = conv == U's' ? pyStr(v) : conv == U'r' ? pyRepr(v) : asciiRepr(v);
        // For text, precision is a maximum length in code points. Decoding first avoids cutting a
        // multi-byte character in half: "%.2s" of "héllo" gives "hé".
        if (precision >= 0) {
          std::u32string u = py::decode(body);
          if (u.size() > static_cast<std::size_t>(precision)) body = py::encode(std::u32string_view(u).substr(0, static_cast<std::size_t>(precision)));
        }
        break;
      }
      case U'c': {
        if (v.isIntegral()) {
          if (v.intValue() < 0 || v.intValue() > 0x10FFFF) fail(ErrorKind::Overflow, "%c arg not in range(0x110000)");
          py::appendUtf8(body, static_cast<char32_t>(v.intValue()));
        } else if (v.isString() && py::length(v.stringValue()) == 1) {
          body = v.stringValue();
        } else {
          fail(ErrorKind::Type, "%c requires int or char");
        }
        break;
      }
      case U'd':
      case U'i':
      case U'u':
      case U'o':
      case U'x':
      case U'X': {
        numericConv = true;
        std::int64_t n;
        // Decimal conversions also accept floats and truncate them, so "%d" of 3.9 gives 3. Octal
        // and hex insist on an integral value.
        if (v.isIntegral()) {
          n = v.intValue();
        } else if (v.isFloat() && (conv == U'd' || conv == U'i' || conv == U'u')) {
          n = intFromFloat(v.floatValue());
        } else {
          if (v.isUndefined()) failUndefined(v);
          if (conv == U'd' || conv == U'i' || conv == U'u')
            fail(ErrorKind::Type, "%" + std::string(1, static_cast<char>(conv)) + " format: a real number is required, not " + pyTypeName(v));
          fail(ErrorKind::Type, "%" + std::string(1, static_cast<char>(conv)) + " format: an integer is required, not " + pyTypeName(v));
        }
        int base = conv == U'o' ? 8 : (conv == U'x' || conv == U'X') ? 16 : 10;
        body = toBase(magnitude(n), base, conv == U'X');
        // For integers, precision is a minimum digit count. The zeros go in before the base prefix
        // is added, so "%#.4x" of 255 becomes "00ff" and then "0x00ff".
        if (precision >= 0 && body.size() < static_cast<std::size_t>(precision))
          body.insert(0, static_cast<std::size_t>(precision) - body.size(), '0');
        if (alt && base == 8) body = "0o" + body;
        if (alt && base == 16) body = (conv == U'X' ? "0X" : "0x") + body;
        // The sign is kept apart from the digits so that zero padding can go between them. A plus
        // flag wins over a space flag.
        sign = n < 0 ? "-" : plus ? "+" : space ? " " : "";
        break;
      }
      case U'e':
      case U'E':
      case U'f':
      case U'F':
      case U'g':
      case U'G': {
        numericConv = true;
        double d = floatArg(v, "must be real number");
        body = py::formatFloat(std::fabs(d), static_cast<char>(conv), precision < 0 ? 6 : precision, alt);
        // The digits come from the absolute value, so the sign is worked out here. signbit also
        // catches -0.0, which a test for d < 0 would miss, and NaN never gets a minus.
        sign = std::signbit(d) && !std::isnan(d) ? "-" : plus ? "+" : space ? " " : "";
        break;
      }
      // The argument was already taken above, so a bad conversion with no arguments left reports
      // the missing argument instead. The index in the message counts code points, and i - 1 is
      // the conversion character because i has moved past it.
      default: {
        std::string ch;
        py::appendUtf8(ch, conv);
        char buf[32];
        std::snprintf(buf, sizeof buf, "(0x%x)", static_cast<unsigned>(conv));
        fail(ErrorKind::Value, "unsupported format character " + py::reprString(ch) + " " + buf + " at index " +
                                   std::to_string(i - 1));
      }
    }
    (void)specStart;
    std::size_t len = py::length(sign) + py::length(body);
    if (len < width) {
      checkStringSize(width);
      std::size_t pad = width - len;
      // Left alignment is tested before the 0 flag and therefore overrides it: "%-05d" of 42 gives
      // "42" and three spaces.
      if (left)
        body = sign + body + std::string(pad, ' ');
      else if (zero && numericConv) {
        // zeros go after the sign and any 0x prefix
        std::string prefix;
        // Splits off the base prefix so the zeros land behind it. "%#08x" of 255 has body "0xff"
        // and pad 4, which gives "0x", "0000", "ff". Bare digits cannot match, as no digit string
        // contains x or o.
        if (body.rfind("0x", 0) == 0 || body.rfind("0X", 0) == 0 || body.rfind("0o", 0) == 0) {
          prefix = body.substr(0, 2);
          body = body.substr(2);
        }
        body = sign + prefix + std::string(pad, '0') + body;
      } else
        body = std::string(pad, ' ') + sign + body;
    } else {
      body = sign + body;
    }
    out += body;
    checkStringSize(out.size());
  }
  // Every tuple item, or the single non-mapping argument, must be used up, so "%s" with (1, 2)
  // fails. Mapping-like arguments are exempt because keyed items never advance next.
  if (next < positional.size() && !isMapping)
    fail(ErrorKind::Type, "not all arguments converted during string formatting");
  return out;
}

// ---- str.format ----

namespace {

// Parsed form of the text after the colon in a replacement field. A zero char or a precision of -1
// means the part was not given, which lets the formatting code choose a default by value type.
struct Spec {
  char32_t fill = U' ';
  char align = 0;
  char sign = 0;
  bool alt = false;
  bool zero = false;
  std::size_t width = 0;
  char grouping = 0;
  int precision = -1;
  char type = 0;
};

// Reads the parts in one fixed order, each optional: fill and align, sign, #, 0, width, grouping,
// precision, type. "*^+10,.2f" gives fill '*', align '^', sign '+', width 10, grouping ',',
// precision 2 and type 'f'. Anything left over is an error.
Spec parseSpec(std::string_view text) {
  Spec s;
  std::u32string u = py::decode(text);
  std::size_t i = 0;
  auto isAlign = [](char32_t c) { return c == U'<' || c == U'>' || c == U'=' || c == U'^'; };
  // The second character is tested first, because an alignment character can itself be the fill:
  // "<>5" means fill '<' with right alignment. Testing the first one alone would leave '>'
  // unparsed.
  if (u.size() >= 2 && isAlign(u[1])) {
    s.fill = u[0];
    s.align = static_cast<char>(u[1]);
    i = 2;
  } else if (!u.empty() && isAlign(u[0])) {
    s.align = static_cast<char>(u[0]);
    i = 1;
  }
  if (i < u.size() && (u[i] == U'+' || u[i] == U'-' || u[i] == U' ')) s.sign = static_cast<char>(u[i++]);
  if (i < u.size() && u[i] == U'z') ++i;
  if (i < u.size() && u[i] == U'#') s.alt = true, ++i;
  if (i < u.size() && u[i] == U'0') {
    s.zero = true;
    ++i;
  }
  while (i < u.size() && u[i] >= U'0' && u[i] <= U'9') {
    s.width = s.width * 10 + (u[i++] - U'0');
    if (s.width > 1000000000) fail(ErrorKind::Value, "Too many decimal digits in format string");
  }
  if (i < u.size() && (u[i] == U',' || u[i] == U'_')) s.grouping = static_cast<char>(u[i++]);
  if (i < u.size() && u[i] == U'.') {
    ++i;
    // Here a '.' must be followed by a digit, whereas percentFormat reads a bare '.' as precision
    // 0.
    if (i >= u.size() || u[i] < U'0' || u[i] > U'9') fail(ErrorKind::Value, "Format specifier missing precision");
    std::int64_t digits = 0;
    while (i < u.size() && u[i] >= U'0' && u[i] <= U'9') {
      digits = digits * 10 + static_cast<std::int64_t>(u[i++] - U'0');
      if (digits > 1000000000) fail(ErrorKind::Value, "Too many decimal digits in format string");
    }
    s.precision = static_cast<int>(digits);
  }
  if (i < u.size()) s.type = static_cast<char>(u[i++]);
  if (i < u.size()) fail(ErrorKind::Value, "Invalid format specifier");
  // A leading 0 with no explicit alignment becomes fill '0' placed after the sign, so "05" turns
  // -42 into "-0042".
  if (s.zero && !s.align) {
    s.fill = U'0';
    s.align = '=';
  }
  return s;
}

// Walks from the last digit so groups are counted from the right: "1234567" with every 3 becomes
// "1,234,567". The separator goes in only when another digit follows, so none can lead the result.
// Callers must pass bare digits, since a sign or prefix would be counted as a digit.
std::string group(const std::string& digits, char sep, int every) {
  if (!sep) return digits;
  std::string out;
  int count = 0;
  for (std::size_t k = digits.size(); k > 0; --k) {
    if (count && count % every == 0) out.insert(out.begin(), sep);
    out.insert(out.begin(), digits[k - 1]);
    ++count;
  }
  return out;
}

// The '=' alignment is handled here because the padding goes between sign and body: "-" and "42"
// with width 6 and fill '0' give "-00042". The other alignments treat sign and body as one piece
// and go through padTo. An alignment in the spec overrides the caller's default.
std::string applyAlign(const std::string& sign, const std::string& body, const Spec& s, char defaultAlign) {
  char align = s.align ? s.align : defaultAlign;
  if (align == '=') {
    std::size_t len = py::length(sign) + py::length(body);
    if (len >= s.width) return sign + body;
    checkStringSize(s.width);
    std::string f;
    py::appendUtf8(f, s.fill);
    std::string pad;
    for (std::size_t k = len; k < s.width; ++k) pad += f;
    return sign + pad + body;
  }
  return padTo(sign + body, s.width, s.fill, align);
}

std::string formatNumber(const Value& v, const Spec& s) {
  char type = s.type;
  // These types send integers down the float path too, so 5 with ".1f" prints "5.0". An integer
  // with any other type stays exact and may not have a precision.
  bool isFloatType = type == 'e' || type == 'E' || type == 'f' || type == 'F' || type == 'g' || type == 'G' || type == '%';
  if (v.isIntegral() && !isFloatType) {
    if (s.precision >= 0) fail(ErrorKind::Value, "Precision not allowed in integer format specifier");
    std::int64_t n = v.intValue();
    std::string body;
    switch (type) {
      case 0: case 'd': case 'n': body = group(toBase(magnitude(n), 10, false), s.grouping, 3); break;
      // Binary, octal and hex are grouped by four digits and decimal by three. The prefix is added
      // after grouping so that its characters do not shift the groups.
      case 'b': body = group(toBase(magnitude(n), 2, false), s.grouping, 4); if (s.alt) body = "0b" + body; break;
      case 'o': body = group(toBase(magnitude(n), 8, false), s.grouping, 4); if (s.alt) body = "0o" + body; break;
      case 'x': body = group(toBase(magnitude(n), 16, false), s.grouping, 4); if (s.alt) body = "0x" + body; break;
      case 'X': body = group(toBase(magnitude(n), 16, true), s.grouping, 4); if (s.alt) body = "0X" + body; break;
      case 'c':
        if (n < 0 || n > 0x10FFFF) fail(ErrorKind::Overflow, "%c arg not in range(0x110000)");
        py::appendUtf8(body, static_cast<char32_t>(n));
        // A character is aligned left like text, while numbers default to right, and it returns
        // before any sign is added.
        return applyAlign("", body, s, '<');
      default:
        fail(ErrorKind::Value, std::string("Unknown format code '") + type + "' for object of type '" + pyTypeName(v) + "'");
    }
    std::string sign = n < 0 ? "-" : s.sign == '+' ? "+" : s.sign == ' ' ? " " : "";
    return applyAlign(sign, body, s, '>');
  }
  double d = v.floatValue();
  std::string body;
  int p = s.precision < 0 ? 6 : s.precision;
  double a = std::fabs(d);
  switch (type) {
    case 'e': case 'E': case 'f': case 'F': case 'g': case 'G':
      body = py::formatFloat(a, type, p, s.alt);
      break;
    case '%':
      // The value is scaled first and the % sign becomes part of the body, so 0.5 with ".0%" gives
      // "50%" and the sign counts toward the width.
      body = py::formatFloat(a * 100, 'f', p, s.alt) + "%";
      break;
    case 'n':
      body = py::formatFloat(a, 'g', p, s.alt);
      break;
    case 0:
      if (s.precision < 0) {
        body = py::reprFloat(a);
      } else {
        body = py::formatFloat(a, 'g', s.precision, s.alt);
        // With a precision but no type, a float must still look like one: 5.0 with ".3" comes back
        // as "5" and gets ".0". Infinity and NaN are excluded so their text is not altered.
        if (std::isfinite(a) && body.find_first_of(".e") == std::string::npos) body += ".0";
      }
      break;
    default:
      fail(ErrorKind::Value, std::string("Unknown format code '") + type + "' for object of type '" + pyTypeName(v) + "'");
  }
  // Only the integer part is grouped. For "1234567.89" the cut is at index 7, giving "1,234,567"
  // and then ".89". The search also stops at an exponent or a % sign, and "inf" or "nan" must not
  // be split as if they were digits.
  if (s.grouping && std::isfinite(a)) {
    std::size_t end = body.find_first_of(".e%");
    if (end == std::string::npos) end = body.size();
    body = group(body.substr(0, end), s.grouping, 3) + body.substr(end);
  }
  std::string sign = std::signbit(d) && !std::isnan(d) ? "-" : s.sign == '+' ? "+" : s.sign == ' ' ? " " : "";
  return applyAlign(sign, body, s, '>');
}

// An empty spec works for a value of any type and equals pyStr. A non-empty one is accepted only
// for strings and numbers, and strings refuse the options that make sense only for numbers.
std::string formatValue(const Value& v, std::string_view specText) {
  if (specText.empty()) return pyStr(v);
  Spec s = parseSpec(specText);
  if (v.isString()) {
    if (s.sign) fail(ErrorKind::Value, "Sign not allowed in string format specifier");
    if (s.alt) fail(ErrorKind::Value, "Alternate form (#) not allowed in string format specifier");
    if (s.align == '=') fail(ErrorKind::Value, "'=' alignment not allowed in string format specifier");
    if (s.type && s.type != 's')
      fail(ErrorKind::Value, std::string("Unknown format code '") + s.type + "' for object of type 'str'");
    if (s.grouping) fail(ErrorKind::Value, std::string("Cannot specify '") + s.grouping + "' with 's'.");
    std::string body = v.stringValue();
    // Cutting comes before padding, so "5.2" turns "abc" into "ab" followed by three spaces.
    if (s.precision >= 0) {
      std::u32string u = py::decode(body);
      if (u.size() > static_cast<std::size_t>(s.precision)) body = py::encode(std::u32string_view(u).substr(0, static_cast<std::size_t>(s.precision)));
    }
    return padTo(body, s.width, s.fill, s.align ? s.align : '<');
  }
  if (v.isNumber()) return formatNumber(v, s);
  fail(ErrorKind::Type, "unsupported format string passed to " + pyTypeName(v) + ".__format__");
}

// Holds the state of one str.format call. run copies literal text and hands each brace group to
// field, which uses resolve to find the value and calls run again for a spec with nested fields.
// The numbering state is shared by all those levels, so each call needs a new object. Interpreter
// and arguments are held by reference and must outlive it.
class Formatter {
 public:
  Formatter(Interp& interp, const CallArgs& args) : interp_(interp), args_(args) {}

  std::string run(std::string_view text, int depth) {
    // The top level is depth 0 and each nested spec adds one, so a field inside a spec inside a
    // spec is the deepest allowed.
    if (depth > 2) fail(ErrorKind::Value, "Max string recursion exceeded");
    std::string out;
    std::size_t i = 0;
    while (i < text.size()) {
      // Scanning bytes is enough, because the bytes of a multi-byte UTF-8 character never equal an
      // ASCII brace or bracket.
      char c = text[i];
      if (c == '{') {
        if (i + 1 < text.size() && text[i + 1] == '{') {
          out += '{';
          i += 2;
          continue;
        }
        // find the matching close brace
        std::size_t k = i + 1;
        // Counts inner braces so that "{:{w}}" ends at the last brace, going 1, 2, 1, 0. Braces
        // between square brackets belong to an item key and are not counted.
        int nesting = 1;
        bool inBracket = false;
        while (k < text.size()) {
          if (!inBracket && text[k] == '[') inBracket = true;
          else if (inBracket && text[k] == ']') inBracket = false;
          else if (!inBracket && text[k] == '{') ++nesting;
          else if (!inBracket && text[k] == '}') {
            if (--nesting == 0) break;
          }
          ++k;
        }
        if (k >= text.size())
          fail(ErrorKind::Value, i + 1 == text.size() ? "Single '{' encountered in format string"
                                                      : "expected '}' before end of string");
        out += field(text.substr(i + 1, k - i - 1), depth);
        checkStringSize(out.size());
        i = k + 1;
      } else if (c == '}') {
        if (i + 1 < text.size() && text[i + 1] == '}') {
          out += '}';
          i += 2;
          continue;
        }
        fail(ErrorKind::Value, "Single '}' encountered in format string");
      } else {
        out += c;
        ++i;
      }
    }
    return out;
  }

 private:
  std::string field(std::string_view body, int depth) {
    // field_name [! conversion] [: spec]
    std::size_t k = 0;
    // A '!' or ':' inside square brackets is part of the key, so "a[x:y]" stays one name.
    bool inBracket = false;
    while (k < body.size()) {
      if (!inBracket && body[k] == '[') inBracket = true;
      else if (inBracket && body[k] == ']') inBracket = false;
      else if (!inBracket && (body[k] == '!' || body[k] == ':')) break;
      ++k;
    }
    std::string_view name = body.substr(0, k);
    char conversion = 0;
    std::string_view spec;
    if (k < body.size() && body[k] == '!') {
      if (k + 1 >= body.size()) fail(ErrorKind::Value, "end of string while looking for conversion specifier");
      conversion = body[k + 1];
      k += 2;
      if (k < body.size() && body[k] != ':') fail(ErrorKind::Value, "expected ':' after conversion specifier");
    }
    if (k < body.size() && body[k] == ':') spec = body.substr(k + 1);
    // The value is resolved before the spec is expanded, so automatic numbering serves the outer
    // field first: "{:{}}" with 42 and 6 formats 42 in width 6.
    Value v = resolve(name);
    // A conversion turns the value into a string, so the string rules apply to the spec: "{:5}"
    // aligns 42 to the right, but "{!s:5}" aligns it to the left.
    if (conversion == 'r') v = Value(pyRepr(v));
    else if (conversion == 's') v = Value(pyStr(v));
    else if (conversion == 'a') v = Value(asciiRepr(v));
    else if (conversion) fail(ErrorKind::Value, std::string("Unknown conversion specifier ") + conversion);
    std::string expanded = spec.find('{') != std::string_view::npos ? run(spec, depth + 1) : std::string(spec);
    return formatValue(v, expanded);
  }

  // The part before the first '.' or '[' picks the argument: empty takes the next automatic one,
  // all digits an index, anything else a keyword. The rest of the path is then applied step by
  // step, so "user.tags[0]" finds the keyword user, reads tags and takes item 0.
  Value resolve(std::string_view name) {
    std::size_t k = 0;
    while (k < name.size() && name[k] != '.' && name[k] != '[') ++k;
    std::string first(name.substr(0, k));
    Value obj;
    bool numeric = !first.empty() && first.find_first_not_of("0123456789") == std::string::npos;
    if (first.empty()) {
      if (manual_) fail(ErrorKind::Value, "cannot switch from manual field specification to automatic field numbering");
      automatic_ = true;
      obj = positional(autoIndex_++);
    } else if (numeric) {
      if (automatic_) fail(ErrorKind::Value, "cannot switch from automatic field numbering to manual field specification");
      manual_ = true;
      auto index = py::parseInt(first, 10);
      // An index that parseInt cannot represent becomes SIZE_MAX, which positional then rejects as
      // out of range.
      obj = positional(index ? static_cast<std::size_t>(*index) : SIZE_MAX);
    } else {
      const Value* found = nullptr;
      // The loop does not stop at a match, so if a keyword occurs twice the later value wins.
      for (const auto& [key, value] : args_.keywords)
        if (key == first) found = &value;
      if (!found) fail(ErrorKind::Key, py::reprString(first));
      obj = *found;
    }
    while (k < name.size()) {
      if (name[k] == '.') {
        std::size_t e = k + 1;
        while (e < name.size() && name[e] != '.' && name[e] != '[') ++e;
        if (e == k + 1) fail(ErrorKind::Value, "Empty attribute in format string");
        obj = interp_.getattr(obj, name.substr(k + 1, e - k - 1));
        k = e;
      } else if (name[k] == '[') {
        std::size_t e = name.find(']', k);
        if (e == std::string_view::npos) fail(ErrorKind::Value, "Missing ']' in format string");
        std::string key(name.substr(k + 1, e - k - 1));
        if (key.empty()) fail(ErrorKind::Value, "Empty attribute in format string");
        // Only an all-digit key becomes an integer index. "[-1]" is therefore looked up as the
        // string "-1", and digits too large for parseInt turn into INT64_MAX.
        bool digits = key.find_first_not_of("0123456789") == std::string::npos;
        auto index = digits ? py::parseInt(key, 10) : std::nullopt;
        obj = interp_.getitem(obj, digits ? Value(index ? *index : INT64_MAX) : Value(key));
        k = e + 1;
      } else {
        fail(ErrorKind::Value, "Only '.' or '[' may follow ']' in format field specifier");
      }
    }
    return obj;
  }

  Value positional(std::size_t index) {
    if (index >= args_.positional.size())
      fail(ErrorKind::Index, "tuple index out of range");
    return args_.positional[index];
  }

  Interp& interp_;
  const CallArgs& args_;
  // At most one of these is ever true: once a field uses one numbering style, the other fails for
  // the rest of the call, nested specs included. Keyword fields set neither and mix with both.
  bool automatic_ = false, manual_ = false;
  std::size_t autoIndex_ = 0;
};

}  // namespace

std::string strFormat(Interp& interp, std::string_view format, const CallArgs& args) {
  charge(format.size());  // every character of the format is read and copied
  return Formatter(interp, args).run(format, 0);
}

// ---- strftime ----

namespace {

// Sunday is at index 0, matching the weekday computed in strftime. The short names are the first
// three letters of these entries.
const char* kDays[] = {"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};
const char* kMonths[] = {"January", "February", "March",     "April",   "May",      "June",
                         "July",    "August",   "September", "October", "November", "December"};

// Gives the number of days since 1970-01-01, negative before it. Years are counted from March, so
// the leap day comes last and month lengths follow one formula. For 1970-01-01 the year becomes
// 1969, era 4 and yoe 369; doy is 306 and doe 135080, and 584388 + 135080 - 719468 is 0.
std::int64_t daysFromCivil(std::int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  // Division truncates toward zero, so negative years are shifted by 399 to round down. That keeps
  // yoe between 0 and 399.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

bool leap(std::int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// ISO 8601 week-based year and week number.
std::pair<std::int64_t, int> isoWeek(std::int64_t year, int yday, int wday) {
  int isoWday = (wday + 6) % 7;  // Monday = 0
  int week = (yday - isoWday + 10) / 7;
  // Days before week 1 belong to the last week of the previous year, so the date is recounted as a
  // day of that year. Friday 2021-01-01 gives (0 - 4 + 10) / 7 = 0, then with 2020 (366 - 4 + 10)
  // / 7 = 53. The recount cannot fall below 1 again.
  if (week < 1) {
    std::int64_t py = year - 1;
    int pdays = leap(py) ? 366 : 365;
    return isoWeek(py, yday + pdays, wday);
  }
  int days = leap(year) ? 366 : 365;
  // A week belongs to the year that holds its Thursday, whose zero-based day is yday - isoWday +
  // 3. Monday 2018-12-31 gives 364 + 3 = 367, past the 365 days of 2018, so it is week 1 of 2019.
  if (week == 53 && (yday - isoWday + 3) >= days) return {year + 1, 1};
  return {year, week};
}

}  // namespace

// Weekday and day of year are computed from the date, so tm_wday and tm_yday are not read and the
// caller need not fill them in. Month and day are clamped first, which keeps the name tables
// within bounds.
std::string strftime(std::string_view format, const std::tm& t) {
  std::int64_t year = static_cast<std::int64_t>(t.tm_year) + 1900;
  unsigned month = static_cast<unsigned>(std::clamp(t.tm_mon, 0, 11)) + 1;
  unsigned day = static_cast<unsigned>(std::clamp(t.tm_mday, 1, 31));
  std::int64_t days = daysFromCivil(year, month, day);
  // The remainder can be as low as -6 for dates before 1970, and adding 11 makes it positive. Day
  // 0 gives 11 % 7 = 4, Thursday.
  int wday = static_cast<int>(((days % 7) + 11) % 7);  // 1970-01-01 was a Thursday
  int yday = static_cast<int>(days - daysFromCivil(year, 1, 1));
  std::string out;
  for (std::size_t i = 0; i < format.size(); ++i) {
    char c = format[i];
    // A lone % at the end of the format is copied as it stands.
    if (c != '%' || i + 1 >= format.size()) {
      out += c;
      continue;
    }
    std::size_t start = i;
    char flag = 0;
    ++i;
    if (format[i] == '-' || format[i] == '_' || format[i] == '0' || format[i] == '^' || format[i] == '#') {
      flag = format[i];
      // If the format ends right after a flag there is no conversion to apply, so the unfinished
      // text, such as "%-", is copied out.
      if (++i >= format.size()) {
        out += format.substr(start);
        break;
      }
    }
    // The flag beats the conversion's own padding: for day 5, "%d" gives "05", "%-d" gives "5" and
    // "%_d" gives a space and 5. A minus sign is put on after padding and does not count toward
    // the width.
    auto num = [&](std::int64_t v, int width, char pad = '0') {
      std::string s = std::to_string(v < 0 ? -v : v);
      char p = flag == '_' ? ' ' : flag == '0' ? '0' : pad;
      if (flag != '-')
        while (static_cast<int>(s.size()) < width) s.insert(s.begin(), p);
      if (v < 0) s.insert(s.begin(), '-');
      out += s;
    };
    // Names go through here so that the '^' and '#' flags can both turn them into capitals.
    // Conversions that append to out directly ignore the flag.
    auto text = [&](std::string s) {
      if (flag == '^' || flag == '#')
        for (char& ch : s) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
      out += s;
    };
    // Both midnight and noon show as 12, and 13 becomes 1.
    int hour12 = t.tm_hour % 12 == 0 ? 12 : t.tm_hour % 12;
    switch (format[i]) {
      case 'a': text(std::string(kDays[wday]).substr(0, 3)); break;
      case 'A': text(kDays[wday]); break;
      case 'b': case 'h': text(std::string(kMonths[month - 1]).substr(0, 3)); break;
      case 'B': text(kMonths[month - 1]); break;
      case 'c': {
        char buf[64];
        std::snprintf(buf, sizeof buf, "%.3s %.3s %2u %02d:%02d:%02d %lld", kDays[wday], kMonths[month - 1], day, t.tm_hour,
                      t.tm_min, t.tm_sec, static_cast<long long>(year));
        text(buf);
        break;
      }
      case 'C': num(year / 100, 2); break;
      case 'd': num(day, 2); break;
      case 'D': {
        char buf[32];
        std::snprintf(buf, sizeof buf, "%02u/%02u/%02lld", month, day, static_cast<long long>(year % 100));
        out += buf;
        break;
      }
      case 'e': num(day, 2, ' '); break;
      case 'F': {
        char buf[32];
        std::snprintf(buf, sizeof buf, "%lld-%02u-%02u", static_cast<long long>(year), month, day);
        out += buf;
        break;
      }
      // std::tm has no field below seconds, so the microseconds are always zeros.
      case 'f': out += "000000"; break;
      // The week-based year can differ from the calendar year near New Year: for 2018-12-31 it is
      // 2019, while %Y gives 2018.
      case 'G': num(isoWeek(year, yday, wday).first, 1); break;
      case 'g': num(isoWeek(year, yday, wday).first % 100, 2); break;
      case 'H': num(t.tm_hour, 2); break;
      case 'I': num(hour12, 2); break;
      case 'j': num(yday + 1, 3); break;
      case 'k': num(t.tm_hour, 2, ' '); break;
      case 'l': num(hour12, 2, ' '); break;
      case 'm': num(month, 2); break;
      case 'M': num(t.tm_min, 2); break;
      case 'n': out += '\n'; break;
      case 'p': text(t.tm_hour < 12 ? "AM" : "PM"); break;
      case 'P': out += t.tm_hour < 12 ? "am" : "pm"; break;
      case 'r': {
        char buf[32];
        std::snprintf(buf, sizeof buf, "%02d:%02d:%02d %s", hour12, t.tm_min, t.tm_sec, t.tm_hour < 12 ? "AM" : "PM");
        out += buf;
        break;
      }
      case 'R': {
        char buf[16];
        std::snprintf(buf, sizeof buf, "%02d:%02d", t.tm_hour, t.tm_min);
        out += buf;
        break;
      }
      case 'S': num(t.tm_sec, 2); break;
      case 't': out += '\t'; break;
      case 'T': case 'X': {
        char buf[16];
        std::snprintf(buf, sizeof buf, "%02d:%02d:%02d", t.tm_hour, t.tm_min, t.tm_sec);
        out += buf;
        break;
      }
      case 'u': num(wday == 0 ? 7 : wday, 1); break;
      // Weeks start on Sunday, and days before the year's first Sunday are in week 0. In 2024,
      // Saturday January 6 gives (5 + 7 - 6) / 7 = 0 and Sunday January 7 gives (6 + 7 - 0) / 7 =
      // 1.
      case 'U': num((yday + 7 - wday) / 7, 2); break;
      case 'V': num(isoWeek(year, yday, wday).second, 2); break;
      case 'w': num(wday, 1); break;
      // The same count with weeks starting on Monday, after shifting the weekday so that Monday is
      // 0. Monday 2024-01-01 gives 7 / 7 = 1.
      case 'W': num((yday + 7 - ((wday + 6) % 7)) / 7, 2); break;
      case 'x': {
        char buf[32];
        std::snprintf(buf, sizeof buf, "%02u/%02u/%02lld", month, day, static_cast<long long>(year % 100));
        out += buf;
        break;
      }
      case 'y': num(year % 100, 2); break;
      case 'Y': num(year, 1); break;
      case 'z': case 'Z': break;
      case '%': out += '%'; break;
      // An unknown conversion is copied with its % and flag. If it is a multi-byte character, only
      // its first byte is copied here and the loop adds the rest as plain text.
      default: out += format.substr(start, i - start + 1); break;
    }
    // Checked after each conversion, since a short format can expand into much longer text.
    checkStringSize(out.size());
  }
  return out;
}

}  // namespace text::jinja::detail
