/*
 * Runs HTTP requests over libcurl one hop at a time. Stream loops over the hops and gives each one
 * a fresh transfer, which the header, body and progress callbacks share while multi::perform
 * drives the network. The header callback builds the answer, and once its head is complete it is
 * either a redirect, whose body is dropped, or the final answer, whose body goes to the sink.
 * Callbacks can tell libcurl no more than to abort, so they leave the reason in the transfer, and
 * Stream looks there before it trusts the curl code. Do is Stream with a sink that fills a string.
 */
#include "http/client.h"

#include <curl/curl.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "base/duration.h"
#include "base/strings.h"

namespace http {

// ---- Headers ----

void Headers::Add(std::string name, std::string value) {
  fields_.emplace_back(std::move(name), std::move(value));
}

void Headers::Set(std::string name, std::string value) {
  // Del reads the name through a view, so it has to run before Add moves the string away.
  Del(name);
  Add(std::move(name), std::move(value));
}

void Headers::Del(std::string_view name) {
  std::erase_if(fields_, [&](const auto& f) { return base::EqualFold(f.first, name); });
}

std::string Headers::Get(std::string_view name) const {
  for (const auto& [k, v] : fields_) {
    if (base::EqualFold(k, name)) return v;
  }
  return "";
}

std::vector<std::string> Headers::Values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : fields_) {
    if (base::EqualFold(k, name)) out.push_back(v);
  }
  return out;
}

bool Headers::Has(std::string_view name) const {
  for (const auto& f : fields_) {
    if (base::EqualFold(f.first, name)) return true;
  }
  return false;
}

// An absent, unparsable or negative value gives -1, which keeps 0 for an announced empty body. Of
// repeated fields the first counts.
int64_t Response::ContentLength() const {
  if (!Header.Has("Content-Length")) return -1;
  long long n = 0;
  if (!base::ParseInt64(base::TrimSpace(Header.Get("Content-Length")), n) || n < 0) return -1;
  return n;
}

