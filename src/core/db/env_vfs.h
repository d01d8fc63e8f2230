// A SQLite VFS whose database, rollback journal and WAL files are files of an
// env::Env, so that the node's databases can be failed and crashed in tests
// like every other file the node writes.
//
// The file format is the engine's own (SQLCipher encrypts above the VFS), and
// the locks follow the protocol of the engine's default unix VFS on the same
// byte ranges, so other processes using that VFS (the command-line tool, an
// older client) still coordinate with us:
//  - database locks are open-file-description (OFD) locks on File::fd(); they
//    conflict across connections of one process too, and closing some other
//    descriptor of the file (e.g. a snapshot read) never drops them;
//  - the WAL index lives in the "-shm" file beside the database, mapped
//    shared, with the same dead-man-switch and lock slots as the default VFS.
// Temporary files (sorts, temporary tables) have no durability to test and go
// to the default VFS.
#pragma once

#include "core/env/env.h"

namespace morvane::core::sqlite {

// The name of the VFS over `env`, registering it on first use. The Env must
// outlive every connection opened through it.
const char* env_vfs_name(env::Env& env);

}  // namespace morvane::core::sqlite
