#include "util/quote.hpp"

#include "util/utf8.hpp"

namespace kestor {
namespace {

constexpr char kHex[] = "0123456789abcdef";

char EscapeLetter(unsigned char c) {
  switch (c) {
    case '\a': return 'a';
    case '\b': return 'b';
    case '\f': return 'f';
    case '\n': return 'n';
    case '\r': return 'r';
    case '\t': return 't';
    case '\v': return 'v';
    default: return 0;
  }
}

void AppendHex(std::string& out, unsigned char c, QuoteStyle::Hex form) {
  out += form == QuoteStyle::Hex::kGo ? "\\x" : "\\u00";
  out += kHex[c >> 4];
  out += kHex[c & 0xF];
}

// The escape of an ASCII character that the style does not copy.
void AppendEscaped(std::string& out, unsigned char c, const QuoteStyle& style) {
  if (c == '"' || c == '\\') {
    out += '\\';
    out += static_cast<char>(c);
    return;
  }
  if (const char letter = EscapeLetter(c);
      letter != 0 && style.letter_escapes.find(static_cast<char>(c)) != std::string_view::npos) {
    out += '\\';
    out += letter;
    return;
  }
  // Markup characters only reach here in JSON styles.
  AppendHex(out, c, c < 0x20 || c == 0x7F ? style.hex : QuoteStyle::Hex::kJson);
}

bool IsMarkup(unsigned char c) { return c == '<' || c == '>' || c == '&'; }

}  // namespace

void AppendQuoted(std::string& out, std::string_view s, const QuoteStyle& style) {
  const bool check_utf8 = style.replace_invalid_utf8 || style.escape_line_separators;
  out += '"';
  std::size_t run = 0;  // start of the pending run of bytes copied as they are
  const auto flush = [&](std::size_t end) { out.append(s.data() + run, end - run); };
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    // Printable ASCII that no style escapes: the common case, decided without the style.
    if (c >= 0x20 && c < 0x7F && c != '"' && c != '\\' && !IsMarkup(c)) {
      ++i;
      continue;
    }
    if (c >= 0x80) {
      if (!check_utf8) {
        ++i;
        continue;
      }
      const std::size_t n = Utf8SequenceLength(s, i);
      if (n == 0) {
        ++i;
        if (!style.replace_invalid_utf8) continue;
        flush(i - 1);
        out += "\\ufffd";
        run = i;
        continue;
      }
      if (style.escape_line_separators && n == 3 && c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
          (static_cast<unsigned char>(s[i + 2]) == 0xA8 || static_cast<unsigned char>(s[i + 2]) == 0xA9)) {
        flush(i);
        out += static_cast<unsigned char>(s[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
        i += 3;
        run = i;
        continue;
      }
      i += n;
      continue;
    }
    const bool copy = (c == 0x7F && !style.escape_del) || (IsMarkup(c) && !style.escape_markup);
    if (copy) {
      ++i;
      continue;
    }
    flush(i);
    AppendEscaped(out, c, style);
    run = ++i;
  }
  flush(s.size());
  out += '"';
}

std::string Quoted(std::string_view text, const QuoteStyle& style) {
  std::string out;
  out.reserve(text.size() + 2);
  AppendQuoted(out, text, style);
  return out;
}

}  // namespace kestor
