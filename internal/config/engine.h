// The engine programs and their port.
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

}  // namespace config
