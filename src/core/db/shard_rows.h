// The shard rows and their holders, kept apart.
//
// A shard's name, chunk and index never change once recorded, while its
// holder changes whenever the shard moves: a rebalance, a repair, a holder
// given up as lost and the placement of lost shards again. Each of those
// touches rows spread over the whole table, and every page it touches is a
// block the next snapshot sends again. So the holder lives in a narrow table
// of its own, `shard_holders` (shard row id -> holder id, a few bytes a row,
// hundreds of rows a page), naming a row of `holders` (address and the
// holder's peer id, one row per pair). Moving a third of all shards then
// rewrites that narrow table and its index, not the wide rows.
//
//   shard_rows     id, fragment_id, chunk_id, shard_index
//   holders        id, address, peer_id
//   shard_holders  shard (a shard_rows id), holder (a holders id)
//
// The view `shards` joins them back into the rows every statement reads
// (id, fragment_id, chunk_id, shard_index, peer_id = the holder's address,
// crypto_peer_id = its peer id), and takes INSERT, UPDATE and DELETE
// through triggers, so that a statement of an older form keeps working. A
// write through the view counts no changes (the engine counts only changes
// of tables): a caller that needs the count of rows it moved asks first or
// writes the tables.
//
// A manifest of the earlier layout (a `shards` table) is converted once, on
// open, in one transaction; row ids and the id sequence are kept.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace morvane::core {
namespace sqlite {
class Connection;
}

namespace shard_rows {

// The id of the holder (address, peer id); added when there is none yet.
int64_t holder_ref(sqlite::Connection& conn, std::string_view address, std::optional<std::string_view> peer_id);

// Names (address, peer id) the holder of the shard `fragment_id`. False when
// the manifest has no row of that shard (true also when it named that
// holder already).
bool set_holder(sqlite::Connection& conn, std::string_view fragment_id, std::string_view address,
                std::optional<std::string_view> peer_id);

// The ids of the rows held at `address` (under any peer id) above `after`
// and at most `up_to`, in id order, at most `limit`: read off the holder
// index in order for each of the address's holders (the view, which joins
// them, would sort every row of the address for each page).
std::vector<int64_t> rows_at(sqlite::Connection& conn, std::string_view address, int64_t after, int64_t up_to,
                             size_t limit);

}  // namespace shard_rows
}  // namespace morvane::core
