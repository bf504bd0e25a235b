// Linux platform layer: the addresses come straight from the kernel's
// routing socket. Resolving the host name would ask /etc/hosts or DNS,
// neither of which follows the addresses the machine actually holds, and a
// DNS query while the network is still down can stall a poll for seconds.
// Nor is the host name asked for: nothing here needs it, and on Linux the
// call cannot fail for want of room (names are at most 64 bytes), so it
// would only add a system call for a seccomp filter to allow.
//
// A poll asks for the IPv4 addresses alone. getifaddrs would also dump
// every link with its statistics and every IPv6 address, and build a list
// of it all: several times the cost, on a machine with many addresses.
// Only an address whose text matches needs its link looked up, and only a
// match found that way is confirmed (see confirm_match).
//
// A poll holds one descriptor at a time, a routing socket, and one
// datagram buffer outside the stack, so it works with a single free
// descriptor and a small stack.
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "net/net.h"

// One netlink datagram; the kernel fills at most 32 KiB of a dump into one.
static const size_t DATAGRAM = 32768;

// Opens a routing socket that also hears the kernel's notices of changes
// in groups (0 for none); returns it, or -1.
static int
open_socket(unsigned int groups)
{
	struct sockaddr_nl self;
	int fd;

	fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
	if (fd < 0 || groups == 0)
		return fd;
	memset(&self, 0, sizeof self);
	self.nl_family = AF_NETLINK;
	self.nl_groups = groups;
	if (bind(fd, reinterpret_cast<struct sockaddr *>(&self),
	    sizeof self) != 0) {
		close(fd);
		return -1;
	}
	return fd;
}

// Asks the kernel on fd for every IPv4 address (type RTM_GETADDR) or for
// the link with index (RTM_GETLINK); false if the request was not sent.
// Each socket is new and has one request outstanding at a time, so every
// answer the kernel sends it (hear_kernel tells answers from notices) is
// the answer to that request: no sequence number is needed to tell them.
static bool
ask_kernel(int fd, unsigned short type, int index)
{
	struct {
		struct nlmsghdr nh;
		union {
			struct ifaddrmsg ifa;
			struct ifinfomsg ifi;
		} u;
	} req;
	struct sockaddr_nl kernel;

	memset(&req, 0, sizeof req);
	req.nh.nlmsg_type = type;
	if (type == RTM_GETLINK) {
		req.nh.nlmsg_len = NLMSG_LENGTH(sizeof req.u.ifi);
		req.nh.nlmsg_flags = NLM_F_REQUEST;
		req.u.ifi.ifi_family = AF_UNSPEC;
		req.u.ifi.ifi_index = index;
	} else {
		req.nh.nlmsg_len = NLMSG_LENGTH(sizeof req.u.ifa);
		req.nh.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
		req.u.ifa.ifa_family = AF_INET;
	}
	memset(&kernel, 0, sizeof kernel);
	kernel.nl_family = AF_NETLINK;
	return sendto(fd, &req, req.nh.nlmsg_len, 0,
	    reinterpret_cast<struct sockaddr *>(&kernel), sizeof kernel) ==
	    static_cast<ssize_t>(req.nh.nlmsg_len);
}

// Receives one datagram that the kernel sent into buf: anything another
// process sends to this socket is dropped, so no one can fake an address or
// a link. Returns its length, or -1; a datagram longer than buf is cut to
// it, which the message parser below never reads past. *groups says
// whether it was a notice of a change (the groups it was sent to) or an
// answer (0).
static ssize_t
hear_kernel(int fd, char *buf, unsigned int *groups)
{
	for (;;) {
		struct sockaddr_nl from;
		struct iovec iov = {buf, DATAGRAM};
		struct msghdr msg;

		memset(&msg, 0, sizeof msg);
		msg.msg_name = &from;
		msg.msg_namelen = sizeof from;
		msg.msg_iov = &iov;
		msg.msg_iovlen = 1;
		ssize_t len = recvmsg(fd, &msg, 0);
		if (len < 0)
			return -1;
		if (msg.msg_namelen == sizeof from && from.nl_pid == 0) {
			*groups = from.nl_groups;
			return len;
		}
	}
}