namespace {

using SteadyClock = std::chrono::steady_clock;

// Large reads keep the per-piece overhead (a write and a hash update each)
// small on multi-gigabyte downloads.
constexpr long kBufferSize = 512 * 1024;

void globalInit() {
  static std::once_flag once;
  // Requests may start on several threads at once; call_once makes the others wait until the one
  // initialization is finished.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct urlHandle {
  CURLU* h = curl_url();
  ~urlHandle() { curl_url_cleanup(h); }
  std::string get(CURLUPart part) const {
    char* s = nullptr;
    // A part the URL does not have gives "". The string that libcurl hands out is allocated for
    // the caller and must go back through curl_free.
    if (curl_url_get(h, part, &s, 0) != CURLUE_OK || s == nullptr) return "";
    std::string out(s);
    curl_free(s);
    return out;
  }
};

// Other 3xx codes, such as 304, are not redirects here and reach the caller as final answers.
bool isRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// transfer is the state of one hop while libcurl runs it.
struct transfer {
  // The three pointers are borrowed from the Stream call, whose objects outlive the hop.
  const Request* req = nullptr;
  const BodySink* sink = nullptr;
  std::vector<Response>* chain = nullptr;
  std::stop_token stop;
  Response resp;
  bool headDone = false;
  bool deliver = false;  // the final answer: its body goes to the sink
  // Holds the sink's own error, since a callback's return value can carry none to the caller.
  std::optional<base::Error> sinkErr;
  bool canceled = false;
  bool stalled = false;
  // Start of the current stall window; windowBytes is the byte count at that moment.
  SteadyClock::time_point windowStart = SteadyClock::now();
  curl_off_t windowBytes = 0;
};

void headComplete(transfer& t) {
  t.headDone = true;
  // A redirect status without a Location cannot be followed, so it is delivered as the final
  // answer.
  bool follow = t.req->FollowRedirects && isRedirect(t.resp.Status) && !t.resp.Header.Get("Location").empty();
  if (follow) return;
  t.deliver = true;
  // The chain moves in before OnResponse runs, so the sink can already read the earlier answers.
  // Stream does not need the chain after this, because a delivered answer ends its loop.
  t.resp.Previous = std::move(*t.chain);
  if (t.sink->OnResponse) {
    if (auto st = t.sink->OnResponse(t.resp); !st) t.sinkErr = st.error();
  }
}

// libcurl calls this for each header line, the status line and the closing blank line included.
// The data has no terminating zero, hence the view with a length. Any return value other than
// total makes libcurl abort the transfer.
size_t onHeader(char* data, size_t size, size_t n, void* userdata) {
  auto& t = *static_cast<transfer*>(userdata);
  size_t total = size * n;
  std::string_view line(data, total);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
    line.remove_suffix(1);
  if (base::StartsWith(line, "HTTP/")) {
    // A new answer begins (after a 1xx one, or the first).
    t.resp.Header = Headers();
    t.resp.Status = 0;
    t.headDone = false;
    auto sp = line.find(' ');
    if (sp != std::string_view::npos) {
      // For "HTTP/1.1 302 Found" the space is at 8 and the three characters from 9 are "302". A
      // code that does not parse leaves the status at 0.
      std::string_view code = line.substr(sp + 1, 3);
      long long v = 0;
      if (base::ParseInt64(code, v)) t.resp.Status = static_cast<int>(v);
    }
    return total;
  }
  if (line.empty()) {
    // This blank line closes an interim head only; the real answer follows with its own status
    // line, so nothing is delivered yet.
    if (t.resp.Status >= 100 && t.resp.Status < 200) return total;
    headComplete(t);
    return t.sinkErr ? 0 : total;
  }
  if (line[0] == ' ' || line[0] == '\t') return total;  // obsolete line folding: not a field of its own
  auto colon = line.find(':');
  if (colon == std::string_view::npos) return total;
  t.resp.Header.Add(std::string(line.substr(0, colon)), std::string(base::TrimSpace(line.substr(colon + 1))));
  return total;
}

size_t onBody(char* data, size_t size, size_t n, void* userdata) {
  auto& t = *static_cast<transfer*>(userdata);
  size_t total = size * n;
  // Reporting the bytes as taken lets the redirect answer run to its end; a smaller number would
  // fail the hop.
  if (!t.deliver) return total;  // the body of a redirect answer
  if (t.sink->OnData) {
    if (auto st = t.sink->OnData(std::string_view(data, total)); !st) {
      t.sinkErr = st.error();
      return 0;
    }
  }
  return total;
}

// A nonzero return ends the transfer with CURLE_ABORTED_BY_CALLBACK for both reasons below; the
// canceled and stalled flags let curlError tell them apart.
int onProgress(void* userdata, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t ulnow) {
  auto& t = *static_cast<transfer*>(userdata);
  if (t.stop.stop_requested()) {
    t.canceled = true;
    return 1;
  }
  const Request& r = *t.req;
  if (r.LowSpeedLimit > 0 && r.LowSpeedTime.count() > 0) {
    auto now = SteadyClock::now();
    curl_off_t bytes = dlnow + ulnow;
    // A limit of 1024 bytes/s over 300 ms needs 307.2 bytes per window. As soon as they have
    // arrived a new window starts, so a steady transfer keeps pushing the start forward; if 300 ms
    // pass first, the transfer counts as stalled. Uploaded bytes count too, so sending a large
    // body is not mistaken for silence.
    double needed = static_cast<double>(r.LowSpeedLimit) * std::chrono::duration<double>(r.LowSpeedTime).count();
    if (static_cast<double>(bytes - t.windowBytes) >= needed) {
      t.windowStart = now;
      t.windowBytes = bytes;
    } else if (now - t.windowStart >= r.LowSpeedTime) {
      t.stalled = true;
      return 1;
    }
  }
  return 0;
}

// multi runs the hops of one request on a multi handle, so that a stop
// request wakes the wait for the network at once rather than at libcurl's
// next progress call (up to a second on a silent connection). The handle
// keeps the connections for the next hop.
class multi {
 public:
  // The stop callback may run on the thread that requests the stop, which is allowed because
  // curl_multi_wakeup may be called from another thread. If the stop came earlier, the callback
  // runs right here, so m_ must already be set.
  explicit multi(std::stop_token stop)
      : m_(curl_multi_init(), curl_multi_cleanup), wake_(stop, [this] {
          if (m_) curl_multi_wakeup(m_.get());
        }) {}
  multi(const multi&) = delete;
  multi& operator=(const multi&) = delete;

