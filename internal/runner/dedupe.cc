#include "runner/dedupe.h"

#include <re2/re2.h>

#include <set>
#include <string_view>

namespace runner {
namespace {

// numericArg: a token that looks like a flag but is a number ("-1", "-3.5").
const RE2& numericArg() {
  static const RE2 re("-?\\d+(\\.\\d+)?");
  return re;
}

// The engine's flags that always take a value. Their next token is a value
// whatever it looks like: a prompt, a negative prompt or a file name may
// begin with "-" or equal a switch, and must never be dropped or moved.
bool knownValueFlag(std::string_view t) {
  // clang-format off
  static const std::set<std::string, std::less<>> flags = {
      // model files
      "-m", "--model", "--diffusion-model", "--vae", "--taesd", "--tae", "--clip_l", "--clip_g", "--t5xxl", "--llm",
      "--qwen2vl", "--llm_vision", "--qwen2vl_vision", "--clip_vision", "--high-noise-diffusion-model",
      "--audio-vae", "--control-net", "--motion-module", "--upscale-model", "--tokenizer",
      // listening
      "-l", "--listen-ip", "--listen-port", "--serve-html-path",
      // memory and compute
      "--max-vram", "--backend", "--params-backend", "-t", "--threads", "--type", "--rng",
      // request defaults
      "-p", "--prompt", "-n", "--negative-prompt", "-W", "--width", "-H", "--height", "--steps", "--cfg-scale",
      "--sampling-method", "--scheduler", "-s", "--seed", "-b", "--batch-count", "--strength", "--flow-shift",
      // folders
      "--lora-model-dir", "--embd-dir", "--hires-upscalers-dir",
      // command-line generator
      "-M", "--mode", "-o", "--output", "-i", "--init-img", "-r", "--ref-image",
  };
  // clang-format on
  return flags.count(t) > 0;
}

bool isFlagToken(const std::string& t) {
  return !t.empty() && t[0] == '-';
}

}  // namespace

bool isBoolFlag(const std::vector<std::string>& args, size_t i) {
  const std::string& t = args[i];
  if (!isFlagToken(t) || knownValueFlag(t)) return false;
  if (i + 1 >= args.size()) return true;
  const std::string& next = args[i + 1];
  return isFlagToken(next) && !RE2::FullMatch(next, numericArg());
}

std::vector<std::string> DedupeBoolFlags(const std::vector<std::string>& args) {
  std::vector<std::string> out;
  out.reserve(args.size());
  std::set<std::string> seen;
  for (size_t i = 0; i < args.size(); i++) {
    const std::string& t = args[i];
    if (!isFlagToken(t)) {
      out.push_back(t);
    } else if (isBoolFlag(args, i)) {
      if (seen.insert(t).second) out.push_back(t);
    } else {
      out.push_back(t);
      if (i + 1 < args.size()) out.push_back(args[++i]);
    }
  }
  return out;
}

bool NamesFlag(std::string_view flag, std::initializer_list<const std::vector<std::string>*> lists) {
  for (const std::vector<std::string>* list : lists) {
    for (size_t i = 0; i < list->size(); i++) {
      const std::string& t = (*list)[i];
      if (t == flag) return true;
      // A value is never the flag, even when it is spelled like one.
      if (knownValueFlag(t)) i++;
    }
  }
  return false;
}

}  // namespace runner
