// The database engine's own log. Left alone, the cipher layer prints its
// messages (a failed page check on a wrong key, for one) straight to standard
// error in a format of its own, and the engine's log goes nowhere. Here the
// cipher layer's printing is turned off in every program and the engine's log
// goes to a receiver the program installs (the daemon: its logging); without
// one it is dropped, so a client's terminal stays clean.
#pragma once

namespace morvane::core::sqlite {

// Receives one message of the engine's log: its (extended) result code and
// text. Called on whichever thread uses a database when the message arises;
// it must not use a database itself.
using LibraryLogSink = void (*)(int code, const char* message);

// Sends the engine's log to `sink` from now on (nullptr: dropped).
void set_library_log(LibraryLogSink sink);

// Hooks the engine's log and turns off the cipher layer's own printing. The
// engine takes its log hook only before it initialises, so this runs before
// the first database is opened (Connection::open calls it); later calls do
// nothing.
void init_library_log();

}  // namespace morvane::core::sqlite
