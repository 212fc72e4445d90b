// The calls the panel makes to the management server's own routes, the port
// they go to, and the client addresses shown for it.
#include "server_calls.h"

#include "app.h"
#include "base/strings.h"
#include "http/client.h"
#include "netaddr/netaddr.h"

namespace gui {

void ReadFields(base::JsonReader& r, EngineStatus& v) {
  r.Field("state", v.State);
  r.Field("keep_alive", v.KeepAlive);
  r.Field("unload_in", v.UnloadIn);
  r.Field("active", v.Active);
  r.Field("last_error", v.LastError);
  r.Field("pid", v.PID);
}

base::Json ToJSON(const EngineStatus& v) {
  using base::Put;
  base::Json j = base::Json::object();
  Put(j, "state", v.State);
  Put(j, "keep_alive", v.KeepAlive);
  Put(j, "unload_in", v.UnloadIn);
  Put(j, "active", v.Active);
  base::PutOmit(j, "last_error", v.LastError);
  Put(j, "pid", v.PID);
  return j;
}

namespace {

struct modelList {
  struct item {
    std::string id;
  };
  std::vector<item> data;
};
void ReadFields(base::JsonReader& r, modelList::item& v) {
  r.Field("id", v.id);
}
void ReadFields(base::JsonReader& r, modelList& v) {
  r.Field("data", v.data);
}

base::Result<http::Response> callServer(const std::string& method, int port, const std::string& path,
                                        std::chrono::milliseconds limit, std::stop_token stop = {}) {
  http::Request req;
  req.Method = method;
  req.URL = "http://127.0.0.1:" + std::to_string(port) + path;
  req.Timeout = limit;
  req.FollowRedirects = false;
  return http::Do(req, stop);
}

EngineStatus engineStatus(int port, std::chrono::milliseconds limit, std::stop_token stop) {
  auto r = callServer("GET", port, "/velksd/status", limit, stop);
  if (!r || r->Status != 200) return {};
  EngineStatus s;
  // Fields the answer does not fill stay zero.
  (void)base::DecodeRecord(std::string_view(r->Body), s, "EngineStatus");
  return s;
}

}  // namespace

ProxyProbe App::proxyModel(int port) {
  if (port <= 0) port = netaddr::kDefaultPort;
  auto r = callServer("GET", port, "/v1/models", serverCallLimits_.Probe);
  if (!r) return {};
  modelList list;
  // A body that does not decode still tells that a server answered.
  (void)base::DecodeRecord(std::string_view(r->Body), list, "modelList");
  return {list.data.empty() ? "" : list.data.front().id, r->Status == 200};
}

int App::serverPort() {
  if (int p = lastStartPort(); p != 0) return p;
  if (auto s = GetSettings(); s && s->ServerPort > 0) return s->ServerPort;
  return netaddr::kDefaultPort;
}

EngineStatus App::GetEngineStatus() {
  return engineStatus(serverPort(), serverCallLimits_.Status, {});
}

std::function<int(std::stop_token)> App::watchUsage() {
  // A server slow to answer must not hold the end of a job.
  return [this](std::stop_token stop) {
    return static_cast<int>(engineStatus(serverPort(), serverCallLimits_.Status, stop).PID);
  };
}

base::Status App::UnloadModel() {
  auto r = callServer("POST", serverPort(), "/velksd/unload", serverCallLimits_.Unload);
  if (!r) return r.error();
  if (r->Status == 200) return base::Ok();
  return base::Errorf("entladen nicht moeglich: {}", base::TrimSpace(r->Body));
}

std::vector<netaddr::ClientURL> App::GetClientURLs(int port, bool bindAll) {
  return netaddr::ClientURLs(port, bindAll);
}

}  // namespace gui
