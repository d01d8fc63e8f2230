// The report a failed command prints on standard error.
#pragma once

#include <exception>
#include <string>

namespace morvane::cli {

// "{error_label}: {message}" and, when the error has causes, an empty line,
// "{caused_by_label}:" and one "    {i}: {cause}" line per cause, numbered
// from 0, outermost first. Labels come from the catalogue.
std::string client_error_report(const std::exception& e);
std::string client_error_report(std::exception_ptr e);

}  // namespace morvane::cli
