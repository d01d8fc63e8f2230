/*
 * Sends HTTP requests through one reused libcurl handle and turns transfer failures into typed,
 * nested errors. The public calls differ only in how they describe the body: none, bytes in
 * memory, or an open file. All of them end in perform, which holds the mutex for the whole
 * transfer, so requests on one client run one after another. A response with an error status is
 * still returned as a response; exceptions are for requests that could not be built or completed.
 */
#include "core/http/http_client.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <mutex>

#include "core/bytes.h"

namespace morvane::core {
namespace {

// Shared by all clients in the process, so that global libcurl setup runs once even when several
// threads build their first client together.
std::once_flag g_curl_init;

// Where collect_body puts the response. The flag records that the size limit stopped the transfer,
// which libcurl itself reports only as a write error.
struct BodySink {
  std::string* body;
  size_t max_bytes;
  bool too_large = false;
};

size_t collect_body(char* data, size_t size, size_t count, void* user) {
  auto* sink = static_cast<BodySink*>(user);
  const size_t n = size * count;
  // The body never grows past max_bytes, so the subtraction cannot wrap. With a limit of 10 and 8
  // bytes held, a piece of 3 is refused whole because 3 > 2, and the body stays at 8.
  if (n > sink->max_bytes - sink->body->size()) {
    sink->too_large = true;
    return 0;  // makes libcurl stop with a write error
  }
  sink->body->append(data, n);
  return n;
}

// Header lines carry the bearer token: the list's copies and the line built
// for it are wiped before their memory is given back.
struct SList {
  curl_slist* list = nullptr;
  ~SList() {
    // Wiping has to come before the free, which releases the strings together with the nodes.
    for (curl_slist* p = list; p != nullptr; p = p->next) secure_zero(p->data, std::strlen(p->data));
    curl_slist_free_all(list);
  }
  void add(std::string line) {
    // libcurl copies the line, so the local one can be wiped at once. The result goes to a
    // separate variable because on failure the old list is still owned here and must be freed by
    // the destructor.
    curl_slist* next = curl_slist_append(list, line.c_str());
    secure_zero(line);
    if (next == nullptr) throw HttpError("out of memory building request headers");
    list = next;
  }
};

// Picks the transport failures reported as HttpNoAnswer. Refused connections and timeouts are
// listed too, but throw_request_error tests for those first and gives them their own types.
bool got_no_answer(CURLcode code) {
  switch (code) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_OPERATION_TIMEDOUT:
    case CURLE_GOT_NOTHING:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
      return true;
    default:
      return false;
  }
}

[[noreturn]] void throw_request_error(std::string_view method, const std::string& url,
                                      CURLcode code, const char* detail) {
  // detail must not be null; an empty one means nothing more precise is known, and libcurl's
  // general text for the code is used.
  const std::string inner = *detail ? std::string(detail) : curl_easy_strerror(code);
  // The query is left out: it may name local transfer files, which are
  // nothing the reader of the error can act on.
  const std::string shown = url.substr(0, url.find('?'));
  const std::string outer = fmt::format("error sending {} request to {}", method, shown);
  try {
    // Thrown only to become the current exception, which throw_with_nested then stores as the
    // cause under the outer line.
    throw HttpError(inner);
  } catch (...) {
    if (code == CURLE_COULDNT_CONNECT) std::throw_with_nested(HttpRefused(outer));
    if (code == CURLE_OPERATION_TIMEDOUT) std::throw_with_nested(HttpTimedOut(outer));
    if (got_no_answer(code)) std::throw_with_nested(HttpNoAnswer(outer));
    std::throw_with_nested(HttpError(outer));
  }
}

}  // namespace

// An empty result means the status is not in the table; status_text relies on that.
std::string_view reason_phrase(long status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return "";
  }
}

// For example 404 gives "404 Not Found" and 299, which has no entry, gives "299 <unknown status
// code>".
std::string status_text(long status) {
  const auto phrase = reason_phrase(status);
  return fmt::format("{} {}", status, phrase.empty() ? "<unknown status code>" : phrase);
}

