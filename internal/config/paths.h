// Install, data and model folders, engine addresses and the .env file.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace config {

namespace fs = std::filesystem;

struct Settings;

// DataDir: the install folder when it is writable and not a managed install,
// else the per-user folder. Probed at every call.
fs::path DataDir(const fs::path& installDir);
fs::path UserSettingsPath(const fs::path& installDir);
fs::path UserProfilesPath(const fs::path& installDir);

// UserDataDir: VelkSd in the per-user cache folder, else .velksd in the home
// folder, else the relative velksd-data. Not created here.
fs::path UserDataDir();

// RedirectWritablePaths moves relative model and output folders into the
// per-user folder when the program cannot write where it runs.
void RedirectWritablePaths(Settings& s);

std::vector<fs::path> ModelSearchDirs(const fs::path& modelsDir);

// FindModelFile gives the first existing path of the name in the search
// folders, else modelsDir joined with the name. A symlink exists only when
// its target does: a dangling one would be handed to the engine as a model. A name that is absolute or
// has a ".." part is never joined onto a folder: the result is then empty,
// which every caller treats as a missing file.
fs::path FindModelFile(const fs::path& modelsDir, const std::string& fileName);
// FindModelFileIn: the same over search folders already listed (by
// ModelSearchDirs of the models folder, their first).
fs::path FindModelFileIn(const std::vector<fs::path>& searchDirs, const std::string& fileName);

// LoraDir is the folder the engine gets as --lora-model-dir: "loras" in the
// models folder. The engine walks that folder on every LoRA listing,
// capabilities call and job; its default, its working folder, is the install
// with every model file, which it would then list as LoRAs.
fs::path LoraDir(const fs::path& modelsDir);
inline constexpr const char* kLoraDirFlag = "--lora-model-dir";

std::string NormalizeServerURL(std::string_view text);
int ServerPortOf(std::string_view text);

// LoadDotEnv sets the variables of a .env file that are unset or empty.
base::Status LoadDotEnv(const fs::path& path);

// Internal, exposed for tests.
bool isManagedInstallDir(const std::string& dir);
bool isInAppBundle(const std::string& path);
bool isWritable(const fs::path& dir);
bool samePath(const std::string& a, const std::string& b);
// cleanPath removes doubled separators, "." and resolvable ".." parts and a
// trailing separator, without touching the file system.
std::string cleanPath(std::string_view p);

}  // namespace config
