// A WebDriver client for the window tests: WebKitWebDriver starts the
// program as its browser, and the test drives the page inside the real
// window through the driver's W3C protocol.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "platform/process.h"

namespace gui::window::xtest {

class WebDriver {
 public:
  // Start runs WebKitWebDriver on a free loopback port, its output (and that
  // of the program it starts, which inherits it) into the file. An error
  // when the driver is not installed or does not answer.
  static base::Result<std::unique_ptr<WebDriver>> Start(const std::filesystem::path& output);
  ~WebDriver();

  // NewSession starts the program as the session's browser; the program
  // inherits the test's environment.
  base::Status NewSession(const std::string& binary, const std::vector<std::string>& args = {});
  // EndSession ends the session; the driver ends a program still running.
  void EndSession();

  // Find gives the first element matching the XPath expression.
  base::Result<std::string> Find(const std::string& xpath);
  base::Status Click(const std::string& element);
  base::Status Clear(const std::string& element);
  base::Status Type(const std::string& element, const std::string& text);
  // Script runs a function body in the page and gives what it returns.
  base::Result<base::Json> Script(const std::string& body, base::Json args = base::Json::array());
  // ScriptAsync runs a function body that ends by calling its last argument
  // with the result.
  base::Result<base::Json> ScriptAsync(const std::string& body, base::Json args = base::Json::array());
  // Screenshot gives the PNG of the page as the web view paints it.
  base::Result<std::string> Screenshot();

 private:
  explicit WebDriver(std::unique_ptr<platform::Process> p, int port) : proc_(std::move(p)), port_(port) {}
  base::Result<base::Json> command(const std::string& method, const std::string& path, const base::Json& body);
  std::unique_ptr<platform::Process> proc_;
  int port_;
  std::string session_;
};

}  // namespace gui::window::xtest
