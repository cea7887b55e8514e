// The two independent schema oracles the desktop families' differential tests share: npm ajv 8
// with ajv-formats asserting formats, and Debian's python3-jsonschema. Each runs once over its
// cases, side by side with the caller's own judging, in a temporary folder of the run's own (so
// parallel runs never share a file).
//
// The including test defines KIV_AJV_ORACLE, KIV_PYTHON_ORACLE and KIV_CONTRACTS_ROOT.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "base/json/json.h"
#include "contract/validation/registry.h"

namespace kiv::clients::contract::testing {

struct OracleCase {
  std::string id;        // the schema or entry id
  std::string instance;  // the document's JSON text
  bool python = true;    // whether Python judges it too
};

struct OracleVerdicts {
  std::vector<bool> ajv;                    // one per case; empty when ajv did not run
  std::vector<std::optional<bool>> python;  // one per case, empty where Python did not judge it
  std::size_t python_cases = 0;             // how many Python judged
  bool python_ran = false;
  std::chrono::milliseconds meanwhile_time{0};  // how long the caller's own judging took
  std::chrono::milliseconds oracle_time{0};     // how long the slower oracle took
};

inline std::string OracleReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline std::string AjvModules() {
  const char* env = std::getenv("KIV_AJV_MODULES");
  return env && *env ? env : "/opt/kiv-test-peers/node_modules";
}

// Python judges one case in `debug_stride` under the sanitizers and in unoptimised builds, where
// the whole corpus would take too long beside the other tests, and one in `release_stride` in the
// optimised build (which runs these tests as release tests). Ajv and the registry judge every
// case always.
inline std::size_t PythonStride(std::size_t debug_stride, std::size_t release_stride) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__) || !defined(NDEBUG)
  (void)release_stride;
  return debug_stride;
#else
  (void)debug_stride;
  return release_stride;
#endif
}

// Empty when both oracles are installed, else what is missing.
inline std::string OracleProblem() {
  const std::string modules = AjvModules();
  if (std::system(
          ("test -f " + modules + "/ajv/dist/2020.js -a -f " + modules + "/ajv-formats/package.json").c_str()) != 0) {
    return "ajv and ajv-formats are not installed in " + modules + " (scripts/install-deps installs them)";
  }
  if (std::system("/usr/bin/python3 -c 'import jsonschema' 2>/dev/null") != 0)
    return "python3-jsonschema is not installed";
  return "";
}

inline std::optional<std::vector<bool>> OracleOutput(const std::string& path) {
  auto verdicts = kiv::contract::validation::DecodeJSONValue(OracleReadFile(path));
  if (!verdicts || !verdicts->if_array()) return std::nullopt;
  std::vector<bool> out;
  for (const json::Value& v : *verdicts->if_array()) out.push_back(v.if_bool() && *v.if_bool());
  return out;
}

