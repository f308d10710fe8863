// The floor of any atomic save: copies a file to a temporary file in the
// output's folder, syncs it, renames it over the output and syncs the folder.
//   korva-durable-copy IN OUT
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: korva-durable-copy IN OUT\n");
    return 2;
  }
  const std::string out = argv[2];
  const size_t slash = out.rfind('/');
  const std::string folder = slash == std::string::npos ? "." : out.substr(0, slash + 1);
  const std::string temporary = folder + "/.korva-durable-copy.tmp";
  const int in = open(argv[1], O_RDONLY | O_CLOEXEC);
  const int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (in < 0 || fd < 0) return 1;
  std::vector<char> buffer(256 * 1024);
  for (;;) {
    const ssize_t n = read(in, buffer.data(), buffer.size());
    if (n < 0) return 1;
    if (n == 0) break;
    for (ssize_t done = 0; done < n;) {
      const ssize_t w = write(fd, buffer.data() + done, static_cast<size_t>(n - done));
      if (w <= 0) return 1;
      done += w;
    }
  }
  if (fsync(fd) != 0 || close(fd) != 0 || close(in) != 0) return 1;
  if (rename(temporary.c_str(), out.c_str()) != 0) return 1;
  const int dir = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0 || fsync(dir) != 0) return 1;
  close(dir);
  return 0;
}