  // perform runs one transfer to its end, like curl_easy_perform.
  CURLcode perform(CURL* c, transfer& t) {
    if (!m_) return CURLE_OUT_OF_MEMORY;
    if (curl_multi_add_handle(m_.get(), c) != CURLM_OK) return CURLE_FAILED_INIT;
    CURLcode rc = run(t);
    // The easy handle is detached on success and failure alike, so that Stream can reset it and
    // add it again for the next hop.
    curl_multi_remove_handle(m_.get(), c);
    return rc;
  }

 private:
  CURLcode run(transfer& t) {
    // The stall check lives in the progress callback, which libcurl calls
    // only from perform: poll often enough for a short stall limit.
    int pollMs = 1000;
    if (t.req->LowSpeedTime.count() > 0) {
      // A quarter of the limit, within 5 to 1000 ms: 300 ms gives a poll every 75 ms, 10 s gives
      // 1000.
      pollMs = static_cast<int>(std::clamp<int64_t>(t.req->LowSpeedTime.count() / 4, 5, 1000));
    }
    while (true) {
      int running = 0;
      if (curl_multi_perform(m_.get(), &running) != CURLM_OK) return CURLE_FAILED_INIT;
      // No running transfer means this one has ended; its result is then in the message queue. An
      // end without a DONE message is reported as a failure, not as success.
      if (running == 0) {
        int left = 0;
        while (CURLMsg* msg = curl_multi_info_read(m_.get(), &left)) {
          if (msg->msg == CURLMSG_DONE) return msg->data.result;
        }
        return CURLE_FAILED_INIT;
      }
      // A wakeup only ends the poll below. The flag is tested after the next perform, so a
      // transfer that finished in that same round still returns its result.
      if (t.stop.stop_requested()) {
        t.canceled = true;
        return CURLE_ABORTED_BY_CALLBACK;
      }
      if (curl_multi_poll(m_.get(), nullptr, 0, pollMs, nullptr) != CURLM_OK) return CURLE_FAILED_INIT;
    }
  }

  std::unique_ptr<CURLM, CURLMcode (*)(CURLM*)> m_;
  std::stop_callback<std::function<void()>> wake_;  // after m_, so it is gone before the cleanup
};

struct slist {
  curl_slist* l = nullptr;
  ~slist() { curl_slist_free_all(l); }
  void add(const std::string& s) {
    // A failed append returns null and leaves the old list intact, so l keeps owning it.
    if (curl_slist* n = curl_slist_append(l, s.c_str())) l = n;
  }
};

std::string noProxyList(const Request& req) {
  std::string list = "localhost,127.0.0.1,::1";
  for (const std::string& r : req.Resolve) {
    std::string host = r.substr(0, r.find(':'));
    if (!host.empty() && host[0] == '+') host.erase(0, 1);
    if (!host.empty()) list += "," + host;
  }
  return list;
}

// The flags are tested first because libcurl's text for an aborted callback names neither cause.
// Otherwise the detailed error buffer wins over the general text for the code.
// CURLE_OPERATION_TIMEDOUT covers the connect limit as well as the total one.
base::Error curlError(CURLcode rc, const transfer& t, const char* errbuf, const Request& req) {
  if (rc == CURLE_ABORTED_BY_CALLBACK && t.canceled) return base::Error("context canceled", base::ErrorKind::Canceled);
  if (rc == CURLE_ABORTED_BY_CALLBACK && t.stalled) {
    return base::KindErrorf(base::ErrorKind::Timeout, "transfer stalled: less than {} bytes/s for {}",
                            req.LowSpeedLimit, base::FormatDuration(req.LowSpeedTime));
  }
  std::string msg = errbuf[0] != '\0' ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
  while (!msg.empty() && (msg.back() == '\n' || msg.back() == '\r'))
    msg.pop_back();
  auto kind = rc == CURLE_OPERATION_TIMEDOUT ? base::ErrorKind::Timeout : base::ErrorKind::Generic;
  return base::Error(msg, kind);
}

}  // namespace

