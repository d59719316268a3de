// The main of the fuzz targets in builds without libFuzzer: it hands each
// input named on the command line (a file, or every file in a folder, in name
// order) to LLVMFuzzerTestOneInput once, or standard input when none is named.
// Each input sits in a buffer of exactly its own size, so that the sanitizers
// catch a read past its end. A finding aborts inside the target, as under
// libFuzzer; an input that cannot be read fails the run.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

// Everything left to read on fd, or false with errno set.
bool readAll(int fd, std::string& bytes) {
  char buffer[65536];
  for (;;) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got > 0) {
      bytes.append(buffer, static_cast<size_t>(got));
    } else if (got == 0) {
      return true;
    } else if (errno != EINTR) {
      return false;
    }
  }
}

void runOne(const std::string& bytes) {
  // The exact size, not the string's capacity, bounds what the target may read.
  const auto copy = std::make_unique_for_overwrite<uint8_t[]>(bytes.size());
  std::ranges::copy(bytes, copy.get());
  LLVMFuzzerTestOneInput(copy.get(), bytes.size());
}

bool runFile(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  std::string bytes;
  const bool read = fd >= 0 && readAll(fd, bytes);
  const int error = errno;
  if (fd >= 0) ::close(fd);
  if (!read) {
    std::cerr << path.string() << ": " << std::strerror(error) << '\n';
    return false;
  }
  runOne(bytes);
  return true;
}

// A folder's regular files in name order, or the path itself.
std::vector<std::filesystem::path> inputsOf(const std::filesystem::path& path,
                                            std::error_code& error) {
  if (!std::filesystem::is_directory(path, error)) return {path};
  std::vector<std::filesystem::path> files;
  for (const auto& entry : std::filesystem::directory_iterator(path, error)) {
    if (entry.is_regular_file(error)) files.push_back(entry.path());
  }
  std::ranges::sort(files);
  return files;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::string bytes;
    if (!readAll(STDIN_FILENO, bytes)) {
      std::cerr << "standard input: " << std::strerror(errno) << '\n';
      return 1;
    }
    runOne(bytes);
    return 0;
  }
  const std::vector<std::string> arguments(argv + 1, argv + argc);
  size_t ran = 0;
  for (const auto& argument : arguments) {
    std::error_code error;
    const auto files = inputsOf(argument, error);
    if (error) {
      std::cerr << argument << ": " << error.message() << '\n';
      return 1;
    }
    for (const auto& file : files) {
      if (!runFile(file)) return 1;
      ++ran;
    }
  }
  if (ran == 0) {
    std::cerr << "no inputs to run\n";
    return 1;
  }
  std::cout << ran << " inputs ran clean\n";
  return 0;
}
