// The engine pass-through and the server's own engine routes.
#pragma once

#include <string>

#include "engine/engine.h"
#include "http/mux.h"
#include "http/proxy.h"

namespace server {

// proxyToEngine passes every request to sd-server while holding the engine
// (loading it when unloaded) and marks the media in its JSON answers. A
// client that hangs up (req.Stop) while the model loads gives up its turn.
http::Handler proxyToEngine(engine::EngineLike& engine, std::string modelID);
// acquireFor acquires the engine for a request: a request whose client hung
// up (stop) while it waited for its turn gives the engine back at once.
base::Result<engine::Acquired> acquireFor(engine::EngineLike& engine, std::stop_token stop);
// marksAnswer: only status 200 with a JSON type is read and marked.
bool marksAnswer(int status, const std::string& contentType);
// markResponse is the proxy's answer hook: provenance marks in the images of
// a JSON answer, composite for edits; the length is set anew.
base::Status markResponse(http::ProxyAnswer& answer, const std::string& modelID);

// /velksd/status: the engine's state as JSON, for any method.
http::Handler handleEngineStatus(engine::EngineLike& engine);
// /velksd/unload: POST unloads an idle model now; 409 while a request runs.
http::Handler handleEngineUnload(engine::EngineLike& engine);

}  // namespace server
