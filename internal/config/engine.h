// The engine programs, their port and the engine address file.
#pragma once

#include <filesystem>
#include <string>

#include "base/result.h"
#include "platform/ports.h"

namespace config {

namespace fs = std::filesystem;

// EngineBinary gives the path of name ("sd-server" or "sd-cli") for the
// backend: the Vulkan build lies in the subfolder vulkan of the folder of
// sdBinaryPath, sd-server beside sd-cli. It does not check that it exists.
std::string EngineBinary(const std::string& sdBinaryPath, const std::string& backend, const std::string& name);
// EngineWorkDir: for "vulkan" the folder of the program (made absolute when it
// can be), since that build finds its libraries there; else the empty text,
// meaning the caller's working folder.
std::string EngineWorkDir(const std::string& program, const std::string& backend);
// AbsPath gives the absolute, cleaned form; the empty text stays empty and a
// path that cannot be made absolute stays as given.
std::string AbsPath(const std::string& path);
// exeName gives the path with the platform's executable suffix unless it
// already ends with it (in any case).
std::string exeName(const std::string& path);

// PickEnginePort reserves the preferred port when it is above 0 and free on
// 127.0.0.1, else one the system assigns. Keep the reservation until the
// engine listens: until then nothing else on the machine is given the port.
base::Result<platform::PortReservation> PickEnginePort(int preferred);
bool portFree(int port);

// The engine address file: engine.url in VelkSd of the per-user cache folder,
// else .velksd-engine.url in the working folder. One line: the address.
fs::path EngineURLPath();
// WriteEngineURL replaces the file through a temporary file and a rename, so a
// reader sees the old address, the new one or none, never half of one.
base::Status WriteEngineURL(const std::string& address);
// ReadEngineURL gives the trimmed content, or the empty text.
std::string ReadEngineURL();
// RemoveEngineURL deletes the file; failures are ignored.
void RemoveEngineURL();

}  // namespace config