base::Result<urlParts> parseURL(std::string_view url) {
  urlHandle u;
  // CURLU_NON_SUPPORT_SCHEME lets libcurl parse schemes it does not know, so that they reach the
  // check below and get its message and the Invalid kind.
  CURLUcode rc = curl_url_set(u.h, CURLUPART_URL, std::string(url).c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc != CURLUE_OK) return base::Errorf("invalid URL {}: {}", base::Quote(url), curl_url_strerror(rc));
  urlParts p{base::ToLower(u.get(CURLUPART_SCHEME)), base::ToLower(u.get(CURLUPART_HOST))};
  if (p.scheme != "http" && p.scheme != "https") {
    return base::KindErrorf(base::ErrorKind::Invalid, "unsupported protocol scheme {}", base::Quote(p.scheme));
  }
  return p;
}

base::Result<std::string> resolveURL(std::string_view base, std::string_view ref) {
  urlHandle u;
  CURLUcode rc = curl_url_set(u.h, CURLUPART_URL, std::string(base).c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc == CURLUE_OK) rc = curl_url_set(u.h, CURLUPART_URL, std::string(ref).c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc != CURLUE_OK) return base::Errorf("invalid redirect location {}: {}", base::Quote(ref), curl_url_strerror(rc));
  return u.get(CURLUPART_URL);
}

bool ForwardAuthorization(std::string_view first, std::string_view target, bool httpsOnly) {
  auto f = parseURL(first);
  auto t = parseURL(target);
  // In doubt the answer is no. Without the test for an empty host, the suffix would shrink to "."
  // and match a host that ends in a dot. Ports are not compared.
  if (!f || !t || f->host.empty()) return false;
  if (httpsOnly && t->scheme != "https") return false;
  return t->host == f->host || base::EndsWith(t->host, "." + f->host);
}

