#!/bin/sh
# Mount the file server's shares once the office network has given us an
# address. The trailing dot keeps 192.168.100.x out.
netabide 192.168.10. && mount -a -t nfs