// The message at *off in a datagram of len bytes, or null after the last
// whole one; moves *off past it.
static const struct nlmsghdr *
next_message(const char *buf, ssize_t len, size_t *off)
{
	size_t left = static_cast<size_t>(len) - *off;

	if (*off >= static_cast<size_t>(len) || left < sizeof(struct nlmsghdr))
		return nullptr;
	const auto *nh = reinterpret_cast<const struct nlmsghdr *>(buf + *off);
	if (nh->nlmsg_len < sizeof *nh || nh->nlmsg_len > left)
		return nullptr;
	*off += NLMSG_ALIGN(nh->nlmsg_len);
	return nh;
}

// Whether the interface with this index looks up and running now, asked
// on the poll's socket while its dump waits: these calls give back the
// flags alone, where a netlink request would queue behind the dump and
// answer with the link's whole record. Only a filter, so that a poll over
// thousands of matching addresses on dead links stays cheap: a link can be
// renamed between the two calls and another answer for its name, so a
// live answer is confirmed before it counts.
static bool
link_is_live(int fd, int index)
{
	const unsigned int live = IFF_UP | IFF_RUNNING;
	struct ifreq ifr;

	memset(&ifr, 0, sizeof ifr);
	ifr.ifr_ifindex = index;
	if (ioctl(fd, SIOCGIFNAME, &ifr) != 0 ||
	    ioctl(fd, SIOCGIFFLAGS, &ifr) != 0)
		return false;
	return (static_cast<unsigned short>(ifr.ifr_flags) & live) == live;
}

// The index of the interface that holds the IPv4 address of one
// RTM_NEWADDR message, when the address's text matches; 0 otherwise (no
// interface has index 0).
static int
matching_link(const struct nlmsghdr *nh, const char *prefix, size_t n)
{
	const auto *ifa = static_cast<const struct ifaddrmsg *>(NLMSG_DATA(nh));
	const unsigned char *local = nullptr, *peer = nullptr;
	char text[16];

	if (nh->nlmsg_len < NLMSG_LENGTH(sizeof *ifa) ||
	    ifa->ifa_family != AF_INET)
		return 0;
	int left = static_cast<int>(IFA_PAYLOAD(nh));
	for (auto *rta = IFA_RTA(ifa); RTA_OK(rta, left);
	     rta = RTA_NEXT(rta, left)) {
		if (RTA_PAYLOAD(rta) != 4)
			continue;
		if (rta->rta_type == IFA_LOCAL)
			local = static_cast<const unsigned char *>(RTA_DATA(rta));
		else if (rta->rta_type == IFA_ADDRESS)
			peer = static_cast<const unsigned char *>(RTA_DATA(rta));
	}
	// IFA_ADDRESS is the far end on a point-to-point link; the
	// machine's own address is IFA_LOCAL whenever there is one.
	if (local == nullptr)
		local = peer;
	if (local == nullptr)
		return 0;
	address_text(local, text);
	if (!address_matches(text, prefix, n))
		return 0;
	return static_cast<int>(ifa->ifa_index);
}

// Whether the kernel's answer to RTM_GETLINK, heard on fd, shows the link
// up and running. Notices heard before it tell of changes that the answer
// already shows, so they are passed over. Only the answer's fixed
// header is read, so a record longer than the buffer (a link with many
// alternative names) still counts: the answer is one message alone in its
// datagram, and its header is whole however much of the rest was cut off.
static bool
link_answers_live(int fd, char *buf)
{
	const unsigned int live = IFF_UP | IFF_RUNNING;

	for (;;) {
		unsigned int groups;
		ssize_t len = hear_kernel(fd, buf, &groups);

		if (len < 0)
			return false;
		const auto *nh = reinterpret_cast<const struct nlmsghdr *>(buf);
		// A notice of another link's change is an RTM_NEWLINK too:
		// only where the kernel sent it tells it from the answer.
		if (groups != 0 ||
		    static_cast<size_t>(len) < NLMSG_LENGTH(sizeof(ifinfomsg)))
			continue;
		// No such link any more (ENODEV).
		if (nh->nlmsg_type == NLMSG_ERROR)
			return false;
		if (nh->nlmsg_type != RTM_NEWLINK)
			continue;
		const auto *ifi =
		    static_cast<const struct ifinfomsg *>(NLMSG_DATA(nh));
		return (ifi->ifi_flags & live) == live;
	}
}

