// ulvane-dev-server: plays the central server on this machine so the agent can be tried without
// one. `ulvane-dev-server --help` describes its flags.
#include <httplib.h>
#include <signal.h>

#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <thread>

#include "devserver/dev_server.h"
#include "sys/fd_writer.h"

namespace {

// Printed alone to standard error after any argument problem, and ahead of kHelp on standard
// output for -h or --help.
constexpr char kUsage[] =
    "usage: ulvane-dev-server --desired FILE [--listen HOST:PORT] [--token TOKEN]\n"
    "       [--repo-root DIR] [--authorized-keys FILE] [--report-file FILE]\n";

constexpr char kHelp[] =
    "\n"
    "Plays the central Ulvane server on this machine, so that the agent can be tried without\n"
    "one: answers the agent's sync requests from a desired-state file, read again at every\n"
    "request (a change gives a new desired version), and prints the reports it receives. For\n"
    "trying the agent only: it is not packaged.\n"
    "\n"
    "  --desired FILE          the desired state to serve, a JSON object (required)\n"
    "  --listen HOST:PORT      the address to listen on (default 127.0.0.1:8080)\n"
    "  --token TOKEN           the bearer token agents must present; ULVANE_DEV_TOKEN in the\n"
    "                          environment gives it too (one of them is required)\n"
    "  --repo-root DIR         serve DIR as repo_root instead of the file's\n"
    "  --authorized-keys FILE  serve FILE as authorized_keys_path instead of the file's\n"
    "  --report-file FILE      keep the last full report received in FILE\n"
    "  -h, --help              print this help and exit\n"
    "\n"
    "Each flag takes its value as the next argument or after '='. SIGINT or SIGTERM stop it.\n";

// Every argument problem ends with exit code 2, apart from the 1 returned when loading the file or
// binding fails.
int Usage(const std::string& problem) {
  std::cerr << "ulvane-dev-server: " << problem << "\n" << kUsage;
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  ulvane::devserver::Options options;
  std::string listen = "127.0.0.1:8080";
  // Read before the flags, so a --token flag overrides it.
  if (const char* token = std::getenv("ULVANE_DEV_TOKEN")) options.token = token;

  // Help is recognised only where a flag is expected: an "-h" right after a value-taking flag
  // without "=" is taken as that flag's value.
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "-h" || arg == "--help") {
      std::cout << kUsage << kHelp << std::flush;
      // Exit 1 when writing the help failed.
      return std::cout ? 0 : 1;
    }
    std::string value;
    // Only the first "=" splits, so "--token=a=b" gives the value "a=b".
    if (const auto eq = arg.find('='); eq != std::string::npos) {
      value = arg.substr(eq + 1);
      arg.resize(eq);
    } else if (i + 1 < argc) {
      value = argv[++i];
    } else {
      return Usage("missing value for " + arg);
    }
    if (arg == "--desired")
      options.desired_path = value;
    else if (arg == "--listen")
      listen = value;
    else if (arg == "--token")
      options.token = value;
    else if (arg == "--repo-root")
      options.repo_root = value;
    else if (arg == "--authorized-keys")
      options.authorized_keys = value;
    else if (arg == "--report-file")
      options.report_path = value;
    else
      return Usage("unknown flag " + arg);
  }
  if (options.desired_path.empty()) return Usage("--desired is required");
  if (options.token.empty()) return Usage("a token is required (--token or ULVANE_DEV_TOKEN)");
  const auto colon = listen.rfind(':');
  if (colon == std::string::npos) return Usage("--listen takes HOST:PORT");
  const std::string host = listen.substr(0, colon);
  const int port = std::atoi(listen.c_str() + colon + 1);
  // atoi gives 0 for a non-numeric port, which this range check refuses.
  if (port <= 0 || port > 65535) return Usage("bad port in --listen");

  // Stop signals are taken by one thread with sigwait; block them before any thread starts.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  // Threads created afterwards inherit this mask, so no thread takes these signals by default
  // action and only the stopper's sigwait receives them.
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  ulvane::sys::FdWriter out(1);
  ulvane::devserver::DevServer dev(options, out);
  // Loading the desired file before binding makes a missing or invalid file end the program with
  // exit 1 before any port is taken.
  if (auto started = dev.Start(); !started) {
    std::cerr << "ulvane-dev-server: " << started.error().message() << "\n";
    return 1;
  }

  httplib::Server http;
  http.set_tcp_nodelay(true);
  // HandleSync does its own locking, so concurrent requests on the server's worker threads are
  // serialised there; the answer is always sent as JSON.
  http.Post("/api/backup/sync", [&](const httplib::Request& req, httplib::Response& res) {
    const auto answer = dev.HandleSync(req.get_header_value("Authorization"), req.body);
    res.status = answer.status;
    res.set_content(answer.body, "application/json");
  });
  // Binding apart from listening lets a bind failure end the program before the stopper thread
  // exists.
  if (!http.bind_to_port(host, port)) {
    std::cerr << "ulvane-dev-server: cannot listen on " << listen << ": " << std::strerror(errno)
              << "\n";
    return 1;
  }
  std::thread stopper([&] {
    int signal_number = 0;
    // Any of the blocked stop signals ends the wait; which one arrived is not looked at.
    sigwait(&stop_signals, &signal_number);
    http.stop();
  });
  // Written only after a successful bind, so the address printed is already taken.
  out.Write("dev-server: listening on http://" + listen + "\n");
  http.listen_after_bind();
  // listen_after_bind only returns after stop(), which only the stopper thread calls.
  stopper.join();
  out.Write("dev-server: stopped\n");
  return 0;
}
