#include <ostream>

#include "cli/commands/commands.h"
#include "cli/helpers.h"
#include "core/keys/identity_toml.h"
#include "core/paths.h"

namespace morvane::cli {
namespace {

// identity.conf holds a few short lines; a much larger file is not one.
constexpr size_t kMaxIdentityFile = 1024 * 1024;

}  // namespace

void run_id(CommandContext& ctx) {
  const auto path = ctx.layout.identity_conf_path();
  const std::string text = core::with_context(context_no_identity(path.string()), [&] {
    return read_file_limited(path, kMaxIdentityFile);
  });
  const toml::table table = core::parse_identity_toml(text);
  const core::IdentityFields fields = core::identity_fields_from_table(table);
  ctx.out << core::encode_identity_string(fields) << '\n' << std::flush;
  // The string is the node's only portable backup: a write that did not
  // happen (a full disk, a closed pipe) must not look like success.
  if (!ctx.out) throw core::Error("Writing the identity string to standard output failed");
}

}  // namespace morvane::cli
