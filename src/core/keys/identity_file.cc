/*
 * Reads the node's key files through an Env and replaces identity.conf; the layout gives the
 * paths, the constants the size bounds.
 */
#include "core/keys/identity_file.h"

#include "core/bytes.h"

namespace morvane::core {

SecretString read_secret_file(env::Env& env, const std::filesystem::path& file, size_t max_bytes) {
  std::string text = env.read_file(file, max_bytes);
  SecretString secret(text);
  // The plain string would leave the key text in freed memory. Wiping it has to wait until
  // `secret` is built from it.
  secure_zero(text);
  return secret;
}

SecretString read_identity_conf(env::Env& env, const env::NodeLayout& layout) {
  return read_secret_file(env, layout.identity_conf_path(), kMaxIdentityFile);
}

void write_identity_conf(env::Env& env, const env::NodeLayout& layout, std::string_view text,
                         mode_t mode) {
  env.create_dirs(layout.identity_dir());
  env.replace_file(layout.identity_conf_path(), text, mode);
}

SecretString read_session_key_file(env::Env& env, const env::NodeLayout& layout) {
  return read_secret_file(env, layout.session_key_path(), kMaxSessionKeyFile);
}

}  // namespace morvane::core
