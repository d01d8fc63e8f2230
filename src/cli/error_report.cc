/*
 * Turns an error and the causes nested in it into the text for the user, with both overloads
 * sharing one formatter.
 */
#include "cli/error_report.h"

#include <fmt/format.h>

#include "cli/i18n/i18n.h"
#include "core/error.h"

namespace morvane::cli {
namespace {

std::string format_chain(const std::vector<std::string>& chain) {
  std::string out = fmt::format("{}: {}\n", i18n::translate("error_label"), chain.front());
  if (chain.size() > 1) {
    out += fmt::format("\n{}:\n", i18n::translate("caused_by_label"));
    // The loop starts after the headline, so chain[1] is printed as number 0.
    for (size_t i = 1; i < chain.size(); ++i) out += fmt::format("    {}: {}\n", i - 1, chain[i]);
  }
  return out;
}

}  // namespace

std::string client_error_report(const std::exception& e) {
  return format_chain(core::error_chain(e));
}

std::string client_error_report(std::exception_ptr e) {
  return format_chain(core::error_chain(e));
}

}  // namespace morvane::cli
