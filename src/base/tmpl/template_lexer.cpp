/*
 * Turns template text into the flat token list the parser reads, switching between literal text
 * and the inside of actions. Run cuts the text up to each "{{" and hands the action to LexAction,
 * which appends its tokens and returns the position after the closing delimiter, where Run
 * resumes. Trim markers cross that border: one after "{{" strips blanks from the text before it,
 * while one before "}}" is kept in a flag until the next text is cut. The input is only viewed,
 * but tokens own their strings. Malformed input ends the run with a ParseError.
 */
#include <charconv>

#include "base/sprintf.h"
#include "base/tmpl/template_internal.h"

namespace mv::base::tmpl_internal {

namespace {

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
bool IsAlnum(char c) {
  // Bytes from 0x80 up count as word characters, so UTF-8 names outside ASCII stay whole without
  // being decoded. The cast matters where char is signed: such a byte is negative there and would
  // fail the comparison.
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         static_cast<unsigned char>(c) >= 0x80;
}

constexpr std::string_view kLeft = "{{";
constexpr std::string_view kRight = "}}";

class Lexer {
 public:
  explicit Lexer(std::string_view text) : text_(text) {}

  std::vector<Token> Run() {
    std::vector<Token> out;
    size_t pos = 0;
    bool trim_next = false;
    while (pos <= text_.size()) {
      size_t open = text_.find(kLeft, pos);
      size_t text_end = open == std::string_view::npos ? text_.size() : open;
      std::string_view piece = text_.substr(pos, text_end - pos);
      // The flag is cleared even when the piece is empty, so a marker reaches only the text
      // directly after its action: "{{a -}}{{b}} c" keeps the blank before "c".
      if (trim_next) {
        while (!piece.empty() && IsSpace(piece.front())) piece.remove_prefix(1);
        trim_next = false;
      }
      // The "-" is a trim marker only with a blank after it: "{{- 3}}" trims and yields 3, while
      // "{{-3}}" leaves the text alone and lexes the number -3.
      bool trim_left = open != std::string_view::npos && open + 3 < text_.size() + 1 &&
                       text_.substr(open + 2).starts_with("-") && open + 3 < text_.size() &&
                       IsSpace(text_[open + 3]);
      if (trim_left) {
        while (!piece.empty() && IsSpace(piece.back())) piece.remove_suffix(1);
      }
      if (!piece.empty()) {
        // The positions span the piece as it was before trimming.
        out.push_back(Token{Tok::kText, pos, text_end, std::string(piece), {}, false});
      }
      if (open == std::string_view::npos) break;
      size_t p = open + 2 + (trim_left ? 2 : 0);
      // Comments stand alone in their action.
      if (text_.substr(p).starts_with("/*")) {
        size_t close = text_.find("*/", p + 2);
        if (close == std::string_view::npos) throw ParseError{open, "unclosed comment"};
        size_t q = close + 2;
        // Only "}}", or exactly one blank and "-}}", may follow the comment; the 4 bytes skipped
        // are that blank and the marker. No token is pushed, so the texts on either side stay
        // separate tokens.
        if (text_.substr(q).starts_with(" -}}") || text_.substr(q).starts_with("\t-}}") ||
            text_.substr(q).starts_with("\n-}}") || text_.substr(q).starts_with("\r-}}")) {
          trim_next = true;
          q += 4;
        } else if (text_.substr(q).starts_with(kRight)) {
          q += 2;
        } else {
          throw ParseError{open, "comment ends before closing delimiter"};
        }
        pos = q;
        continue;
      }
      out.push_back(Token{Tok::kLeftDelim, open, p, "{{", {}, false});
      pos = LexAction(p, out, &trim_next);
    }
    out.push_back(Token{Tok::kEOF, text_.size(), text_.size(), "", {}, false});
    return out;
  }

