// The program: started as the README says, it prints its port, serves on
// loopback and stops on SIGTERM; and the data survive a restart.
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include "support.h"

// POSIX leaves the declaration of this variable to the program. It is passed to posix_spawn so
// that the child inherits the test's environment.
extern char** environ;

namespace ast {
namespace {

using ProgramTest = ServerTest;

TEST_F(ProgramTest, DataSurviveARestart) {
  Account a = new_account("alice");
  create_and_login(a);
  server_->stop();
  // Port 0 lets the system choose, so port_ must be updated before the next request. The directory
  // is the same one, which is what carries the data over.
  auto p = server_->start(0, dir_);
  ASSERT_TRUE(p.has_value());
  port_ = *p;
  // The token was issued before the restart, so sessions are kept on disk as well as accounts.
  EXPECT_EQ(get("/devices", a.devices[0].token).status, 200);
  EXPECT_EQ(create(new_account("alice")).status, 409);
  EXPECT_FALSE(login(a.devices[0]).empty());
}

TEST_F(ProgramTest, ExecutablePrintsItsPortAndServes) {
  // Stopped so that only the spawned program can answer the requests below.
  server_->stop();
  int out[2];
  ASSERT_EQ(pipe(out), 0);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // The child's standard output becomes the write end of the pipe, and it drops the read end it
  // has no use for.
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_addclose(&fa, out[0]);
  const std::string exe = OVRA_ACCOUNT_SERVER_EXE;
  const std::string data = (dir_ / "program").string();
  std::vector<std::string> args = {exe, "--data", data, "--port", "0"};
  std::vector<char*> argv;
  // These pointers lead into the strings of args, which must stay unchanged until the spawn; the
  // list has to end in a null pointer.
  for (auto& s : args) argv.push_back(s.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  ASSERT_EQ(posix_spawn(&pid, exe.c_str(), &fa, nullptr, argv.data(), environ), 0);
  posix_spawn_file_actions_destroy(&fa);
  // While the parent held its own write end, the pipe would never report its end, even if the
  // child had died.
  close(out[1]);

  std::string line;
  // Waits up to 100 times 100 ms, about ten seconds. A read may return part of the line, so the
  // pieces are joined until the newline shows that the port number is complete.
  for (int i = 0; i < 100 && line.find('\n') == std::string::npos; ++i) {
    pollfd pfd{out[0], POLLIN, 0};
    if (poll(&pfd, 1, 100) <= 0) continue;
    char buf[64];
    const ssize_t n = read(out[0], buf, sizeof buf);
    if (n <= 0) break;
    line.append(buf, static_cast<std::size_t>(n));
  }
  close(out[0]);
  ASSERT_NE(line.find('\n'), std::string::npos) << line;
  port_ = static_cast<std::uint16_t>(std::stoi(line));
  Resp r = get("/devices");
  EXPECT_EQ(r.status, 401);
  Account a = new_account("alice");
  EXPECT_EQ(create(a).status, 201);
  kill(pid, SIGTERM);
  int status = 0;
  // Waiting also reaps the child. A process killed by the signal itself would fail WIFEXITED, so
  // the program must catch SIGTERM and leave with 0.
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_TRUE(std::filesystem::exists(dir_ / "program" / "account-server.sqlite3"));
}

TEST_F(ProgramTest, ExecutableRefusesBadArguments) {
  // No arguments at all, a port above 65535, an option without its value, and an unknown option;
  // each must end with status 2.
  for (const auto& extra : std::vector<std::vector<std::string>>{{}, {"--port", "70000"}, {"--data"}, {"--verbose"}}) {
    std::vector<std::string> args = {OVRA_ACCOUNT_SERVER_EXE};
    args.insert(args.end(), extra.begin(), extra.end());
    std::vector<char*> argv;
    for (auto& s : args) argv.push_back(s.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // The child's error output is discarded; only its exit status is checked.
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    ASSERT_EQ(posix_spawn(&pid, args[0].c_str(), &fa, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&fa);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 2);
  }
}

}  // namespace
}  // namespace ast
