// The HTTP/1.1 front beside nginx: both serve the same small and 1 MiB files from the same
// folder on the same 4 cores, loaded by wrk with keep-alive connections on other cores, run
// after run so that both see the same machine. Ours also serves a JSON route.
//
//   http_front [--seconds S] [--rounds N]
//
// Each figure is the median over the rounds; the server that goes first alternates by round.
// Needs Debian's wrk and nginx-light (tools/install-deps.sh).
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/use_future.hpp>

#include "base/error.h"
#include "bench/bench_usage.h"
#include "server/http/connection.h"
#include "server/http/static_files.h"
#include "server/runtime/runtime.h"

namespace asio = boost::asio;
namespace fs = std::filesystem;
using tcp = asio::ip::tcp;
using zorvi::Error;
using namespace zorvi::server;

namespace {

// Measures request rate and tail latency of the in-process server against nginx, with both up for
// the whole run on the same cores and one loaded at a time. run() picks the cores, writes the
// files to serve and starts both servers. For each target and connection count it then calls
// run_wrk, which starts wrk, waits for it and hands its text to parse_wrk. The rounds are reduced
// to medians and printed as a table row. The servers and wrk share one temporary folder, which has
// to outlive them, so the declaration order in run() matters.
constexpr int kServerCores = 4;

// A folder of our own below the temporary directory, removed with everything in it at exit.
class TempDir {
 public:
  // mkdtemp replaces the X's in place, so tmpl holds the real name only after the call succeeds.
  // On failure the constructor throws and no destructor runs, as there is nothing to remove.
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "zorvi-bench-http-front-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) {
      throw Error(std::string("cannot create a temporary folder: ") + std::strerror(errno));
    }
    path_ = tmpl;
  }
  ~TempDir() {
    // The error_code overload reports failure without throwing, which a destructor must not do.
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Gives the first executable match in PATH order. The sbin folders are appended because an
// ordinary user's PATH often lacks them, and being last they never override a match from PATH.
std::optional<fs::path> find_program(const std::string& name) {
  const char* env = std::getenv("PATH");
  std::string path = env ? env : "";
  path += ":/usr/sbin:/sbin";
  std::stringstream dirs(path);
  for (std::string dir; std::getline(dirs, dir, ':');) {
    // By shell convention an empty PATH entry means the current directory.
    const fs::path candidate = fs::path(dir.empty() ? "." : dir) / name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return std::nullopt;
}

// The indices must be below CPU_SETSIZE; run() takes them from an affinity mask, which guarantees
// that.
cpu_set_t to_set(const std::vector<int>& cpus) {
  cpu_set_t set;
  CPU_ZERO(&set);
  for (int c : cpus) CPU_SET(c, &set);
  return set;
}

std::string cpu_list(const std::vector<int>& cpus) {
  std::string out;
  for (int c : cpus) out += (out.empty() ? "" : ",") + std::to_string(c);
  return out;
}

// A child process running `argv` on `cpus`, its output to `out_fd` (or left as ours when -1).
pid_t spawn_pinned(const std::vector<std::string>& argv, const std::vector<int>& cpus, int out_fd) {
  // The argument array is built before fork: the runtime's threads may already be running, and the
  // child of a threaded process should not allocate memory. The pointers borrow from argv, which
  // stays alive until execv. argv[0] has to be a path, since execv does not search PATH.
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const cpu_set_t set = to_set(cpus);
  const pid_t pid = ::fork();
  if (pid < 0) throw Error(std::string("fork failed: ") + std::strerror(errno));
  // The affinity set here survives execv and is inherited by the processes and threads the program
  // starts. If execv fails, the child ends with status 127, which the parent sees through waitpid;
  // _exit keeps it from flushing stdio buffers copied from the parent.
  if (pid == 0) {
    // A benchmark killed mid-run takes nginx and wrk with it instead of leaving them serving.
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    ::sched_setaffinity(0, sizeof(set), &set);
    // Only standard output is redirected; error messages still reach the benchmark's own stderr.
    if (out_fd >= 0) ::dup2(out_fd, STDOUT_FILENO);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  return pid;
}

// Binding to port 0 lets the kernel choose a port. The probe closes on return, leaving the number
// for nginx to bind.
unsigned short free_port() {
  asio::io_context io;
  tcp::acceptor probe(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  return probe.local_endpoint().port();
}

// A refused connection comes back as false through ec instead of an exception, so the start-up
// loop can poll with it.
bool accepts_connections(unsigned short port) {
  asio::io_context io;
  tcp::socket s(io);
  boost::system::error_code ec;
  s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
  return !ec;
}

// A file that cannot be opened gives an empty string, so an error message can quote a log that was
// never created.
std::string read_file(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// nginx as a child process on the server cores, with its configuration, logs and temporary
// files in our folder; stopped on destruction.
class Nginx {
 public:
  Nginx(const fs::path& binary, const fs::path& dir, const fs::path& root,
        const std::vector<int>& cpus)
      : dir_(dir), port_(free_port()) {
    fs::create_directories(dir / "tmp");
    // The temporary stream is closed at the end of this statement, so the configuration is
    // complete on disk before nginx starts. "daemon off" keeps the master as our direct child;
    // otherwise pid_ would name a process that exits at once, and stop() could not reach the real
    // server.
    std::ofstream(dir / "nginx.conf")
        << "daemon off;\nmaster_process on;\nworker_processes " << cpus.size() << ";\n"
        << "pid " << (dir / "nginx.pid").string() << ";\n"
        << "error_log " << (dir / "error.log").string() << " warn;\n"
        << "events { worker_connections 4096; }\n"
        << "http {\n  access_log off;\n  sendfile on;\n  tcp_nopush on;\n  tcp_nodelay on;\n"
        << "  keepalive_requests 100000000;\n  keepalive_timeout 60s;\n"
        << "  client_body_temp_path " << (dir / "tmp").string() << ";\n"
        << "  types { text/html html; application/octet-stream bin; }\n"
        << "  server {\n    listen 127.0.0.1:" << port_ << ";\n    root " << root.string()
        << ";\n  }\n}\n";
    pid_ = spawn_pinned({binary.string(), "-q", "-p", dir.string(), "-e",
                         (dir / "error.log").string(), "-c", (dir / "nginx.conf").string()},
                        cpus, -1);
    // Up to 500 tries with 10 ms pauses make the 5 s limit. Each try first checks for an exited
    // child, so a bad configuration is reported at once with nginx's log; that child is already
    // reaped, hence pid_ = -1.
    for (int i = 0; i < 500; ++i) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        throw Error("nginx exited at start: " + read_file(dir / "error.log"));
      }
      if (accepts_connections(port_)) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // A constructor that throws gets no destructor call, so the child must be stopped here.
    stop();
    throw Error("nginx did not listen within 5 s: " + read_file(dir / "error.log"));
  }
  ~Nginx() { stop(); }
  Nginx(const Nginx&) = delete;
  Nginx& operator=(const Nginx&) = delete;
  unsigned short port() const { return port_; }

 private:
  void stop() {
    // Makes a second call harmless, and keeps kill from ever receiving -1, which would signal
    // every process we may signal.
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }
  fs::path dir_;
  unsigned short port_;
  pid_t pid_ = -1;
};

// Our front on its own runtime whose worker threads are pinned to `cpus`.
class OurServer {
 public:
  OurServer(const fs::path& root, const std::vector<int>& cpus) {
    // The calling thread's mask is saved and put back, so only threads created while the runtime
    // is constructed stay confined to the server cores.
    cpu_set_t before;
    ::sched_getaffinity(0, sizeof(before), &before);
    const cpu_set_t pinned = to_set(cpus);
    ::sched_setaffinity(0, sizeof(pinned), &pinned);  // the workers inherit it
    runtime_.emplace(cpus.size());
    ::sched_setaffinity(0, sizeof(before), &before);
    auto router = std::make_shared<Router>();
    // A constant two-byte body, so this route shows the cost of the front without any file access.
    router->get("/json", [](HttpRequest&) -> asio::awaitable<HttpResponse> {
      co_return HttpResponse::with_type(200, "application/json", "[]");
    });
    router->set_fallback(static_files_handler(root), /*quick=*/true);
    // The acceptor is already listening once constructed, so early connections queue in the kernel
    // and no start-up polling is needed as for nginx. Port 0 again lets the kernel choose; the
    // real number is read back below.
    acceptor_.emplace(runtime_->executor(), tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    port_ = acceptor_->local_endpoint().port();
    // The coroutine works on *acceptor_, so the acceptor must stay in place until this future is
    // ready.
    serving_ = asio::co_spawn(runtime_->executor(), serve(*acceptor_, router), asio::use_future);
  }
  // The accept loop ends with the listener, which goes before the runtime it belongs to.
  ~OurServer() {
    // The listener is closed from a runtime thread, where the accept loop runs, and not from the
    // destroying thread.
    asio::post(runtime_->executor(), [this] {
      boost::system::error_code ignored;
      acceptor_->close(ignored);
    });
    try {
      // Waits for the loop to end and rethrows what ended it. Resetting the acceptor before this
      // returns would take it away from a running coroutine.
      serving_.get();
    } catch (const std::exception&) {
      // "listener closed": the loop's normal end
    }
    acceptor_.reset();
    runtime_.reset();
  }
  OurServer(const OurServer&) = delete;
  OurServer& operator=(const OurServer&) = delete;
  unsigned short port() const { return port_; }

 private:
  std::optional<Runtime> runtime_;
  std::optional<tcp::acceptor> acceptor_;
  std::future<void> serving_;
  unsigned short port_ = 0;
};

struct Load {
  double requests_per_s = 0;
  double p99_ms = 0;
  long errors = 0;  // non-2xx replies and socket errors
  // wrk's own error lines, kept verbatim for the report at the end.
  std::string error_text;
};

double to_ms(const std::string& figure) {
  std::size_t used = 0;
  const double value = std::stod(figure, &used);
  const std::string unit = figure.substr(used);
  if (unit == "us") return value / 1000;
  if (unit == "ms") return value;
  if (unit == "s") return value * 1000;
  if (unit == "m") return value * 60000;
  throw Error("unknown latency unit in wrk output: " + figure);
}

// wrk's summary: "Requests/sec:", the 99% line of --latency, and any error lines.
Load parse_wrk(const std::string& out) {
  Load load;
  // These flags tell a figure that is missing from one that is really zero.
  bool have_rate = false;
  bool have_p99 = false;
  std::stringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    std::stringstream words(line);
    std::string first;
    words >> first;
    if (first == "Requests/sec:") {
      words >> load.requests_per_s;
      have_rate = true;
    } else if (first == "99%" || first == "99.000%") {
      std::string figure;
      words >> figure;
      load.p99_ms = to_ms(figure);
      have_p99 = true;
    } else if (first == "Non-2xx") {
      const std::size_t colon = line.find(':');
      load.errors += std::stol(line.substr(colon + 1));
      load.error_text += line + "\n";
    } else if (first == "Socket") {
      // "Socket errors: connect 0, read 0, write 0, timeout 3"
      std::stringstream counts(line.substr(line.find(':') + 1));
      // Reads name and count in pairs. A count such as "0," keeps its comma, where stol stops; the
      // example above adds 3 to the errors.
      for (std::string kind, n; counts >> kind >> n;) load.errors += std::stol(n);
      load.error_text += line + "\n";
    }
  }
  if (!have_rate || !have_p99) throw Error("unexpected wrk output:\n" + out);
  return load;
}

Load run_wrk(const fs::path& wrk, const fs::path& dir, unsigned short port,
             const std::string& target, int connections, int seconds,
             const std::vector<int>& cpus) {
  // Every run truncates and reuses this file, which works because runs never overlap.
  const fs::path out_path = dir / "wrk.out";
  const int fd = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (fd < 0) throw Error(std::string("cannot write wrk's output: ") + std::strerror(errno));
  // wrk refuses to start with more threads than connections, so one connection gets one thread,
  // while 64 connections on four cores get four.
  const int threads = std::min<int>(connections, static_cast<int>(cpus.size()));
  const pid_t pid = spawn_pinned({wrk.string(), "-t", std::to_string(threads), "-c",
                                  std::to_string(connections), "-d", std::to_string(seconds) + "s",
                                  "--latency", "http://127.0.0.1:" + std::to_string(port) + target},
                                 cpus, fd);
  ::close(fd);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // Read only after waitpid, when wrk has written everything.
  const std::string out = read_file(out_path);
  // Covers death by a signal as well as a non-zero exit. The message shows the raw wait status, in
  // which exit code 1 appears as 256.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    throw Error("wrk failed on " + target + " (status " + std::to_string(status) + "):\n" + out);
  }
  return parse_wrk(out);
}

// Sorts its own copy. An even count gives the upper middle: 10, 20, 30, 40 gives 30.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

std::string load_average() {
  std::string text = read_file("/proc/loadavg");
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

int run(int argc, char** argv) {
  int seconds = 3;
  int rounds = 3;
  for (int i = 1; i < argc; ++i) {
    // atoi gives 0 for text that is not a number, which max raises to 1. An option without its
    // value falls through to the usage line.
    if (std::strcmp(argv[i], "--seconds") == 0 && i + 1 < argc) {
      seconds = std::max(1, std::atoi(argv[++i]));
    } else if (std::strcmp(argv[i], "--rounds") == 0 && i + 1 < argc) {
      rounds = std::max(1, std::atoi(argv[++i]));
    } else {
      return zorvi::bench::usage(argv[0], " [--seconds S] [--rounds N]", argv[i]);
    }
  }
  const auto wrk = find_program("wrk");
  const auto nginx = find_program("nginx");
  if (!wrk || !nginx) {
    std::fprintf(stderr, "http_front: %s not found; install Debian's %s (tools/install-deps.sh)\n",
                 !wrk ? "wrk" : "nginx", !wrk ? "wrk" : "nginx-light");
    return 1;
  }

  // Starts from the cores this process may use, not the machine's count, so a restricted affinity
  // is respected; the numbers may have gaps.
  cpu_set_t allowed;
  ::sched_getaffinity(0, sizeof(allowed), &allowed);
  std::vector<int> cpus;
  for (int c = 0; c < CPU_SETSIZE; ++c) {
    if (CPU_ISSET(c, &allowed)) cpus.push_back(c);
  }
  // Four cores for the server and at least one for wrk, so that the load never competes with the
  // server under test.
  if (static_cast<int>(cpus.size()) < kServerCores + 1) {
    throw Error("needs at least " + std::to_string(kServerCores + 1) + " cores, has " +
                std::to_string(cpus.size()));
  }
  const std::vector<int> server_cpus(cpus.begin(), cpus.begin() + kServerCores);
  // wrk gets at most as many cores as the servers: of 6 allowed cores it takes the last 2, of 16
  // the fifth to eighth, leaving the others unused.
  const std::vector<int> load_cpus(
      cpus.begin() + kServerCores,
      cpus.begin() + std::min<std::size_t>(cpus.size(), 2 * kServerCores));

  TempDir dir;
  const fs::path root = dir.path() / "files";
  fs::create_directories(root);
  std::ofstream(root / "small.html") << "<p>hello</p>";
  std::ofstream(root / "large.bin", std::ios::binary) << std::string(1 << 20, 'x');
  // nginx's workers drop root for an unprivileged user, who must reach the files.
  fs::permissions(dir.path(), fs::perms::others_exec | fs::perms::group_exec,
                  fs::perm_options::add);
  // Added explicitly because the umask may have withheld these bits when the folder was created.
  fs::permissions(root, fs::perms::others_read | fs::perms::others_exec, fs::perm_options::add);
  for (const char* name : {"small.html", "large.bin"}) {
    fs::permissions(root / name, fs::perms::others_read, fs::perm_options::add);
  }

  // Destruction runs in reverse: nginx stops first, then our server, and the folder they serve
  // from goes last.
  OurServer ours(root, server_cpus);
  Nginx peer(*nginx, dir.path() / "nginx", root, server_cpus);

  std::printf("servers on cores %s, wrk on cores %s; %d s a run, median of %d rounds\n",
              cpu_list(server_cpus).c_str(), cpu_list(load_cpus).c_str(), seconds, rounds);
  std::printf("load average before: %s (%zu cores in use by this machine's builders)\n",
              load_average().c_str(), cpus.size());
  std::printf("%-12s %5s %12s %9s %12s %9s %7s %7s\n", "target", "conns", "ours req/s", "ours p99",
              "nginx req/s", "nginx p99", "ratio", "p99 x");

  // Failed requests do not stop the run: the table is completed, then the errors are printed and
  // the exit status becomes 1.
  long total_errors = 0;
  std::string error_text;
  const char* targets[] = {"/json", "/small.html", "/large.bin"};
  for (const char* target : targets) {
    // The nginx configuration has only a file root, so the JSON route is measured on our server
    // alone.
    const bool with_peer = std::strcmp(target, "/json") != 0;
    for (int connections : {1, 16, 64}) {
      std::vector<double> our_rate, our_p99, peer_rate, peer_p99;
      for (int r = 0; r < rounds; ++r) {
        auto measure = [&](bool peer_run) {
          const Load load = run_wrk(*wrk, dir.path(), peer_run ? peer.port() : ours.port(), target,
                                    connections, seconds, load_cpus);
          (peer_run ? peer_rate : our_rate).push_back(load.requests_per_s);
          (peer_run ? peer_p99 : our_p99).push_back(load.p99_ms);
          if (load.errors > 0) {
            total_errors += load.errors;
            error_text += std::string(peer_run ? "nginx " : "ours ") + target + " " +
                          std::to_string(connections) + " connections:\n" + load.error_text;
          }
        };
        // Odd rounds put nginx first. With three rounds the order is ours, nginx, ours, so a drift
        // in machine load does not always favour the same side.
        const bool peer_first = with_peer && r % 2 == 1;
        if (peer_first) measure(true);
        measure(false);
        if (with_peer && !peer_first) measure(true);
      }
      const double rate = median(our_rate), p99 = median(our_p99);
      if (with_peer) {
        // Both ratios divide ours by nginx's but read in opposite ways: 30000 against 40000
        // requests/s gives 0.75x, meaning ours is slower, while a p99 ratio of 0.75x means ours is
        // quicker.
        const double prate = median(peer_rate), pp99 = median(peer_p99);
        std::printf("%-12s %5d %12.0f %7.2fms %12.0f %7.2fms %6.2fx %6.2fx\n", target, connections,
                    rate, p99, prate, pp99, rate / prate, p99 / pp99);
      } else {
        std::printf("%-12s %5d %12.0f %7.2fms %12s %9s %7s %7s\n", target, connections, rate, p99,
                    "-", "-", "-", "-");
      }
      // Shows each finished row at once even when the output goes to a pipe or file, as a full
      // table takes minutes.
      std::fflush(stdout);
    }
  }
  std::printf("load average after: %s\n", load_average().c_str());
  std::printf("ratio: ours / nginx in requests/s; p99 x: ours / nginx in p99 latency\n");
  if (total_errors > 0) {
    std::fprintf(stderr, "http_front: %ld failed requests\n%s", total_errors, error_text.c_str());
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Catching here guarantees that the stack unwinds, so nginx is stopped and the temporary folder
  // removed before the error is printed; an uncaught exception may end the program without running
  // destructors.
  try {
    return run(argc, argv);
  } catch (const std::exception& e) {
    std::string text;
    for (const auto& cause : Error::chain_of(e)) text += (text.empty() ? "" : ": ") + cause;
    std::fprintf(stderr, "http_front: %s\n", text.c_str());
    return 1;
  }
}