 private:
  // Lexes one action from `p` through its closing delimiter; returns the position after it.
  size_t LexAction(size_t p, std::vector<Token>& out, bool* trim_next) {
    int paren_depth = 0;
    while (true) {
      bool space = false;
      while (p < text_.size() && IsSpace(text_[p])) {
        ++p;
        space = true;
      }
      if (p >= text_.size()) throw ParseError{p, "unclosed action"};
      std::string_view rest = text_.substr(p);
      // Tested before the token branches, where the "-" would be taken as the start of a number.
      // The token's text is "}}" with or without the marker.
      if (space && rest.starts_with("-}}")) {
        out.push_back(Token{Tok::kRightDelim, p, p + 3, "}}", {}, true});
        *trim_next = true;
        return p + 3;
      }
      if (rest.starts_with(kRight)) {
        if (paren_depth > 0) throw ParseError{p, "unclosed left paren"};
        out.push_back(Token{Tok::kRightDelim, p, p + 2, "}}", {}, space});
        return p + 2;
      }
      char c = text_[p];
      // Starts as a one-byte token. The branches set the kind and, where one byte does not say
      // enough, the text or names; `end` is corrected after them, once `p` has moved past the
      // token.
      Token t{Tok::kEOF, p, p + 1, std::string(1, c), {}, space};
      if (c == '(') {
        t.kind = Tok::kLeftParen;
        ++paren_depth;
        ++p;
      } else if (c == ')') {
        if (paren_depth == 0) throw ParseError{p, "unexpected right paren"};
        --paren_depth;
        t.kind = Tok::kRightParen;
        ++p;
      } else if (c == '|') {
        t.kind = Tok::kPipe;
        ++p;
      } else if (c == ',') {
        t.kind = Tok::kComma;
        ++p;
      } else if (rest.starts_with(":=")) {
        t.kind = Tok::kDeclare;
        t.text = ":=";
        p += 2;
      } else if (c == '=') {
        t.kind = Tok::kAssign;
        ++p;
      } else if (c == '"') {
        p = LexQuoted(p, &t);
      } else if (c == '`') {
        size_t close = text_.find('`', p + 1);
        if (close == std::string_view::npos) throw ParseError{p, "unterminated raw quoted string"};
        t.kind = Tok::kString;
        t.text = std::string(text_.substr(p + 1, close - p - 1));
        p = close + 1;
      } else if (c == '.' && (p + 1 >= text_.size() || !IsAlnum(text_[p + 1]) ||
                              (text_[p + 1] >= '0' && text_[p + 1] <= '9'))) {
        // A dot before a digit starts a number such as ".5"; before anything else that cannot
        // continue a name it stands alone.
        if (p + 1 < text_.size() && text_[p + 1] >= '0' && text_[p + 1] <= '9') {
          p = LexNumber(p, &t);
        } else {
          t.kind = Tok::kDot;
          ++p;
        }
      } else if (c == '.') {
        t.kind = Tok::kField;
        p = LexChain(p, &t.names);
      } else if (c == '$') {
        // The run of name characters may be empty: a lone "$" is a variable with that name, which
        // the parser declares in advance.
        size_t q = p + 1;
        while (q < text_.size() && IsAlnum(text_[q])) ++q;
        t.kind = Tok::kVariable;
        t.text = std::string(text_.substr(p, q - p));
        p = q;
        if (p < text_.size() && text_[p] == '.' && p + 1 < text_.size() && IsAlnum(text_[p + 1])) {
          p = LexChain(p, &t.names);
        }
      } else if ((c >= '0' && c <= '9') || c == '-' || c == '+') {
        p = LexNumber(p, &t);
      } else if (IsAlnum(c)) {
        size_t q = p;
        while (q < text_.size() && IsAlnum(text_[q])) ++q;
        // The whole word is taken before it is compared, so "iffy" is an identifier and not the
        // keyword "if" with a tail.
        t.text = std::string(text_.substr(p, q - p));
        static constexpr std::string_view kKeywords[] = {"if",       "else",  "end",      "range",
                                                         "with",     "break", "continue", "define",
                                                         "template", "block"};
        if (t.text == "true" || t.text == "false") {
          t.kind = Tok::kBool;
        } else if (t.text == "nil") {
          t.kind = Tok::kNil;
        } else if (std::find(std::begin(kKeywords), std::end(kKeywords), t.text) !=
                   std::end(kKeywords)) {
          t.kind = Tok::kKeyword;
        } else {
          t.kind = Tok::kIdentifier;
        }
        p = q;
      } else {
        throw ParseError{p, Sprintf("unrecognized character in action: %q", std::string(1, c))};
      }
      t.end = p;
      out.push_back(std::move(t));
    }
  }

