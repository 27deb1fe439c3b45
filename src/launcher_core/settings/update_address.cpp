#include "launcher_core/settings/update_address.h"

#include <curl/curl.h>

#include "launcher_core/settings/launcher_settings.h"
#include "updates/common/errors.h"
#include "updates/network/address_rules.h"
#include "updates/network/fallback_source.h"
#include "updates/network/http_source.h"

namespace zm::core {
namespace {

struct UrlDeleter {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};

std::string Lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// The address of a --url value as libcurl writes it, or none when the value is not an absolute
// http or https address with a host.
std::optional<std::string> CommandLineAddress(const std::string& text) {
  auto colon = text.find(':');
  if (colon == std::string::npos) return std::nullopt;
  std::string scheme = Lower(std::string_view(text).substr(0, colon));
  if (scheme != "http" && scheme != "https") return std::nullopt;
  // libcurl forgives missing or extra slashes; an absolute address has "//" and a host.
  std::string_view rest = std::string_view(text).substr(colon + 1);
  if (!rest.starts_with("//")) return std::nullopt;
  std::string_view authority = rest.substr(2, rest.find_first_of("/?#", 2) - 2);
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  if (authority.empty() || authority.front() == ':') return std::nullopt;

  std::unique_ptr<CURLU, UrlDeleter> url(curl_url());
  if (!url || curl_url_set(url.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK) return std::nullopt;
  char* full = nullptr;
  if (curl_url_get(url.get(), CURLUPART_URL, &full, 0) != CURLUE_OK || full == nullptr) return std::nullopt;
  std::string address(full);
  curl_free(full);
  return address;
}

}  // namespace

UpdateAddress UpdateAddress::Choose(const std::optional<std::string>& url,
                                    const std::optional<std::filesystem::path>& launcher_folder,
                                    const LogLine& log, const std::optional<std::string>& default_address) {
  std::string fallback = default_address.value_or(UpdateServer::Default());
  std::string normalised;
  if (!UpdateServer::Problem(fallback, normalised)) fallback = normalised;

  if (url) {
    std::optional<std::string> address = CommandLineAddress(*url);
    // The value is echoed masked, while the requests still carry its password.
    const std::string shown = UpdateServer::Masked(*url);
    if (!address) throw InvalidOperationError("--url " + shown + ": not an absolute http(s) URL");
    // Request paths are joined to the address: after a query or a fragment they would become
    // part of it. Refused as a saved address with one is.
    if (url->find_first_of("?#") != std::string::npos)
      throw InvalidOperationError("--url " + shown + ": it has a query or fragment");
    return UpdateAddress(std::make_shared<HttpSource>(*address), std::nullopt, fallback, true);
  }

  if (launcher_folder) {
    if (std::optional<std::string> saved = LauncherSettings::Load(*launcher_folder).UpdateUrl()) {
      std::string address;
      if (std::optional<std::string> problem = UpdateServer::Problem(*saved, address)) {
        if (log) {
          log("launcher.json: updateUrl \"" + UpdateServer::Masked(*saved) + "\" ignored (" + *problem + "); using " +
              UpdateServer::Masked(fallback));
        }
      } else if (!UpdateServer::Same(address, fallback)) {
        if (log) log("update address " + address + " (launcher.json); " + UpdateServer::Masked(fallback) + " if it fails");
        auto source = std::make_shared<FallbackSource>(std::make_shared<HttpSource>(address),
                                                       std::make_shared<HttpSource>(fallback));
        return UpdateAddress(std::move(source), launcher_folder, fallback, false);
      }
    }
  }
  return UpdateAddress(std::make_shared<HttpSource>(fallback), launcher_folder, fallback, false);
}

std::optional<std::string> UpdateAddress::Remember(const ChannelFile& channel) const {
  if (from_command_line_ || !launcher_folder_) return std::nullopt;
  std::optional<std::string> problem;
  std::optional<std::string> announced = UpdateServer::FromChannel(channel, problem);
  if (problem) return "the channel's " + *problem + "; ignored";
  if (!announced) return std::nullopt;
  try {
    // Read, not Load: a file that is there but cannot be understood may hold the user's install
    // folder, and writing new settings over it would lose that.
    LauncherSettings settings = LauncherSettings::Read(*launcher_folder_);
    std::string current = default_;
    std::string saved;
    if (settings.UpdateUrl() && !UpdateServer::Problem(*settings.UpdateUrl(), saved)) current = saved;
    if (UpdateServer::Same(*announced, current)) return std::nullopt;
    settings.SetUpdateUrl(UpdateServer::Same(*announced, default_) ? std::nullopt : announced);
    settings.Save(*launcher_folder_);
  } catch (const IoError& error) {
    return "could not save the update address " + *announced + " to launcher.json: " + error.what();
  } catch (const AccessDeniedError& error) {
    return "could not save the update address " + *announced + " to launcher.json: " + error.what();
  } catch (const InvalidDataError& error) {
    return "could not save the update address " + *announced + " to launcher.json: " + error.what();
  }
  return "update address " + *announced + " (channel serial " + std::to_string(channel.Serial()) +
         ") saved to launcher.json; used from the next start";
}

}  // namespace zm::core
