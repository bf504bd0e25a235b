// The wait loop linked against a scripted poll and a recorded pause instead
// of the platform's. Both fakes write a marker into standard output, so one
// captured transcript shows, in order, what was polled, written and paused.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <ostream>
#include <string>

#include "net/net.h"
#include "process/process.h"
#include "netabide.h"

static const char *given_prefix;
static int polls, match_at;

bool
poll_local_addresses(const char *prefix, size_t n)
{
	if (prefix != given_prefix || n != strlen(given_prefix))
		printf("<poll with wrong arguments>");
	printf("<poll>");
	return ++polls == match_at;
}

void
pause_ms(unsigned int ms)
{
	printf("<pause %u>", ms);
}

void
say(const char *text)
{
	printf("%s", text);
}

struct WaitCase {
	int match_at;
	const char *transcript;
};

// What the tool writes first and last, written once here.
#define WAITING "Waiting for matching ip address... "
#define FOUND "\nAddress found, continuing...\n"

static const WaitCase wait_cases[] = {
	{1, "<poll>" WAITING FOUND},
	{2, "<poll>" WAITING "<poll>Z<pause 1000>" FOUND},
	{3, "<poll>" WAITING "<poll>Z<pause 1000><poll>z<pause 1000>" FOUND},
	{6,
	    "<poll>" WAITING "<poll>Z<pause 1000>"
	    "<poll>z<pause 1000><poll>z<pause 1000>"
	    "<poll>z<pause 1000><poll>z<pause 1000>" FOUND},
};

static void
PrintTo(const WaitCase &c, std::ostream *os)
{
	*os << "match at poll " << c.match_at;
}

class WaitLoop : public testing::TestWithParam<WaitCase> {};

TEST_P(WaitLoop, WritesMarksAndPausesUntilThePollMatches)
{
	static const char prefix[] = "192.168";

	given_prefix = prefix;
	polls = 0;
	match_at = GetParam().match_at;
	testing::internal::CaptureStdout();
	wait_for_match(prefix);
	std::string out = testing::internal::GetCapturedStdout();

	EXPECT_EQ(out, GetParam().transcript);
	EXPECT_EQ(polls, match_at);
}

INSTANTIATE_TEST_SUITE_P(MatchAtPoll, WaitLoop, testing::ValuesIn(wait_cases),
    [](const testing::TestParamInfo<WaitCase> &info) {
	    return "Poll" + std::to_string(info.param.match_at);
    });