  // Splits ".A.B" at `p` into "A" and "B". A dot with no name character after it is left unread,
  // so ".A." gives a field and then a separate dot token.
  size_t LexChain(size_t p, std::vector<std::string>* names) {
    while (p < text_.size() && text_[p] == '.' && p + 1 < text_.size() && IsAlnum(text_[p + 1])) {
      size_t q = p + 1;
      while (q < text_.size() && IsAlnum(text_[q])) ++q;
      names->emplace_back(text_.substr(p + 1, q - p - 1));
      p = q;
    }
    return p;
  }

  // Finds only where the number ends; the parser's ParseNumber judges whether it is valid. Letters
  // are taken for the sake of "0x1F" and "1e5", so "12ab" is one bad token. An inner sign is taken
  // only after "e" or "E": "1e-3" is one token, "1-3" is two.
  size_t LexNumber(size_t p, Token* t) {
    size_t q = p;
    if (q < text_.size() && (text_[q] == '-' || text_[q] == '+')) ++q;
    while (q < text_.size() && (IsAlnum(text_[q]) || text_[q] == '.' ||
                                ((text_[q] == '-' || text_[q] == '+') &&
                                 (text_[q - 1] == 'e' || text_[q - 1] == 'E')))) {
      ++q;
    }
    t->kind = Tok::kNumber;
    t->text = std::string(text_.substr(p, q - p));
    return q;
  }

  // Decodes the string whose opening quote is at `p` and returns the position after the closing
  // one. A raw line break is an error, unlike in backquoted strings. Errors point at the opening
  // quote, not at the bad escape.
  size_t LexQuoted(size_t p, Token* t) {
    std::string value;
    size_t q = p + 1;
    while (true) {
      if (q >= text_.size() || text_[q] == '\n') throw ParseError{p, "unterminated quoted string"};
      char c = text_[q];
      if (c == '"') break;
      if (c != '\\') {
        value += c;
        ++q;
        continue;
      }
      if (q + 1 >= text_.size()) throw ParseError{p, "unterminated quoted string"};
      char e = text_[q + 1];
      q += 2;
      switch (e) {
        case 'n':
          value += '\n';
          break;
        case 't':
          value += '\t';
          break;
        case 'r':
          value += '\r';
          break;
        case 'a':
          value += '\a';
          break;
        case 'b':
          value += '\b';
          break;
        case 'f':
          value += '\f';
          break;
        case 'v':
          value += '\v';
          break;
        case '\\':
        case '"':
        case '\'':
          value += e;
          break;
        case 'x': {
          if (q + 2 > text_.size()) throw ParseError{p, "invalid syntax in quoted string"};
          unsigned v = 0;
          auto r = std::from_chars(text_.data() + q, text_.data() + q + 2, v, 16);
          // from_chars stops quietly at the first character that is not a hex digit, so the end
          // pointer must be checked to insist on both digits.
          if (r.ec != std::errc() || r.ptr != text_.data() + q + 2) {
            throw ParseError{p, "invalid syntax in quoted string"};
          }
          value += static_cast<char>(v);
          q += 2;
          break;
        }
        case 'u':
        case 'U': {
          size_t n = e == 'u' ? 4 : 8;
          if (q + n > text_.size()) throw ParseError{p, "invalid syntax in quoted string"};
          uint32_t cp = 0;
          auto r = std::from_chars(text_.data() + q, text_.data() + q + n, cp, 16);
          if (r.ec != std::errc() || r.ptr != text_.data() + q + n || cp > 0x10FFFF) {
            throw ParseError{p, "invalid syntax in quoted string"};
          }
          AppendUtf8(cp, &value);
          q += n;
          break;
        }
        default:
          throw ParseError{p, "invalid syntax in quoted string"};
      }
    }
    t->kind = Tok::kString;
    t->text = std::move(value);
    return q + 1;
  }

  // Expects `cp` to be at most 0x10FFFF, which LexQuoted checks; a larger value would not fit the
  // four-byte form.
  static void AppendUtf8(uint32_t cp, std::string* out) {
    if (cp < 0x80) {
      *out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      *out += static_cast<char>(0xC0 | (cp >> 6));
      *out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      *out += static_cast<char>(0xE0 | (cp >> 12));
      *out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      *out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      *out += static_cast<char>(0xF0 | (cp >> 18));
      *out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      *out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      *out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }

  std::string_view text_;
};

}  // namespace

std::vector<Token> Lex(std::string_view text) { return Lexer(text).Run(); }

}  // namespace mv::base::tmpl_internal
