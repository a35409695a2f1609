#include "store/http_exchange.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <mutex>

namespace quorvane::store {
namespace {

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

HttpFailKind kind_of(CURLcode rc) {
  switch (rc) {
    case CURLE_COULDNT_CONNECT:
      return HttpFailKind::kConnect;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return HttpFailKind::kDns;
    case CURLE_OPERATION_TIMEDOUT:
      return HttpFailKind::kTimeout;
    case CURLE_PARTIAL_FILE:
      return HttpFailKind::kBodyCut;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CLIENTCERT:
      return HttpFailKind::kTls;
    default:
      return HttpFailKind::kTransport;
  }
}

}  // namespace

std::string_view trim_ws(std::string_view v) {
  auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!v.empty() && ws(v.front())) v.remove_prefix(1);
  while (!v.empty() && ws(v.back())) v.remove_suffix(1);
  return v;
}

bool printable_header(std::string_view v) {
  return std::all_of(v.begin(), v.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    return u == '\t' || (u >= 0x20 && u < 0x7f);
  });
}

std::optional<uint64_t> parse_header_seconds(std::string_view v) {
  if (!printable_header(v)) return std::nullopt;
  v = trim_ws(v);
  if (!v.empty() && v.front() == '+') v.remove_prefix(1);
  if (v.empty() || !std::all_of(v.begin(), v.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  uint64_t out = 0;
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), out);
  if (ec != std::errc{} || p != v.data() + v.size()) return std::nullopt;
  return out;
}

struct HttpExchange::Impl {
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  curl_slist* headers = nullptr;
  HttpRequest req;
  char errbuf[CURL_ERROR_SIZE] = {};

  // Response head of the current block.
  std::vector<std::pair<std::string, std::string>> head;
  size_t head_bytes = 0;
  int block_status = 0;
  bool head_done = false;
  bool head_too_large = false;

  // Body bytes received but not yet handed out.
  std::vector<uint8_t> pending;
  size_t pending_off = 0;

  // Upload state.
  uint64_t sent = 0;
  std::optional<std::string> body_error;
  Clock::time_point last_write;
  Clock::time_point upload_done_at;
  bool upload_done = false;

  Clock::time_point started;
  Clock::time_point last_read;
  bool done = false;
  CURLcode result = CURLE_OK;
  std::optional<HttpFailure> own_failure;
  const std::atomic<bool>* cancel = nullptr;

  ~Impl() {
    if (multi && easy) curl_multi_remove_handle(multi, easy);
    if (easy) curl_easy_cleanup(easy);
    if (multi) curl_multi_cleanup(multi);
    if (headers) curl_slist_free_all(headers);
  }

  static size_t on_header(char* data, size_t size, size_t n, void* self) {
    auto* me = static_cast<Impl*>(self);
    size_t len = size * n;
    std::string_view line(data, len);
    me->head_bytes += len;
    if (me->req.limits.max_head && me->head_bytes > me->req.limits.max_head) {
      me->head_too_large = true;
      return 0;
    }
    std::string_view t = line;
    while (!t.empty() && (t.back() == '\n' || t.back() == '\r')) t.remove_suffix(1);
    if (t.empty()) {
      if (me->block_status >= 200 || me->block_status == 0) {
        me->head_done = true;
      } else {
        me->head.clear();  // an interim 1xx answer
        me->head_bytes = 0;
      }
      return len;
    }
    if (t.starts_with("HTTP/")) {
      me->head.clear();
      me->head_bytes = len;
      auto sp = t.find(' ');
      int code = 0;
      if (sp != std::string_view::npos && t.size() >= sp + 4) {
        std::from_chars(t.data() + sp + 1, t.data() + sp + 4, code);
      }
      me->block_status = code;
      return len;
    }
    auto colon = t.find(':');
    if (colon != std::string_view::npos) {
      me->head.emplace_back(std::string(t.substr(0, colon)),
                            std::string(trim_ws(t.substr(colon + 1))));
    }
    return len;
  }

  static size_t on_body(char* data, size_t size, size_t n, void* self) {
    auto* me = static_cast<Impl*>(self);
    size_t len = size * n;
    if (me->pending_off == me->pending.size()) {
      me->pending.clear();
      me->pending_off = 0;
    }
    me->pending.insert(me->pending.end(), data, data + len);
    me->last_read = Clock::now();
    return len;
  }

