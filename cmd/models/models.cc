/*
 * Runs one command of the model catalogue tool and gives its exit status. Run answers the version
 * itself, loads .env and the manager, then passes the remaining arguments to the function of the
 * command. Those functions share a pattern: build a flag set that writes to io.err, parse, call
 * the manager, and turn a failure into a message and status 1.
 */
#include "models.h"

#include <fmt/format.h>

#include <memory>
#include <optional>

#include "base/flags.h"
#include "base/strings.h"
#include "config/paths.h"
#include "modelmanager/manager.h"
#include "table.h"
#include "version/version.h"

namespace modelstool {

namespace {

using modelmanager::Manager;

// Ends without a line break; Run adds it when printing.
const char* const kUsage =
    "Usage: models <command> [arguments]\n"
    "\n"
    "Commands:\n"
    "  list                  List all models with enabled status and size\n"
    "  download <id>         Download all files for a model (by ID)\n"
    "  download --all        Download all enabled models\n"
    "  enable  <id>          Enable a model (persists to models.json)\n"
    "  disable <id>          Disable a model (persists to models.json)\n"
    "  --version             Print the version and exit";

// fatalf reports a failed command; the caller returns its status.
template <typename... Args>
int fatalf(const Console& io, fmt::format_string<Args...> f, Args&&... args) {
  io.err("error: " + fmt::format(f, std::forward<Args>(args)...) + "\n");
  return 1;
}

// parseFlags gives the exit status when the arguments end the command (a
// help request or a flag that does not parse).
std::optional<int> parseFlags(base::FlagSet& fs, const std::vector<std::string>& args) {
  auto outcome = fs.Parse(args);
  // No value means that the command goes on. Otherwise the caller returns the status at once, as
  // the flag set has ended the command.
  if (outcome == base::FlagSet::Outcome::Ok) return std::nullopt;
  return base::ExitStatus(outcome);
}

// requireArg gives the first positional argument; without one it shows the
// command's usage and the caller ends with status 1.
std::optional<std::string> requireArg(const base::FlagSet& fs) {
  // Only meaningful after parsing, which separates the flags from the positional arguments.
  // Arguments after the first are not looked at.
  if (fs.Args().empty()) {
    if (fs.Usage) fs.Usage();
    return std::nullopt;
  }
  return fs.Args().front();
}

std::string repeat(std::string_view s, int n) {
  std::string out;
  // Works on strings rather than characters because "─" takes three bytes in UTF-8. A count of
  // zero or less gives the empty string.
  for (int i = 0; i < n; i++)
    out += s;
  return out;
}

int runList(Manager& m, const std::vector<std::string>& args, const Console& io) {
  base::FlagSet fs("list");
  fs.SetOutput(io.err);
  bool enabledOnly = false;
  fs.Bool("enabled", &enabledOnly, false, "Show only enabled models");
  if (auto status = parseFlags(fs, args)) return *status;

  auto models = enabledOnly ? m.Enabled() : m.All();
  // An empty list is a normal answer with status 0, not an error.
  if (models.empty()) {
    io.out("No models found.\n");
    return 0;
  }
  Table t(2);
  t.Line("ID\tEN\tGB\tFILES\tNAME");
  // The rules also set the least width of each padded column. With a padding of 2, an ID of 10
  // characters is followed by 30 + 2 - 10 = 22 spaces; a longer ID than 30 widens the column.
  t.Line(base::Join({repeat("─", 30), repeat("─", 2), repeat("─", 5), repeat("─", 6), repeat("─", 32)}, "\t"));
  for (const config::Model* model : models) {
    // The cells must keep the order of the heading. A model whose status cannot be found still
    // gets its row, with "?" for the files.
    t.Line(fmt::format("{}\t{}\t{}\t{}\t{}", model->ID, model->Enabled ? "✓" : " ", sizeCell(model->SizeGB),
                       filesCell(m.Status(model->ID)), model->Name));
  }
  io.out(t.String());
  return 0;
}

int downloadFailed(const base::Error& err, const Console& io) {
  // A missing licence acceptance is told apart from other failures so that the terms and the way
  // to accept them can be shown. If there is no English text, its place stays empty and the URL is
  // still printed.
  if (const auto* lic = err.As<modelmanager::LicenseError>()) {
    auto en = lic->License.Text.find("en");
    return fatalf(io,
                  "{}.\n\n{}\n\n{}\n\nTo accept it, run the command again with --accept-license before the model ID.",
                  err.message(), en != lic->License.Text.end() ? en->second : "", lic->License.URL);
  }
  // The message is passed as an argument, not as the format, so braces in it are printed as they
  // are.
  return fatalf(io, "{}", err.message());
}

int runDownload(Manager& m, const std::vector<std::string>& args, const Console& io) {
  base::FlagSet fs("download");
  fs.SetOutput(io.err);
  bool all = false;
  bool acceptLicense = false;
  fs.Bool("all", &all, false, "Download all enabled models");
  fs.Bool("accept-license", &acceptLicense, false, "Accept the licence terms of the models being downloaded");
  // Replaces the usage text that requireArg and the flag set show. Defaults() is called only when
  // the text is needed, by which time both flags are registered.
  fs.Usage = [&fs] { fs.Write("Usage: models download [--accept-license] [--all | <model-id>]\n" + fs.Defaults()); };
  if (auto status = parseFlags(fs, args)) return *status;

  // Always the redrawn line: a person runs this tool and watches it.
  m.WithProgress(progress::NewCLIReporter(io.err));
  // Has to come before either download call, which otherwise fails with the licence error.
  if (acceptLicense) m.AcceptLicense();
  base::Status st;
  // With --all, a model ID given as well is not read.
  if (all) {
    io.out("Downloading all enabled models…\n");
    st = m.DownloadEnabled();
  } else {
    auto id = requireArg(fs);
    // requireArg has already shown the usage.
    if (!id) return 1;
    st = m.Download(*id);
  }
  if (!st) return downloadFailed(st.error(), io);
  return 0;
}

int runToggle(Manager& m, const std::vector<std::string>& args, bool on, const Console& io) {
  // The same code serves both commands; the name goes into the flag set and the usage text.
  const char* command = on ? "enable" : "disable";
  base::FlagSet fs(command);
  fs.SetOutput(io.err);
  fs.Usage = [&fs, command] { fs.Write(fmt::format("Usage: models {} <model-id>\n", command)); };
  if (auto status = parseFlags(fs, args)) return *status;
  auto id = requireArg(fs);
  if (!id) return 1;
  if (auto st = m.SetEnabled(*id, on); !st) return fatalf(io, "{}", st.error().message());
  io.out(
      fmt::format("Model {} is now {} (config/models.json updated).\n", base::Quote(*id), on ? "enabled" : "disabled"));
  return 0;
}

}  // namespace

std::string sizeCell(double sizeGB) {
  // One decimal, right-aligned to five places: 17.26 becomes " 17.3". Larger numbers are not cut,
  // so 1234.5 takes six places and the table widens the column. Zero or a negative size counts as
  // unknown.
  if (sizeGB > 0) return fmt::format("{:5.1f}", sizeGB);
  return "    ?";
}

std::string filesCell(const base::Result<modelmanager::ModelStatus>& status) {
  if (!status) return "?";
  // Completeness is asked first, so "~" is left for a model with some but not all files: 3 of 3
  // gives "✓ 3/3", 1 of 3 "~ 1/3" and 0 of 2 "  0/2".
  const char* mark = status->IsComplete() ? "✓" : status->PresentCount > 0 ? "~" : " ";
  return fmt::format("{} {}/{}", mark, status->PresentCount, status->FileCount);
}

int Run(const std::vector<std::string>& args, const Console& io) {
  if (args.empty()) {
    io.err(std::string(kUsage) + "\n");
    return 1;
  }
  const std::string& command = args[0];
  // Handled before any file is read, so the version can be shown in a folder without a
  // configuration.
  if (command == "--version" || command == "-version" || command == "version") {
    io.out(fmt::format("velksd-models v{}\n", version::Version));
    return 0;
  }
  if (auto st = config::LoadDotEnv(".env"); !st) return fatalf(io, "loading .env: {}", st.error().message());
  auto m = Manager::New("config/models.json", "config/settings.json", "config/profiles.json");
  if (!m) return fatalf(io, "config: {}", m.error().message());

  // Drops the command name, so that flag parsing starts at the command's own arguments.
  const std::vector<std::string> rest(args.begin() + 1, args.end());
  if (command == "list") return runList(*m, rest, io);
  if (command == "download") return runDownload(*m, rest, io);
  if (command == "enable") return runToggle(*m, rest, true, io);
  if (command == "disable") return runToggle(*m, rest, false, io);
  io.err(fmt::format("unknown command: {}\n\n", base::Quote(command)));
  io.err(std::string(kUsage) + "\n");
  return 1;
}

}  // namespace modelstool
