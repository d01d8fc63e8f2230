// Where a node keeps its files. MORVANE_ROOT moves the whole tree; it is read
// anew on every call.
#pragma once

#include <filesystem>
#include <string_view>
#include <vector>

namespace morvane::core {

using std::filesystem::path;

path config_dir();
path config_path();
path identity_dir();
path identity_conf_path();
path session_key_path();
path data_dir();
path chunks_dir();
path manifest_db_path();
path quota_db_path();
path inbox_dir();
path logs_dir();

// The six directories a node needs, in creation order.
std::vector<path> node_dirs();

// The two-character directory an id is filed under ("00" for shorter ids).
std::string_view id_dir_name(std::string_view id);
path shard_path(std::string_view fragment_id);
path local_chunk_path(std::string_view chunk_id);

// True when the bytes are well-formed UTF-8.
bool is_valid_utf8(std::string_view s);

}  // namespace morvane::core
