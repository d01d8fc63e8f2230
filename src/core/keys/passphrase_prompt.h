// The passphrase prompt: shows a prompt on the controlling terminal and reads
// one line with echo off. The terminal is always put back as it was, also when
// reading fails or a signal arrives during the prompt.
#pragma once

#include <string>
#include <string_view>

namespace morvane::core {

// Text that is wiped when it goes away. Holds passphrases while they are in use.
class SecretString {
 public:
  SecretString() = default;
  explicit SecretString(std::string_view text);
  SecretString(const SecretString&) = delete;
  SecretString& operator=(const SecretString&) = delete;
  SecretString(SecretString&& other) noexcept;
  SecretString& operator=(SecretString&& other) noexcept;
  ~SecretString() { wipe(); }

  std::string_view view() const { return text_; }
  bool empty() const { return text_.empty(); }
  size_t size() const { return text_.size(); }
  bool operator==(const SecretString& o) const { return text_ == o.text_; }

  // Appends one character; growth moves the text and wipes the old buffer.
  void push_back(char c);
  void pop_back();
  // Overwrites the whole buffer (capacity, not just the length) and empties it.
  void wipe();

 private:
  std::string text_;
};

// Opens /dev/tty, shows the prompt there and reads one line without echo; the
// line end is not part of the result. Throws std::system_error when there is
// no terminal, and core::Error("unexpected end of input") when input ends
// before anything was typed.
SecretString read_passphrase(std::string_view prompt);

// The same on an already open terminal descriptor (tests use a pseudo-terminal).
SecretString read_passphrase_from(int tty_fd, std::string_view prompt);

}  // namespace morvane::core