// Whether the kernel's dump of IPv4 addresses, heard on fd, lists one that
// matches on the link with this index, with no change heard before its
// end. A change made while the dump was being written would also mark it
// interrupted (NLM_F_DUMP_INTR), but that change's notice always comes
// before the dump's end, so the notice alone decides.
static bool
link_holds_match(int fd, int index, const char *prefix, size_t n, char *buf)
{
	bool holds = false;

	for (;;) {
		const struct nlmsghdr *nh;
		unsigned int groups;
		size_t off = 0;
		ssize_t len = hear_kernel(fd, buf, &groups);

		if (len < 0 || groups != 0)
			return false;
		while ((nh = next_message(buf, len, &off)) != nullptr) {
			if (nh->nlmsg_type == NLMSG_ERROR)
				return false;
			if (nh->nlmsg_type == NLMSG_DONE)
				return holds;
			if (nh->nlmsg_type == RTM_NEWADDR &&
			    matching_link(nh, prefix, n) == index)
				holds = true;
		}
	}
}

// A match is reported only from one view in which a link that was up and
// running held a matching address at the same moment. The poll's dump and
// its filter are read at different times: meanwhile an address can go and
// its link come up, the index can pass to a new link, or names can be
// swapped and swapped back, and neither names nor indexes can tell. So a
// new socket joins the link and IPv4-address groups before it asks: from
// then on the kernel queues a notice of every change in order with its
// answers. It asks for the link by index (its flags), then dumps the
// addresses; if the link was live, holds a match, and no notice came
// before the dump's end, the link held the address, live, when the link
// answered. Otherwise this poll is no match and the next one looks again.
// A notice queue that overflows fails the read, so no change goes unseen.
//
// The poll's edges hold here too: this socket opens only once the poll's
// is closed (one free descriptor does), the link's answer is read for its
// header alone (a record over 32 KiB does), it runs only for a match whose
// link looked live (so thousands of matches on dead links cost no more),
// and it hears only the kernel (hear_kernel).
static bool
confirm_match(int index, const char *prefix, size_t n, char *buf)
{
	bool found;
	int fd = open_socket(RTMGRP_LINK | RTMGRP_IPV4_IFADDR);

	if (fd < 0)
		return false;
	found = ask_kernel(fd, RTM_GETLINK, index) &&
	    link_answers_live(fd, buf) &&
	    ask_kernel(fd, RTM_GETADDR, 0) &&
	    link_holds_match(fd, index, prefix, n, buf);
	close(fd);
	return found;
}

bool
poll_local_addresses(const char *prefix, size_t n)
{
	// Static, not on the stack: the tool has one thread, and a stack
	// limited to a few pages must not crash it.
	alignas(struct nlmsghdr) static char buf[DATAGRAM];
	bool done = false;
	int fd, asked = 0, candidate = 0;

	fd = open_socket(0);
	if (fd < 0)
		return false;
	if (!ask_kernel(fd, RTM_GETADDR, 0)) {
		close(fd);
		return false;
	}
	// A live-looking match ends the dump; closing the socket drops the
	// rest of it, and frees the one descriptor the confirmation needs.
	while (!done && candidate == 0) {
		const struct nlmsghdr *nh;
		unsigned int groups;
		size_t off = 0;
		ssize_t len = hear_kernel(fd, buf, &groups);

		if (len < 0)
			break;
		while (!done && candidate == 0 &&
		    (nh = next_message(buf, len, &off)) != nullptr) {
			if (nh->nlmsg_type == NLMSG_DONE ||
			    nh->nlmsg_type == NLMSG_ERROR)
				done = true;
			else if (nh->nlmsg_type == RTM_NEWADDR) {
				int index = matching_link(nh, prefix, n);

				// The kernel lists the addresses link by
				// link, so remembering the last link asked
				// about (it was not live, or the dump would
				// have ended) asks about each at most once.
				if (index != 0 && index != asked) {
					asked = index;
					if (link_is_live(fd, index))
						candidate = index;
				}
			}
		}
	}
	close(fd);
	return candidate != 0 && confirm_match(candidate, prefix, n, buf);
}
