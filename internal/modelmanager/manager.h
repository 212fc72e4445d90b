// The model manager: the catalogue, settings and profiles behind one object;
// finds models, chooses the active profile and downloads a model's missing
// component files, refusing models with licence terms until they were
// accepted.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/result.h"
#include "config/models.h"
#include "config/settings.h"
#include "modelmanager/status.h"
#include "progress/progress.h"

namespace modelmanager {

// LicenseError is the detail of a download that needs the user's acceptance
// first: err.As<LicenseError>() finds it, also in a wrapped error.
struct LicenseError : base::ErrorDetail {
  std::string Model;
  config::License License;
};
// NewLicenseError: "<model> requires accepting the <licence name>".
base::Error NewLicenseError(const config::Model& m);

// component is one file of a model in its fixed role order.
struct component {
  std::string fileName;
  std::string url;
  std::string role;
};
std::vector<component> componentsOf(const config::Model& m);

class Manager {
 public:
  // New loads the catalogue, settings and profiles (with their overlays);
  // the active profile is the settings' active_profile, else "cpu-only".
  static base::Result<Manager> New(const std::string& cfgPath, const std::string& settingsPath,
                                   const std::string& profilesPath);

  // Find gives the catalogue entry with exactly this id, enabled or not.
  base::Result<const config::Model*> Find(const std::string& id) const;
  // Download fetches every missing component file of the model.
  base::Status Download(const std::string& id);
  // CheckFileNames refuses a model whose catalogue names a component file
  // outside the models folder (absolute, or with a ".." part), with the
  // message a download of it gives, less the word "downloading".
  base::Status CheckFileNames(const config::Model& m) const;

  // SetProfile makes the profile active; an unknown id leaves it as it was.
  base::Status SetProfile(const std::string& id);
  // SetProfileAuto picks the profile that fits the hardware; it gives the
  // chosen id, or "" when none fits (the active profile stays).
  std::string SetProfileAuto(const std::string& engineDir);

  void WithProgress(std::shared_ptr<progress::Reporter> reporter) { reporter_ = std::move(reporter); }
  // Settings is the loaded record itself: callers may change it (models_dir)
  // and downloads read it afresh.
  config::Settings& Settings() { return settings_; }
  const config::Profile& Profile() const { return profiles_.Profiles[profile_]; }
  std::vector<const config::Model*> All() const;
  std::vector<const config::Model*> Enabled() const;
  // AcceptLicense records the user's consent for this manager only.
  void AcceptLicense() { acceptLicense_ = true; }

  // The models tool's operations (status.cc, catalogue_edit.cc).
  // DownloadEnabled fetches the missing files of every enabled model in
  // catalogue order; the first failure ends it.
  base::Status DownloadEnabled();
  // Status gives which component files of the model can be found.
  base::Result<ModelStatus> Status(const std::string& id) const;
  ModelStatus statusOf(const config::Model& m) const;
  // SetEnabled switches the model's enabled flag and writes it back into the
  // catalogue file; a flag that already has the value is an error.
  base::Status SetEnabled(const std::string& id, bool on);
  // persist writes the model's loaded enabled value into the catalogue file,
  // changing nothing else in it.
  base::Status persist(const std::string& id);

  // Internal, exposed for the models tool and tests.
  base::Result<const config::Model*> findAny(const std::string& id) const;
  base::Status downloadComponents(const config::Model& m);
  const std::string& cfgPath() const { return cfgPath_; }

 private:
  Manager() = default;

  config::ModelsConfig cfg_;
  config::Settings settings_;
  config::ProfilesConfig profiles_;
  size_t profile_ = 0;  // index of the active profile in profiles_
  std::string cfgPath_;
  std::shared_ptr<progress::Reporter> reporter_ = std::make_shared<progress::Noop>();
  bool acceptLicense_ = false;
};

}  // namespace modelmanager
