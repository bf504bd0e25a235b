// Linux platform layer: the addresses come straight from the kernel's
// routing socket. Resolving the host name would ask /etc/hosts or DNS,
// neither of which follows the addresses the machine actually holds, and a
// DNS query while the network is still down can stall a poll for seconds.
//
// A poll asks for the IPv4 addresses alone. getifaddrs would also dump
// every link with its statistics and every IPv6 address, and build a list
// of it all: several times the cost, on a machine with many addresses.
// Only an address whose text matches needs its link looked up.
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "net/net.h"

// One netlink datagram; the kernel fills at most 32 KiB of a dump into one.
static const size_t DATAGRAM = 32768;
static const unsigned int SEQ = 1;

// Opens a routing socket and sends the kernel one request on it; returns
// the socket, or -1. Each poll uses new sockets, so a fixed sequence number
// tells its replies apart from anything else.
static int
ask_kernel(unsigned short type, unsigned short flags, const void *body,
    size_t len)
{
	struct {
		struct nlmsghdr nh;
		struct ifinfomsg body; // the larger of the two bodies sent
	} req;
	struct sockaddr_nl kernel;
	int fd;

	fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
	if (fd < 0)
		return -1;
	memset(&req, 0, sizeof req);
	memcpy(&req.body, body, len);
	req.nh.nlmsg_len = static_cast<unsigned int>(NLMSG_LENGTH(len));
	req.nh.nlmsg_type = type;
	req.nh.nlmsg_flags = static_cast<unsigned short>(NLM_F_REQUEST | flags);
	req.nh.nlmsg_seq = SEQ;
	memset(&kernel, 0, sizeof kernel);
	kernel.nl_family = AF_NETLINK;
	if (sendto(fd, &req, req.nh.nlmsg_len, 0,
	    reinterpret_cast<struct sockaddr *>(&kernel), sizeof kernel) !=
	    static_cast<ssize_t>(req.nh.nlmsg_len)) {
		close(fd);
		return -1;
	}
	return fd;
}

// Receives one datagram that the kernel sent, whole: anything another
// process sends to this socket is dropped, so no one can fake an address.
static ssize_t
hear_kernel(int fd, char *buf)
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
		if (len < 0 || (msg.msg_flags & MSG_TRUNC) != 0)
			return -1;
		if (msg.msg_namelen == sizeof from && from.nl_pid == 0)
			return len;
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

// The kernel's answer about one link, on fd: whether that link is up and
// running.
static bool
hear_link(int fd, int index)
{
	const unsigned int live = IFF_UP | IFF_RUNNING;
	alignas(struct nlmsghdr) char buf[DATAGRAM];

	for (;;) {
		const struct nlmsghdr *nh;
		size_t off = 0;
		ssize_t len = hear_kernel(fd, buf);

		if (len < 0)
			return false;
		while ((nh = next_message(buf, len, &off)) != nullptr) {
			if (nh->nlmsg_seq != SEQ)
				continue;
			if (nh->nlmsg_type != RTM_NEWLINK ||
			    nh->nlmsg_len < NLMSG_LENGTH(sizeof(struct ifinfomsg)))
				return false;
			const auto *got =
			    static_cast<const struct ifinfomsg *>(NLMSG_DATA(nh));
			return got->ifi_index == index &&
			    (got->ifi_flags & live) == live;
		}
	}
}

// Whether the interface with this index is up and running, as the kernel
// says now.
static bool
link_is_live(int index)
{
	struct ifinfomsg ifi;
	bool is_live;
	int fd;

	memset(&ifi, 0, sizeof ifi);
	ifi.ifi_family = AF_UNSPEC;
	ifi.ifi_index = index;
	fd = ask_kernel(RTM_GETLINK, 0, &ifi, sizeof ifi);
	if (fd < 0)
		return false;
	is_live = hear_link(fd, index);
	close(fd);
	return is_live;
}

// Whether one RTM_NEWADDR message holds an IPv4 address whose text matches
// on a live interface.
static bool
address_counts(const struct nlmsghdr *nh, const char *prefix, size_t n)
{
	const auto *ifa = static_cast<const struct ifaddrmsg *>(NLMSG_DATA(nh));
	const unsigned char *local = nullptr, *peer = nullptr;
	char text[16];

	if (nh->nlmsg_len < NLMSG_LENGTH(sizeof *ifa) ||
	    ifa->ifa_family != AF_INET)
		return false;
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
		return false;
	address_text(local, text);
	return address_matches(text, prefix, n) &&
	    link_is_live(static_cast<int>(ifa->ifa_index));
}

bool
poll_local_addresses(const char *prefix, size_t n)
{
	alignas(struct nlmsghdr) char buf[DATAGRAM];
	char host[256];
	struct ifaddrmsg req;
	bool done = false, found = false;
	int fd;

	// A machine without a usable host name counts as not on the network.
	if (gethostname(host, 255) != 0)
		return false;
	memset(&req, 0, sizeof req);
	req.ifa_family = AF_INET;
	fd = ask_kernel(RTM_GETADDR, NLM_F_DUMP, &req, sizeof req);
	if (fd < 0)
		return false;
	// A match ends the poll at once; closing the socket drops the rest
	// of the dump.
	while (!done && !found) {
		const struct nlmsghdr *nh;
		size_t off = 0;
		ssize_t len = hear_kernel(fd, buf);

		if (len < 0)
			break;
		while (!done && !found &&
		    (nh = next_message(buf, len, &off)) != nullptr) {
			if (nh->nlmsg_seq != SEQ)
				continue;
			if (nh->nlmsg_type == NLMSG_DONE ||
			    nh->nlmsg_type == NLMSG_ERROR)
				done = true;
			else if (nh->nlmsg_type == RTM_NEWADDR)
				found = address_counts(nh, prefix, n);
		}
	}
	close(fd);
	return found;
}