// Runs ajv over every case and Python over those marked for it, while `meanwhile` runs here.
inline OracleVerdicts RunOracles(const std::vector<OracleCase>& cases, const std::function<void()>& meanwhile) {
  std::string pattern = ::testing::TempDir() + "/kiv-oracles-XXXXXX";
  OracleVerdicts out;
  if (!mkdtemp(pattern.data())) {
    ADD_FAILURE() << "cannot make a temporary folder";
    return out;
  }
  const std::string dir = pattern;
  json::Array all, sample;
  std::vector<std::size_t> python_index;
  for (const OracleCase& c : cases) {
    json::Value row(
        json::Object{{"id", json::Value(std::string(c.id))}, {"instance", json::Value(std::string(c.instance))}});
    python_index.push_back(c.python ? sample.size() : cases.size());
    if (c.python) sample.push_back(row);
    all.push_back(std::move(row));
  }
  out.python_cases = sample.size();
  std::ofstream(dir + "/cases.json") << json::Encode(json::Value(std::move(all)), {});
  std::ofstream(dir + "/python_cases.json") << json::Encode(json::Value(std::move(sample)), {});
  // The shell's status is wait's; whether each oracle ran shows in its output.
  const std::string command = "node " KIV_AJV_ORACLE " " + AjvModules() + " " KIV_CONTRACTS_ROOT " " + dir +
                              "/cases.json " + dir +
                              "/ajv.json --formats & /usr/bin/python3 " KIV_PYTHON_ORACLE " " KIV_CONTRACTS_ROOT " " +
                              dir + "/python_cases.json " + dir + "/python.json & wait";
  using Clock = std::chrono::steady_clock;
  const Clock::time_point start = Clock::now();
  Clock::time_point oracles_done;
  std::thread oracles([&] {
    (void)std::system(command.c_str());
    oracles_done = Clock::now();
  });
  meanwhile();
  out.meanwhile_time = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
  oracles.join();
  out.oracle_time = std::chrono::duration_cast<std::chrono::milliseconds>(oracles_done - start);
  if (auto ajv = OracleOutput(dir + "/ajv.json")) out.ajv = std::move(*ajv);
  const auto python = OracleOutput(dir + "/python.json");
  out.python_ran = python && python->size() == out.python_cases;
  out.python.resize(cases.size());
  for (std::size_t i = 0; out.python_ran && i < cases.size(); ++i) {
    if (python_index[i] < python->size()) out.python[i] = (*python)[python_index[i]];
  }
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
  return out;
}

// Counts the cases where `mine` and an oracle differ, each of the first 20 a failure.
inline std::size_t OracleDisagreements(const std::vector<OracleCase>& cases, const std::vector<bool>& mine,
                                       const OracleVerdicts& verdicts) {
  std::size_t disagreements = 0;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const std::optional<bool> python = verdicts.python[i];
    const bool agree = mine[i] == verdicts.ajv[i] && (!python || mine[i] == *python);
    if (!agree && ++disagreements <= 20) {
      ADD_FAILURE() << "ours " << mine[i] << ", ajv " << verdicts.ajv[i] << ", python "
                    << (python ? (*python ? "1" : "0") : "-") << " at " << cases[i].id << ": " << cases[i].instance;
    }
  }
  return disagreements;
}

// The registry's verdicts beside both oracles' over the same cases.
struct OracleRun {
  bool ran = false;  // both oracles gave a verdict for every case given them
  OracleVerdicts verdicts;
  std::vector<bool> mine;
  std::size_t accepted = 0;
  std::size_t disagreements = 0;
};

// Marks for Python the seeds and every case i with i % stride_at(i) == 0, then lets `registry` (a
// pointer to the project's registry) judge every case while the oracles run, and compares.
template <class Registry>
OracleRun JudgeWithOracles(const Registry& registry, std::vector<OracleCase>& cases, const std::vector<bool>& is_seed,
                           const std::function<std::size_t(std::size_t)>& stride_at) {
  for (std::size_t i = 0; i < cases.size(); ++i) {
    cases[i].python = cases[i].python && ((i < is_seed.size() && is_seed[i]) || i % stride_at(i) == 0);
  }
  OracleRun run;
  run.mine.reserve(cases.size());
  run.verdicts = RunOracles(cases, [&] {
    for (const OracleCase& c : cases) {
      run.mine.push_back(registry->Validate(c.id, kiv::contract::validation::DecodeJSONValue(c.instance).value()).OK);
    }
  });
  if (run.verdicts.ajv.size() != cases.size()) {
    ADD_FAILURE() << "the ajv oracle did not run";
    return run;
  }
  if (!run.verdicts.python_ran) {
    ADD_FAILURE() << "the python oracle did not run";
    return run;
  }
  run.ran = true;
  for (const bool ours : run.mine) run.accepted += ours ? 1 : 0;
  run.disagreements = OracleDisagreements(cases, run.mine, run.verdicts);
  return run;
}

}  // namespace kiv::clients::contract::testing
