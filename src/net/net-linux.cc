// Linux: the addresses come straight from the kernel's routing socket
// (netlink), not from getifaddrs(), which dumps every address of every
// family at each call, and cannot hear changes or confirm a match. Resolving
// the host name would ask /etc/hosts or DNS, which do not follow the
// addresses the machine holds, and can stall while the network is down.
//
// The kernel announces every change of address or link, so a poll that
// heard of none would see what the last dump saw: the addresses are
// dumped again only when a notice came, or anything made one uncertain.
// Three sockets: one hears the notices, one asks for the dumps (a flood of
// notices cannot overrun it), and one, opened to confirm a candidate,
// hears that link's changes in order with its answers. The datagram
// buffers are static, so a small stack does; with one free descriptor, the
// sockets are opened one at a time, as needed.
#include <linux/filter.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <ctime>

#include "net/net.h"
#include "process/process.h"

// One netlink datagram; the kernel fills at most 32 KiB of a dump into one.
static const size_t DATAGRAM = 32768;

// Our requests carry it, and so the kernel's answers to them: the socket
// filter keeps every message that carries it, as a dump stalls where one of
// its datagrams is dropped. Anyone can read it here; what keeps another
// process's messages out is hear_kernel's check of the sender.
static const unsigned int SEQ = 0x6e616269;

// How long one poll may wait on the kernel in all: past it, no match.
static const int WAIT_LIMIT_MS = 2000;

// The pause that ends a poll whose reads bring nothing it keeps (a
// sandbox that refuses them, or answers for the kernel).
static const int REFUSED_READ_PAUSE_MS = 50;

// Live-looking links confirmed in one poll at most.
static const int MAX_CANDIDATES = 4;

// Notices read from the watching socket in one poll at most.
static const int DRAINED_AT_MOST = 64;

// Only the answers, and the notices about link index that may show it not
// live, reach fd's queue: a flood of notices about other links, or about
// this one while it stays up and running (its MTU changed, say), would fill
// it and fail the read. The filter reads each field as big-endian from a
// message in the kernel's own order, which a program run by qemu-user
// cannot know; a notice's type shows it, and its index and flags are read
// in that order alone (link 0x02000000 would pass for link 2 in the
// other). Messages too short to hold a link's flags (NLMSG_DONE) pass too.
static void
hear_only_about(int fd, int index)
{
	const unsigned int link = static_cast<unsigned int>(index);
	const unsigned int live = IFF_UP | IFF_RUNNING;
	struct sock_filter code[] = {
		BPF_STMT(BPF_LD | BPF_W | BPF_LEN, 0),
		BPF_JUMP(BPF_JMP | BPF_JGE | BPF_K, NLMSG_LENGTH(12), 0, 22),
		BPF_STMT(BPF_LD | BPF_W | BPF_ABS,
		    offsetof(struct nlmsghdr, nlmsg_seq)),
		BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SEQ, 20, 0),
		BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __builtin_bswap32(SEQ), 19, 0),
		BPF_STMT(BPF_LD | BPF_H | BPF_ABS,
		    offsetof(struct nlmsghdr, nlmsg_type)),
		BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, RTM_NEWLINK, 3, 0),
		BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, RTM_DELLINK, 12, 0),
		BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K,
		    __builtin_bswap16(RTM_NEWLINK), 6, 0),
		BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K,
		    __builtin_bswap16(RTM_DELLINK), 12, 15),
		// Big-endian, a new state: dropped where it shows link live.
		BPF_STMT(BPF_LD | BPF_W | BPF_ABS, NLMSG_LENGTH(4)),
		BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, link, 0, 13),
		BPF_STMT(BPF_LD | BPF_W | BPF_ABS, NLMSG_LENGTH(8)),
		BPF_STMT(BPF_ALU | BPF_AND | BPF_K, live),
		BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, live, 10, 9),
		// Little-endian, a new state: index and flags byte-swapped.
		BPF_STMT(BPF_LD | BPF_W | BPF_ABS, NLMSG_LENGTH(4)),
		BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __builtin_bswap32(link), 0, 8),
		BPF_STMT(BPF_LD | BPF_W | BPF_ABS, NLMSG_LENGTH(8)),
		BPF_STMT(BPF_ALU | BPF_AND | BPF_K, __builtin_bswap32(live)),
		BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __builtin_bswap32(live), 5, 4),
		// Link gone, big-endian, then little-endian.
		BPF_STMT(BPF_LD | BPF_W | BPF_ABS, NLMSG_LENGTH(4)),
		BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, link, 2, 3),
		BPF_STMT(BPF_LD | BPF_W | BPF_ABS, NLMSG_LENGTH(4)),
		BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __builtin_bswap32(link), 0, 1),
		BPF_STMT(BPF_RET | BPF_K, 0xffffffff),
		BPF_STMT(BPF_RET | BPF_K, 0),
	};
	struct sock_fprog prog = {sizeof code / sizeof code[0], code};

	setsockopt(fd, SOL_SOCKET, SO_ATTACH_FILTER, &prog, sizeof prog);
}

