// Linux platform layer: the addresses come straight from the kernel's
// routing socket. Resolving the host name would ask /etc/hosts or DNS,
// neither of which follows the addresses the machine actually holds, and a
// DNS query while the network is still down can stall a poll for seconds.
//
// A poll asks for the IPv4 addresses alone. getifaddrs would also dump
// every link with its statistics and every IPv6 address, and build a list
// of it all: several times the cost, on a machine with many addresses.
// Only an address whose text matches needs its link looked up.
//
// A poll holds one descriptor, the routing socket, and one datagram buffer,
// so it works with a single free descriptor and a small stack.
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
static const unsigned int SEQ = 1;

// Opens a routing socket and asks the kernel on it for every IPv4 address;
// returns the socket, or -1. Each poll uses a new socket, so a fixed
// sequence number tells its replies apart from anything else.
static int
ask_kernel()
{
	struct {
		struct nlmsghdr nh;
		struct ifaddrmsg ifa;
	} req;
	struct sockaddr_nl kernel;
	int fd;

	fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
	if (fd < 0)
		return -1;
	memset(&req, 0, sizeof req);
	req.nh.nlmsg_len = sizeof req;
	req.nh.nlmsg_type = RTM_GETADDR;
	req.nh.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
	req.nh.nlmsg_seq = SEQ;
	req.ifa.ifa_family = AF_INET;
	memset(&kernel, 0, sizeof kernel);
	kernel.nl_family = AF_NETLINK;
	if (sendto(fd, &req, sizeof req, 0,
	    reinterpret_cast<struct sockaddr *>(&kernel), sizeof kernel) !=
	    static_cast<ssize_t>(sizeof req)) {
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

// Whether the interface with this index is up and running, as the kernel
// says now. Asked on the routing socket of the poll, while its dump waits:
// a netlink request would queue its answer behind the dump, and its answer
// holds every attribute of the link (tens of kilobytes with many
// alternative names), where these calls give back the flags alone.
//
// The flags can only be asked for by name, and a link can be renamed
// between the two calls (udev renames links at boot, just when this tool
// runs); another link may then answer for that name. So the index is asked
// for its name once more after the flags, and a link that has changed name
// meanwhile does not count in this poll: the next poll asks again. Asking
// by index, not looking the name up a second time, also keeps the kernel
// from trying to load a module named after a name that has just vanished.
static bool
link_is_live(int fd, int index)
{
	const unsigned int live = IFF_UP | IFF_RUNNING;
	struct ifreq ifr, now;

	memset(&ifr, 0, sizeof ifr);
	ifr.ifr_ifindex = index;
	if (ioctl(fd, SIOCGIFNAME, &ifr) != 0)
		return false;
	now = ifr;
	if (ioctl(fd, SIOCGIFFLAGS, &ifr) != 0 ||
	    ioctl(fd, SIOCGIFNAME, &now) != 0 ||
	    strncmp(now.ifr_name, ifr.ifr_name, IFNAMSIZ) != 0)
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

bool
poll_local_addresses(const char *prefix, size_t n)
{
	alignas(struct nlmsghdr) char buf[DATAGRAM];
	char host[256];
	bool done = false, found = false;
	int fd, asked = 0;

	// A machine without a usable host name counts as not on the network.
	if (gethostname(host, 255) != 0)
		return false;
	fd = ask_kernel();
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
			else if (nh->nlmsg_type == RTM_NEWADDR) {
				int index = matching_link(nh, prefix, n);

				// The kernel lists the addresses link by
				// link, so remembering the last link asked
				// about (it was not live, or the poll would
				// have ended) asks about each at most once.
				if (index != 0 && index != asked) {
					asked = index;
					found = link_is_live(fd, index);
				}
			}
		}
	}
	close(fd);
	return found;
}
