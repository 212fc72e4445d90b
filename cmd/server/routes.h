// Handlers of the image and video routes. The HTTP front reads every request
// body raw (within the route's size limit) into req.body before a handler
// runs, multipart bodies included, so handlers can forward bodies byte for
// byte and parse multipart themselves. A body over the route's limit is not
// read: the handler runs with an empty body and http::BodyTooLarge(req) true
// (http/server.h), answers as it sees fit, and the connection is closed
// afterwards. req.path is cleaned; the peer is http::PeerAddress(req).
#pragma once

#include <httplib.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>

#include "config/models.h"
#include "engine_like.h"
#include "requestlog.h"

namespace server {

using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

// POST /v1/images/generations (OPTIONS for CORS).
Handler handleOpenAIGenerations(EngineLike& engine, const config::Model& model, std::filesystem::path outputDir,
                                RequestLog* log, RequestArchive* archive);
// GET /v1/models (OPTIONS for CORS).
Handler handleOpenAIModels(std::string modelID, std::chrono::system_clock::time_point started);
// POST /v1/images/edits; other methods and forwarded edits go to proxy.
Handler handleOpenAIEdits(Handler proxy, const config::Model& model, Handler generations);
// POST /sdcpp/v1/vid_gen (OPTIONS for CORS).
Handler handleVideoJobs(const config::Model& model, EngineLike& engine, RequestLog* log);

// Largest request bodies the image routes (and the engine pass-through)
// accept; the video job route's limit.
inline constexpr size_t kMaxImageBody = 256u << 20;
inline constexpr size_t kMaxVideoBody = 64u << 20;

}  // namespace server
