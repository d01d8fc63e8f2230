// Fills a node's manifest with generated file records, for benchmarks at
// sizes a load through the daemon would take hours to reach:
//
//   manifest_fill <manifest.db> <peer_id> <files> <holder host:port> [key context]
//
// Each file is recorded as a small upload of one chunk in 4 data and 2
// parity shards, all held by the given peer (the records only: no shard is
// stored), in folders of 1,000. The manifest is opened under the key the
// daemon derives from the peer id; the daemon must not be running.
//
// With MORVANE_FILL_HOSTED_DB set to the holder's quota.db (its daemon
// stopped too), the holder also records every shard as hosted for the
// node, so that it lists them when a recovered node asks where its shards
// are (their bytes are still not stored).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/crypto/crypto.h"
#include "core/db/manifest.h"
#include "core/db/quota_db.h"
#include "core/env/env.h"
#include "core/keys/manifest_key.h"

using namespace morvane::core;

int main(int argc, char** argv) {
  if (argc < 5) {
    std::fprintf(stderr, "usage: %s <manifest.db> <peer_id> <files> <holder host:port> [key context]\n", argv[0]);
    return 2;
  }
  const std::string path = argv[1];
  const std::string peer_id = argv[2];
  const long files = std::strtol(argv[3], nullptr, 10);
  const std::string holder = argv[4];
  const std::string key =
      argc > 5 ? derive_manifest_key(peer_id, argv[5]) : derive_manifest_key(peer_id);
  const auto start = std::chrono::steady_clock::now();
  Manifest m = open_manifest(env::default_env(), path, std::string_view(key));
  // A generated load: nothing is lost by a crash that the next run would not redo.
  m.connection().exec("PRAGMA synchronous=OFF");
  std::optional<QuotaDb> hosted_db;
  if (const char* q = std::getenv("MORVANE_FILL_HOSTED_DB"); q != nullptr && *q != '\0')
    hosted_db.emplace(open_quota_db(env::default_env(), q));
  std::vector<std::pair<std::string, std::string>> hosted;
  for (long i = 0; i < files; ++i) {
    const std::string name = "/bench/d" + std::to_string(i / 1000) + "/file-" + std::to_string(i) + ".txt";
    FileRecord r;
    r.virtual_path = name;
    r.real_size = 4600;
    r.blake3_hash = blake3_hex(std::string_view(name));
    r.upload_date = 1700000000 + i;
    const std::string chunk = blake3_hex(std::string_view(name + "#0"));
    r.chunks.push_back({chunk, 0, 4600, true, std::string(24, '0'), 2100, 4, 2});
    for (uint8_t s = 0; s < 6; ++s)
      r.shards.push_back({format_fragment_id(chunk, s), chunk, s, holder, std::string(64, 'b')});
    m.insert_file(r);
    for (const auto& shard : r.shards) hosted.emplace_back(shard.fragment_id, peer_id);
    if (hosted_db && hosted.size() >= 60000) {
      hosted_db->record_hosted_shards(hosted);
      hosted.clear();
    }
    if ((i + 1) % 10000 == 0) std::fprintf(stderr, "%ld files\n", i + 1);
  }
  m.close();
  if (hosted_db) hosted_db->record_hosted_shards(hosted);
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("%ld files recorded in %.1f s\n", files, secs);
  return 0;
}
