#pragma once
// Url: an address as the network layer reads it, an RFC 3986 URI reference split into its
// parts. parse() refuses text that is not a URI reference (spaces, control characters,
// non-ASCII bytes, stray brackets, malformed escapes or ports) and accepts relative
// references, which only fail when a request is made with one. Also the path encoder and
// the user-information scrubber that the hub client needs.
// Thread safety: an immutable value; the free functions are pure.

#include <optional>
#include <string>
#include <string_view>

namespace platform {

class Url {
 public:
  // The parts of the text, or nothing when it is not a URI reference.
  static std::optional<Url> parse(std::string_view text);

  // The text as given.
  const std::string& string() const { return text_; }
  // Empty for a relative reference.
  const std::string& scheme() const { return scheme_; }
  bool hasAuthority() const { return hasAuthority_; }
  // The part before "@" in the authority, when there is one.
  const std::optional<std::string>& userInfo() const { return userInfo_; }
  // Without the brackets of an IP literal; empty without an authority.
  const std::string& host() const { return host_; }
  // The explicit port, when the authority names one.
  std::optional<int> port() const { return port_; }
  const std::string& path() const { return path_; }

  // An absolute http or https address with a host: the only kind a request is made for.
  bool isHttp() const;
  // "scheme://host:port", lower case, the port made explicit; equal for one origin.
  std::string origin() const;

 private:
  std::string text_;
  std::string scheme_;
  bool hasAuthority_ = false;
  std::optional<std::string> userInfo_;
  std::string host_;
  std::optional<int> port_;
  std::string path_;
};

// Percent-encodes every byte of a URL path outside the unreserved characters and
// "!$&'()*+,;=:@/" (so "/" stays and a space becomes "%20"), hex digits in upper case.
std::string percentEncodePath(std::string_view path);

// The text with any user name and password before the host left out, for logs and
// messages: "http://user:secret@proxy:3128" gives "http://proxy:3128". Works on text that
// does not parse too ("user:secret@proxy:3128" gives "proxy:3128").
std::string withoutUserInfo(std::string_view text);

}  // namespace platform
