// Handlers of the image and video routes. The HTTP front reads every request
// body raw (within the route's size limit) into req.Body before a handler
// runs, multipart bodies included, so handlers can forward bodies byte for
// byte and parse multipart themselves. A body over the route's limit is not
// read: the handler runs with an empty body and req.BodyTooLarge set
// (http/server.h), answers as it sees fit, and the connection is closed
// afterwards. req.Path is cleaned; the peer is req.RemoteAddr(); req.Stop
// stops when the client hangs up.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>

#include "config/models.h"
#include "engine/engine.h"
#include "http/server.h"
#include "requestlog.h"

namespace server {

using Handler = http::Handler;

// POST /v1/images/generations (OPTIONS for CORS).
Handler handleOpenAIGenerations(engine::EngineLike& engine, const config::Model& model, std::filesystem::path outputDir,
                                RequestLog* log, RequestArchive* archive);
// GET /v1/models (OPTIONS for CORS).
Handler handleOpenAIModels(std::string modelID, std::chrono::system_clock::time_point started);
// POST /v1/images/edits; other methods and forwarded edits go to proxy.
Handler handleOpenAIEdits(Handler proxy, const config::Model& model, Handler generations);
// POST /sdcpp/v1/vid_gen (OPTIONS for CORS).
Handler handleVideoJobs(const config::Model& model, engine::EngineLike& engine, RequestLog* log);

// Largest request bodies the image routes (and the engine pass-through)
// accept; the video job route's limit.
inline constexpr size_t kMaxImageBody = 256u << 20;
inline constexpr size_t kMaxVideoBody = 64u << 20;

}  // namespace server
