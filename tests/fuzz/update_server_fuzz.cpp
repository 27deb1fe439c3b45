// UpdateServer::Problem over addresses as a settings file or a channel may carry them: it never
// raises, an address it accepts is accepted again, and normalising settles after one more round
// (libcurl decodes a percent escape in a host only after reading numeric hosts, so "8%36" gives
// "86", which the next round reads as 0.0.0.86). The length rule is on the text as given: a
// normal form that grew past it by the final '/' is not taken again, so that case is left out.
#include "fuzz_support.h"
#include "fuzz_target.h"
#include "updates/network/address_rules.h"

ZM_FUZZ_TARGET(update_server) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::string address;
  if (zm::UpdateServer::Problem(text, address)) return;
  if (address.size() > zm::UpdateServer::MaxLength) return;
  std::string again;
  ZM_FUZZ_CHECK(!zm::UpdateServer::Problem(address, again));
  if (again.size() > zm::UpdateServer::MaxLength) return;
  std::string settled;
  ZM_FUZZ_CHECK(!zm::UpdateServer::Problem(again, settled));
  ZM_FUZZ_CHECK(zm::UpdateServer::Same(again, settled));
}
