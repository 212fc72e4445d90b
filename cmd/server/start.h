// The command line of velksd-server: start, stop, status, restart, version;
// the start-up sequence, the shutdown on a signal, the server PID file and
// the port wait.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "base/duration.h"
#include "base/result.h"
#include "config/settings.h"

namespace server {

// Run dispatches the command line (the arguments after the program name)
// and gives the exit status.
int Run(const std::vector<std::string>& args);

// cmdStart: the start-up; returns only after a shutdown on a signal (0) or a
// failure (1, or 2 for flags that do not parse).
int cmdStart(const std::vector<std::string>& args);
// startUp is cmdStart with the signal task already in place.
struct shutdownState;
int startUp(const std::vector<std::string>& args, shutdownState& sd);
int cmdStop();
int cmdStatus();

// stopSDServer ends the server named by the PID file and a leftover engine:
// the PID stopped (the engine's when only it ran), -1 for a stale PID file,
// 0 when there was none.
base::Result<int> stopSDServer();

// The server PID file: .velksd-server.pid in VelkSd of the per-user cache
// folder (made when missing), else in the working folder.
std::filesystem::path pidFilePath();
int readPID();
base::Status writePID(int pid);
void removePID();
// serverRunning: the PID names a live velksd-server: a program of that name,
// or this very program file under another name. Any other program under
// that number means the PID file is stale (the number was reused).
bool serverRunning(int pid);

// enginePrograms: the sd-server programs that the settings name, for every
// backend; an engine that runs one of them is ours whatever its name.
std::vector<std::string> enginePrograms(const config::Settings& settings);

// userLogPath: sd-server.log in VelkSd/logs of the per-user cache folder.
base::Result<std::filesystem::path> userLogPath();

// waitPortFree waits until a TCP listener can be opened on the listen
// address, trying every 200 ms until wait has passed.
base::Status waitPortFree(const std::string& bind, const std::string& port, base::Duration wait);
// tryListen opens a listener on the address and closes it at once.
base::Status tryListen(const std::string& host, const std::string& port);

}  // namespace server
