#include "core/text_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "core/bytes.h"
#include "core/paths.h"

namespace morvane::core {
namespace {

// The token is 64 characters; anything far larger is not a token file.
constexpr size_t kMaxTokenFile = 64 * 1024;

bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

// Decodes the UTF-8 character starting at `i` (the text is known to be valid).
char32_t decode_at(std::string_view s, size_t i, size_t& len) {
  const auto c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) { len = 1; return c; }
  len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
  char32_t cp = c & (0x7F >> len);
  for (size_t k = 1; k < len && i + k < s.size(); ++k)
    cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  return cp;
}

}  // namespace

std::string_view trim_whitespace(std::string_view text) {
  if (!is_valid_utf8(text)) {
    // Only ASCII white space can be recognised safely in broken text.
    const auto first = text.find_first_not_of(" \t\n\v\f\r");
    if (first == std::string_view::npos) return {};
    const auto last = text.find_last_not_of(" \t\n\v\f\r");
    return text.substr(first, last - first + 1);
  }
  size_t begin = 0;
  while (begin < text.size()) {
    size_t len = 0;
    if (!is_unicode_space(decode_at(text, begin, len))) break;
    begin += len;
  }
  size_t end = text.size();
  while (end > begin) {
    size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    size_t len = 0;
    if (!is_unicode_space(decode_at(text, start, len))) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

std::string read_file_limited(const std::filesystem::path& path, size_t max_bytes, bool follow_links) {
  // Non-blocking: a FIFO in a file's place is refused below, not waited on.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | (follow_links ? 0 : O_NOFOLLOW));
  if (fd < 0) throw std::system_error(errno, std::generic_category());
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (fstat(fd, &st) != 0) throw std::system_error(errno, std::generic_category());
  if (S_ISDIR(st.st_mode)) throw std::system_error(EISDIR, std::generic_category());
  if (!S_ISREG(st.st_mode)) throw std::system_error(EINVAL, std::generic_category());
  if (static_cast<uint64_t>(st.st_size) > max_bytes)
    throw std::system_error(EFBIG, std::generic_category());
  // Callers read secrets (the API token) with this: leave no stray copies in
  // a regrown string or on the stack.
  std::string out;
  out.reserve(static_cast<size_t>(st.st_size));
  char buf[8192];
  struct Wipe {
    char* p;
    size_t n;
    ~Wipe() { secure_zero(p, n); }
  } wipe{buf, sizeof buf};
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::system_error(errno, std::generic_category());
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
    // The file may grow after fstat.
    if (out.size() > max_bytes) throw std::system_error(EFBIG, std::generic_category());
  }
  return out;
}

std::string read_api_token(const core::env::NodeLayout& layout) {
  try {
    std::string text = read_file_limited(layout.api_token_path(), kMaxTokenFile);
    std::string token = is_valid_utf8(text) ? std::string(trim_whitespace(text)) : "";
    secure_zero(text);  // the untrimmed copy of the token
    return token;
  } catch (const std::exception&) {
    return "";  // No token: requests go without one and the daemon refuses them.
  }
}

}  // namespace morvane::core
