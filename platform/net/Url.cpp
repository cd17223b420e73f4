#include "platform/net/Url.hpp"

#include <cctype>

namespace platform {
namespace {

bool isAlpha(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool isDigit(char c) {
  return c >= '0' && c <= '9';
}
bool isHex(char c) {
  return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
bool isUnreserved(char c) {
  return isAlpha(c) || isDigit(c) || c == '-' || c == '.' || c == '_' || c == '~';
}
bool isSubDelim(char c) {
  return std::string_view("!$&'()*+,;=").find(c) != std::string_view::npos;
}

// Every character is unreserved, reserved or the start of a well-formed escape.
bool hasOnlyUriCharacters(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '%') {
      if (i + 2 >= text.size()) return false;
      if (!isHex(text[i + 1]) || !isHex(text[i + 2])) return false;
      i += 2;
    } else if (!isUnreserved(c) && !isSubDelim(c) &&
               std::string_view(":/?#[]@").find(c) == std::string_view::npos) {
      return false;
    }
  }
  return true;
}

bool isScheme(std::string_view text) {
  if (text.empty() || !isAlpha(text[0])) return false;
  for (char c : text) {
    if (!isAlpha(c) && !isDigit(c) && c != '+' && c != '-' && c != '.') return false;
  }
  return true;
}

// pchar plus the extra characters a part may hold; no brackets, no "#".
bool isPart(std::string_view text, std::string_view extra) {
  for (char c : text) {
    if (c == '[' || c == ']' || c == '#') return false;
    if (c == '?' && extra.find('?') == std::string_view::npos) return false;
  }
  return true;
}

std::string lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

}  // namespace

std::optional<Url> Url::parse(std::string_view text) {
  if (!hasOnlyUriCharacters(text)) return std::nullopt;
  Url url;
  url.text_ = std::string(text);

  std::string_view rest = text;
  if (const auto hash = rest.find('#'); hash != std::string_view::npos) {
    if (!isPart(rest.substr(hash + 1), "?")) return std::nullopt;
    rest = rest.substr(0, hash);
  }
  if (const auto question = rest.find('?'); question != std::string_view::npos) {
    if (!isPart(rest.substr(question + 1), "?")) return std::nullopt;
    rest = rest.substr(0, question);
  }

  const auto colon = rest.find(':');
  const auto slash = rest.find('/');
  if (colon != std::string_view::npos && (slash == std::string_view::npos || colon < slash)) {
    // A colon in the first segment: a scheme, or not a URI reference at all.
    if (!isScheme(rest.substr(0, colon))) return std::nullopt;
    url.scheme_ = std::string(rest.substr(0, colon));
    rest = rest.substr(colon + 1);
  }

  if (rest.substr(0, 2) == "//") {
    rest = rest.substr(2);
    const auto end = rest.find('/');
    std::string_view authority = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
    url.hasAuthority_ = true;
    if (const auto at = authority.find('@'); at != std::string_view::npos) {
      const std::string_view info = authority.substr(0, at);
      if (info.find_first_of("[]@/") != std::string_view::npos) return std::nullopt;
      url.userInfo_ = std::string(info);
      authority = authority.substr(at + 1);
      if (authority.find('@') != std::string_view::npos) return std::nullopt;
    }
    std::string_view portText;
    if (!authority.empty() && authority[0] == '[') {
      const auto close = authority.find(']');
      if (close == std::string_view::npos) return std::nullopt;
      const std::string_view literal = authority.substr(1, close - 1);
      if (literal.empty() || literal.find_first_of("[]/@") != std::string_view::npos) {
        return std::nullopt;
      }
      url.host_ = std::string(literal);
      const std::string_view after = authority.substr(close + 1);
      if (!after.empty()) {
        if (after[0] != ':') return std::nullopt;
        portText = after.substr(1);
      }
    } else {
      const auto portColon = authority.find(':');
      const std::string_view host = authority.substr(0, portColon);
      if (host.find_first_of("[]") != std::string_view::npos) return std::nullopt;
      url.host_ = std::string(host);
      if (portColon != std::string_view::npos) portText = authority.substr(portColon + 1);
    }
    if (!portText.empty()) {
      if (portText.size() > 5) return std::nullopt;
      int port = 0;
      for (char c : portText) {
        if (!isDigit(c)) return std::nullopt;
        port = port * 10 + (c - '0');
      }
      if (port > 65535) return std::nullopt;
      url.port_ = port;
    }
  }
  if (!isPart(rest, "")) return std::nullopt;
  url.path_ = std::string(rest);
  return url;
}

bool Url::isHttp() const {
  const std::string s = lower(scheme_);
  return (s == "http" || s == "https") && hasAuthority_ && !host_.empty();
}

std::string Url::origin() const {
  const std::string s = lower(scheme_);
  const int port = port_ ? *port_ : (s == "https" ? 443 : s == "http" ? 80 : 0);
  return s + "://" + lower(host_) + ":" + std::to_string(port);
}

std::string percentEncodePath(std::string_view path) {
  static const char* const kHex = "0123456789ABCDEF";
  std::string out;
  out.reserve(path.size());
  for (char c : path) {
    if (isUnreserved(c) || isSubDelim(c) || c == ':' || c == '@' || c == '/') {
      out += c;
    } else {
      const auto byte = static_cast<unsigned char>(c);
      out += '%';
      out += kHex[byte >> 4];
      out += kHex[byte & 0x0F];
    }
  }
  return out;
}

std::string withoutUserInfo(std::string_view text) {
  std::size_t start = 0;
  if (const auto marker = text.find("://"); marker != std::string_view::npos) start = marker + 3;
  const auto end = text.find_first_of("/?#", start);
  const std::string_view authority =
      text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
  const auto at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(text);
  std::string out(text.substr(0, start));
  out += text.substr(start + at + 1);
  return out;
}

}  // namespace platform
