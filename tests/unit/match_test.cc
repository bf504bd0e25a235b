#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cstring>
#include <ostream>
#include <string>

#include "net/net.h"

struct MatchCase {
	const char *text;
	const char *prefix;
	bool matches;
};

static const MatchCase match_cases[] = {
	// A plain string match that knows nothing of octets.
	{"192.168.4.2", "192.16", true},
	{"192.16.0.9", "192.16", true},
	{"10.10.3.4", "10.1", true},
	{"10.0.0.1", "10.1", false},
	// A whole address also matches longer addresses that begin with it.
	{"10.0.0.1", "10.0.0.1", true},
	{"10.0.0.12", "10.0.0.1", true},
	{"10.0.0.100", "10.0.0.1", true},
	// A text shorter than the prefix never matches.
	{"192.168.1.1", "192.168.1.10", false},
	{"127.0.0.1", "127.0.0.1 ", false},
	// The empty prefix matches every text.
	{"0.0.0.0", "", true},
	{"255.255.255.255", "", true},
	// Byte-exact: nothing is trimmed or interpreted.
	{"127.0.0.1", " 127", false},
	{"127.0.0.1", "127\n", false},
	{"127.0.0.1", "\xff", false},
	{"203.0.113.5", "203.000", false},
};

static void
PrintTo(const MatchCase &c, std::ostream *os)
{
	*os << "text \"" << c.text << "\", prefix \"" << c.prefix << "\"";
}

class MatchRule : public testing::TestWithParam<MatchCase> {};

TEST_P(MatchRule, ComparesThePrefixWithTheStartOfTheText)
{
	const MatchCase &c = GetParam();

	EXPECT_EQ(address_matches(c.text, c.prefix, strlen(c.prefix)),
	    c.matches);
}

INSTANTIATE_TEST_SUITE_P(Table, MatchRule, testing::ValuesIn(match_cases),
    [](const testing::TestParamInfo<MatchCase> &info) {
	    return "Case" + std::to_string(info.index);
    });

// The address text must be exactly inet_ntoa's, or a prefix would match
// differently here than on Windows: every value in every octet, against the
// C library, and the longest text written whole into its 16 bytes.
TEST(AddressText, IsTheCLibrarysDottedDecimal)
{
	for (int octet = 0; octet < 4; octet++)
		for (int v = 0; v < 256; v++) {
			unsigned char addr[4] = {10, 20, 30, 40};
			char want[INET_ADDRSTRLEN], got[16];

			addr[octet] = static_cast<unsigned char>(v);
			ASSERT_NE(inet_ntop(AF_INET, addr, want, sizeof want),
			    nullptr);
			address_text(addr, got);
			ASSERT_STREQ(got, want) << "octet " << octet;
		}
}

TEST(AddressText, FillsAtMostSixteenBytes)
{
	const unsigned char addr[4] = {255, 255, 255, 255};
	char text[17];

	memset(text, '#', sizeof text);
	address_text(addr, text);
	EXPECT_STREQ(text, "255.255.255.255");
	EXPECT_EQ(text[16], '#');
}
