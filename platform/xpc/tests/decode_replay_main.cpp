// Feeds files to the frame decoder's fuzz harness without libFuzzer, so that every build
// replays the seed corpus and any input a fuzzing run saved. Arguments: files or folders
// (every regular file in them). The harness aborts on the first input that fails a check.
#include <dirent.h>
#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

bool Replay(const std::string& path, size_t* count) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "decode_replay: cannot read %s\n", path.c_str());
    return false;
  }
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  LLVMFuzzerTestOneInput(bytes.data(), bytes.size());
  ++*count;
  return true;
}

bool ReplayPath(const std::string& path, size_t* count) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) {
    std::fprintf(stderr, "decode_replay: no such file or folder: %s\n", path.c_str());
    return false;
  }
  if (!S_ISDIR(st.st_mode)) return Replay(path, count);
  DIR* dir = opendir(path.c_str());
  if (dir == nullptr) return false;
  std::vector<std::string> names;
  while (dirent* entry = readdir(dir)) {
    if (entry->d_name[0] != '.') names.push_back(path + "/" + entry->d_name);
  }
  closedir(dir);
  bool ok = true;
  for (const auto& name : names) {
    if (stat(name.c_str(), &st) == 0 && S_ISREG(st.st_mode)) ok = Replay(name, count) && ok;
  }
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || std::string(argv[1]) == "--help") {
    std::fprintf(stderr, "usage: %s FILE_OR_FOLDER...\n", argv[0]);
    return argc < 2 ? 64 : 0;
  }
  size_t count = 0;
  bool ok = true;
  for (int i = 1; i < argc; ++i) ok = ReplayPath(argv[i], &count) && ok;
  std::printf("replayed %zu inputs\n", count);
  if (count == 0) {
    std::fprintf(stderr, "decode_replay: no inputs found\n");
    return 66;
  }
  return ok ? 0 : 1;
}