// The sockets kept from one poll to the next (-1 while closed), whether the
// watching one is shown to hear every change, and whether anything may
// have changed since the last dump that saw the whole of the addresses.
static int watching = -1, asking = -1;
static bool hears, changed = true;

// Closes the sockets kept between polls; the next poll opens them again,
// and dumps.
static void
let_go()
{
	if (watching >= 0)
		close(watching);
	if (asking >= 0)
		close(asking);
	watching = asking = -1;
	changed = true;
}

// A routing socket, or -1. With one descriptor left, the kept sockets give
// theirs up where may_let_go says so: the tool works with one at a time.
static int
open_routing_socket(bool may_let_go)
{
	int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK,
	    NETLINK_ROUTE);

	if (fd < 0 && may_let_go && (errno == EMFILE || errno == ENFILE)) {
		let_go();
		return open_routing_socket(false);
	}
	return fd;
}

// Joins fd to the notice groups in groups (RTMGRP_*); whether the kernel
// shows it joined each of them, as a bind() that a sandbox only claims to
// have done does not.
static bool
join(int fd, unsigned int groups)
{
	struct sockaddr_nl self;
	unsigned int joined[2] = {0, 0};
	socklen_t len = sizeof joined;

	memset(&self, 0, sizeof self);
	self.nl_family = AF_NETLINK;
	self.nl_groups = groups;
	if (bind(fd, reinterpret_cast<struct sockaddr *>(&self),
	    sizeof self) != 0)
		return false;
	if (getsockopt(fd, SOL_NETLINK, NETLINK_LIST_MEMBERSHIPS, joined,
	    &len) != 0 || len < sizeof joined[0])
		return false;
	return (joined[0] & groups) == groups;
}

// Sends the request req (its nlmsg_len bytes) to the kernel on fd; false
// if it was not sent. A socket has one request outstanding at a time, so
// whatever answer it hears is to that.
static bool
send_request(int fd, struct nlmsghdr *req)
{
	struct sockaddr_nl kernel;

	req->nlmsg_seq = SEQ;
	memset(&kernel, 0, sizeof kernel);
	kernel.nl_family = AF_NETLINK;
	return sendto(fd, req, req->nlmsg_len, 0,
	    reinterpret_cast<struct sockaddr *>(&kernel), sizeof kernel) ==
	    static_cast<ssize_t>(req->nlmsg_len);
}

// Asks the kernel on fd for the IPv4 addresses: of link index alone where
// the socket is strict, of every link otherwise.
static bool
ask_addresses(int fd, int index)
{
	struct {
		struct nlmsghdr nh;
		struct ifaddrmsg ifa;
	} req;

	memset(&req, 0, sizeof req);
	req.nh.nlmsg_len = NLMSG_LENGTH(sizeof req.ifa);
	req.nh.nlmsg_type = RTM_GETADDR;
	req.nh.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
	req.ifa.ifa_family = AF_INET;
	req.ifa.ifa_index = static_cast<unsigned int>(index);
	return send_request(fd, &req.nh);
}