// Rejects control characters other than tab. Carriage return and line feed are the ones that
// matter most, since they would end the header line and let a value start another. An empty value
// passes.
bool is_valid_header_value(std::string_view value) {
  for (const char ch : value) {
    // Without the cast, a byte such as 0xC3 would be negative where char is signed, and would be
    // refused as a control character.
    const auto c = static_cast<unsigned char>(ch);
    if (c != '\t' && (c < 0x20 || c == 0x7F)) return false;
  }
  return true;
}

// Owns the libcurl handle, so that the client's destruction also closes its cached connections.
struct HttpClient::Handle {
  CURL* curl = nullptr;
  ~Handle() {
    if (curl != nullptr) curl_easy_cleanup(curl);
  }
};

HttpClient::HttpClient(Options options) : options_(std::move(options)) {
  std::call_once(g_curl_init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  // Checked here so that a bad default fails at construction; perform checks again along with the
  // headers of each request.
  for (const auto& [name, value] : options_.default_headers) {
    if (!is_valid_header_value(value)) throw HttpError("invalid header value for " + name);
  }
  handle_ = std::make_unique<Handle>();
  handle_->curl = curl_easy_init();
  if (handle_->curl == nullptr) throw HttpError("could not initialise libcurl");
}

HttpClient::~HttpClient() {
  // Default headers carry the bearer token.
  for (auto& header : options_.default_headers) secure_zero(header.second);
}

HttpResponse HttpClient::get(const std::string& url, const std::vector<Header>& headers) {
  return send("GET", url, headers, nullptr);
}
HttpResponse HttpClient::del(const std::string& url) { return send("DELETE", url, {}, nullptr); }
HttpResponse HttpClient::post(const std::string& url) {
  // A pointer to an empty view means a body of zero bytes, while a null pointer means no body at
  // all.
  const std::string_view empty;
  return send("POST", url, {}, &empty);
}
HttpResponse HttpClient::post_json(const std::string& url, std::string_view json) {
  return post_body(url, json, "application/json");
}
HttpResponse HttpClient::post_body(const std::string& url, std::string_view body,
                                   std::string_view content_type) {
  return send("POST", url, {{"Content-Type", std::string(content_type)}}, &body);
}

namespace {

// A request body read from a file as libcurl asks for it.
struct FileSource {
  // Borrowed: send_file opens and closes it.
  int fd = -1;
  bool failed = false;
};

// Returning 0 at end of file tells libcurl the body is finished. An interrupted read is retried,
// and any other error sets the flag before aborting, so perform can tell a local read failure from
// a network one.
size_t read_file_piece(char* out, size_t size, size_t count, void* user) {
  auto* src = static_cast<FileSource*>(user);
  for (;;) {
    const ssize_t n = ::read(src->fd, out, size * count);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno == EINTR) continue;
    src->failed = true;
    return CURL_READFUNC_ABORT;
  }
}

}  // namespace

// Problems with the file itself are thrown as std::system_error before anything is sent. A read
// that fails during the transfer comes out as an HttpError instead.
HttpResponse HttpClient::send_file(std::string_view method, const std::string& url,
                                   const std::vector<Header>& headers, const std::filesystem::path& file) {
  // O_NOFOLLOW makes the open fail when the last path component is a symbolic link.
  const int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), file.string());
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  // Asking the open descriptor rather than the path ties the type and size to the very file that
  // will be read. Only a regular file has a size that can be announced as the body length.
  if (::fstat(fd, &st) != 0) throw std::system_error(errno, std::generic_category(), file.string());
  if (!S_ISREG(st.st_mode)) throw std::system_error(EINVAL, std::generic_category(), file.string());
  FileSource source{fd, false};
  return perform(method, url, headers, nullptr, &source, static_cast<uint64_t>(st.st_size));
}

HttpResponse HttpClient::send(std::string_view method, const std::string& url,
                              const std::vector<Header>& headers, const std::string_view* body) {
  return perform(method, url, headers, body, nullptr, 0);
}

