#include "updates/network/address_rules.h"

#include <curl/curl.h>
#include <simdjson.h>

#include <memory>

#include "updates/common/text_units.h"

#ifndef ZM_DEFAULT_UPDATE_URL
#error "the build sets ZM_DEFAULT_UPDATE_URL"
#endif

namespace zm::UpdateServer {

namespace {

struct UrlDeleter {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
struct TextDeleter {
  void operator()(char* text) const { curl_free(text); }
};
using UrlText = std::unique_ptr<char, TextDeleter>;

// The part of url, or none when the address has none.
std::optional<std::string> Part(CURLU* url, CURLUPart part, unsigned flags = 0) {
  char* text = nullptr;
  if (curl_url_get(url, part, &text, flags) != CURLUE_OK || text == nullptr) return std::nullopt;
  UrlText owned(text);
  return std::string(text);
}

bool HasScheme(std::string_view text) {
  auto colon = text.find(':');
  if (colon == 0 || colon == std::string_view::npos) return false;
  for (std::size_t i = 0; i < colon; ++i) {
    char c = text[i];
    bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!letter && (i == 0 || !((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'))) return false;
  }
  return true;
}

// Whether the part after "scheme:" starts with an authority ("//...") that names a host.
bool AuthorityHasHost(std::string_view rest) {
  if (!rest.starts_with("//")) return false;
  rest.remove_prefix(2);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  return !authority.empty() && authority.front() != ':';
}

std::string Lower(std::string text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

}  // namespace

const std::string& Default() {
  static const std::string address = ZM_DEFAULT_UPDATE_URL;
  return address;
}

std::optional<std::string> Problem(std::string_view text, std::string& address) {
  address.clear();
  if (text.empty()) return "empty";
  if (Utf16Length(text) > MaxLength) return "longer than " + std::to_string(MaxLength) + " characters";
  for (char c : text) {
    if (c < 0x21 || c > 0x7E) return "it has spaces, control or non-ASCII characters";
  }
  if (!HasScheme(text)) return "not an absolute URL";

  std::unique_ptr<CURLU, UrlDeleter> url(curl_url());
  if (!url) return "not an absolute URL";
  const std::string input(text);
  CURLUcode parsed = curl_url_set(url.get(), CURLUPART_URL, input.c_str(), CURLU_NON_SUPPORT_SCHEME);
  std::string scheme = Lower(std::string(text.substr(0, text.find(':'))));
  if (parsed == CURLUE_NO_HOST) return scheme != "https" ? "not an https:// URL" : "no host";
  if (parsed != CURLUE_OK) return "not an absolute URL";
  if (Lower(Part(url.get(), CURLUPART_SCHEME).value_or("")) != "https") return "not an https:// URL";
  // libcurl reads "https:///x" as the host "x"; by the address grammar its authority is empty.
  if (!AuthorityHasHost(text.substr(text.find(':') + 1))) return "no host";
  std::string host = Lower(Part(url.get(), CURLUPART_HOST).value_or(""));
  if (host.empty()) return "no host";
  if (Part(url.get(), CURLUPART_USER) || Part(url.get(), CURLUPART_PASSWORD)) return "it carries a user name";
  if (Part(url.get(), CURLUPART_QUERY) || Part(url.get(), CURLUPART_FRAGMENT)) return "it has a query or fragment";

  curl_url_set(url.get(), CURLUPART_SCHEME, "https", 0);
  curl_url_set(url.get(), CURLUPART_HOST, host.c_str(), 0);
  std::string path = Part(url.get(), CURLUPART_PATH).value_or("/");
  if (path.empty() || path.back() != '/') {
    path.push_back('/');
    curl_url_set(url.get(), CURLUPART_PATH, path.c_str(), 0);
  }
  std::optional<std::string> full = Part(url.get(), CURLUPART_URL, CURLU_NO_DEFAULT_PORT);
  if (!full) return "not an absolute URL";
  // libcurl decodes percent escapes in the host ("up%dates" holds the byte 0xDA): an address that
  // no longer passes the character rule would be refused when read back.
  for (char c : *full) {
    if (c < 0x21 || c > 0x7E) return "not an absolute URL";
  }
  address = std::move(*full);
  return std::nullopt;
}

std::string Masked(std::string_view text) {
  // The authority follows the first "//" (or, in a text without one, starts it) and ends at the
  // next "/"; its user information ends at its last "@". The end is taken generously (a "?" or
  // "#" inside a password is not an address's end): showing too little is harmless.
  std::size_t start = text.find("//");
  start = start == std::string_view::npos ? 0 : start + 2;
  std::size_t end = text.find('/', start);
  if (end == std::string_view::npos) end = text.size();
  std::size_t at = text.substr(start, end - start).rfind('@');
  if (at == std::string_view::npos) return std::string(text);
  at += start;
  std::size_t colon = text.substr(start, at - start).find(':');
  if (colon == std::string_view::npos) return std::string(text);
  return std::string(text.substr(0, start + colon + 1)) + "***" + std::string(text.substr(at));
}

bool Same(std::string_view a, std::string_view b) { return a == b; }

std::optional<std::string> FromChannel(const ChannelFile& channel, std::optional<std::string>& problem) {
  problem.reset();
  const std::optional<RawJson>& member = channel.UpdateUrl();
  if (!member || member->GetKind() == RawJson::Kind::Null) return std::nullopt;
  if (member->GetKind() != RawJson::Kind::String) {
    problem = "updateUrl is not a string";
    return std::nullopt;
  }
  simdjson::dom::parser parser;
  std::string_view value;
  if (parser.parse(simdjson::padded_string(member->Text())).get_string().get(value) != simdjson::SUCCESS) {
    problem = "updateUrl is not a string";
    return std::nullopt;
  }
  std::string address;
  if (auto reason = Problem(value, address)) {
    problem = "updateUrl \"" + Masked(value) + "\": " + *reason;
    return std::nullopt;
  }
  return address;
}

}  // namespace zm::UpdateServer
