// Shared pieces of the runner tests: a console that keeps what a runner
// writes, the shipped catalogue, and checks of written images.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>

#include "base/files.h"
#include "config/models.h"
#include "fake_common.h"
#include "runner/runner.h"
#include "testutil/testutil.h"

namespace runner::testing {

struct Captured {
  std::string out, err;
};

// CapturingConsole keeps both streams and names files with a fixed second.
inline Console CapturingConsole(std::shared_ptr<Captured> c, long long unixNow = 1700000000) {
  Console con;
  con.Out = [c](std::string_view s) { c->out += s; };
  con.Err = [c](std::string_view s) { c->err += s; };
  con.UnixNow = [unixNow] { return unixNow; };
  return con;
}

// CatalogueModel gives an entry of the shipped config/models.json.
inline config::Model CatalogueModel(const std::string& id) {
  auto cfg = config::LoadModels((testutil::SourceDir() / "config" / "models.json").string());
  EXPECT_TRUE(cfg.has_value()) << (cfg ? "" : cfg.error().message());
  if (cfg) {
    for (const config::Model& m : cfg->Models) {
      if (m.ID == id) return m;
    }
  }
  ADD_FAILURE() << "no catalogue model " << id;
  return {};
}

// IsMarkedPNG: a PNG that decodes and carries the provenance chunks.
inline ::testing::AssertionResult IsMarkedPNG(const std::string& data, const std::string& modelID) {
  int w = 0, h = 0;
  if (!fake::DecodePNG(data, w, h)) return ::testing::AssertionFailure() << "not a PNG that decodes";
  if (data.find("XML:com.adobe.xmp") == std::string::npos) return ::testing::AssertionFailure() << "no XMP packet";
  if (data.find("<Iptc4xmpExt:AISystemUsed>" + modelID + "<") == std::string::npos) {
    return ::testing::AssertionFailure() << "AI system is not " << modelID;
  }
  return ::testing::AssertionSuccess();
}

}  // namespace runner::testing
