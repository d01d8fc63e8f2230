// File listing, attribute and namespace routes of the local API: what the
// manifest holds (listings, attributes, the integrity report) and changes to
// its names (rename, directory creation, delete with the shards on peers).
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "core/api/records.h"
#include "daemon/api/http_types.h"
#include "daemon/runtime/runtime.h"

namespace morvane::daemon {

class AppState;

// GET /files: the direct children of `dir` (absent: the root); 500 with the
// manifest error's text.
awaitable<api::Response> handle_list_files(AppState& state, const core::api::DirQuery& query);
// GET /files/tree: the root's direct children.
awaitable<api::Response> handle_files_tree(AppState& state);
// GET /files/check: the integrity report of every stored file.
awaitable<api::Response> handle_files_check(AppState& state);
// GET /files/attr: one entry; 404 "Not found: {}" for any failed lookup.
awaitable<api::Response> handle_file_attr(AppState& state, const core::api::PathQuery& query);

// POST /files/rename: 200 "Renamed {} → {}"; 404 with any manifest error.
awaitable<api::Response> handle_rename(AppState& state, const core::api::RenameFileRequest& body);
// POST /dirs/create: 200 "Directory created: {}" (also when it exists).
awaitable<api::Response> handle_create_dir(AppState& state, const core::api::CreateDirRequest& body);
// DELETE /files/*path: removes the file from the manifest and the local disk,
// then asks every peer holding one of its shards to delete it (detached tasks
// that keep the state alive); 200 with the fragment ids as a JSON array.
awaitable<api::Response> handle_delete_file(std::shared_ptr<AppState> state, std::string path);

// One peer's DeleteShard for a deleted file; logs its outcome, never fails.
awaitable<void> notify_peers_delete_shards(std::shared_ptr<AppState> state, std::string holder_addr,
                                           std::string fragment_id, std::string own_peer_id);

}  // namespace morvane::daemon
