/*
 * Performs one blocking HTTP exchange with libcurl and sorts the end into a transport failure, an
 * error status or a reply. http_send sets up a fresh handle for each call and gives curl a
 * BodySink on its own stack; collect_body fills that sink while curl_easy_perform runs, and the
 * buffers then move into the outcome. Calls share nothing but libcurl's one-time global set-up.
 */
#include "core/service/http_client.hpp"

#include <curl/curl.h>

#include <mutex>

namespace pelmar {

namespace {

// Requests may start on several threads at once; call_once makes the later ones wait until the
// set-up has finished.
void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct BodySink {
  CURL* h = nullptr;
  std::string body;
  std::vector<uint8_t> bytes;
  bool asBytes = false;
  bool sized = false;  // the buffer was reserved (a redirect's own body is not written here)
  size_t cap = 0;      // 0: no cap
  bool over = false;

  size_t size() const { return asBytes ? bytes.size() : body.size(); }
};

size_t collect_body(char* data, size_t size, size_t count, void* user) {
  auto* sink = static_cast<BodySink*>(user);
  const size_t n = size * count;
  // The room left is compared rather than a sum, and it can't wrap because a chunk is stored only
  // when it fits. With a cap of 100 and 90 bytes held, 10 more are taken, while 11 set over. This
  // also stops a reply that never announced its length.
  if (sink->cap > 0 && n > sink->cap - sink->size()) {
    sink->over = true;
    return 0;  // curl ends the transfer with a write error
  }
  if (sink->asBytes) {
    if (!sink->sized) {
      // One allocation for the whole reply when its length is known (and within the cap).
      sink->sized = true;
      curl_off_t length = -1;
      if (curl_easy_getinfo(sink->h, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK && length > 0 &&
          (sink->cap == 0 || static_cast<uint64_t>(length) <= sink->cap)) {
        sink->bytes.reserve(static_cast<size_t>(length));
      }
    }
    sink->bytes.insert(sink->bytes.end(), data, data + n);
  } else {
    sink->body.append(data, n);
  }
  return n;
}

// curl keeps only a pointer to the header list, so the list must live until the transfer ends; the
// destructor frees it on each way out of http_send.
struct Easy {
  CURL* h = curl_easy_init();
  curl_slist* headers = nullptr;
  ~Easy() {
    if (headers) curl_slist_free_all(headers);
    if (h) curl_easy_cleanup(h);
  }
};

}  // namespace

HttpOutcome http_send(const HttpRequest& request) {
  global_init();
  HttpOutcome out;
  Easy easy;
  if (!easy.h) {
    out.error = "couldn't start an HTTP request";
    return out;
  }
  char errbuf[CURL_ERROR_SIZE] = {0};
  CURL* h = easy.h;
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, request.httpsOnly ? "https" : "http,https");
  if (request.maxBodyBytes > 0) {
    curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(request.maxBodyBytes));
  }
  if (!request.caFile.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, request.caFile.c_str());
  if (request.maxRedirects > 0) {
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, static_cast<long>(request.maxRedirects));
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, request.httpsOnly ? "https" : "http,https");
  } else {
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  }
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()));
  if (!request.userAgent.empty()) curl_easy_setopt(h, CURLOPT_USERAGENT, request.userAgent.c_str());
  if (request.method == "GET") {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else {
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    // curl doesn't copy these bytes, so request.body must stay unchanged during the transfer. The
    // size is given separately because the body may contain zero bytes.
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    if (request.method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    // The body goes at once; no "Expect: 100-continue" round trip.
    easy.headers = curl_slist_append(easy.headers, "Expect:");
  }
  for (const auto& [name, value] : request.headers) {
    std::string line = name + ": " + value;
    easy.headers = curl_slist_append(easy.headers, line.c_str());
  }
  if (easy.headers) curl_easy_setopt(h, CURLOPT_HTTPHEADER, easy.headers);
  BodySink sink;
  sink.h = h;
  sink.asBytes = request.bodyAsBytes;
  sink.cap = request.maxBodyBytes;
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, collect_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);

  CURLcode rc = curl_easy_perform(h);
  if (rc != CURLE_OK) {
    out.kind = HttpOutcome::Kind::Transport;
    out.timedOut = rc == CURLE_OPERATION_TIMEDOUT;
    // A declared length above the cap makes curl fail by itself; a cap reached while reading ends
    // as a general write error, which sink.over identifies.
    out.tooLarge = sink.over || rc == CURLE_FILESIZE_EXCEEDED;
    out.error = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
    return out;
  }
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  out.status = status;
  out.body = std::move(sink.body);
  out.bytes = std::move(sink.bytes);
  // An unfollowed redirect such as 302 counts as a reply; 404 is an error status.
  out.kind = status >= 400 ? HttpOutcome::Kind::ErrorStatus : HttpOutcome::Kind::Reply;
  return out;
}

}  // namespace pelmar
