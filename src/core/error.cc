/*
 * Flattens a nested exception into its messages, outermost first, and lays them out as a report.
 * Both error_chain forms end up in collect, which adds a message before looking deeper, so a chain
 * has at least one entry and the report can take its front unchecked.
 */
#include "core/error.h"

#include <fmt/format.h>

namespace morvane::core {
namespace {

void collect(const std::exception& e, std::vector<std::string>& out) {
  out.emplace_back(e.what());
  try {
    // Does nothing when e has no nested exception, which ends the recursion.
    std::rethrow_if_nested(e);
  } catch (const std::exception& inner) {
    collect(inner, out);
  } catch (...) {
    out.emplace_back("unknown error");
  }
}

}  // namespace

std::vector<std::string> error_chain(const std::exception& e) {
  std::vector<std::string> out;
  collect(e, out);
  return out;
}

std::vector<std::string> error_chain(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return error_chain(ex);
  } catch (...) {
    return {"unknown error"};
  }
}

namespace {

// The message with every further line indented to `column`.
std::string indent_continuation(std::string_view message, size_t column) {
  std::string out;
  for (const char c : message) {
    out.push_back(c);
    if (c == '\n') out.append(column, ' ');
  }
  return out;
}

}  // namespace

std::string format_error_report(const std::exception& e) {
  // 7 is the width of "Error: " and also of a numbered prefix such as "    0: "; a lone cause is
  // indented by 4.
  auto chain = error_chain(e);
  std::string out = "Error: " + indent_continuation(chain.front(), 7) + "\n";
  if (chain.size() > 1) {
    out += "\nCaused by:\n";
    const bool numbered = chain.size() > 2;
    for (size_t i = 1; i < chain.size(); ++i) {
      out += numbered ? fmt::format("{:>5}: {}\n", i - 1, indent_continuation(chain[i], 7))
                      : fmt::format("    {}\n", indent_continuation(chain[i], 4));
    }
  }
  return out;
}

}  // namespace morvane::core
