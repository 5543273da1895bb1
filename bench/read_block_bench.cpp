// The block in which digested files are read: read(2) plus digest over a warm
// file for blocks of 1 KiB (one system call per kilobyte) and 16 to 128 KiB,
// with SHA-1 (hashed files) and MD5 (package entries). The block in
// utils/read_block.h is the one picked from these figures: past the point
// where the system calls stop counting, a larger block only costs memory and
// cache.
//
// BENCH_BLOCK_FILE_MIB sets the file's size (default 64), BENCH_WORK the
// directory it is made in (default $TMPDIR or /tmp).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "utils/owner.h"

namespace {

std::string gFile;
long gFileBytes = 0;

bool DigestFile(const EVP_MD* md, size_t block, std::vector<unsigned char>& buffer) {
  const int fd = ::open(gFile.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  qv::upgrader::utils::Owner<EVP_MD_CTX_free> ctx(EVP_MD_CTX_new());
  bool ok = ctx && EVP_DigestInit_ex(ctx.get(), md, nullptr) == 1;
  while (ok) {
    const ssize_t n = ::read(fd, buffer.data(), block);
    if (n <= 0) {
      ok = n == 0;
      break;
    }
    ok = EVP_DigestUpdate(ctx.get(), buffer.data(), static_cast<size_t>(n)) == 1;
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  ok = ok && EVP_DigestFinal_ex(ctx.get(), digest, &length) == 1;
  ::close(fd);
  benchmark::DoNotOptimize(digest);
  return ok;
}

void Run(benchmark::State& state, const EVP_MD* md) {
  const size_t block = static_cast<size_t>(state.range(0)) * 1024;
  std::vector<unsigned char> buffer(block);
  for (auto _ : state) {
    if (!DigestFile(md, block, buffer)) {
      state.SkipWithError("cannot read the file");
      break;
    }
  }
  state.SetBytesProcessed(state.iterations() * gFileBytes);
}

void BM_Sha1(benchmark::State& state) { Run(state, EVP_sha1()); }
void BM_Md5(benchmark::State& state) { Run(state, EVP_md5()); }

// Block sizes in KiB.
BENCHMARK(BM_Sha1)->Arg(1)->Arg(16)->Arg(32)->Arg(64)->Arg(128)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Md5)->Arg(1)->Arg(16)->Arg(32)->Arg(64)->Arg(128)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  const char* mibText = std::getenv("BENCH_BLOCK_FILE_MIB");
  const long mib = mibText != nullptr && std::atol(mibText) > 0 ? std::atol(mibText) : 64;
  const char* work = std::getenv("BENCH_WORK");
  if (work == nullptr || *work == '\0') work = std::getenv("TMPDIR");
  std::string pattern =
      std::string(work != nullptr && *work != '\0' ? work : "/tmp") + "/qv-read-block-XXXXXX";
  const int fd = ::mkstemp(pattern.data());
  if (fd < 0) {
    std::perror("read_block_bench: mkstemp");
    return 1;
  }
  gFile = pattern;
  std::vector<unsigned char> chunk(1 << 20);
  for (size_t i = 0; i < chunk.size(); ++i) {
    chunk[i] = static_cast<unsigned char>((i * 2654435761u) >> 13);
  }
  for (long i = 0; i < mib; ++i) {
    if (::write(fd, chunk.data(), chunk.size()) != static_cast<ssize_t>(chunk.size())) {
      std::perror("read_block_bench: write");
      ::unlink(gFile.c_str());
      return 1;
    }
  }
  ::close(fd);
  gFileBytes = mib << 20;

  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  ::unlink(gFile.c_str());
  return 0;
}