  static size_t on_upload(char* buf, size_t size, size_t n, void* self) {
    auto* me = static_cast<Impl*>(self);
    me->last_write = Clock::now();
    auto r = me->req.body(std::span<uint8_t>(reinterpret_cast<uint8_t*>(buf), size * n));
    if (!r) {
      me->body_error = r.error();
      return CURL_READFUNC_ABORT;
    }
    me->sent += *r;
    if (*r == 0 || me->sent >= me->req.body_len) {
      if (!me->upload_done) me->upload_done_at = Clock::now();
      me->upload_done = true;
    }
    return *r;
  }

  HttpFailure failure() const {
    if (own_failure) return *own_failure;
    if (head_too_large) return {HttpFailKind::kHeadTooLarge, "response head over its size limit"};
    if (body_error) return {HttpFailKind::kBody, "request body: " + *body_error};
    std::string text = errbuf[0] ? std::string(errbuf) : curl_easy_strerror(result);
    return {kind_of(result), text};
  }

  // The nearest deadline of the current phase, or a failure when one passed.
  std::optional<HttpFailure> check_phase(Clock::time_point now, Clock::time_point* next) {
    auto fire = [&](Clock::time_point at, const char* what) -> std::optional<HttpFailure> {
      if (now >= at) return HttpFailure{HttpFailKind::kTimeout, fmt::format("timed out: {}", what)};
      *next = std::min(*next, at);
      return std::nullopt;
    };
    if (req.limits.call_deadline) {
      if (auto f = fire(*req.limits.call_deadline, "the whole call")) return f;
    }
    if (!head_done) {
      bool uploading = req.body && !upload_done;
      if (uploading) {
        if (req.limits.write_stall && sent > 0) {
          if (auto f = fire(last_write + *req.limits.write_stall, "writing the body")) return f;
        } else if (auto f = fire(started + 3 * req.limits.setup, "sending the request")) {
          return f;
        }
      } else {
        auto wait = req.limits.head_wait.value_or(req.limits.setup);
        auto from = req.body ? upload_done_at : started + 2 * req.limits.setup;
        if (!req.body) {
          // Connection set-up is bounded by curl's connect limit; the head
          // wait starts once the request has gone out.
          curl_off_t pre = 0;
          if (curl_easy_getinfo(easy, CURLINFO_PRETRANSFER_TIME_T, &pre) == CURLE_OK && pre > 0) {
            from = started + std::chrono::microseconds(pre);
          }
        }
        if (auto f = fire(from + wait, "waiting for the response head")) return f;
      }
    } else if (req.limits.read_stall) {
      if (auto f = fire(last_read + *req.limits.read_stall, "reading the body")) return f;
    }
    return std::nullopt;
  }

  // Runs the transfer until `enough()` holds or it ends.
  template <class Pred>
  std::optional<HttpFailure> drive(Pred enough) {
    while (!done && !enough()) {
      int running = 0;
      CURLMcode mc = curl_multi_perform(multi, &running);
      if (mc != CURLM_OK) return HttpFailure{HttpFailKind::kTransport, curl_multi_strerror(mc)};
      int left = 0;
      while (CURLMsg* m = curl_multi_info_read(multi, &left)) {
        if (m->msg == CURLMSG_DONE) {
          done = true;
          result = m->data.result;
        }
      }
      if (done || enough()) break;
      if (cancel && cancel->load(std::memory_order_relaxed)) {
        return HttpFailure{HttpFailKind::kCancelled, "cancelled"};
      }
      auto now = Clock::now();
      auto next = now + (cancel ? std::chrono::milliseconds(20) : std::chrono::seconds(1));
      if (auto f = check_phase(now, &next)) {
        own_failure = f;
        return f;
      }
      auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(next - now).count();
      curl_multi_poll(multi, nullptr, 0, static_cast<int>(std::clamp<long>(wait, 1, 1000)),
                      nullptr);
    }
    if (done && result != CURLE_OK) return failure();
    return std::nullopt;
  }
};

HttpExchange::~HttpExchange() = default;