// Asks the kernel on fd for the link with index.
static bool
ask_link(int fd, int index)
{
	struct {
		struct nlmsghdr nh;
		struct ifinfomsg ifi;
	} req;

	memset(&req, 0, sizeof req);
	req.nh.nlmsg_len = NLMSG_LENGTH(sizeof req.ifi);
	req.nh.nlmsg_type = RTM_GETLINK;
	req.nh.nlmsg_flags = NLM_F_REQUEST;
	req.ifi.ifi_family = AF_UNSPEC;
	req.ifi.ifi_index = index;
	return send_request(fd, &req.nh);
}

// Starts the poll's wait on the kernel: WAIT_LIMIT_MS from now.
static void
start_wait(struct timespec *deadline)
{
	if (clock_gettime(CLOCK_MONOTONIC, deadline) != 0)
		deadline->tv_sec = deadline->tv_nsec = 0;
	deadline->tv_sec += WAIT_LIMIT_MS / 1000;
}

// Milliseconds left of the poll's wait.
static int
wait_left(const struct timespec *deadline)
{
	struct timespec now;

	if (clock_gettime(CLOCK_MONOTONIC, &now) != 0)
		return 0;
	long ms = (deadline->tv_sec - now.tv_sec) * 1000 +
	    (deadline->tv_nsec - now.tv_nsec) / 1000000;
	return ms > 0 ? static_cast<int>(ms) : 0;
}

// Reads one datagram from fd into buf, cut to its size: its length, or -1
// (errno says why). *groups is a notice's groups, 0 for an answer; false in
// *kernel where anyone but the kernel sent it.
static ssize_t
receive(int fd, char *buf, bool *kernel, unsigned int *groups)
{
	struct sockaddr_nl from;
	struct iovec iov = {buf, DATAGRAM};
	struct msghdr msg;

	memset(&msg, 0, sizeof msg);
	msg.msg_name = &from;
	msg.msg_namelen = sizeof from;
	msg.msg_iov = &iov;
	msg.msg_iovlen = 1;
	ssize_t len = recvmsg(fd, &msg, 0);
	*kernel = len >= 0 && msg.msg_namelen == sizeof from &&
	    from.nl_pid == 0;
	*groups = len >= 0 ? from.nl_groups : 0;
	return len;
}

