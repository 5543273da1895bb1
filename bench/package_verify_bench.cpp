// Verifying a package must stream it: one pass through a fixed read block,
// so memory does not grow with the package (packages are larger than
// 20 MiB and the router has little RAM to spare).
//
// For each package size this reports the verification throughput and the
// peak resident set of a fresh process that verifies the package once
// (peak_rss_kib), next to that of a fresh process that verifies the smallest
// possible package, one empty entry in 256 bytes (baseline_rss_kib). The
// two peaks should be equal for every size.
//
// The number of entries is stored nowhere, so a package of many small
// entries is the other way to make the reader's listing grow: BM_ParseEntries
// reports the same peaks for packages of that many empty entries. The reader
// refuses more than layout::kMaxEntries, so the peak stops growing there.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "upgrade_file/layout.h"
#include "upgrade_file/package_writer.h"
#include "upgrade_file/upgrade_file.h"
#include "utils/upgrade_log.h"

namespace {

using qv::upgradeFile::PackageEntry;
using qv::upgradeFile::PackageHeaderFields;
using qv::upgradeFile::UpgradeFile;

std::string gDir;
std::map<int, std::string> gPackages;  // size in MiB -> path

void QuietLog() {
  // The reader's records would otherwise go to /tmp/upgrade_log.
  qv::upgrader::utils::SetUpgradeLogSink([](const std::string&) {});
}

// A package of `mib` MiB in five entries, like a real one; 0 gives the
// smallest package there is.
const std::string& PackageOf(int mib) {
  auto found = gPackages.find(mib);
  if (found != gPackages.end()) return found->second;
  if (mib == 0) {
    const std::string path = gDir + "/ud-smallest";
    std::string error;
    if (!qv::upgradeFile::WritePackageFile(path, PackageHeaderFields{}, {PackageEntry{}}, error)) {
      std::fprintf(stderr, "cannot write %s: %s\n", path.c_str(), error.c_str());
      std::exit(1);
    }
    return gPackages[0] = path;
  }
  const std::string content = gDir + "/content";
  {
    std::ofstream out(content, std::ios::binary | std::ios::trunc);
    std::string block(1 << 16, '\0');
    for (size_t i = 0; i < block.size(); ++i) {
      block[i] = static_cast<char>((i * 2654435761u) >> 13);
    }
    for (int i = 0; i < mib * 16; ++i) {
      out.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
  }
  const std::string path = gDir + "/ud-" + std::to_string(mib) + "mib";
  std::vector<PackageEntry> entries(5);
  entries[0].bytes = "kernel";
  entries[1].bytes = "rootfs";
  entries[2].bytes = "config";
  entries[3].sourcePath = content;  // the bulk, as the validator program would be
  entries[4].bytes = std::string(4096, 'd');
  std::string error;
  if (!qv::upgradeFile::WritePackageFile(path, PackageHeaderFields{}, entries, error)) {
    std::fprintf(stderr, "cannot write %s: %s\n", path.c_str(), error.c_str());
    std::exit(1);
  }
  ::unlink(content.c_str());
  return gPackages[mib] = path;
}

// A package of `count` entries, all empty but the last (one byte), made
// header by header: the writer refuses more entries than the reader takes.
const std::string& PackageOfEntries(int count) {
  static std::map<int, std::string> made;
  auto found = made.find(count);
  if (found != made.end()) return found->second;
  const std::string path = gDir + "/ud-" + std::to_string(count) + "-entries";
  std::string package(qv::upgradeFile::layout::kHeaderSize, '\0');
  std::string error;
  unsigned char header[qv::upgradeFile::layout::kHeaderSize];
  bool ok = qv::upgradeFile::EncodePackageHeader(PackageHeaderFields{}, 1, header, error);
  package.assign(reinterpret_cast<const char*>(header), sizeof header);
  for (int i = 0; ok && i < count; ++i) {
    const bool last = i == count - 1;
    const unsigned char byte = 'x';
    ok = qv::upgradeFile::EncodeInnerHeader({}, last ? 1 : 0, header, error) &&
         qv::upgradeFile::SealInnerHeader(header, &byte, last ? 1 : 0);
    package.append(reinterpret_cast<const char*>(header), sizeof header);
    if (last) package += static_cast<char>(byte);
  }
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(package.data(), static_cast<std::streamsize>(package.size()));
  if (!ok || !out) {
    std::fprintf(stderr, "cannot write %s: %s\n", path.c_str(), error.c_str());
    std::exit(1);
  }
  gPackages[-count] = path;  // removed at the end with the others
  return made[count] = path;
}

// Peak resident set (KiB) of a fresh copy of this program that verifies the
// package at `path` once.
long VerifyPeakRss(const std::string& path) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::execl("/proc/self/exe", "package_verify_bench", "--verify-once", path.c_str(),
            static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int status = 0;
  struct rusage usage {};
  if (pid < 0 || ::wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) ||
      WEXITSTATUS(status) > 1) {
    return -1;
  }
  // A refused package (status 1) still shows what reading it took.
  return usage.ru_maxrss;
}

void BM_ParseFile(benchmark::State& state) {
  const int mib = static_cast<int>(state.range(0));
  const std::string& path = PackageOf(mib);
  for (auto _ : state) {
    UpgradeFile file(path);
    if (!file.ParseFile()) {
      state.SkipWithError(file.ErrorMessage().c_str());
      break;
    }
    benchmark::DoNotOptimize(file.Offsets().data());
  }
  state.SetBytesProcessed(state.iterations() * (int64_t{mib} << 20));
  state.counters["peak_rss_kib"] = static_cast<double>(VerifyPeakRss(path));
  state.counters["baseline_rss_kib"] = static_cast<double>(VerifyPeakRss(PackageOf(0)));
}
BENCHMARK(BM_ParseFile)->Arg(1)->Arg(16)->Arg(64)->Unit(benchmark::kMillisecond);

void BM_ParseEntries(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  const std::string& path = PackageOfEntries(count);
  for (auto _ : state) {
    UpgradeFile file(path);
    benchmark::DoNotOptimize(file.ParseFile());
    state.counters["entries_listed"] = static_cast<double>(file.Files().size());
  }
  state.counters["peak_rss_kib"] = static_cast<double>(VerifyPeakRss(path));
  state.counters["baseline_rss_kib"] = static_cast<double>(VerifyPeakRss(PackageOf(0)));
}
BENCHMARK(BM_ParseEntries)->Arg(5)->Arg(4096)->Arg(819201)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  QuietLog();
  if (argc == 3 && std::strcmp(argv[1], "--verify-once") == 0) {
    UpgradeFile file(argv[2]);
    return file.ParseFile() ? 0 : 1;
  }

  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/qvbench-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  gDir = pattern;

  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  for (const auto& [mib, path] : gPackages) ::unlink(path.c_str());
  ::rmdir(gDir.c_str());
  return 0;
}