std::expected<std::unique_ptr<HttpExchange>, HttpFailure> HttpExchange::start(HttpRequest req) {
  global_init();
  std::unique_ptr<HttpExchange> ex(new HttpExchange());
  ex->impl_ = std::make_unique<Impl>();
  Impl& im = *ex->impl_;
  im.req = std::move(req);
  im.multi = curl_multi_init();
  im.easy = curl_easy_init();
  if (!im.multi || !im.easy)
    return std::unexpected(HttpFailure{HttpFailKind::kTransport, "no HTTP client"});
  CURL* e = im.easy;
  const auto& r = im.req;
  curl_easy_setopt(e, CURLOPT_URL, r.url.c_str());
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, im.errbuf);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Impl::on_header);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &im);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Impl::on_body);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &im);
  curl_easy_setopt(e, CURLOPT_BUFFERSIZE, 512L * 1024);
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  auto setup_ms = std::chrono::duration_cast<std::chrono::milliseconds>(r.limits.setup).count();
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS,
                   static_cast<long>(std::max<long>(1, 2 * setup_ms)));
  for (const auto& h : r.headers) im.headers = curl_slist_append(im.headers, h.c_str());
  if (r.memory_body) {
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE,
                     static_cast<curl_off_t>(r.memory_body->size()));
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, r.memory_body->data());
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, r.method.c_str());
    im.headers = curl_slist_append(im.headers, "Expect:");
    im.headers = curl_slist_append(im.headers, "Content-Type:");
  } else if (r.method == "PUT") {
    curl_easy_setopt(e, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(e, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(r.body_len));
    im.headers = curl_slist_append(im.headers, "Expect:");
  } else if (r.method == "POST") {
    curl_easy_setopt(e, CURLOPT_POST, 1L);
    if (!r.body) {
      curl_easy_setopt(e, CURLOPT_POSTFIELDS, "");
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t{0});
    } else {
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(r.body_len));
    }
    im.headers = curl_slist_append(im.headers, "Expect:");
  } else if (r.method != "GET") {
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, r.method.c_str());
  }
  if (r.body) {
    curl_easy_setopt(e, CURLOPT_READFUNCTION, &Impl::on_upload);
    curl_easy_setopt(e, CURLOPT_READDATA, &im);
  } else if (r.method == "PUT") {
    im.upload_done = true;
  }
  if (r.body && r.body_len == 0) im.upload_done = true;
  if (!r.aws_sigv4.empty()) {
    curl_easy_setopt(e, CURLOPT_AWS_SIGV4, r.aws_sigv4.c_str());
    curl_easy_setopt(e, CURLOPT_USERPWD, r.aws_keys.c_str());
  }
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, im.headers);
  im.started = Clock::now();
  im.last_write = im.upload_done_at = im.started;
  if (im.upload_done) im.upload_done_at = im.started;
  curl_multi_add_handle(im.multi, e);
  // A transfer that ended in a failure after its head arrived (a cut body)
  // reports that failure from read(), after the bytes that did arrive.
  auto f = im.drive([&] { return im.head_done; });
  if (!im.head_done) {
    return std::unexpected(f ? *f : HttpFailure{HttpFailKind::kTransport, "no response head"});
  }
  im.last_read = Clock::now();
  ex->status_ = im.block_status;
  return ex;
}

std::optional<std::string> HttpExchange::header(std::string_view name) const {
  std::optional<std::string> out;
  for (const auto& [k, v] : impl_->head) {
    if (iequals(k, name)) out = v;
  }
  return out;
}

std::optional<uint64_t> HttpExchange::content_length() const {
  if (header("transfer-encoding")) return std::nullopt;
  auto v = header("content-length");
  if (!v) return std::nullopt;
  uint64_t n = 0;
  auto t = trim_ws(*v);
  auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), n);
  if (ec != std::errc{} || p != t.data() + t.size() || t.empty()) return std::nullopt;
  return n;
}

std::expected<size_t, HttpFailure> HttpExchange::read(std::span<uint8_t> out,
                                                      const std::atomic<bool>* cancel) {
  Impl& im = *impl_;
  im.cancel = cancel;
  if (out.empty()) return 0;
  if (im.pending_off == im.pending.size()) {
    im.last_read = Clock::now();  // a stall counts from when the caller waits
    if (auto f = im.drive([&] { return im.pending_off < im.pending.size(); })) {
      return std::unexpected(*f);
    }
  }
  size_t avail = im.pending.size() - im.pending_off;
  size_t n = std::min(avail, out.size());
  if (n) std::memcpy(out.data(), im.pending.data() + im.pending_off, n);
  im.pending_off += n;
  return n;
}

std::expected<std::vector<uint8_t>, HttpFailure> HttpExchange::read_all(uint64_t limit) {
  std::vector<uint8_t> out;
  if (auto n = content_length(); n && *n <= limit) out.reserve(static_cast<size_t>(*n));
  uint8_t buf[65536];
  while (true) {
    auto n = read(buf);
    if (!n) return std::unexpected(n.error());
    if (*n == 0) return out;
    if (out.size() + *n > limit) {
      return std::unexpected(HttpFailure{HttpFailKind::kTransport, "body over its limit"});
    }
    out.insert(out.end(), buf, buf + *n);
  }
}

}  // namespace quorvane::store