// Callers pass a body, a file source or neither. file_source must point to a FileSource, since it
// is cast back to that type and handed to read_file_piece.
HttpResponse HttpClient::perform(std::string_view method, const std::string& url,
                                 const std::vector<Header>& headers, const std::string_view* body,
                                 void* file_source, uint64_t file_size) {
  // A libcurl handle must not be used by two threads at once. The lock also covers the update of
  // last_status_.
  std::lock_guard lock(mu_);
  CURL* c = handle_->curl;
  // Resetting keeps the connection cache, so requests reuse connections.
  curl_easy_reset(c);

  SList list;
  bool has_content_type = false;
  auto add_header = [&](const Header& h) {
    if (!is_valid_header_value(h.second)) throw HttpError("invalid header value for " + h.first);
    // Header names are case-insensitive, so "content-type" from a caller counts as well.
    if (strcasecmp(h.first.c_str(), "Content-Type") == 0) has_content_type = true;
    list.add(h.first + ": " + h.second);
  };
  for (const auto& h : options_.default_headers) add_header(h);
  for (const auto& h : headers) add_header(h);
  // No 100-continue round trip, and no form content type on bodiless posts.
  list.add("Expect:");
  // libcurl reads a name with nothing after the colon as an order to leave that header out.
  if (!has_content_type) list.add("Content-Type:");

  HttpResponse response;
  // Zeroed so that an empty string means libcurl wrote no detail.
  char error_text[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  // Keeps libcurl from using signals for its timeouts, which does not suit a program with several
  // threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  // Limits the whole request, body transfer included, and not just the connection.
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(options_.timeout.count()));
  // The token goes only to the daemon's own address: no other schemes and
  // no redirects.
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, list.list);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collect_body);
  // Writes straight into response.body, so response has to stay in place until the transfer ends.
  BodySink sink{&response.body, options_.max_body_bytes};
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error_text);
  // A POST without a body sends an empty one: left alone, libcurl would
  // turn it into a GET, which no POST route answers.
  const std::string_view no_body;
  if (body == nullptr && method == "POST") body = &no_body;
  if (file_source != nullptr) {
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(file_size));
    // With no POSTFIELDS set, libcurl pulls the body through this callback, so the file is never
    // held in memory whole.
    curl_easy_setopt(c, CURLOPT_READFUNCTION, read_file_piece);
    curl_easy_setopt(c, CURLOPT_READDATA, file_source);
  } else if (body != nullptr) {
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    // The explicit size lets the body contain zero bytes; otherwise libcurl would measure it as a
    // C string.
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
    // A null pointer would make libcurl read the body from standard input.
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, body->empty() ? "" : body->data());
  }
  // The view need not end in a zero byte, so a string is made for libcurl.
  const std::string custom(method);
  // Replaces only the method word, so a PUT with a body still uses the POST setup above. The reset
  // at the start of the next request clears it; otherwise a DELETE would carry over to a later
  // GET.
  if (method != "GET" && method != "POST") curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, custom.c_str());
  // The handle outlives this call: on every way out, failures included, it
  // must stop pointing at the header list and error buffer about to go away.
  struct Detach {
    // Declared after the header list, response and sink, so it is destroyed before them and the
    // handle lets go while they still exist.
    CURL* c;
    ~Detach() {
      curl_easy_setopt(c, CURLOPT_HTTPHEADER, nullptr);
      curl_easy_setopt(c, CURLOPT_ERRORBUFFER, nullptr);
      curl_easy_setopt(c, CURLOPT_WRITEDATA, nullptr);
      curl_easy_setopt(c, CURLOPT_READDATA, nullptr);
    }
  } detach{c};
  const CURLcode code = curl_easy_perform(c);
  if (code != CURLE_OK) {
    // Local causes are tested first: libcurl sees them only as an aborted callback or a write
    // error, and its own text would hide what happened.
    if (file_source != nullptr && static_cast<FileSource*>(file_source)->failed)
      throw_request_error(method, url, code, "reading the request body failed");
    if (sink.too_large) {
      const std::string limit = fmt::format("response body larger than {} bytes", options_.max_body_bytes);
      throw_request_error(method, url, code, limit.c_str());
    }
    throw_request_error(method, url, code, error_text);
  }
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &response.status);
  // Reached only after a completed transfer, so a failed request leaves the earlier status in
  // place.
  last_status_ = response.status;
  return response;
}

}  // namespace morvane::core
