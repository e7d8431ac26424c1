// Replays the committed corpus of every fuzz target through its entry
// function under the native sanitizers (GCC's, where the fuzzers use clang's).
// An entry function aborts on a broken invariant. An input that a fuzzer run
// finds wrong becomes a test case of its own here, fed to the same function.
#include <gtest/gtest.h>

#include <dirent.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "fuzz_targets.h"

namespace {

using Entry = void (*)(const uint8_t*, size_t);

struct Target {
  const char* name;
  Entry entry;
};

const Target kTargets[] = {
    {"ipc_frame", popmgr_fuzz::FuzzIpcFrame},
    {"pb_messages", popmgr_fuzz::FuzzPbMessages},
    {"receive_path", popmgr_fuzz::FuzzReceivePath},
    {"disk_serials", popmgr_fuzz::FuzzDiskSerials},
    {"registry_values", popmgr_fuzz::FuzzRegistryValues},
};

std::vector<std::string> FilesIn(const std::string& dir) {
  std::vector<std::string> files;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] != '.') files.push_back(dir + "/" + e->d_name);
    }
    closedir(d);
  }
  std::sort(files.begin(), files.end());
  return files;
}

bool ReadFile(const std::string& path, std::vector<uint8_t>* bytes) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return false;
  bytes->clear();
  uint8_t buffer[4096];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0)
    bytes->insert(bytes->end(), buffer, buffer + n);
  std::fclose(f);
  return true;
}

// An exact-size copy, so that a read past the input is caught.
void Feed(Entry entry, const std::vector<uint8_t>& input) {
  std::vector<uint8_t> copy(input);
  entry(copy.empty() ? nullptr : copy.data(), copy.size());
}

class CorpusReplay : public ::testing::TestWithParam<Target> {};

TEST_P(CorpusReplay, EveryInputKeepsTheInvariants) {
  const Target& target = GetParam();
  const std::vector<std::string> files =
      FilesIn(std::string(POPMGR_FUZZ_CORPUS_DIR) + "/" + target.name);
  ASSERT_FALSE(files.empty()) << "no corpus for " << target.name;
  for (const std::string& file : files) {
    SCOPED_TRACE(file);
    std::vector<uint8_t> input;
    ASSERT_TRUE(ReadFile(file, &input));
    Feed(target.entry, input);
  }
  Feed(target.entry, {});
}

INSTANTIATE_TEST_SUITE_P(FuzzTargets, CorpusReplay, ::testing::ValuesIn(kTargets),
                         [](const ::testing::TestParamInfo<Target>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