base::Result<Response> Stream(const Request& req, const BodySink& sink, std::stop_token stop) {
  globalInit();
  std::unique_ptr<CURL, void (*)(CURL*)> h(curl_easy_init(), curl_easy_cleanup);
  if (!h) return base::Error("curl_easy_init failed");

  std::vector<Response> chain;
  std::string url = req.URL;
  std::string method = req.Method.empty() ? "GET" : req.Method;
  bool withBody = !req.Body.empty() || method == "POST";
  Headers header = req.Header;
  std::optional<SteadyClock::time_point> deadline;
  // One deadline serves all hops: with a Timeout of 300 ms and 120 ms spent on the first hop, the
  // second gets about 180 ms.
  if (req.Timeout.count() > 0) deadline = SteadyClock::now() + req.Timeout;
  std::string noProxy = noProxyList(req);
  multi runner(stop);

  while (true) {
    if (stop.stop_requested()) return base::Error("context canceled", base::ErrorKind::Canceled);
    // Checked again on each hop, so a redirect to a scheme such as file is refused before anything
    // is sent.
    if (auto p = parseURL(url); !p) return p.error();

    CURL* c = h.get();
    curl_easy_reset(c);  // keeps the connection cache for the next hop
    char errbuf[CURL_ERROR_SIZE] = {0};
    transfer t;
    t.req = &req;
    t.sink = &sink;
    t.chain = &chain;
    t.stop = stop;
    t.resp.URL = url;

    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
    // Keeps libcurl from using signals for its time-outs, which would disturb a program with
    // several threads.
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    // Redirects are left to the loop below, which keeps the answers and decides about
    // Authorization and the method.
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(c, CURLOPT_NOPROXY, noProxy.c_str());
    // A proxy's answer to CONNECT would otherwise pass through onHeader like an answer of the
    // server.
    curl_easy_setopt(c, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    curl_easy_setopt(c, CURLOPT_BUFFERSIZE, kBufferSize);
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, onHeader);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, onBody);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
    // Without this libcurl does not call onProgress, and the stall check depends on it.
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, onProgress);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);
    if (req.ConnectTimeout.count() > 0) {
      curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(req.ConnectTimeout.count()));
    }
    if (deadline) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - SteadyClock::now());
      // libcurl reads a time-out of 0 as no limit, so a spent deadline has to end the request
      // here.
      if (left.count() <= 0) return base::Error("request timed out", base::ErrorKind::Timeout);
      curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(left.count()));
    }
    slist resolve;
    for (const std::string& r : req.Resolve)
      resolve.add(r);
    if (resolve.l) curl_easy_setopt(c, CURLOPT_RESOLVE, resolve.l);

    if (method == "HEAD") {
      curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
    } else if (withBody) {
      // libcurl does not copy the body; req.Body stays alive and unchanged for the call. The
      // explicit size lets it contain zero bytes and gives an empty POST a length of 0.
      curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.Body.size()));
      curl_easy_setopt(c, CURLOPT_POSTFIELDS, req.Body.data());
      // POSTFIELDS makes the request a POST; this changes only the method word, as for PUT with a
      // body.
      if (method != "POST") curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
    } else if (method == "GET") {
      curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
    } else {
      curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
    }

    slist headers;
    for (const auto& [name, value] : header.All()) {
      // Compared with the first address, not the previous hop, so a chain that leaves the host and
      // returns carries the header again.
      if (base::EqualFold(name, "Authorization") && !ForwardAuthorization(req.URL, url, req.AuthorizationHTTPSOnly)) {
        continue;
      }
      // libcurl sends a field with an empty value only in the "Name;" form.
      headers.add(value.empty() ? name + ";" : name + ": " + value);
    }
    if (withBody) {
      // No "100-continue" round trip on large bodies, and no form type that
      // the caller did not ask for.
      if (!header.Has("Expect")) headers.add("Expect:");
      // In libcurl's list "Name:" with nothing after it removes a header that libcurl would add
      // itself, unlike the "Name;" form above.
      if (!header.Has("Content-Type")) headers.add("Content-Type:");
    }
    if (headers.l) curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.l);

    CURLcode rc = runner.perform(c, t);
    // Before rc, because an abort by the sink shows there as a mere write error.
    if (t.sinkErr) return *t.sinkErr;
    if (rc != CURLE_OK) return curlError(rc, t, errbuf, req);
    if (!t.headDone) return base::Error("no response from " + url);
    if (t.deliver) return std::move(t.resp);

    // A redirect to follow.
    if (static_cast<int>(chain.size()) >= req.MaxRedirects) {
      // The chain holds the redirects already followed: with a limit of 10, the eleventh redirect
      // ends here.
      return base::Errorf("stopped after {} redirects", req.MaxRedirects);
    }
    auto next = resolveURL(url, t.resp.Header.Get("Location"));
    if (!next) return next.error();
    int status = t.resp.Status;
    // A 303 changes any method but HEAD, so a PUT becomes a GET too, while 301 and 302 change only
    // POST. After 307 and 308 the method stays and the same req.Body is sent again.
    if ((status == 303 && method != "HEAD") || ((status == 301 || status == 302) && method == "POST")) {
      // Browsers and other clients turn these into a GET without body.
      method = "GET";
      withBody = false;
      // Left in place, these would describe a body that is no longer sent. They are removed from
      // the copy, so the caller's request stays as it was.
      header.Del("Content-Type");
      header.Del("Content-Length");
    }
    chain.push_back(std::move(t.resp));
    url = *next;
  }
}

base::Result<Response> Do(const Request& req, std::stop_token stop) {
  std::string body;
  BodySink sink;
  // Capturing body by reference works because Stream returns only after the last callback. On an
  // error the part collected so far is dropped.
  sink.OnData = [&body](std::string_view piece) {
    body.append(piece);
    return base::Ok();
  };
  auto resp = Stream(req, sink, std::move(stop));
  if (!resp) return resp.error();
  resp->Body = std::move(body);
  return resp;
}

}  // namespace http
