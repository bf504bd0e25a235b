// The real binary started without a prefix: the usage text, byte for byte,
// on standard output alone, and exit status 1.
#include <gtest/gtest.h>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

// Spawns the binary with a pipe on each output stream, drains both pipes to end of file, then
// reaps the child and checks text and status.
extern char **environ;

// NETABIDE_VERSION must expand to a string literal, since it is joined to its neighbours at
// compile time.
static const char usage_text[] =
    "Usage:  netabide [prefix]\n"
    "        where [prefix] is the ip address or partial ip address that you\n"
    "        are waiting to recieve.  For instance:  'netabide 192.168'  will\n"
    "        pause and wait until the machine joins a network starting in 192.168.\n"
    "\n"
    "        This uses a string match.  '192.16' would match both '192.168.a.b' and \n"
    "        '192.16.a.b'.  The program knows nothing of subnets and octets.\n"
    "\n"
    "(netabide " NETABIDE_VERSION ": updates are published with the project's releases)\n";

static std::string
read_all(int fd)
{
	std::string s;
	char buf[512];
	ssize_t got;

	while ((got = read(fd, buf, sizeof buf)) > 0)
		s.append(buf, static_cast<size_t>(got));
	close(fd);
	return s;
}

TEST(Usage, WithoutAPrefixPrintsTheUsageTextAndExitsOne)
{
	int out[2], err[2], status;
	pid_t pid;
	posix_spawn_file_actions_t fa;
	// The program name alone gives the child an argc of 1, the case without a prefix.
	char *argv[] = {const_cast<char *>(NETABIDE_BIN), nullptr};

	ASSERT_EQ(pipe(out), 0);
	ASSERT_EQ(pipe(err), 0);
	posix_spawn_file_actions_init(&fa);
	posix_spawn_file_actions_adddup2(&fa, out[1], STDOUT_FILENO);
	posix_spawn_file_actions_adddup2(&fa, err[1], STDERR_FILENO);
	ASSERT_EQ(posix_spawn(&pid, NETABIDE_BIN, &fa, nullptr, argv, environ),
	    0);
	posix_spawn_file_actions_destroy(&fa);
	// While the parent holds a write end open, read_all gets no end of file and would block
	// forever.
	close(out[1]);
	close(err[1]);
	std::string text = read_all(out[0]);
	std::string errors = read_all(err[0]);
	ASSERT_EQ(waitpid(pid, &status, 0), pid);

	EXPECT_EQ(text, usage_text);
	EXPECT_EQ(errors, "");
	// WEXITSTATUS has meaning only after a normal exit, so death by a signal stops the test here.
	ASSERT_TRUE(WIFEXITED(status));
	EXPECT_EQ(WEXITSTATUS(status), 1);
}
