// Request builders shared by the package's tests.
#pragma once

#include <string>

#include "http/client.h"

namespace http::testing {

// Get: a GET request for the address.
inline Request Get(std::string url) {
  Request r;
  r.URL = std::move(url);
  return r;
}

}  // namespace http::testing
