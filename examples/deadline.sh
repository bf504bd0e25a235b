#!/bin/sh
# netabide never gives up by itself; timeout adds a deadline and exits 124
# when it runs out.
timeout 120 netabide 10.8.
case $? in
0)   exec my-server ;;
124) echo "no 10.8.* address after two minutes" >&2; exit 1 ;;
*)   exit 1 ;;
esac