// Receives one datagram that the kernel sent into buf, cut to its size;
// what another process sends is dropped, so no one can fake an address or
// a link. Returns its length, or -1 on an error, once the poll has waited
// WAIT_LIMIT_MS in all, or when a read brings nothing the poll keeps. *groups
// is 0 for an answer, a notice's groups otherwise.
static ssize_t
hear_kernel(int fd, char *buf, unsigned int *groups,
    const struct timespec *deadline)
{
	for (int tries = 0;; tries++) {
		bool kernel;
		ssize_t len = receive(fd, buf, &kernel, groups);

		if (len > 0 && kernel)
			return len;
		if (len < 0 && errno != EAGAIN && errno != EINTR)
			return -1;
		int left = wait_left(deadline);
		if (left == 0)
			return -1;
		// The kernel answers as it is asked, so an answer not there
		// yet is waited for once. A read that brings nothing again,
		// or brings what no kernel sends (nothing at all, another
		// process's datagram), is a sandbox's answer or a stranger's
		// and would come back at once every time, whatever poll()
		// says: pause as a refused read does, and give this poll up.
		if (tries > 0 || len >= 0) {
			pause_ms(static_cast<unsigned int>(
			    left < REFUSED_READ_PAUSE_MS ?
			    left : REFUSED_READ_PAUSE_MS));
			return -1;
		}
		struct pollfd p = {fd, POLLIN, 0};
		poll(&p, 1, left);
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
// on the asking socket while its dump waits: the flags alone, where a
// netlink request would queue behind the dump. Only a filter, so that
// thousands of matches on dead links stay cheap: a name can pass to
// another link between the two calls, so a live answer is confirmed.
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

// Reads the link message (an answer to RTM_GETLINK, or a link notice) at
// the start of a datagram of len bytes, in the byte order its type shows:
// qemu-user byte-swaps a netlink message for a program of the other byte
// order only when the whole of it was received, so one cut short (a link
// with many alternative names) arrives as the kernel wrote it. Only the
// header is read, which is whole either way. Returns RTM_NEWLINK or
// RTM_DELLINK, with the link's index and flags; 0 for anything else.
static int
read_link(const char *buf, ssize_t len, int *index, unsigned int *flags)
{
	const auto *nh = reinterpret_cast<const struct nlmsghdr *>(buf);
	const auto *ifi = static_cast<const struct ifinfomsg *>(NLMSG_DATA(nh));
	unsigned short type = nh->nlmsg_type;
	bool swapped = false;

	if (len < static_cast<ssize_t>(NLMSG_LENGTH(sizeof *ifi)))
		return 0;
	if (type != RTM_NEWLINK && type != RTM_DELLINK) {
		type = __builtin_bswap16(type);
		swapped = true;
		if (type != RTM_NEWLINK && type != RTM_DELLINK)
			return 0;
	}
	*index = swapped ? static_cast<int>(__builtin_bswap32(
	    static_cast<unsigned int>(ifi->ifi_index))) : ifi->ifi_index;
	*flags = swapped ? __builtin_bswap32(ifi->ifi_flags) : ifi->ifi_flags;
	return type;
}

// Whether a notice of len bytes in buf may tell of a change to link index:
// all but one read whole as a link notice about another link. Only link
// notices matter: an address that comes or goes while the link stays up
// and running cannot make the dump's view false, since the link was live
// whenever the dump read it.
static bool
may_change_link(const char *buf, ssize_t len, int index)
{
	int about;
	unsigned int flags;

	return read_link(buf, len, &about, &flags) == 0 || about == index;
}

// Whether the kernel's answer to RTM_GETLINK shows link index up and
// running. Notices heard before it are shown by it, so they are passed
// over. Only its header is read (read_link): it is whole even when a
// record longer than buf was cut short. Anything else (an error) is no.
static bool
link_answers_live(int fd, int index, char *buf,
    const struct timespec *deadline)
{
	const unsigned int live = IFF_UP | IFF_RUNNING;

	for (;;) {
		unsigned int groups, flags;
		int about;
		ssize_t len = hear_kernel(fd, buf, &groups, deadline);

		if (len < 0)
			return false;
		if (groups != 0)
			continue;
		return read_link(buf, len, &about, &flags) == RTM_NEWLINK &&
		    about == index && (flags & live) == live;
	}
}

// Whether the kernel's dump of IPv4 addresses lists a matching one on link
// index, with no notice about that link heard before its end. (A change
// while the dump is written also marks it NLM_F_DUMP_INTR, but its notice
// comes before the end, so the notice alone decides.)
static bool
link_holds_match(int fd, int index, const char *prefix, size_t n, char *buf,
    const struct timespec *deadline)
{
	bool holds = false;

	for (;;) {
		const struct nlmsghdr *nh;
		unsigned int groups;
		size_t off = 0;
		ssize_t len = hear_kernel(fd, buf, &groups, deadline);

		if (len < 0)
			return false;
		// A notice comes alone, its header whole even where a record
		// longer than buf was cut short.
		if (groups != 0) {
			if (may_change_link(buf, len, index))
				return false;
			continue;
		}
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

// Whether link index, live, held a matching address in one view, which
// the poll's dump and ioctl filter, read at different times, are not. This
// socket hears of each change to the link in order with its answers:
// live, a match, and no notice that it may be live no more before the
// dump's end mean it held the address live when the dump read it. Other
// links' notices cannot change this one, and a reused index is this one's.
// A queue that overflows fails the read, so no change about it goes
// unseen. Where the kernel does not show the socket hearing them, the link
// must answer live after the dump as well as before it.
static bool
confirm_match(int index, const char *prefix, size_t n,
    const struct timespec *deadline)
{
	// Its own: the dump's datagram is read on once this is done.
	alignas(struct nlmsghdr) static char buf[DATAGRAM];
	const int on = 1;
	int fd = open_routing_socket(true);

	if (fd < 0)
		return false;
	hear_only_about(fd, index);
	// The dump narrowed to the link (Linux 4.20 and later; where it is
	// refused, the answers are read whole all the same).
	setsockopt(fd, SOL_NETLINK, NETLINK_GET_STRICT_CHK, &on, sizeof on);
	bool heard = join(fd, RTMGRP_LINK);
	bool found = ask_link(fd, index) &&
	    link_answers_live(fd, index, buf, deadline) &&
	    ask_addresses(fd, index) &&
	    link_holds_match(fd, index, prefix, n, buf, deadline) &&
	    (heard || (ask_link(fd, index) &&
	    link_answers_live(fd, index, buf, deadline)));
	close(fd);
	return found;
}

// Reads what the watching socket heard since the last poll, opening it
// first if it is closed; false if anything may have changed: a notice, an
// overrun (its queue full), a failed read or a datagram no kernel sends, a
// socket newly opened, or one not shown to hear. Anything uncertain closes
// it, to be opened again at the next poll.
static bool
heard_nothing(char *buf)
{
	if (watching < 0) {
		watching = open_routing_socket(false);
		hears = watching >= 0 &&
		    join(watching, RTMGRP_LINK | RTMGRP_IPV4_IFADDR);
		return false;
	}
	if (!hears)
		return false;
	// A flood is read in part: the rest is heard at the next poll.
	for (int i = 0; i < DRAINED_AT_MOST; i++) {
		bool kernel;
		unsigned int groups;
		ssize_t len = receive(watching, buf, &kernel, &groups);

		if (len < 0 && errno == EAGAIN)
			return i == 0;
		if (len <= 0 || !kernel || groups == 0) {
			close(watching);
			watching = -1;
			return false;
		}
	}
	return false;
}

// Whether a matching address lies on a link that is live, confirmed, from
// one dump of the addresses on the asking socket; the dump is read to its
// end unless a match ends it, and only then may the poll say nothing
// changed. Each link is looked up once as the kernel lists the addresses
// link by link, and MAX_CANDIDATES live-looking links are confirmed at
// most, one failing not hiding another after it.
static bool
matched_in_dump(const char *prefix, size_t n, char *buf,
    const struct timespec *deadline)
{
	int asked = 0, tried = 0;

	if (asking < 0)
		asking = open_routing_socket(true);
	if (asking < 0 || !ask_addresses(asking, 0)) {
		let_go();
		return false;
	}
	for (;;) {
		const struct nlmsghdr *nh;
		unsigned int groups;
		size_t off = 0;
		ssize_t len = hear_kernel(asking, buf, &groups, deadline);

		if (len < 0) {
			let_go();
			return false;
		}
		while ((nh = next_message(buf, len, &off)) != nullptr) {
			if (nh->nlmsg_type == NLMSG_DONE)
				return false;
			if (nh->nlmsg_type == NLMSG_ERROR) {
				changed = true;
				return false;
			}
			if (nh->nlmsg_type != RTM_NEWADDR)
				continue;
			int index = matching_link(nh, prefix, n);
			if (index == 0 || index == asked)
				continue;
			asked = index;
			if (!link_is_live(asking, index))
				continue;
			// A match there, not confirmed: looked at again
			// at the next poll.
			changed = true;
			if (tried++ == MAX_CANDIDATES) {
				let_go();
				return false;
			}
			if (confirm_match(index, prefix, n, deadline))
				return true;
			// Its descriptor given to the confirmation.
			if (asking < 0)
				return false;
		}
	}
}

bool
poll_local_addresses(const char *prefix, size_t n)
{
	alignas(struct nlmsghdr) static char buf[DATAGRAM];
	struct timespec deadline;

	if (!heard_nothing(buf))
		changed = true;
	if (!changed)
		return false;
	changed = false;
	start_wait(&deadline);
	return matched_in_dump(prefix, n, buf, &deadline);
}
