// File listing, attribute and namespace routes of the local API: what the
// manifest holds (listings, attributes) and changes to
// its names (rename, directory creation, delete with the shards on peers).
#pragma once

#include <string>
#include <string_view>

#include "core/api/records.h"
#include "daemon/api/http_types.h"
#include "daemon/node/databases.h"
#include "daemon/routes/deps.h"
#include "daemon/runtime/runtime.h"

namespace morvane::daemon {

// GET /files: the direct children of `dir` (absent: the root); 500 with the
// manifest error's text.
awaitable<api::Response> handle_list_files(Databases& databases, const core::api::DirQuery& query);
// GET /files/tree: the root's direct children.
awaitable<api::Response> handle_files_tree(Databases& databases);
// GET /files/attr: one entry; 404 "Not found: {}" for any failed lookup.
awaitable<api::Response> handle_file_attr(Databases& databases, const core::api::PathQuery& query);
// POST /files/hold: the entry as GET /files/attr answers it, with a hold on
// its version that GET /files/pull?hold= reads through (and spends) after
// the name moved or went; 404 "Not found: {}" for any failed lookup.
awaitable<api::Response> handle_hold_file(const routes::Deps& deps, const core::api::HoldRequest& req);
// POST /files/release: lets a hold go; 200 "Released", 404 when unknown
// (spent, expired, or the daemon restarted), 400 for a malformed id. With
// `holds`, up to core::api::kMaxReleasedAtOnce at once: 400 when any id is malformed
// (none goes then), else 200 "Released {n} of {m}" (the unknown ones are
// passed over).
awaitable<api::Response> handle_release_hold(const routes::Deps& deps, const core::api::ReleaseRequest& req);

// POST /files/rename: 200 "Renamed {} → {}"; 404 with any manifest error.
awaitable<api::Response> handle_rename(const routes::Deps& deps, const core::api::RenameFileRequest& body);
// POST /dirs/create: 200 "Directory created: {}" (also when it exists).
awaitable<api::Response> handle_create_dir(const routes::Deps& deps, const core::api::CreateDirRequest& body);
// DELETE /files/*path: removes the file from the manifest and the local disk,
// then asks every peer holding one of its shards to delete it (detached tasks
// that keep the services alive); 200 with the fragment ids as a JSON array.
awaitable<api::Response> handle_delete_file(const routes::Deps& deps, std::string path);

}  // namespace morvane::daemon
